// The readers of the exchanges' index files on any bytes: NSE's day of every index, an index
// member list and BSE's history of one index. No crash; every row they give holds levels the
// export can write, one row per name or date.
#include <cmath>
#include <set>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "kestrix/indices/indices.hpp"
#include "kestrix/util/dates.hpp"

using kestrix::fuzz::check;
namespace indices = kestrix::indices;

namespace {

void check_levels(const kestrix::store::IndexRow& r) {
  for (double v : {r.open, r.high, r.low, r.close})
    check(std::isfinite(v) && v >= indices::MIN_LEVEL && v <= indices::MAX_LEVEL, "a level out of range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s = kestrix::fuzz::text(data, size);
  try {
    std::set<std::string> names;
    for (const auto& r : indices::parse_nse_index_file(s, 20250829)) {
      check_levels(r);
      check(r.date == 20250829, "a row of another day");
      check(names.insert(r.name).second, "a name twice");
      check(indices::canonical_index_name(r.name) == r.name, "a name not canonical");
    }
  } catch (const indices::InvalidData&) {
  }
  try {
    const auto symbols = indices::parse_constituents(s);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      check(!symbols[i].empty(), "an empty symbol");
      check(i == 0 || symbols[i - 1] < symbols[i], "symbols not distinct and sorted");
    }
  } catch (const indices::InvalidData&) {
  }
  try {
    std::int64_t last = 0;
    for (const auto& r : indices::parse_generic_ohlc(s)) {
      check_levels(r);
      check(kestrix::util::valid_ymd(r.date), "no calendar date");
      check(r.date > last, "dates not ascending and distinct");
      last = r.date;
    }
  } catch (const indices::InvalidData&) {
  }
  return 0;
}
