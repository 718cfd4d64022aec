// CSV reading and writing with the scripting original's reader semantics.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrix::util {

// Splits text into records: double-quote quoting, "" inside quotes is one quote, the
// delimiter and line breaks inside quotes are kept, CR LF / LF / CR end a record, an empty
// line gives an empty record (no fields), and text after a closing quote is appended to
// the field. A final line without a line end is still a record.
std::vector<std::vector<std::string>> parse_records(std::string_view text, char delim = ',');

struct ReadOptions {
  char delim = ',';
  bool strip_bom = true;    // drop a UTF-8 byte order mark before the header
  bool skip_blank = true;   // skip records with no fields or only empty/white-space fields
  bool pad_short = true;    // pad rows shorter than the header with ""
  bool trim = false;        // trim white space around every field (header too)
  bool drop_long = false;   // drop rows longer than the header (else kept whole)
};

struct CsvTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  // Index of the first header field equal to name, -1 if absent.
  int col(std::string_view name) const;
};

// The first record (after skipped blank ones) is the header. Empty text gives an empty table.
CsvTable read_table(std::string_view text, const ReadOptions& opt = {});

// Quotes a field only when it holds the delimiter, a double quote, CR or LF (quotes doubled).
std::string csv_field(std::string_view field, char delim = ',');
// The fields joined by delim, each through csv_field, followed by line_end.
std::string csv_line(const std::vector<std::string>& fields, std::string_view line_end = "\r\n",
                     char delim = ',');

}  // namespace kestrix::util
