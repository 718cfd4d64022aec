// The trading-day calendar and the time texts of the corporate-action stamp.
#include <gtest/gtest.h>

#include <stdexcept>

#include "kestrix/store/config.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/util/calendar.hpp"

namespace kestrix::pipeline {
namespace {

using util::DateTime;

// The date is a YYYYMMDD integer, passed on unchecked; seconds and the smaller part stay zero, so
// a case can sit exactly on an hour.
DateTime at(std::int64_t date, int hour, int minute = 0) { return {date, hour, minute, 0, 0}; }

struct EndCase {
  const char* what;
  DateTime now;
  // The cases run from 0, which every time of day has reached, to 24, which none reaches.
  int publish_hour;
  std::int64_t last;  // last listed day
};

// Today counts once the hour reaches publish_hour, so 18:59 against 19 still falls back a day. On
// Monday at 10:00 that fallback lands on Sunday 7 July, and the weekend rule carries it on to
// Friday the 5th.
TEST(TradingDates, EndDayFollowsThePublishingHour) {
  // 2024-07-08 is a Monday.
  const EndCase cases[] = {
      {"Wednesday 18:59 ends on Tuesday", at(20240710, 18, 59), 19, 20240709},
      {"Wednesday 19:00 ends on Wednesday", at(20240710, 19, 0), 19, 20240710},
      {"Monday morning ends on the Friday before", at(20240708, 10), 19, 20240705},
      {"hour 0 lists today at any hour", at(20240710, 0, 0), 0, 20240710},
      {"hour 24 never lists today", at(20240710, 23, 59), 24, 20240709},
  };
  for (const auto& c : cases) {
    config::Settings s;
    s.publish_hour_ist = c.publish_hour;
    auto days = trading_dates(s, c.now, "2024-07-01");
    // This has to abort the test, because back() on an empty vector is undefined.
    ASSERT_FALSE(days.empty()) << c.what;
    EXPECT_EQ(days.back(), c.last) << c.what;
  }
}

TEST(TradingDates, WeekdaysPlusWeekendExtraDaysInOrder) {
  config::Settings s;
  // 2024-01-20 (a Saturday) is a default extra day; 2024-01-22 is a Monday listed twice below.
  s.extra_trading_days = {"2024-01-20", "2024-01-22", "2024-13-01", "", "2023-12-30", "2024-02-03"};
  // Neither the impossible month 13 nor the empty entry throws; both are skipped. 2023-12-30 lies
  // before the start and 2024-02-03 after the end, so they drop out too, and Sunday the 21st is
  // absent because no entry names it.
  auto days = trading_dates(s, at(20240124, 20), "2024-01-18");
  EXPECT_EQ(days, (std::vector<std::int64_t>{20240118, 20240119, 20240120, 20240122, 20240123, 20240124}));
}

TEST(TradingDates, StartDateEdges) {
  config::Settings s;
  s.start_date = "2024-07-04";
  // Empty start falls back to the settings' start_date.
  EXPECT_EQ(trading_dates(s, at(20240708, 20)), (std::vector<std::int64_t>{20240704, 20240705, 20240708}));
  // A start after the end gives nothing.
  EXPECT_TRUE(trading_dates(s, at(20240708, 20), "2024-07-09").empty());
  // Unlike a bad extra day, a bad start date is an error, whether its form is wrong or the day
  // does not exist.
  EXPECT_THROW(trading_dates(s, at(20240708, 20), "04/07/2024"), std::invalid_argument);
  EXPECT_THROW(trading_dates(s, at(20240708, 20), "2024-02-30"), std::invalid_argument);
}

TEST(TradingDates, FullDefaultHistoryIsAllWeekdaysAndExtraDays) {
  config::Settings s;
  auto days = trading_dates(s, at(20250207, 20));
  EXPECT_EQ(days.front(), 19941103);
  EXPECT_EQ(days.back(), 20250207);
  EXPECT_TRUE(std::is_sorted(days.begin(), days.end()));
  // Equal days are neighbours only in a sorted list, so this check leans on the one above.
  EXPECT_TRUE(std::adjacent_find(days.begin(), days.end()) == days.end());
  int weekend = 0;
  // Weekdays count from Monday as 0, so 5 and 6 are the weekend; each true comparison adds 1.
  for (auto d : days) weekend += util::weekday(d) >= 5;
  EXPECT_EQ(weekend, 8);  // eight of the nine default extra days fall on a weekend
}

TEST(IsoDate, ReadsOnlyRealDashedDates) {
  EXPECT_EQ(util::parse_iso_date("1994-11-03"), 19941103);
  // Month and day may have one digit, but "94-11-03" below shows that a short year is refused.
  EXPECT_EQ(util::parse_iso_date("2024-2-5"), 20240205);
  for (const char* bad : {"", "1994/11/03", "03-11-1994", "94-11-03", "2023-02-29", "2024-01-01T00:00", "abcd-ef-gh"})
    EXPECT_THROW(util::parse_iso_date(bad), std::invalid_argument) << bad;
}

TEST(StampTexts, RoundTripAndShapes) {
  using namespace std::chrono;
  const auto t = sys_days(year(2025) / 3 / 14) + hours(13) + minutes(5) + seconds(9) + microseconds(250114);
  EXPECT_EQ(iso_utc(t), "2025-03-14T13:05:09.250114+00:00");
  // With no fraction of a second, the text leaves the decimal part out entirely.
  EXPECT_EQ(iso_utc(floor<seconds>(t)), "2025-03-14T13:05:09+00:00");
  EXPECT_EQ(parse_iso_instant(iso_utc(t)), t);
  // Another offset names the same moment.
  EXPECT_EQ(parse_iso_instant("2025-03-14T18:35:09.250114+05:30"), t);
  EXPECT_EQ(parse_iso_instant("2025-03-14T13:05:09Z"), floor<seconds>(t));
  // A time without an offset is refused too, since it does not name one moment.
  for (const char* bad : {"", "garbage", "2025-03-14T13:05:09", "2025-03-14", "2025-02-30T00:00:00+00:00"})
    EXPECT_FALSE(parse_iso_instant(bad)) << bad;

  // The fraction is cut off, not rounded: 999 ms do not make it 5:59:01.
  EXPECT_EQ(elapsed_text(hours(5) + minutes(59) + milliseconds(999)), "5:59:00");
  EXPECT_EQ(elapsed_text(hours(2) + minutes(3) + seconds(4)), "2:03:04");
  // Hours run past 24 instead of turning into days.
  EXPECT_EQ(elapsed_text(hours(30)), "30:00:00");
  EXPECT_EQ(elapsed_text(-minutes(1)), "-0:01:00");
}

}  // namespace
}  // namespace kestrix::pipeline
