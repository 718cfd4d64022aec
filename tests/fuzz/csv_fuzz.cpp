// The CSV reader on any text, with options taken from the first byte: no crash, and the
// table keeps what the options promise about row widths.
#include "fuzz/fuzz_check.hpp"
#include "kestrix/util/csv.hpp"

using kestrix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned bits = data[0];
  const std::string_view text = kestrix::fuzz::text(data + 1, size - 1);
  kestrix::util::ReadOptions opt;
  opt.delim = (bits & 1) ? ';' : ',';
  opt.strip_bom = bits & 2;
  opt.skip_blank = bits & 4;
  opt.pad_short = bits & 8;
  opt.trim = bits & 16;
  opt.drop_long = bits & 32;
  opt.blank_surplus = (bits >> 6) & 3;
  const auto t = kestrix::util::read_table(text, opt);
  const std::size_t width = t.header().size();
  for (const auto row : t.rows()) {
    if (opt.drop_long) check(row.size() <= width, "a row wider than the header");
    if (opt.pad_short) check(row.size() >= width, "a row narrower than the header");
    for (const auto cell : row) (void)cell.size();
  }
  std::size_t cells = 0;
  for (const auto rec : kestrix::util::parse_records(text, opt.delim)) cells += rec.size();
  check(cells <= text.size() + 1, "more cells than bytes");
  return 0;
}
