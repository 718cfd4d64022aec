// The end of an exported text file (CSV, AmiBroker, NinjaTrader 8, CorvTool), read back: what
// the export asks before it extends a file, and what the one-time check asks of every file.
//
// file_end reads the file's last 4096 bytes, one read, and says from them which kind of end it
// has: whole when its last line is a whole bar as the format's writer leaves it, with that bar's
// day; cut when the file ends any other way (a line cut short by an interrupted write or a power
// cut, the zeros a lost write leaves up to a page boundary, no line end, another kind of line
// break, a header alone, an empty file); missing when there is no file, the path is not a
// regular file (a folder, a named pipe, a device) or it cannot be read. Asked for the last n
// dates as well, it goes on backwards from the same bytes in growing blocks only as far as
// those lines reach. A named pipe is never opened and every file is opened without blocking, so
// the reader never waits on a pipe's writer. Nothing here writes.
//
// Threads: every function may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/store/config.hpp"

namespace kestrix::exporters::ascii {

using config::CorvToolFormat;

// What the end of an exported text file says of it, as a writer of its format leaves it: whole
// when its last line is a whole bar of the format (every field there and read, nothing but
// printable ASCII) ending with the format's line end (CR LF; LF in NinjaTrader 8 files), with
// that bar's day (none for a CorvTool layout whose dates cannot be read back); cut when the
// file is empty or ends any other way; missing when there is no file or it cannot be read.
struct FileEnd {
  enum class Kind { missing, cut, whole };
  Kind kind = Kind::missing;
  std::optional<std::int64_t> day;
  // Only when asked: the dates of the file's last data lines, oldest first, at most as many as
  // asked. Its last non-blank lines are read (lines break at LF, CR LF, CR and the other Unicode
  // line breaks; a line cut short counts), one more than asked so that a header above a short
  // file takes no data line's place, and each line that parse_text_line reads gives its date.
  // Empty when there is none or the file cannot be read.
  std::vector<std::int64_t> dates;

  // The newest of dates, nothing when there is none.
  std::optional<std::int64_t> last_date() const {
    return dates.empty() ? std::nullopt : std::optional(dates.back());
  }
  // Whether dates rise strictly (also for none or one): false when the end repeats a day or
  // goes back in time.
  bool dates_rise() const;
};

// The end of the text file at path in format fmt ("csv", "amibroker", "nt8", "corvtool"; cv
// for "corvtool"), with its last `dates` dates when dates > 0. Never throws for what the file
// holds or an I/O error; throws std::invalid_argument when dates are asked of "corvtool"
// without cv.
FileEnd file_end(const std::filesystem::path& path, std::string_view fmt, const CorvToolFormat* cv = nullptr,
                 std::size_t dates = 0);

// (date YYYYMMDD, close) of one exported line.
using DateClose = std::pair<std::int64_t, double>;

// One data line of a text export ("csv", "amibroker", "nt8", "corvtool") to its date and
// close, or nullopt for a header, a blank line, a bad field or an unknown format key.
// Throws std::invalid_argument for "corvtool" without a CorvToolFormat.
std::optional<DateClose> parse_text_line(std::string_view fmt, std::string_view line,
                                         const CorvToolFormat* cv = nullptr);

// The file's last n non-blank lines in file order, without line breaks, read as file_end reads
// its dates (invalid UTF-8 becomes U+FFFD), for a reader that needs the lines themselves and
// wants to learn why a file cannot be read: throws std::system_error naming the path for a path
// that is not a regular file and on I/O errors.
std::vector<std::string> _tail_lines(const std::filesystem::path& path, std::size_t n);

}  // namespace kestrix::exporters::ascii
