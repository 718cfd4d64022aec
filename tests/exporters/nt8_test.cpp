/*
 * Checks how daily bars become semicolon-separated text lines, first in memory and then as files.
 * One builder takes the whole set of bars at once and may decline by returning an empty optional;
 * the other works row by row. text_of tries the block and falls back to the rows, and the tests
 * hold both against literal lines and against one another. The file tests write into a temporary
 * folder and compare what was stored after full writes, appends and writes without bars.
 */
#include "kestrix/exporters/nt8.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "kestrix/exporters/ascii.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace nt8 = kestrix::exporters::nt8;
namespace ascii = kestrix::exporters::ascii;
using kestrix::bars::Bars;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

struct Bar {
  double o, h, l, c;
  std::int64_t v;
};

// Dates are made by adding the row index to a yyyymmdd integer, with no roll at the end of a
// month: from 20240105, index 27 gives 20240132. Tests that depend on real days must keep to a few
// rows.
Bars bars_of(const std::vector<Bar>& rows, std::int64_t first = 20240105) {
  std::vector<std::int64_t> d, v;
  std::vector<double> o, h, l, c;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    d.push_back(first + static_cast<std::int64_t>(i));
    o.push_back(rows[i].o);
    h.push_back(rows[i].h);
    l.push_back(rows[i].l);
    c.push_back(rows[i].c);
    v.push_back(rows[i].v);
  }
  return Bars{d, o, h, l, c, v};
}

std::string text_of(const Bars& b) {
  const auto d = ascii::_dates(b, "%Y%m%d");
  auto block = nt8::_nt8_block(b, d);
  return block ? *block : nt8::_nt8_rows(b, d);
}

TEST(Nt8Lines, ExamplesAndRepairs) {
  struct Case {
    Bar bar;
    std::string line;
    bool block;  // the one-pass builder takes it
  };
  // Decimals follow the raw close: 2 from 1 upward, 4 below it, with trailing zeros dropped. So a
  // close of 0.99995 picks 4 and prints as 1, while the low 0.99994 prints as 0.9999. Rounding
  // sees the stored double: 1.005 lies just under the tie and gives 1. A high or low that does not
  // enclose the bar is widened: 5, 4, 6, 5.5 gives high 6 and low 4. A NaN open spreads to both, a
  // NaN close to neither.
  const Case cases[] = {
      {{123.45, 125, 122.1, 124.3, 123456}, "20240105;123.45;125;122.1;124.3;123456\n", true},
      {{0.12345, 0.13, 0.1, 0.12, 1000}, "20240105;0.1235;0.13;0.1;0.12;1000\n", true},
      {{1.005, 1.015, 0.995, 1.0, 7}, "20240105;1;1.01;0.99;1;7\n", true},  // close 1 uses 2 decimals
      {{0.99996, 1.0, 0.99994, 0.99995, 1}, "20240105;1;1;0.9999;1;1\n", true},
      {{1.125, 1.125, 1.125, 1.125, 1}, "20240105;1.12;1.12;1.12;1.12;1\n", true},  // tie to even
      {{0.125, 0.125, 0.125, 0.125, 1}, "20240105;0.125;0.125;0.125;0.125;1\n", true},
      {{2.675, 2.675, 2.675, 2.675, 1}, "20240105;2.67;2.67;2.67;2.67;1\n", true},  // below the tie
      {{100.0, 100.0, 100.0, 100.0, -3}, "20240105;100;100;100;100;-3\n", true},
      {{-0.0, -0.0, -0.0, -0.0, 0}, "20240105;-0;-0;-0;-0;0\n", true},
      // Raw high below the close: the high becomes the rounded close.
      {{10.004, 10.004, 9.996, 10.006, 500}, "20240105;10;10.01;10;10.01;500\n", false},
      // Raw low above the open, high below the low.
      {{5.0, 4.0, 6.0, 5.5, 1}, "20240105;5;6;4;5.5;1\n", false},
      // A not-a-number close: 4 decimals, "nan".
      {{1.23456, 2, 1, NaN, 9}, "20240105;1.2346;2;1;nan;9\n", false},
      {{NaN, 2, 1, 1.5, 9}, "20240105;nan;nan;nan;1.5;9\n", false},
      {{1, 2, 1, Inf, 9}, "20240105;1;inf;1;inf;9\n", false},
      {{1, 2, -Inf, 1.5, 9}, "20240105;1;2;-inf;1.5;9\n", true},
      // A high of 1e12 or more goes to the per-row path.
      {{5e11, 1e12, 5e11, 5e11, 1}, "20240105;500000000000;1000000000000;500000000000;500000000000;1\n", false},
  };
  for (const Case& c : cases) {
    const Bars b = bars_of({c.bar});
    const auto d = ascii::_dates(b, "%Y%m%d");
    EXPECT_EQ(nt8::_nt8_block(b, d).has_value(), c.block) << c.line;
    EXPECT_EQ(nt8::_nt8_rows(b, d), c.line);
    EXPECT_EQ(text_of(b), c.line);
  }
}

TEST(Nt8Lines, BothPathsAgreeOnConsistentBars) {
  std::mt19937_64 rng(11);
  auto price = [&]() -> double {
    switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
      case 0: return std::uniform_int_distribution<int>(1, 5000)(rng);                     // whole
      case 1: return std::uniform_int_distribution<int>(0, 99999)(rng) / 1000.0 + 0.0005;  // tie at 3rd
      case 2: return std::uniform_int_distribution<int>(0, 9999)(rng) / 100000.0 + 0.00005;  // below 1
      case 3: return std::uniform_real_distribution<double>(0, 2)(rng);
      // Stays under 2^38, about 2.75e11. Even with another tenth of such a price added to the
      // high, the result is below the 1e12 at which the block builder declines, so the ASSERT
      // below can hold.
      default: return std::ldexp(std::uniform_real_distribution<double>(0, 1)(rng), 38);  // near 2^38
    }
  };
  std::vector<Bar> rows;
  for (int i = 0; i < 20000; ++i) {
    const double o = price(), c = price();
    // Prices are non-negative, so these steps can only raise the high and lower the low. That
    // keeps open and close inside the range, which the block builder needs to accept the rows.
    const double h = std::max(o, c) + (i % 3 ? 0.0 : price() / 10);
    const double l = std::min(o, c) - (i % 4 ? 0.0 : std::min(o, c) / 3);
    rows.push_back({o, h, l, c, i * 1000LL - 7});
  }
  const Bars b = bars_of(rows);
  const auto d = ascii::_dates(b, "%Y%m%d");
  const auto block = nt8::_nt8_block(b, d);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(*block, nt8::_nt8_rows(b, d));
}

class Nt8Files : public ::testing::Test {
 protected:
  std::string read(const fs::path& p) const { return kestrix::testing::read_file(p); }
  kestrix::testing::TempDir tmp_{"kestrix-nt8-"};
  // Must stay declared after tmp_: members are initialised in declaration order, and this one
  // reads its path from tmp_.
  const fs::path dir = tmp_.path();
};

TEST_F(Nt8Files, Names) {
  EXPECT_EQ(nt8::nt8_path(dir, "RELIANCE"), dir / "RELIANCE.Last.txt");
  // CON is a reserved device name on Windows, hence the added underscore. A slash left in a ticker
  // would turn it into a folder and a file.
  EXPECT_EQ(nt8::nt8_path(dir, "CON"), dir / "CON_.Last.txt");
  EXPECT_EQ(nt8::nt8_path(dir, "A/B"), dir / "A_B.Last.txt");
  EXPECT_EQ(ascii::nt8_path(dir, "A/B"), dir / "A_B.Last.txt");
}

TEST_F(Nt8Files, AppendedDaysGiveTheFullFile) {
  // 4, 5 and 8 January; the 8th breaks its range and takes the per-row path.
  const Bars all = bars_of({{10, 11, 9, 10.5, 100}, {0.5, 0.6, 0.4, 0.55, 200}, {10.004, 10.004, 9.996, 10.006, 500}},
                           20240104);
  const Bars upto4{all.d.slice(0, 1), all.o.slice(0, 1), all.h.slice(0, 1),
                   all.l.slice(0, 1), all.c.slice(0, 1), all.v.slice(0, 1)};
  // slice takes an offset and a count: (1, 2) has to yield the second and third rows for INC to
  // equal FULL.
  const Bars after4{all.d.slice(1, 2), all.o.slice(1, 2), all.h.slice(1, 2),
                    all.l.slice(1, 2), all.c.slice(1, 2), all.v.slice(1, 2)};
  nt8::write_nt8(dir, "FULL", all);
  nt8::write_nt8(dir, "INC", upto4);
  nt8::write_nt8(dir, "INC", after4, true);
  EXPECT_EQ(read(dir / "FULL.Last.txt"), "20240104;10;11;9;10.5;100\n20240105;0.5;0.6;0.4;0.55;200\n"
                                         "20240106;10;10.01;10;10.01;500\n");
  EXPECT_EQ(read(dir / "INC.Last.txt"), read(dir / "FULL.Last.txt"));
  // A full write replaces the contents.
  nt8::write_nt8(dir, "INC", upto4);
  EXPECT_EQ(read(dir / "INC.Last.txt"), "20240104;10;11;9;10.5;100\n");
}

TEST_F(Nt8Files, NoBars) {
  const Bars none = bars_of({});
  nt8::write_nt8(dir, "A", bars_of({{1, 1, 1, 1, 1}}));
  // Appending nothing keeps the old line, a full write of nothing empties the file, and appending
  // nothing to a new name still creates an empty file.
  nt8::write_nt8(dir, "A", none, true);
  EXPECT_EQ(read(dir / "A.Last.txt"), "20240105;1;1;1;1;1\n");
  nt8::write_nt8(dir, "A", none);
  EXPECT_TRUE(fs::exists(dir / "A.Last.txt"));
  EXPECT_EQ(fs::file_size(dir / "A.Last.txt"), 0u);
  nt8::write_nt8(dir, "NEW", none, true);
  EXPECT_TRUE(fs::exists(dir / "NEW.Last.txt"));
  EXPECT_EQ(fs::file_size(dir / "NEW.Last.txt"), 0u);
}

}  // namespace
