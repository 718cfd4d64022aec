// Whether a MetaStock folder's index files are whole: MASTER, EMASTER and XMASTER read whole and
// judged by their own bytes, as a charting program opening the folder meets them. The writer's
// readers (metastock.hpp) take what they can from such a file; this only tells what is wrong.
//
// Judged per file (layouts in metastock.hpp): a file shorter than its header, or longer than its
// header by something other than whole records, is cut short; a header count other than the
// number of records the file holds disagrees with it (XMASTER keeps its count twice). What a
// record holds (an F number 0, a record of zeros, two files listing different F numbers) is no
// concern here. Pure reading, any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrix::exporters::ms_check {

// The index files a folder's stocks need: MASTER for F numbers up to 255, XMASTER for those
// above (EMASTER only adds to MASTER, and charting programs read folders without one). A needed
// file that is missing is a problem; any other is judged only when it is there, and XMASTER then
// only when it begins as an XMASTER file does (a folder that needs none may hold other bytes at
// that name, which no reader takes for entries).
struct Needed {
  bool master = false;
  bool xmaster = false;
};

struct Problem {
  // damaged: cut short, miscounted, not begun as its kind, or missing while needed;
  // unreadable: a read error; not_a_file: a pipe, device, socket or folder at its name.
  enum class Kind { damaged, unreadable, not_a_file };
  Kind kind = Kind::damaged;
  std::string file;  // "MASTER", "EMASTER" or "XMASTER"
  // "it is cut short: 1,040 bytes are not its 53-byte header and whole 53-byte records",
  // "its header counts 41 records, it holds 40", "it is missing", "it cannot be read: ...",
  // "it is a named pipe, not a file", "it does not begin as an XMASTER file does".
  std::string what;
};

// The problems of the folder's index files, in the order MASTER, EMASTER, XMASTER; at most one
// per file. Read errors and things that are no file at a file's name (never opened) are
// problems too; nothing is thrown for a file's bytes or a failed read.
std::vector<Problem> index_problems(const std::filesystem::path& folder, Needed needed = {});

}  // namespace kestrix::exporters::ms_check
