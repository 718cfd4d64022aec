#include "kestrix/adjust/adjust.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace kestrix::adjust {
namespace {

using bars::Bars;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_identical(const Bars& a, const Bars& b) {
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.d.to_vector(), b.d.to_vector());
  EXPECT_EQ(a.v.to_vector(), b.v.to_vector());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(same_bits(a.o[i], b.o[i])) << i;
    EXPECT_TRUE(same_bits(a.h[i], b.h[i])) << i;
    EXPECT_TRUE(same_bits(a.l[i], b.l[i])) << i;
    EXPECT_TRUE(same_bits(a.c[i], b.c[i])) << i;
  }
}

// A random walk of n bars with awkward prices, in date order.
Bars walk(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> step(-0.03, 0.03);
  std::vector<std::int64_t> d, v;
  std::vector<double> o, h, l, c;
  double px = 1234.56;
  std::int64_t day = 20000101;
  for (std::size_t i = 0; i < n; ++i) {
    day += 1 + static_cast<std::int64_t>(i % 3 == 0);
    px *= 1 + step(rng);
    d.push_back(day);
    o.push_back(px * 0.997);
    h.push_back(px * 1.013);
    l.push_back(px * 0.981);
    c.push_back(px);
    v.push_back(static_cast<std::int64_t>(rng() % 1000000) + 1);
  }
  return Bars{d, o, h, l, c, v};
}

TEST(Apply, SplitAndBonusGiveTheSameNumbersThroughBothForms) {
  const Bars b = walk(2000, 7);
  // A 1:5 split, a 1:1 bonus, a 3:2 bonus and an awkward consolidation inside the history.
  const ExDateFactors ev{{b.d[300], 0.2}, {b.d[800], 0.5}, {b.d[1200], 2.0 / 3.0}, {b.d[1500], 1.7}};
  const Bars table = adjust::apply(b, ev);
  const Bars arrays = bars::adjust(bars::as_bars(b), ev);
  expect_identical(table, arrays);

  // The bar one day before an ex-date carries that event's factor, the bar on it does not.
  EXPECT_EQ(arrays.c[1499], std::rint(b.c[1499] * 1.7 * 10000.0) / 10000.0);
  EXPECT_EQ(arrays.c[1500], std::rint(b.c[1500] * 10000.0) / 10000.0);
  const double all = ((1.7 * (2.0 / 3.0)) * 0.5) * 0.2;
  EXPECT_EQ(arrays.c[0], std::rint(b.c[0] * all * 10000.0) / 10000.0);
  EXPECT_EQ(arrays.v[0], static_cast<std::int64_t>(std::rint(static_cast<double>(b.v[0]) / all)));
}

template <class T>
std::vector<T> reversed(const bars::Column<T>& c) {
  std::vector<T> out(c.begin(), c.end());
  return std::vector<T>(out.rbegin(), out.rend());
}

TEST(Apply, SortsRowsByDateFirst) {
  const Bars asc = walk(50, 3);
  const Bars desc{reversed(asc.d), reversed(asc.o), reversed(asc.h),
                  reversed(asc.l), reversed(asc.c), reversed(asc.v)};
  const ExDateFactors ev{{asc.d[20], 0.25}};
  expect_identical(adjust::apply(desc, ev), adjust::apply(asc, ev));
  // Without a selected event the rows come back sorted but unrounded.
  expect_identical(adjust::apply(desc, {}), asc);
  expect_identical(adjust::apply(desc, {{asc.d[0], 0.5}}), asc);
  EXPECT_TRUE(adjust::apply(Bars{}, ev).empty());
}

TEST(Apply, AFactorOfOneRoundsEveryPrice) {
  const Bars b{std::vector<std::int64_t>{1, 2}, std::vector<double>{10.123456, 0.03125},
               std::vector<double>{11, 0.09375}, std::vector<double>{9, 1}, std::vector<double>{10, 1},
               std::vector<std::int64_t>{7, 9}};
  const Bars a = adjust::apply(b, {{2, 1.0}});
  EXPECT_EQ(a.o.to_vector(), (std::vector<double>{10.1235, 0.0312}));
  EXPECT_EQ(a.h[1], 0.0938);
  EXPECT_EQ(a.v.to_vector(), (std::vector<std::int64_t>{7, 9}));
}

TEST(SuspiciousGaps, BothRatiosMustPassTheSameBound) {
  struct Case {
    double open, close;
    bool reported;
  };
  const Case cases[] = {
      {52, 50, true},     // both below 0.55
      {50, 55, false},    // 55/100 is not below 0.55
      {90, 50, false},    // open ratio inside the bounds
      {185, 190, true},   // both above 1.8
      {200, 180, false},  // 180/100 is not above 1.8
      {40, 200, false},   // one below, one above
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.close);
    const Bars b{std::vector<std::int64_t>{20240101, 20240102}, std::vector<double>{100, c.open},
                 std::vector<double>{100, c.open}, std::vector<double>{100, c.close},
                 std::vector<double>{100, c.close}, std::vector<std::int64_t>{1, 1}};
    EXPECT_EQ(suspicious_gaps(b), c.reported ? std::vector<std::int64_t>{20240102} : std::vector<std::int64_t>{});
  }
}

TEST(SuspiciousGaps, UsesThePreviousCloseAndIeeeDivision) {
  // Bar 3 falls below half of bar 2's close; bar 4 follows a close of 0 (infinite ratios, a
  // jump up); bar 6 is 0 over 0 (NaN ratios, never reported).
  const Bars b{std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}, std::vector<double>{100, 100, 40, 9, 3, 0},
               std::vector<double>{1, 1, 1, 1, 1, 1}, std::vector<double>{1, 1, 1, 1, 1, 1},
               std::vector<double>{100, 80, 0, 7, 0, 0}, std::vector<std::int64_t>{1, 1, 1, 1, 1, 1}};
  EXPECT_EQ(suspicious_gaps(b), (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(suspicious_gaps(b, 0.0, 1e9), (std::vector<std::int64_t>{4}));
  EXPECT_TRUE(suspicious_gaps(bars::tail(b, 1)).empty());
  EXPECT_TRUE(suspicious_gaps(Bars{}).empty());
  EXPECT_TRUE(suspicious_gaps(bars::as_bars(std::nullopt)).empty());
}

}  // namespace
}  // namespace kestrix::adjust
