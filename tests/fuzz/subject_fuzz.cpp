// The corporate-action subject parser and the date reader on any text: no crash, and every
// factor is a plausible one of its kind that changes prices; an event that cannot be used is
// listed for review.
#include <cmath>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "kestrix/exchange/corpactions.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/text.hpp"

using kestrix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s = kestrix::fuzz::text(data, size);
  const auto parsed = kestrix::corpactions::parse_subject(s);
  check(parsed.events.size() <= 2, "more than two events");
  for (const auto& ev : parsed.events) {
    check(kestrix::corpactions::plausible_factor(ev.factor), "a factor out of range");
    check(kestrix::util::round_decimal(ev.factor, 8) != 1.0, "a factor that is stored as 1");
    if (ev.kind == "bonus" || ev.kind == "split") check(ev.factor < 1, "a bonus or split of 1 or more");
    else check(ev.kind == "consolidation" && ev.factor > 1, "a consolidation of 1 or less");
  }
  check(parsed.unusable.empty() || parsed.needs_review, "an unusable event not listed for review");
  (void)kestrix::corpactions::is_non_share_bonus(s);
  if (const auto d = kestrix::corpactions::parse_date(s)) check(kestrix::util::valid_ymd(*d), "no calendar date");
  return 0;
}
