/*
 * Converts between YYYYMMDD integers, chrono day counts, English date texts and wall-clock times.
 * Arithmetic goes through a count of days since 1970-01-01: the integer is split, checked and
 * counted by day_number, changed as a count, and turned back by from_sys_days. Calendar checks sit
 * where a date is counted or formatted, so ymd and the functions that take a date apart accept any
 * number. The clock functions start from a system_clock instant and meet in DateTime, which
 * iso_stamp prints.
 */
#include "kestrix/util/dates.hpp"

#include <time.h>

#include <stdexcept>

#include <fmt/format.h>

#include "kestrix/util/text.hpp"

namespace kestrix::util {

namespace {

constexpr const char* kMonthFull[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDayFull[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Throws before building the chrono value: 20230229 has plausible parts but is no day.
std::chrono::year_month_day to_ymd(std::int64_t date) {
  if (!valid_ymd(date)) throw std::invalid_argument(fmt::format("not a calendar date: {}", date));
  return std::chrono::year_month_day{std::chrono::year{year_of(date)},
                                     std::chrono::month{static_cast<unsigned>(month_of(date))},
                                     std::chrono::day{static_cast<unsigned>(day_of(date))}};
}

DateTime split_time(std::chrono::sys_time<std::chrono::milliseconds> t) {
  // Rounds toward the past, not toward zero, so the time of day is never negative: 1 ms before
  // 1970 becomes 19691231 at 23:59:59.999.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::hh_mm_ss tod{t - day};
  return DateTime{from_sys_days(day), static_cast<int>(tod.hours().count()),
                  static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                  static_cast<int>(tod.subseconds().count())};
}

}  // namespace

// The year is widened first, so the sum is made in 64 bits. The parts are not checked: ymd(2024,
// 1, 5) is 20240105, but a month of 13 is packed just as readily.
std::int64_t ymd(int y, int m, int d) { return std::int64_t{y} * 10000 + m * 100 + d; }
int year_of(std::int64_t date) { return static_cast<int>(date / 10000); }
// Drops the day, then keeps the last two digits: 20240105 gives 202401, then 1.
int month_of(std::int64_t date) { return static_cast<int>(date / 100 % 100); }
int day_of(std::int64_t date) { return static_cast<int>(date % 100); }

// ISO numbers the days from Monday = 1 to Sunday = 7; taking 1 off makes the result an index into
// kDayFull.
int weekday(std::int64_t date) {
  return static_cast<int>(std::chrono::weekday{to_sys_days(date)}.iso_encoding()) - 1;
}

std::int64_t add_days(std::int64_t date, int days) {
  // Adding to the day count lets month ends and leap years take care of themselves: 20240228 plus
  // 2 is 20240301.
  return from_sys_days(to_sys_days(date) + std::chrono::days{days});
}

namespace {

// Days since 1970-01-01 of a calendar date (the proleptic Gregorian count chrono uses).
std::int64_t day_number(std::int64_t date) {
  if (!valid_ymd(date)) throw std::invalid_argument(fmt::format("not a calendar date: {}", date));
  const auto m = static_cast<unsigned>(month_of(date)), d = static_cast<unsigned>(day_of(date));
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps it from shifting the months before it.
  const int y = year_of(date) - (m <= 2 ? 1 : 0);  // years start in March; y >= 0
  const int era = y / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. For 1 January, m + 9 is 10, so (1530 + 2) / 5 gives 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves the zero to 1970-01-01. That day has era
  // 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

int days_between(std::int64_t a, std::int64_t b) { return static_cast<int>(day_number(b) - day_number(a)); }

std::chrono::sys_days to_sys_days(std::int64_t date) { return std::chrono::sys_days{std::chrono::days{day_number(date)}}; }

std::int64_t from_sys_days(std::chrono::sys_days day) {
  const std::chrono::year_month_day v{day};
  return ymd(static_cast<int>(v.year()), static_cast<int>(static_cast<unsigned>(v.month())),
             static_cast<int>(static_cast<unsigned>(v.day())));
}

int month_from_name(std::string_view name) {
  // Neither the full name nor its first three letters match this four-letter form, so it needs its
  // own test.
  if (iequals(name, "sept")) return 9;
  for (int m = 0; m < 12; ++m) {
    const std::string_view full = kMonthFull[m];
    if (iequals(name, full) || iequals(name, full.substr(0, 3))) return m + 1;
  }
  return 0;
}

int pivot_year(int yy) { return yy < 69 ? 2000 + yy : 1900 + yy; }

std::string format_date(std::int64_t date, std::string_view pattern) {
  // Also the check that throws for a bad date, so it must come before m - 1 is used as an index
  // below.
  const auto v = to_ymd(date);
  const int y = year_of(date), m = month_of(date), d = day_of(date);
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A lone % at the end of the pattern is copied, which keeps the ++i below inside the pattern.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    const char c = pattern[++i];
    switch (c) {
      case 'd': out += fmt::format("{:02}", d); break;
      case 'm': out += fmt::format("{:02}", m); break;
      case 'Y': out += fmt::format("{}", y); break;
      case 'y': out += fmt::format("{:02}", y % 100); break;
      case 'b': out += std::string_view(kMonthFull[m - 1]).substr(0, 3); break;
      case 'B': out += kMonthFull[m - 1]; break;
      case 'a': out += std::string_view(kDayFull[weekday(date)]).substr(0, 3); break;
      case 'A': out += kDayFull[weekday(date)]; break;
      case 'j': {
        // The day of the year counts from 1, hence the + 1 below: 20240301 is 60 days after 1
        // January and prints as 061.
        const auto jan1 = std::chrono::sys_days{v.year() / std::chrono::January / 1};
        out += fmt::format("{:03}", (std::chrono::sys_days{v} - jan1).count() + 1);
        break;
      }
      case '%': out += '%'; break;
      default:
        out += '%';
        out += c;
    }
  }
  return out;
}

DateTime india_now(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Shifts the instant itself, so that splitting it as UTC yields India's clock: 20:00 UTC on 5
  // January reads 01:30 on 6 January. The shifted value is no longer a true instant and goes only
  // to split_time.
  const auto t = floor<milliseconds>(now) + hours{5} + minutes{30};
  return split_time(sys_time<milliseconds>{t});
}

DateTime local_now(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // time_t carries whole seconds here; rounding down leaves a remainder of 0 to 999 ms for the
  // last field, even before 1970.
  const auto secs = floor<seconds>(now);
  const time_t tt = system_clock::to_time_t(system_clock::time_point{secs});
  struct tm tm_local {};
  if (localtime_r(&tt, &tm_local) == nullptr) throw std::runtime_error("localtime_r failed");
  // struct tm counts years from 1900 and months from 0.
  return DateTime{ymd(tm_local.tm_year + 1900, tm_local.tm_mon + 1, tm_local.tm_mday), tm_local.tm_hour,
                  tm_local.tm_min, tm_local.tm_sec,
                  static_cast<int>(floor<milliseconds>(now - secs).count())};
}

std::string iso_stamp(const DateTime& t) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year_of(t.date), month_of(t.date),
                     day_of(t.date), t.hour, t.minute, t.second);
}

std::int64_t today_india(std::chrono::system_clock::time_point now) { return india_now(now).date; }

}  // namespace kestrix::util
