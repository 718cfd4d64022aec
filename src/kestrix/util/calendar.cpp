/*
 * Checks dates against the holiday table, parses ISO dates, lists trading days and formats dates
 * for display. The set that extra_trading_days builds through parse_iso_date has the form
 * trading_days expects. trading_days does not consult is_holiday, so a weekday holiday stays in
 * its result. The other dmy overloads and dmy_hm end in the string_view overload, which checks the
 * digits.
 */
#include "kestrix/util/calendar.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "kestrix/util/text.hpp"

namespace kestrix::util {

namespace {

// Digits only, between min_len and max_len of them.
bool digit_text(std::string_view s, std::size_t min_len, std::size_t max_len) {
  return s.size() >= min_len && s.size() <= max_len && all_digits(s);
}

}  // namespace

// ---- Trading days ----------------------------------------------------------------------------

bool is_holiday(std::int64_t date) {
  const auto it = HOLIDAYS.find(year_of(date));
  if (it == HOLIDAYS.end()) return false;
  // The table holds text, so the leading zero matters: 20260126 % 10000 is 126, which becomes
  // "0126".
  const std::string mmdd = fmt::format("{:04}", date % 10000);
  return std::find(it->second.begin(), it->second.end(), mmdd) != it->second.end();
}

std::int64_t parse_iso_date(std::string_view text) {
  auto bad = [&]() -> std::invalid_argument {
    return std::invalid_argument("time data '" + std::string(text) + "' does not match format '%Y-%m-%d'");
  };
  auto parts = split(text, "-");
  // Checking first means stoi sees one to four digits and cannot overflow; "2024-1-5" passes too.
  if (parts.size() != 3 || !digit_text(parts[0], 4, 4) || !digit_text(parts[1], 1, 2) ||
      !digit_text(parts[2], 1, 2))
    throw bad();
  std::int64_t d = ymd(std::stoi(parts[0]), std::stoi(parts[1]), std::stoi(parts[2]));
  if (!valid_ymd(d)) throw bad();
  return d;
}

std::set<std::int64_t> extra_trading_days(const std::vector<std::string>& texts) {
  std::set<std::int64_t> extra;
  for (const auto& text : texts) {
    // The try sits inside the loop so that one bad text loses only itself.
    try {
      extra.insert(parse_iso_date(text));
    } catch (const std::invalid_argument&) {
    }
  }
  return extra;
}

std::vector<std::int64_t> trading_days(std::int64_t start, std::int64_t end, const std::set<std::int64_t>& extra) {
  std::vector<std::int64_t> days;
  if (start > end) return days;
  int wd = weekday(start);
  // The weekday is stepped along with the date, 0 being Monday and 6 wrapping to 0.
  for (std::int64_t d = start; d <= end; d = add_days(d, 1), wd = (wd + 1) % 7) {
    if (wd < 5 || extra.count(d)) days.push_back(d);
  }
  return days;
}

// ---- Display forms ---------------------------------------------------------------------------

std::string dmy(std::int64_t yyyymmdd) { return dmy(std::string_view(std::to_string(yyyymmdd))); }

std::string dmy(std::optional<std::int64_t> yyyymmdd) { return yyyymmdd ? dmy(*yyyymmdd) : "-"; }

std::string dmy(std::string_view yyyymmdd) {
  // Eight digits keep the substr calls in range, but the date itself is unchecked: "20241399"
  // gives "99-13-2024".
  if (!digit_text(yyyymmdd, 8, 8)) return "-";
  return fmt::format("{}-{}-{}", yyyymmdd.substr(6, 2), yyyymmdd.substr(4, 2), yyyymmdd.substr(0, 4));
}

std::string dmy_hm(const DateTime& t) { return fmt::format("{} {:02}:{:02}", dmy(t.date), t.hour, t.minute); }

}  // namespace kestrix::util
