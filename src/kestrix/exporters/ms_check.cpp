/*
 * Runs one loop over a table of three layouts and turns each index file into at most one problem.
 * A file is read whole first; a failed read is sorted by its error code into missing, no file or
 * unreadable, and goes no further. Bytes that were read go to bytes_problem, which stops at the
 * first fault it meets and words it from the layout's record size.
 */
#include "kestrix/exporters/ms_check.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::exporters::ms_check {

namespace fs = std::filesystem;

namespace {

// One index file's layout: its header is one record long; the record count is a u16 at each of
// `counts` (little-endian); `magic` begins the file when not empty.
struct Layout {
  std::string_view name;
  std::size_t record;
  std::vector<std::size_t> counts;
  std::string_view magic;
};

std::uint32_t u16_at(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

std::string bytes_text(std::size_t n) { return util::thousands(static_cast<std::int64_t>(n)); }

// What is wrong with the file's bytes; nothing when it is whole and its header counts its records.
std::optional<std::string> bytes_problem(const Layout& l, std::string_view b) {
  // This test comes first because the later steps need it: the subtraction below is unsigned, and
  // u16_at reads at the count offsets without a bounds check of its own.
  if (b.size() < l.record)
    return fmt::format("it is cut short: {} bytes, less than its {}-byte header", bytes_text(b.size()), l.record);
  if (!b.starts_with(l.magic)) return fmt::format("it does not begin as an {} file does", l.name);
  if ((b.size() - l.record) % l.record != 0)
    return fmt::format("it is cut short: {} bytes are not its {}-byte header and whole {}-byte records",
                       bytes_text(b.size()), l.record, l.record);
  // The header takes one record's room, hence the 1 taken off: a MASTER of 2,173 bytes is 41 times
  // 53, so it holds 40 records, and a bare header holds 0.
  const std::size_t records = b.size() / l.record - 1;
  std::vector<std::uint32_t> counted;
  for (const std::size_t at : l.counts) counted.push_back(u16_at(b, at));
  bool agree = true;
  for (const std::uint32_t c : counted) agree = agree && c == records;
  if (agree) return std::nullopt;
  // Two equal counts are shown once. The second is looked at only when there is one, and every
  // layout needs at least one offset.
  const bool one = counted.size() == 1 || counted[0] == counted[1];
  return fmt::format("its header counts {}, it holds {}",
                     one ? bytes_text(counted[0]) + (counted[0] == 1 ? " record" : " records")
                         : bytes_text(counted[0]) + " and " + bytes_text(counted[1]) + " records",
                     bytes_text(records));
}

}  // namespace

std::vector<Problem> index_problems(const fs::path& folder, Needed needed) {
  static const Layout LAYOUTS[] = {{"MASTER", 53, {0}, ""},
                                   {"EMASTER", 192, {0}, ""},
                                   {"XMASTER", 150, {10, 14}, "\x5D\xFE\x58\x4D"}};
  std::vector<Problem> out;
  for (const Layout& l : LAYOUTS) {
    const bool xmaster = l.name == "XMASTER";
    const bool need = xmaster ? needed.xmaster : l.name == "MASTER" && needed.master;
    const fs::path file = folder / l.name;
    std::string bytes;
    try {
      bytes = util::read_file(file);
    } catch (const std::system_error& e) {
      using Kind = Problem::Kind;
      if (e.code() == std::errc::no_such_file_or_directory) {
        if (need) out.push_back({Kind::damaged, std::string(l.name), "it is missing"});
      } else if (util::is_not_a_file(e.code())) {
        out.push_back({Kind::not_a_file, std::string(l.name), e.code().message()});
      } else {
        out.push_back({Kind::unreadable, std::string(l.name), "it cannot be read: " + e.code().message()});
      }
      continue;
    }
    // Another program's bytes at a name no reader of this folder needs.
    if (xmaster && !need && !std::string_view(bytes).starts_with(l.magic)) continue;
    // An XMASTER that is needed but begins otherwise gets this far and is reported; if it is also
    // under 150 bytes, the size is what the text names.
    if (auto what = bytes_problem(l, bytes)) out.push_back({Problem::Kind::damaged, std::string(l.name), std::move(*what)});
  }
  return out;
}

}  // namespace kestrix::exporters::ms_check
