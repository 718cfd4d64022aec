/*
 * Checks calendar arithmetic on dates held as yyyymmdd integers, then the reading of clock times
 * in India's zone and in the machine's. Fixed instants in Unix milliseconds stand in for the
 * current time, so results don't depend on when the tests run. The local-time test also swaps the
 * TZ variable for a scope and puts it back.
 */
#include "kestrix/util/dates.hpp"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>

namespace kestrix::util {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point at_unix_ms(std::int64_t ms) { return system_clock::time_point{milliseconds{ms}}; }

TEST(Dates, CalendarArithmetic) {
  EXPECT_EQ(ymd(2024, 1, 5), 20240105);
  EXPECT_EQ(year_of(20240105), 2024);
  EXPECT_EQ(month_of(20240105), 1);
  EXPECT_EQ(day_of(20240105), 5);
  EXPECT_EQ(weekday(20240105), 4);  // Friday
  EXPECT_EQ(weekday(20240108), 0);  // Monday
  EXPECT_EQ(add_days(20240228, 2), 20240301);
  EXPECT_EQ(add_days(20230228, 1), 20230301);
  EXPECT_EQ(add_days(20240101, -1), 20231231);
  // The span holds 29 February 2024, hence 366 rather than 365.
  EXPECT_EQ(days_between(20230301, 20240301), 366);
  EXPECT_EQ(days_between(20240301, 20230301), -366);
  EXPECT_EQ(from_sys_days(to_sys_days(19700101)), 19700101);
  EXPECT_EQ(to_sys_days(19700102).time_since_epoch().count(), 1);
}

TEST(Dates, Validity) {
  // The ends of the range are 10101, which is 1 January of year 1, and 99991231.
  for (std::int64_t good : {20240229, 20000229, 19700101, 99991231, 10101}) EXPECT_TRUE(valid_ymd(good)) << good;
  // 1900 is no leap year, being divisible by 100 but not by 400, while 2000 is one; 100000101
  // would need a five-digit year.
  for (std::int64_t bad : {20230229, 19000229, 20241301, 20240100, 20240431, 0, -20240101, 100000101, 20240132}) {
    EXPECT_FALSE(valid_ymd(bad)) << bad;
  }
  EXPECT_THROW(add_days(20230229, 1), std::invalid_argument);
  EXPECT_THROW(format_date(20241301, "%d"), std::invalid_argument);
}

TEST(Dates, DayCountsAgreeWithTheCalendarLibrary) {
  namespace ch = std::chrono;
  // The years sit around the leap rules: 100, 1900 and 2100 have no 29 February, while 400, 1600,
  // 2000 and 2400 do.
  for (int y : {1, 2, 99, 100, 399, 400, 1600, 1899, 1900, 1970, 1999, 2000, 2023, 2024, 2100, 2400, 9999}) {
    for (unsigned m = 1; m <= 12; ++m) {
      // Running to 31 in every month also produces days that don't exist, such as 30 February,
      // which must be refused.
      for (unsigned d = 1; d <= 31; ++d) {
        const ch::year_month_day v{ch::year{y}, ch::month{m}, ch::day{d}};
        const std::int64_t date = static_cast<std::int64_t>(y) * 10000 + m * 100 + d;
        ASSERT_EQ(valid_ymd(date), v.ok()) << date;
        if (!v.ok()) {
          EXPECT_THROW(to_sys_days(date), std::invalid_argument) << date;
          continue;
        }
        ASSERT_EQ(to_sys_days(date), ch::sys_days{v}) << date;
        ASSERT_EQ(days_between(19700101, date), (ch::sys_days{v} - ch::sys_days{ch::year{1970} / 1 / 1}).count());
      }
    }
  }
}

TEST(Dates, MonthNamesInAnyCase) {
  // Three letters, the full name and "Sept" are accepted in any case; 0 means no month, as for the
  // partial "Janu" or a trailing space.
  const struct { const char* name; int month; } cases[] = {
      {"Jan", 1}, {"JAN", 1}, {"jan", 1}, {"January", 1}, {"JANUARY", 1}, {"feb", 2}, {"Sep", 9},
      {"Sept", 9}, {"SEPT", 9}, {"september", 9}, {"May", 5}, {"Dec", 12}, {"dEcEmBeR", 12},
      {"", 0}, {"Ja", 0}, {"Janu", 0}, {"Mai", 0}, {"Jan ", 0}, {"13", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(month_from_name(c.name), c.month) << c.name;
}

TEST(Dates, PivotYear) {
  EXPECT_EQ(pivot_year(0), 2000);
  // Two-digit years up to 68 fall in the 2000s, and from 69 on in the 1900s.
  EXPECT_EQ(pivot_year(20), 2020);
  EXPECT_EQ(pivot_year(68), 2068);
  EXPECT_EQ(pivot_year(69), 1969);
  EXPECT_EQ(pivot_year(99), 1999);
}

TEST(Dates, FormatDateWithEnglishNames) {
  // Day of the year is padded to three digits: 31 + 29 gives 060. An unknown code such as %Q stays
  // as written.
  EXPECT_EQ(format_date(20240229, "%d|%m|%Y|%y|%b|%B|%a|%A|%j|%%|%Q"),
            "29|02|2024|24|Feb|February|Thu|Thursday|060|%|%Q");
  EXPECT_EQ(format_date(20241231, "%j %a"), "366 Tue");
  EXPECT_EQ(format_date(19990101, "%y %j"), "99 001");
  EXPECT_EQ(format_date(20240105, "EQ%d%m%y.CSV"), "EQ050124.CSV");
  EXPECT_EQ(format_date(20240105, "trailing %"), "trailing %");
}

TEST(Times, IndiaIsUtcPlusFiveThirty) {
  // 2026-12-17 14:00:05.999 UTC.
  const auto t = at_unix_ms(1797516005999);
  EXPECT_EQ(india_now(t), (DateTime{20261217, 19, 30, 5, 999}));
  // The stamp cuts the 999 milliseconds off instead of rounding up to second 06.
  EXPECT_EQ(iso_stamp(india_now(t)), "2026-12-17T19:30:05");
  // 18:30 UTC on 31 December is already midnight of the new year in India.
  EXPECT_EQ(today_india(at_unix_ms(1798741800000)), 20270101);
  EXPECT_EQ(today_india(at_unix_ms(1798741800000 - 1)), 20261231);
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(india_now(at_unix_ms(-1)), (DateTime{19700101, 5, 29, 59, 999}));
}

// Sets TZ for one scope and restores it at the end. The variable belongs to the whole process, so
// tzset must follow each change for the C library to take it up.
class TzScope {
 public:
  explicit TzScope(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzScope() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  // Tells a TZ that was set but empty from one that was not set, which must be removed again.
  bool had_ = false;
};

TEST(Times, LocalTimeFollowsTheMachineZone) {
  const auto t = at_unix_ms(1797516005250);
  {
    TzScope tz("UTC0");
    EXPECT_EQ(local_now(t), (DateTime{20261217, 14, 0, 5, 250}));
  }
  {
    // POSIX offsets are what is added to local time to reach UTC, so the minus sign means ahead of
    // UTC.
    TzScope tz("IST-5:30");  // a POSIX zone rule: no time-zone database needed
    EXPECT_EQ(local_now(t), india_now(t));
  }
  EXPECT_EQ(iso_stamp(DateTime{20240105, 9, 5, 7, 0}), "2024-01-05T09:05:07");
}

}  // namespace
}  // namespace kestrix::util
