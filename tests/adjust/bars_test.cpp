/*
 * Checks the column-wise bar functions: slices by count or date, the repair of high and low, and
 * the adjustment of prices and volumes for ex-date events. Small hand-made bars go in and the
 * resulting columns are compared exactly. Several checks look at storage as well as values: an
 * equal data pointer or shares() shows that a column was passed on without a copy. The tests share
 * no state, so they can run in any order.
 */
#include "kestrix/adjust/bars.hpp"

#include <gtest/gtest.h>

#include "kestrix/util/dates.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace kestrix::bars {
namespace {

// Prices equal the day of the month and volumes are ten times that, so a value in any column can
// be worked out from its date. The slice checks rely on this.
Bars five() {
  return Bars{std::vector<std::int64_t>{20240101, 20240102, 20240103, 20240104, 20240105},
              std::vector<double>{1, 2, 3, 4, 5}, std::vector<double>{1, 2, 3, 4, 5},
              std::vector<double>{1, 2, 3, 4, 5}, std::vector<double>{1, 2, 3, 4, 5},
              std::vector<std::int64_t>{10, 20, 30, 40, 50}};
}

Bars one(double o, double h, double l, double c, std::int64_t d = 20240105) {
  return Bars{std::vector<std::int64_t>{d}, std::vector<double>{o}, std::vector<double>{h},
              std::vector<double>{l}, std::vector<double>{c}, std::vector<std::int64_t>{100}};
}

TEST(Slices, TailAndAfterSelectTheRightRange) {
  const Bars b = five();
  struct Case {
    const char* what;
    Bars got;
    std::vector<std::int64_t> want;
  };
  // Counts outside the range are clamped: below 1 gives no rows, above the size gives all of them.
  // The date passed to after need not be a bar of its own.
  const Case cases[] = {
      {"tail 0 is empty", tail(b, 0), {}},
      {"tail negative is empty", tail(b, -3), {}},
      {"tail 2", tail(b, 2), {20240104, 20240105}},
      {"tail = size", tail(b, 5), b.d.to_vector()},
      {"tail > size", tail(b, 99), b.d.to_vector()},
      {"after excludes its own date", after(b, 20240103), {20240104, 20240105}},
      {"after a day between bars", after(b, 20231231), b.d.to_vector()},
      {"after the last bar", after(b, 20240105), {}},
      {"after a later date", after(b, 20250101), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.d.to_vector(), c.want);
    ASSERT_EQ(c.got.size(), c.want.size());
    EXPECT_EQ(c.got.o.size(), c.want.size());
    EXPECT_EQ(c.got.v.size(), c.want.size());
    // Every column is cut at the same positions.
    for (std::size_t i = 0; i < c.got.size(); ++i) {
      // A row from 20240104 must have close 4 and volume 40. A column cut one place off would fail
      // here even though its size is right.
      EXPECT_EQ(c.got.c[i], static_cast<double>(c.got.d[i] - 20240100));
      EXPECT_EQ(c.got.v[i], (c.got.d[i] - 20240100) * 10);
    }
  }
  EXPECT_TRUE(tail(b, 0).empty());
  // Empty bars have no last date, so callers must test empty() first or expect std::out_of_range.
  EXPECT_THROW((void)tail(b, 0).last_date(), std::out_of_range);
  EXPECT_EQ(tail(b, 2).last_date(), 20240105);
}

TEST(Slices, TakeViewsTheSourceStorage) {
  const Bars b = five();
  const Bars t = take(b, 1, 3);
  EXPECT_EQ(t.d.to_vector(), (std::vector<std::int64_t>{20240102, 20240103, 20240104}));
  // The slice points into b's own close array, one element in, so taking rows copies no prices.
  EXPECT_EQ(t.c.data(), b.c.data() + 1);
  // A count that runs past the end is cut to what is there: from position 4 of 5 only one row is
  // left. A start past the end gives empty bars.
  EXPECT_EQ(take(b, 4, 10).size(), 1u);
  EXPECT_TRUE(take(b, 9, 1).empty());
}

TEST(Slices, OwnTailLetsGoOfALongHistoryAndKeepsAShortOne) {
  std::vector<std::int64_t> d(500);
  // add_days steps over month ends, so the 500 dates are real calendar days in rising order. The
  // last ten begin at index 490.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = util::add_days(20200101, static_cast<int>(i));
  const std::vector<double> p(500, 10.0);
  const Bars long_one{d, p, p, p, p, std::vector<std::int64_t>(500, 1)};
  const Bars kept = own_tail(long_one, 10);
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept.d[0], d[490]);
  EXPECT_EQ(kept.d.held(), 10u);  // arrays of its own: the 500 rows can go
  EXPECT_EQ(kept.v.held(), 10u);

  const Bars b = five();
  // Three rows of five are not copied: the result still points into b at index 5 - 3 = 2. The copy
  // is made only where a short slice would keep a long history in memory.
  const Bars t = own_tail(b, 3);
  EXPECT_EQ(t.d.to_vector(), tail(b, 3).d.to_vector());
  EXPECT_EQ(t.c.data(), b.c.data() + 2);  // a few rows: the slice holds little
}

TEST(AsBars, ReturnsTheSameValueOrEmptyBars) {
  const Bars b = five();
  // Plain bars come back as the same object, by reference. An empty optional gives empty bars
  // instead of an error.
  EXPECT_EQ(&as_bars(b), &b);
  const Bars none = as_bars(std::nullopt);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.o.size(), 0u);
  EXPECT_TRUE(as_bars(std::optional<Bars>{}).empty());
  // Rows out of date order stay as they are.
  Bars rev{std::vector<std::int64_t>{3, 1, 2}, std::vector<double>{3, 1, 2}, std::vector<double>{3, 1, 2},
           std::vector<double>{3, 1, 2}, std::vector<double>{3, 1, 2}, std::vector<std::int64_t>{3, 1, 2}};
  EXPECT_EQ(as_bars(std::optional<Bars>(rev)).d.to_vector(), (std::vector<std::int64_t>{3, 1, 2}));
}

// The new high is the largest and the new low the smallest of all four prices. With open 10, high
// 9, low 11 and close 10 that gives high 11 and low 9, so swapped extremes are put right too.
TEST(FixRange, WidensHighAndLowAndReportsTheOldValues) {
  struct Case {
    const char* what;
    double o, h, l, c;
    double want_h, want_l;
    const char* detail;  // nullptr: not reported
  };
  // A missing open makes both extremes NaN, and the bar is still reported. The expected NaN also
  // tells the loop to use isnan, because NaN never compares equal to itself.
  const double nan = NAN;
  const Case cases[] = {
      {"open above high", 105, 100, 95, 98, 105, 95,
       "high/low did not contain open/close (high 100, low 95)"},
      {"low above high", 10, 9, 11, 10, 11, 9, "high/low did not contain open/close (high 9, low 11)"},
      {"open above fractional high", 105, 104.5, 99, 101, 105, 99,
       "high/low did not contain open/close (high 104.5, low 99)"},
      {"six significant digits", 1234.5, 1234.5678, 1234.57, 1234.6, 1234.6, 1234.5,
       "high/low did not contain open/close (high 1234.57, low 1234.57)"},
      {"exponent form", 1234567.5, 1234567.5, 1234560, 1234570, 1234570, 1234560,
       "high/low did not contain open/close (high 1.23457e+06, low 1.23456e+06)"},
      {"open and close on the extremes", 100, 100, 90, 90, 100, 90, nullptr},
      {"missing open", nan, 100, 90, 95, nan, nan, "high/low did not contain open/close (high 100, low 90)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bars b = one(c.o, c.h, c.l, c.c);
    auto [fixed, issues] = fix_range(b);
    if (std::isnan(c.want_h)) {
      EXPECT_TRUE(std::isnan(fixed.h[0]));
      EXPECT_TRUE(std::isnan(fixed.l[0]));
    } else {
      EXPECT_EQ(fixed.h[0], c.want_h);
      EXPECT_EQ(fixed.l[0], c.want_l);
    }
    // A repair replaces only the high and low columns; the other four are still shared with the
    // source. Where nothing was wrong, even the high column is the original one.
    if (c.detail) {
      ASSERT_EQ(issues.size(), 1u);
      EXPECT_EQ(issues[0], (QualityIssue{20240105, "fixed_range", c.detail}));
      EXPECT_TRUE(fixed.o.shares(b.o));
      EXPECT_TRUE(fixed.c.shares(b.c));
      EXPECT_TRUE(fixed.d.shares(b.d));
      EXPECT_TRUE(fixed.v.shares(b.v));
    } else {
      EXPECT_TRUE(issues.empty());
      EXPECT_TRUE(fixed.h.shares(b.h));
    }
  }
}

TEST(FixRange, OnlyCorrectedBarsAreReportedInBarOrder) {
  const Bars b{std::vector<std::int64_t>{1, 2, 3, 4}, std::vector<double>{10, 12, 10, 9},
               std::vector<double>{11, 11, 11, 11}, std::vector<double>{9, 9, 9, 9.5},
               std::vector<double>{10, 10, 10, 10}, std::vector<std::int64_t>{1, 1, 1, 1}};
  // Bar 2 opens at 12 above its high of 11, and bar 4 opens at 9 below its low of 9.5. Bars 1 and
  // 3 are in order and get no issue.
  auto [fixed, issues] = fix_range(b);
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].date, 2);
  EXPECT_EQ(issues[1].date, 4);
  EXPECT_EQ(fixed.h.to_vector(), (std::vector<double>{11, 12, 11, 11}));
  EXPECT_EQ(fixed.l.to_vector(), (std::vector<double>{9, 9, 9, 9}));
  // The source is untouched.
  EXPECT_EQ(b.h[1], 11);
  EXPECT_EQ(b.l[3], 9.5);

  auto [same, none] = fix_range(Bars{});
  EXPECT_TRUE(same.empty());
  EXPECT_TRUE(none.empty());
}

TEST(Adjust, WorkedExampleAndEventSelection) {
  const Bars b{std::vector<std::int64_t>{20200109, 20200110, 20210104, 20210105, 20210106},
               std::vector<double>(5, 1000), std::vector<double>(5, 1000), std::vector<double>(5, 1000),
               std::vector<double>(5, 1000), std::vector<std::int64_t>(5, 100)};
  ExDateFactors ev{{20200110, 0.5}, {20210105, 0.2}};
  // A bar takes the product of the factors of all later ex-dates. The first bar gets 0.5 x 0.2 =
  // 0.1, so 1000 becomes 100 and volume 100 becomes 1000. The next two get 0.2 alone, and bars
  // from 20210105 on keep their values.
  const Bars a = adjust(b, ev);
  EXPECT_EQ(a.c.to_vector(), (std::vector<double>{100, 200, 200, 1000, 1000}));
  EXPECT_EQ(a.o.to_vector(), a.c.to_vector());
  EXPECT_EQ(a.v.to_vector(), (std::vector<std::int64_t>{1000, 500, 500, 100, 100}));
  EXPECT_TRUE(a.d.shares(b.d));

  // Events on the first bar, after the last bar, or with a factor that is not above 0 are
  // dropped and change nothing.
  ExDateFactors more = ev;
  // An event on the first bar has no earlier bar to change. The one on 20210107 lies past the
  // data; if it were applied, every bar would be scaled by 0.1.
  more[20200109] = 0.1;
  more[20210107] = 0.1;
  more[20200601] = 0;
  more[20200701] = -2;
  more[20200801] = NAN;
  const Bars same = adjust(b, more);
  EXPECT_EQ(same.c.to_vector(), a.c.to_vector());
  EXPECT_EQ(same.v.to_vector(), a.v.to_vector());

  // With nothing selected the very same bars come back.
  const Bars untouched = adjust(b, {{20200109, 0.5}, {20300101, 0.5}});
  EXPECT_TRUE(untouched.c.shares(b.c));
  EXPECT_TRUE(adjust(b, {}).v.shares(b.v));
  EXPECT_TRUE(adjust(Bars{}, ev).empty());
}

TEST(Adjust, RoundsPricesToFourPlacesAndVolumesTiesToEven) {
  // Multiplier 1.0 on the last bar (an event of factor 1 on it), 2.0 before it.
  const Bars b{std::vector<std::int64_t>{1, 2, 3}, std::vector<double>{0.03125, 0.09375, 0.03125},
               std::vector<double>{1.00005, 2, 0.09375}, std::vector<double>{1, 2, 3},
               std::vector<double>{1, 2, 3}, std::vector<std::int64_t>{5, 7, 9}};
  // Prices are scaled by 10000, rounded with ties to even, and scaled back: 0.09375 gives 937.5,
  // then 938, so 0.0938, while 0.03125 gives 312.5, then 312, so 0.0312. Bar 3 is rounded although
  // no factor applies to it.
  const Bars a = adjust(b, {{3, 1.0}, {2, 0.5}});
  // Bar 1: multiplier 0.5 (0.5 x 1.0); bar 2 and 3: 1.0, rounded only.
  EXPECT_EQ(a.o[1], 0.0938);
  EXPECT_EQ(a.o[2], 0.0312);
  EXPECT_EQ(a.h[2], 0.0938);
  EXPECT_EQ(a.o[0], std::rint(0.03125 * 0.5 * 10000.0) / 10000.0);
  EXPECT_EQ(a.v.to_vector(), (std::vector<std::int64_t>{10, 7, 9}));

  const Bars vol{std::vector<std::int64_t>{1, 2, 3}, std::vector<double>{1, 1, 1}, std::vector<double>{1, 1, 1},
                 std::vector<double>{1, 1, 1}, std::vector<double>{1, 1, 1}, std::vector<std::int64_t>{5, 7, 8}};
  // Volumes are divided by the factor: 5 / 2 = 2.5 goes to 2 and 7 / 2 = 3.5 goes to 4, both to
  // the even neighbour. The bar on the ex-date keeps its 8.
  EXPECT_EQ(adjust(vol, {{3, 2.0}}).v.to_vector(), (std::vector<std::int64_t>{2, 4, 8}));
}

TEST(Adjust, UnusableFactorsAreSkippedWithAWarning) {
  testing::LogCapture logs("kestrix.bars");
  const Bars b = five();
  // 1e-310 is above 0 but below the smallest normal double, and it is refused like 0. The valid
  // 0.5 beside each bad factor must still apply: the first three bars are halved and their volumes
  // doubled, and it logs nothing.
  for (double f : std::vector<double>{0.0, -0.5, NAN, INFINITY, 1e-310}) {
    const Bars a = adjust(b, {{20240103, f}, {20240104, 0.5}});
    EXPECT_EQ(a.c.to_vector(), (std::vector<double>{0.5, 1, 1.5, 4, 5})) << f;
    EXPECT_EQ(a.v.to_vector(), (std::vector<std::int64_t>{20, 40, 60, 40, 50})) << f;
  }
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARNING Adjustment factor 0 of 20240103 skipped: not a number above 0",
                              "WARNING Adjustment factor -0.5 of 20240103 skipped: not a number above 0",
                              "WARNING Adjustment factor nan of 20240103 skipped: not a number above 0",
                              "WARNING Adjustment factor inf of 20240103 skipped: not a number above 0",
                              "WARNING Adjustment factor 1e-310 of 20240103 skipped: not a number above 0"}));

  // A tiny factor that is still a number: the volume stops at the largest integer.
  const Bars tiny = adjust(b, {{20240102, 1e-300}});
  // 10 / 1e-300 is far beyond 64 bits, and casting such a double to an integer is undefined, so
  // the value has to be limited first. The price rounds to 0 at four places.
  EXPECT_EQ(tiny.v[0], INT64_MAX);
  EXPECT_EQ(tiny.c[0], 0.0);
}

}  // namespace
}  // namespace kestrix::bars
