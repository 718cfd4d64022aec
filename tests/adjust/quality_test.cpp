/*
 * Pins down how check repairs and flags a table of daily bars, and how write_report turns issues
 * into a sorted CSV file. The Check tests build a BarFrame, often through series, and compare the
 * returned frame and issues, which kinds shortens to issue@date. Many cases sit right at a limit,
 * so moving it by one breaks them. The Report tests use handwritten rows in a private folder and
 * do not depend on check.
 */
#include "kestrix/adjust/quality.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"

namespace kestrix::quality {
namespace {

// Consecutive calendar days from 2024-01-01 with open = high = low = close.
BarFrame series(const std::vector<double>& closes, const std::vector<std::int64_t>& volumes) {
  // Consecutive dates rule out a gap, and equal prices in the four columns leave nothing for the
  // range fix. closes and volumes need the same length.
  std::vector<std::int64_t> d;
  for (std::size_t i = 0; i < closes.size(); ++i) d.push_back(util::add_days(20240101, static_cast<int>(i)));
  return BarFrame{d, closes, closes, closes, closes, volumes};
}

std::vector<std::string> kinds(const std::vector<QualityIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.issue + "@" + std::to_string(i.date));
  return out;
}

std::vector<double> same(std::size_t n, double c) { return std::vector<double>(n, c); }

// Ten repeats, which is eleven equal bars, make a stale run. It is dated on the bar that reaches
// the limit and reported once, so 25 equal bars give the same issue as 11.
TEST(Check, StaleRunsAreCountedInRepeatsOfThePreviousClose) {
  struct Case {
    const char* what;
    std::vector<double> closes;
    std::vector<std::int64_t> volumes;
    std::vector<std::string> want;
  };
  auto cat = [](std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<std::int64_t> zero_sixth(11, 5);
  zero_sixth[5] = 0;
  // In the two-run case the 8 is the 12th bar, so the second run starts on 20240113 and reaches
  // its eleventh bar on 20240123.
  const Case cases[] = {
      {"ten equal closes", same(10, 7), std::vector<std::int64_t>(10, 5), {}},
      {"eleven equal closes", same(11, 7), std::vector<std::int64_t>(11, 5), {"stale@20240111"}},
      {"twenty-five equal closes", same(25, 7), std::vector<std::int64_t>(25, 5), {"stale@20240111"}},
      {"two runs of eleven", cat(cat(same(11, 7), {8}), same(11, 7)), std::vector<std::int64_t>(23, 5),
       {"stale@20240111", "stale@20240123"}},
      {"a zero-volume bar breaks the run", same(11, 7), zero_sixth, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [out, issues] = check(series(c.closes, c.volumes));
    EXPECT_EQ(kinds(issues), c.want);
  }
  auto [out, issues] = check(series(same(11, 1234.5678), std::vector<std::int64_t>(11, 1)));
  ASSERT_EQ(issues.size(), 1u);
  // The price is printed with six significant digits.
  EXPECT_EQ(issues[0].detail, "same close 1234.57 for 11 trading days");
}

// The 60th bar without volume raises the issue: 31 + 29 days from the start of a leap year end on
// 20240229. A run of 120 bars still gives one issue.
TEST(Check, ZeroVolumeRunsAndGaps) {
  struct Case {
    std::size_t n;
    std::vector<std::string> want;
  };
  // Closes differ every bar so that no stale run forms.
  for (const Case& c : {Case{59, {}}, Case{60, {"zero_volume@20240229"}}, Case{120, {"zero_volume@20240229"}}}) {
    SCOPED_TRACE(c.n);
    std::vector<double> closes;
    for (std::size_t i = 0; i < c.n; ++i) closes.push_back(100.0 + static_cast<double>(i));
    auto [out, issues] = check(series(closes, std::vector<std::int64_t>(c.n, 0)));
    EXPECT_EQ(kinds(issues), c.want);
  }
  // Sixty equal closes would also be stale if they had volume; here the zero-volume issue has to
  // stand alone.
  auto [o1, i1] = check(series(same(60, 5), std::vector<std::int64_t>(60, 0)));
  ASSERT_EQ(i1.size(), 1u);
  EXPECT_EQ(i1[0].detail, "no volume for 60 trading days");

  struct Gap {
    std::int64_t a, b;
    const char* detail;  // nullptr: no issue
  };
  // Gaps count calendar days, not the difference of the date numbers: 20240101 to 20240215 is 30 +
  // 15 = 45 days and passes, one day more is flagged.
  for (const Gap& g : {Gap{20240101, 20240215, nullptr}, Gap{20240101, 20240216, "no prices for 46 days before this date"},
                       Gap{20240102, 20240301, "no prices for 59 days before this date"},
                       Gap{20231215, 20240201, "no prices for 48 days before this date"}}) {
    SCOPED_TRACE(g.b);
    const BarFrame b{std::vector<std::int64_t>{g.a, g.b}, same(2, 1), same(2, 1), same(2, 1),
                     same(2, 1), std::vector<std::int64_t>{1, 1}};
    auto [out, issues] = check(b);
    if (g.detail) {
      ASSERT_EQ(issues.size(), 1u);
      EXPECT_EQ(issues[0], (QualityIssue{g.b, "gap", g.detail}));
    } else {
      EXPECT_TRUE(issues.empty());
    }
  }
}

TEST(Check, FixesTheRangeOnlyAndOrdersIssuesByKind) {
  // Bar 2 needs the range fix; bar 3 comes after a long gap; bars 3.. are a stale run.
  std::vector<std::int64_t> d{20240101, 20240102};
  std::vector<double> o{100, 105}, h{101, 104.5}, l{99, 99}, c{100, 101};
  std::int64_t day = 20240301;
  for (int i = 0; i < 11; ++i, day = util::add_days(day, 1)) {
    d.push_back(day);
    o.push_back(50);
    h.push_back(i == 10 ? 49 : 51);  // the last one also needs the fix
    l.push_back(49);
    c.push_back(50);
  }
  const BarFrame in{d, o, h, l, c, std::vector<std::int64_t>(d.size(), 10)};
  auto [out, issues] = check(in);
  // Issues are grouped by kind, then by date, so the fix of 20240311 comes before the gap of
  // 20240301.
  EXPECT_EQ(kinds(issues), (std::vector<std::string>{"fixed_range@20240102", "fixed_range@20240311", "gap@20240301",
                                                     "stale@20240311"}));
  EXPECT_EQ(issues[0].detail, "high/low did not contain open/close (high 104.5, low 99)");
  EXPECT_EQ(out.h[1], 105);
  EXPECT_EQ(out.l[1], 99);
  EXPECT_EQ(out.h[12], 50);
  EXPECT_EQ(in.h[1], 104.5);  // the input is untouched
  // Columns the fix leaves alone share storage with the input; the high had to be copied before it
  // was raised, or the input would have changed too.
  EXPECT_TRUE(out.c.shares(in.c));
  EXPECT_TRUE(out.v.shares(in.v));

  // One bar: the range fix still applies; a clean table comes back as it is.
  auto [one, fixes] = check(BarFrame{std::vector<std::int64_t>{20240101}, std::vector<double>{100},
                                     std::vector<double>{99}, std::vector<double>{101}, std::vector<double>{100},
                                     std::vector<std::int64_t>{0}});
  // High 99 and low 101 are the wrong way round, so the fix has to look at the four prices
  // together: the maximum is 101 and the minimum 99. Open and close alone would give 100 for both.
  EXPECT_EQ(one.h[0], 101);
  EXPECT_EQ(one.l[0], 99);
  EXPECT_EQ(kinds(fixes), std::vector<std::string>{"fixed_range@20240101"});
  const BarFrame clean = series({1, 2, 3}, {1, 1, 1});
  auto [same_frame, none] = check(clean);
  EXPECT_TRUE(none.empty());
  // With nothing to fix, even the high column is not copied.
  EXPECT_TRUE(same_frame.h.shares(clean.h));
  auto [empty, nothing] = check(BarFrame{});
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(nothing.empty());
}

TEST(Check, AnImpossibleDateIsAValueError) {
  // As a number 20240230 still follows 20240101, so the order of the dates is fine; it fails
  // because February has no 30th.
  const BarFrame b{std::vector<std::int64_t>{20240101, 20240230}, same(2, 1), same(2, 1), same(2, 1), same(2, 1),
                   std::vector<std::int64_t>{1, 1}};
  EXPECT_THROW(check(b), std::invalid_argument);
}

class Report : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = util::make_private_temp_dir("quality_test"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(Report, EmptyReportIsTheHeaderAlone) {
  const auto path = dir_ / "review" / "BSE" / "quality_report.csv";
  // The review/BSE folders do not exist yet, so write_report has to create them.
  EXPECT_TRUE(write_report(path, {}).empty());
  EXPECT_EQ(util::read_file(path), "symbol,date,issue,detail\r\n");
}

TEST_F(Report, RowsSortedByIssueSymbolDateWithQuotingOnlyWhereNeeded) {
  const auto path = dir_ / "quality_report.csv";
  util::write_file_atomic(path, "old contents that must go\n");
  // The two rows with equal issue, symbol and date must keep their order of arrival, which calls
  // for a stable sort. A detail with a comma gets quoted, and a quote inside a field is doubled.
  const std::vector<ReportRow> rows{
      {"TCS", 20240105, "stale", "same close 10 for 11 trading days"},
      {"TCS", 20240102, "fixed_range", "high/low did not contain open/close (high 9, low 11)"},
      {"INFY", 20240301, "gap", "no prices for 59 days before this date"},
      {"INFY", 20240104, "fixed_range", "high/low did not contain open/close (high 1, low 2)"},
      {"TCS", 20231229, "fixed_range", "high/low did not contain open/close (high 3, low 4)"},
      {"A\"B", 20240102, "zero_volume", "no volume for 60 trading days"},
      {"INFY", 20240104, "fixed_range", "second of two equal keys"},
  };
  const IssueCounts counts = write_report(path, rows);
  EXPECT_EQ(util::read_file(path),
            "symbol,date,issue,detail\r\n"
            "INFY,2024-01-04,fixed_range,\"high/low did not contain open/close (high 1, low 2)\"\r\n"
            "INFY,2024-01-04,fixed_range,second of two equal keys\r\n"
            "TCS,2023-12-29,fixed_range,\"high/low did not contain open/close (high 3, low 4)\"\r\n"
            "TCS,2024-01-02,fixed_range,\"high/low did not contain open/close (high 9, low 11)\"\r\n"
            "INFY,2024-03-01,gap,no prices for 59 days before this date\r\n"
            "TCS,2024-01-05,stale,same close 10 for 11 trading days\r\n"
            "\"A\"\"B\",2024-01-02,zero_volume,no volume for 60 trading days\r\n");
  ASSERT_EQ(counts.size(), 4u);
  EXPECT_EQ(counts[0], (std::pair<std::string, std::int64_t>{"fixed_range", 4}));
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_EQ(counts[i].second, 1);

  // Month 13 has to be noticed before the file is replaced, or the report from the call above
  // would be lost.
  EXPECT_THROW(write_report(path, {{"X", 20241301, "gap", "bad date"}}), std::invalid_argument);
  EXPECT_NE(util::read_file(path).find("INFY"), std::string::npos);  // nothing written on a bad date
}

}  // namespace
}  // namespace kestrix::quality
