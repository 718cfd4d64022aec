// The NSE versus BSE comparison on two small exchange databases in one data folder: the sides,
// the split/bonus comparison, the adjusted-price comparison and the frame that writes the
// details file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/accuracy/accuracy.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/adjust/crossfix.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "support/files.hpp"

namespace kestrix::accuracy {
namespace {

namespace fs = std::filesystem;
using health::HealthFinding;
using Days = std::vector<std::int64_t>;

// Twelve characters starting with "IN", the shape a side accepts: the side test below shows that
// an 11-character ISIN and one starting with "US" are left out of by_isin.
constexpr const char* ISIN = "INE000A01011";
constexpr std::int64_t EX = 20240115;  // a Monday

// Weekdays from first to last, both included.
Days weekdays(std::int64_t first, std::int64_t last) {
  Days out;
  // add_days does the stepping because the dates are plain yyyymmdd numbers: 20240131 + 1 would be
  // 20240132, not 20240201. Weekday numbers below 5 are Monday to Friday.
  for (std::int64_t d = first; d <= last; d = util::add_days(d, 1))
    if (util::weekday(d) < 5) out.push_back(d);
  return out;
}
// Eight full weeks, Monday to Friday. EX is DAYS[10], so exactly ten trading days, 1 to 12
// January, lie before it; the "10 day(s)" in the expected price differences comes from this.
const Days DAYS = weekdays(20240101, 20240223);  // 40 trading days around EX

// One bar without its high and low, which put() derives as the larger and the smaller of the two
// prices.
struct Px {
  std::int64_t date;
  double open, close;
};

// Closes of `base` on every day, times `ratio` from `move` on; the open of the move day is
// base * open_ratio. Days inside [gap_from, gap_to] have no bar.
std::vector<Px> prices(const Days& days, double base = 100, std::optional<std::int64_t> move = {},
                       double ratio = 0.5, std::optional<double> open_ratio = {}, std::int64_t gap_from = 0,
                       std::int64_t gap_to = 0) {
  std::vector<Px> out;
  for (const std::int64_t d : days) {
    // With the default gap of 0 to 0 no day is skipped, since real dates are far above 0.
    if (d >= gap_from && d <= gap_to) continue;
    const double close = move && d >= *move ? base * ratio : base;
    // The open differs from the close on the move day alone, and there only if open_ratio is
    // given. Base 100, ratio 0.5 and open_ratio 0.55 give closes of 100 before the move and 50
    // from it on, with an open of 55 on the move day itself.
    const double open = move && d == *move ? base * open_ratio.value_or(ratio) : close;
    out.push_back({d, open, close});
  }
  return out;
}

// NSE's and BSE's databases in one data folder, both ticked. Tests fill the stores, then make
// the sides, which open connections of their own.
class Cross : public ::testing::Test {
 protected:
  Cross() {
    // The folder has to be set before s.paths() is asked for the database files, or the stores
    // would not open inside the temporary folder.
    s.data_dir = tmp.path().string();
    s.exchanges["NSE"] = true;
    s.exchanges["BSE"] = true;
    nse_ = std::make_unique<store::Store>(s.paths("NSE").db_path);
    bse_ = std::make_unique<store::Store>(s.paths("BSE").db_path);
  }

  store::Store& nse() { return *nse_; }
  store::Store& bse() { return *bse_; }

  static void put(store::Store& st, const std::string& symbol, const std::string& isin, const std::vector<Px>& px) {
    for (const Px& p : px) {
      bhavcopy::DayRow r;
      r.symbol = symbol;
      r.series = "EQ";
      r.date = p.date;
      r.open = p.open;
      r.high = std::max(p.open, p.close);
      r.low = std::min(p.open, p.close);
      r.close = p.close;
      r.volume = 100;
      r.isin = isin;
      // Days are saved one row at a time, and several tests put many companies on the same dates,
      // so a save has to leave the other symbols' rows of that day alone. A second put() for the
      // same symbol and day replaces the bar; the ten-day test below relies on that.
      st.save_day(p.date, {r}, false);
    }
    // The sides read through connections of their own, so the rows must be committed before they
    // can see them.
    st.commit();
  }
  static void event(store::Store& st, const std::string& symbol, std::int64_t d, double f) {
    // The kind follows from the factor alone: above 1 is a consolidation, anything else a split,
    // including the unusable factors 0 and -2 that the side test feeds in.
    st.add_corp_actions({{symbol, d, f <= 1 ? "split" : "consolidation", f, ""}});
  }
  // One company under one ISIN: `nsym` on NSE, `bsym` on BSE.
  void company(const std::string& isin, const std::string& nsym, const std::vector<Px>& npx, const std::string& bsym,
               const std::vector<Px>& bpx) {
    put(nse(), nsym, isin, npx);
    put(bse(), bsym, isin, bpx);
  }

  // Closes the fixture's own connections.
  void close_stores() {
    nse_.reset();
    bse_.reset();
  }
  // Closes the fixture's connections and builds both sides.
  void make_sides() {
    // After this nse() and bse() would dereference null pointers, so a test must finish filling
    // the stores before it builds the sides. Calling it again is harmless, as resetting an empty
    // pointer does nothing.
    close_stores();
    n = std::make_unique<_Side>(s, "NSE", rep, now, health::SAMPLE, 7);
    b = std::make_unique<_Side>(s, "BSE", rep, now, health::SAMPLE, 7);
  }
  std::vector<std::string> common() const {
    std::vector<std::string> out;
    // Walks NSE's map, so the shared ISINs come out in ascending order and without duplicates.
    for (const auto& [isin, key] : n->by_isin)
      if (b->by_isin.contains(isin)) out.push_back(isin);
    return out;
  }
  // Like prices_check(), this appends to rep and rows. A test that runs a check twice has to clear
  // rows itself and look for the second finding at the next index.
  void events_check() { _cross_events(CROSS_SECTION, rep, *n, *b, common(), rows); }
  void prices_check(int sample = health::SAMPLE, std::optional<std::uint64_t> seed = 7) {
    _cross_prices(CROSS_SECTION, rep, *n, *b, common(), rows, sample, seed);
  }
  fs::path details() const { return tmp / "health" / "accuracy_NSE_vs_BSE.csv"; }

  // Declared first and therefore destroyed last: the sides and the stores close their databases
  // before the folder object goes away.
  kestrix::testing::TempDir tmp;
  config::Settings s;
  health::Report rep;
  // A fixed clock, one week after the last bar in DAYS, so results do not depend on the day the
  // tests run.
  const std::chrono::system_clock::time_point now = util::to_sys_days(20240301);
  std::unique_ptr<_Side> n, b;
  CrossRows rows;

 private:
  std::unique_ptr<store::Store> nse_, bse_;
};

// ---- Sides -----------------------------------------------------------------------------------

TEST_F(Cross, SideMatchesKeysToIsinsAndFiltersEvents) {
  // Three ways to miss by_isin are tried here: an ISIN already taken by another key, a wrong
  // length and a foreign prefix. A key without an ISIN on its latest piece still gets in through
  // the renamed symbol's earlier piece.
  const auto px = prices({20240102, 20240103});
  put(nse(), "AAA", ISIN, px);
  put(nse(), "BBB", ISIN, px);  // same ISIN, later in piece order: not matched
  put(nse(), "OLDC", "INE000C01013", prices({20240102}));
  put(nse(), "NEWC", "", prices({20240103}));  // its ISIN comes from its earlier piece
  nse().set_symbol_changes({{"OLDC", "NEWC", 20240103}});
  put(nse(), "SHORT", "INE00000101", px);      // 11 characters
  put(nse(), "FOREIGN", "US0000000001", px);  // not "IN"
  for (const auto& [d, f] : std::vector<std::pair<std::int64_t, double>>{
           {20240102, 0}, {20240103, -2}, {20240104, 1.0000005}})
    for (const char* sym : {"AAA", "BBB"}) event(nse(), sym, d, f);
  event(nse(), "AAA", 20240105, 0.5);
  nse().set_meta("display_map", R"({"AAA": "AAA-EQ"})");
  make_sides();

  EXPECT_EQ(n->by_isin, (std::map<std::string, std::string>{{ISIN, "AAA"}, {"INE000C01013", "NEWC"}}));
  EXPECT_TRUE(n->ev("BBB").empty());
  // ev() drops factors not above 0 and those practically equal to 1, such as 1.0000005. AAA keeps
  // one of its four events; BBB had just the three unusable ones and ends up empty.
  EXPECT_EQ(n->ev("AAA"), (bars::ExDateFactors{{20240105, 0.5}}));
  EXPECT_EQ(n->events.find("AAA")->size(), 4u);  // the event map itself keeps them
  EXPECT_TRUE(n->ev("NONE").empty());
  EXPECT_EQ(n->name("AAA"), "AAA-EQ");
  // A key absent from display_map is shown under its own symbol.
  EXPECT_EQ(n->name("BBB"), "BBB");
  EXPECT_TRUE(b->by_isin.empty());

  ASSERT_NE(n->r, nullptr);
  n->close();
  // Closing twice is allowed: cleanup after a failure may meet a side that is already closed.
  n->close();
  EXPECT_EQ(n->r, nullptr);
  EXPECT_EQ(n->e->con, nullptr);
}

// ---- Splits and bonuses ----------------------------------------------------------------------

struct EventCase {
  // Becomes part of the test's name through the generator at the end of the suite, so it must be
  // unique and made of letters and digits.
  const char* name;
  std::vector<std::pair<std::int64_t, double>> nse_events, bse_events;
  // The other exchange's prices decide whether a lone event counts as missing: an event found on
  // NSE alone is tested against bse_px, and one found on BSE alone against nse_px.
  std::vector<Px> nse_px, bse_px;
  // Number of matched pairs whose factors agree. It appears in the title whether or not there are
  // differences.
  int agree;
  std::vector<CrossRow> rows;  // symbol column "ABC / 500001"
};

class CrossEvents : public Cross, public ::testing::WithParamInterface<EventCase> {};

// A match needs dates at most 3 days apart, and each event can be used once. A matched pair is
// then compared by factor; an event left over is reported if the other exchange's price moved
// accordingly around its date, and is passed over in silence if not.
TEST_P(CrossEvents, MatchesNearestFreeEventAndConfirmsMisses) {
  const EventCase& c = GetParam();
  company(ISIN, "ABC", c.nse_px, "500001", c.bse_px);
  for (const auto& [d, f] : c.nse_events) event(nse(), "ABC", d, f);
  for (const auto& [d, f] : c.bse_events) event(bse(), "500001", d, f);
  make_sides();
  events_check();

  EXPECT_EQ(rows, c.rows);
  ASSERT_EQ(rep.items().size(), 1u);
  const HealthFinding& f = rep.items()[0];
  EXPECT_EQ(f.section, "NSE vs BSE");
  // The return also guards the code below, which reads c.rows[0].
  if (c.rows.empty()) {
    EXPECT_EQ(f, (HealthFinding{"NSE vs BSE", "ok",
                                fmt::format("Splits/bonuses agree on NSE and BSE ({} event(s) of 1 companies listed on both)",
                                            c.agree),
                                "", ""}));
    return;
  }
  EXPECT_EQ(f.level, "warn");
  EXPECT_EQ(f.title, fmt::format("Splits/bonuses: {} difference(s) between NSE and BSE ({} agree)", c.rows.size(), c.agree));
  // Spells out at most two rows, which is as many as any case expects; a case with three would
  // need this line extended.
  EXPECT_EQ(f.detail, "ABC / 500001 " + c.rows[0][3] + (c.rows.size() > 1 ? "; ABC / 500001 " + c.rows[1][3] : ""));
  EXPECT_EQ(f.fix, "Check the event on both exchange websites; fix the wrong side in its manual_corporate_actions.csv.");
}

const std::string L = "ABC / 500001";
// Prices that never move, so they cannot confirm a missing event. It must stay below DAYS: globals
// in one source file are initialised in order of definition, and an empty DAYS would give no bars.
const auto FLAT = prices(DAYS);

INSTANTIATE_TEST_SUITE_P(
    Cases, CrossEvents,
    ::testing::Values(
        EventCase{"ThreeDaysApartAgree", {{EX, 0.5}}, {{20240118, 0.502}}, FLAT, FLAT, 1, {}},
        // Each exchange's own prices moved on the other's date: both events are real misses.
        EventCase{"FourDaysApartAreMissesBothWays",
                  {{EX, 0.5}},
                  {{20240119, 0.5}},
                  prices(DAYS, 100, 20240119),
                  prices(DAYS, 100, EX),
                  0,
                  {{"missing on BSE", L, "15-01-2024",
                    "15-01-2024: split/bonus 0.5 on NSE is missing on BSE (its price also moved -50%)"},
                   {"missing on NSE", L, "19-01-2024",
                    "19-01-2024: split/bonus 0.5 on BSE is missing on NSE (its price also moved -50%)"}}},
        EventCase{"FactorsDiffer",
                  {{EX, 0.5}},
                  {{EX, 0.55}},
                  FLAT,
                  FLAT,
                  0,
                  {{"events differ", L, "15-01-2024", "15-01-2024: NSE factor 0.5, BSE factor 0.55"}}},
        EventCase{"WithinOnePercentAgree", {{EX, 0.5}}, {{EX, 0.504}}, FLAT, FLAT, 1, {}},
        // The earlier NSE event takes the BSE event between them; the later one has none left.
        EventCase{"GreedyInNseOrder",
                  {{EX, 0.5}, {20240117, 0.5}},
                  {{20240116, 0.5}},
                  FLAT,
                  prices(DAYS, 100, 20240117),
                  1,
                  {{"missing on BSE", L, "17-01-2024",
                    "17-01-2024: split/bonus 0.5 on NSE is missing on BSE (its price also moved -50%)"}}},
        // Two BSE events 2 days either side: the earlier is matched, the later tested as missing.
        EventCase{"TieTakesTheEarlierDate",
                  {{20240117, 0.5}},
                  {{EX, 0.5}, {20240119, 0.5}},
                  prices(DAYS, 100, 20240119),
                  FLAT,
                  1,
                  {{"missing on NSE", L, "19-01-2024",
                    "19-01-2024: split/bonus 0.5 on BSE is missing on NSE (its price also moved -50%)"}}},
        EventCase{"ConfirmedWithOpenDown45",
                  {{EX, 0.5}},
                  {},
                  FLAT,
                  prices(DAYS, 100, EX, 0.5, 0.55),
                  0,
                  {{"missing on BSE", L, "15-01-2024",
                    "15-01-2024: split/bonus 0.5 on NSE is missing on BSE (its price also moved -50%)"}}},
        EventCase{"OpenDownOnly35IsNoConfirmation", {{EX, 0.5}}, {}, FLAT, prices(DAYS, 100, EX, 0.5, 0.65), 0, {}},
        EventCase{"NoBseBarWithin15Days", {{EX, 0.5}}, {}, FLAT,
                  prices(DAYS, 100, EX, 0.5, {}, 20240105, 20240131), 0, {}},
        EventCase{"AfterTheLastDayOnOneSideOnly", {{20240301, 0.5}}, {}, FLAT, FLAT, 0, {}},
        EventCase{"NoEvents", {}, {}, FLAT, FLAT, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cross, EventCountsShowTheAgreeingWithSeparators) {
  // 1,234 agreeing events and 1,050 differing factors, on distinct days.
  put(nse(), "ABC", ISIN, prices({20240102}));
  put(bse(), "500001", ISIN, prices({20240102}));
  std::vector<store::CorpAction> ne, be;
  std::int64_t d = 19900101;
  // Events two days apart lie inside each other's 3-day window, so the counts come out right only
  // if each event takes the nearest one, its own date's. The first 1,234 pairs are equal, the
  // other 1,050 are 0.5 against 0.25.
  for (int i = 0; i < 1234 + 1050; ++i, d = util::add_days(d, 2)) {
    ne.push_back({"ABC", d, "split", 0.5, ""});
    be.push_back({"500001", d, "split", i < 1234 ? 0.5 : 0.25, ""});
  }
  nse().add_corp_actions(ne);
  bse().add_corp_actions(be);
  make_sides();
  events_check();

  ASSERT_EQ(rows.size(), 1050u);
  const HealthFinding& f = rep.items().at(0);
  EXPECT_EQ(f.title, "Splits/bonuses: 1050 difference(s) between NSE and BSE (1,234 agree)");
  // The detail spells out eight differences, and 1050 - 8 leaves 1042 for the tail.
  EXPECT_TRUE(f.detail.ends_with("; ... 1042 more - full list in health/accuracy_NSE_vs_BSE.csv")) << f.detail;
}

TEST_F(Cross, EightDifferencesHaveNoTailNineHaveOne) {
  put(nse(), "DEF", ISIN, prices({20240102}));
  put(bse(), "500002", ISIN, prices({20240102}));
  std::int64_t d = 20200106;
  // A week between events is more than the 3-day window, so each NSE event can pair with the BSE
  // event of its own date and no other.
  for (int i = 0; i < 9; ++i, d = util::add_days(d, 7)) {
    event(nse(), "DEF", d, 0.5);
    event(bse(), "500002", d, 0.2);
  }
  make_sides();
  std::vector<std::string> common = this->common();
  // Eight: the first eight events only, through a side map cut to them.
  bars::ExDateFactors& nev = *n->events.find("DEF");
  const std::int64_t ninth = nev.rbegin()->first;
  nev.erase(ninth);
  _cross_events(CROSS_SECTION, rep, *n, *b, common, rows);
  EXPECT_EQ(rows.size(), 8u);
  // The ninth BSE event is unmatched and unconfirmed (no bars around it): passed over.
  EXPECT_EQ(rep.items().at(0).title, "Splits/bonuses: 8 difference(s) between NSE and BSE (0 agree)");
  std::string eight;
  for (const CrossRow& r : rows) eight += (eight.empty() ? "" : "; ") + r[1] + " " + r[3];
  EXPECT_EQ(rep.items().at(0).detail, eight);
  EXPECT_TRUE(eight.starts_with("DEF / 500002 06-01-2020: NSE factor 0.5, BSE factor 0.2; DEF")) << eight;

  nev[ninth] = 0.5;
  // Without this the second run would add its nine rows to the eight already there. The report is
  // kept, so its second finding is read at index 1.
  rows.clear();
  _cross_events(CROSS_SECTION, rep, *n, *b, common, rows);
  EXPECT_EQ(rows.size(), 9u);
  EXPECT_EQ(rep.items().at(1).detail,
            rep.items().at(0).detail + "; ... 1 more - full list in health/accuracy_NSE_vs_BSE.csv");
}

// ---- Adjusted prices -------------------------------------------------------------------------

TEST(CrossPick, HalfFromCompaniesWithEventsToppedUpFromTheRest) {
  const auto names = [](const char* prefix, int count) {
    // The first letter marks the group a name came from, and the two-digit number keeps the names
    // distinct.
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(fmt::format("{}{:02}", prefix, i));
    return out;
  };
  const auto count = [](const std::vector<std::string>& pick, char prefix) {
    return std::count_if(pick.begin(), pick.end(), [&](const std::string& s) { return s[0] == prefix; });
  };
  struct Case {
    int with_ev, rest, sample;
    long picked_ev, picked_rest;
  };
  // Half the sample, rounded down, comes from the companies with events: 25 gives 12 and 13. A
  // group that is too small is made up from the other, so 20 and 5 give 20 and 5. Samples below 1
  // count as 1, whose half is 0, so the pick is from the rest if there is one. A sample of 100 is
  // cut to 40, hence 20 and 20.
  for (const Case& c : std::vector<Case>{{20, 20, 25, 12, 13},
                                         {20, 5, 25, 20, 5},
                                         {5, 20, 25, 5, 20},
                                         {3, 3, 0, 0, 1},
                                         {3, 0, -4, 1, 0},
                                         {60, 60, 100, 20, 20},
                                         {15, 15, 40, 15, 15}}) {
    const auto pick = _cross_pick(names("E", c.with_ev), names("R", c.rest), c.sample, 3);
    EXPECT_EQ(count(pick, 'E'), c.picked_ev) << c.with_ev << " " << c.rest << " " << c.sample;
    EXPECT_EQ(count(pick, 'R'), c.picked_rest) << c.with_ev << " " << c.rest << " " << c.sample;
    EXPECT_EQ(std::set<std::string>(pick.begin(), pick.end()).size(), pick.size());
  }
  // With 20 and 5: the first 12 are companies with events, then the 5 others, then 8 more.
  const auto pick = _cross_pick(names("E", 20), names("R", 5), 25, 3);
  for (std::size_t i = 0; i < pick.size(); ++i) EXPECT_EQ(pick[i][0], i < 12 || i >= 17 ? 'E' : 'R') << i;

  EXPECT_EQ(_cross_pick(names("E", 20), names("R", 20), 25, 11), _cross_pick(names("E", 20), names("R", 20), 25, 11));
  // Vectors compare element by element, so a different order of the same names would also count as
  // different.
  EXPECT_NE(_cross_pick(names("E", 20), names("R", 20), 25, 11), _cross_pick(names("E", 20), names("R", 20), 25, 12));
}

TEST(CrossMedian, CentredWindowOfFiveShrinksAtTheEnds) {
  const auto m = _centred_median({1, 10, 2, 3, 100, 4});
  // Each value is the median of itself and up to two neighbours on either side. The first window
  // is {1, 10, 2}, median 2; the second {1, 10, 2, 3}, where the middle pair 2 and 3 gives 2.5;
  // the fourth {10, 2, 3, 100, 4}, median 4, so the 100 does not show through.
  EXPECT_EQ(m, (std::vector<double>{2, 2.5, 3, 4, 3.5, 4}));
  EXPECT_EQ(_centred_median({5, 1, 3}), (std::vector<double>{3, 3, 3}));
  const auto short_ = _centred_median({1, 2});
  // Fewer than three values give no median. NaN is unequal to itself, so comparing with an
  // expected vector would fail.
  EXPECT_TRUE(std::isnan(short_[0]) && std::isnan(short_[1]));
}

TEST_F(Cross, OneDaySpikeIsNotADifference) {
  auto spiked = prices(DAYS);
  // Any window of five days holds this one odd ratio at most once, so the median stays at 1 and
  // the day still counts among the 40 compared.
  spiked[20].close = 180;
  company(ISIN, "ABC", prices(DAYS), "500001", spiked);
  make_sides();
  prices_check();
  EXPECT_TRUE(rows.empty());
  ASSERT_EQ(rep.items().size(), 1u);
  EXPECT_EQ(rep.items()[0],
            (HealthFinding{"NSE vs BSE", "ok", "Adjusted history agrees on NSE and BSE (1 companies, 40 days compared)",
                           "", ""}));
}

TEST_F(Cross, EventMissingOnBseShowsUntilTheLastCommonDayBeforeIt) {
  company(ISIN, "ABC", prices(DAYS, 100, EX), "500001", prices(DAYS, 100, EX));
  event(nse(), "ABC", EX, 0.5);
  nse().set_meta("display_map", R"({"ABC": "ABC"})");
  bse().set_meta("display_map", R"({"500001": "ABCLTD"})");
  make_sides();
  prices_check();
  // NSE's 100 is adjusted to 50 before the split while BSE's stays at 100, a ratio of 0.5. The
  // median keeps the edge sharp: around 12 January the window holds three ratios of 0.5 and two of
  // 1, around 15 January two and three.
  const std::string why = "adjusted prices differ by -50% on 10 day(s), from 01-01-2024 to 12-01-2024";
  EXPECT_EQ(rows, (CrossRows{{"adjusted prices", "ABC / ABCLTD", "12-01-2024", why}}));
  ASSERT_EQ(rep.items().size(), 1u);
  EXPECT_EQ(rep.items()[0],
            (HealthFinding{"NSE vs BSE", "warn", "Adjusted history: 1 of 1 companies differ between NSE and BSE",
                           "ABC / ABCLTD: " + why,
                           "One exchange's split/bonus list is probably wrong or incomplete around the last date "
                           "shown. Compare the events on both websites."}));
}

TEST_F(Cross, GapOfMoreThanThreePercentIsADifference) {
  // 102.9 / 100 is 2.9% off and passes. 100 / 103.1 is about 0.9699, just over 3% off, and is
  // reported, though it is rounded to -3% in the text.
  company(ISIN, "ABC", prices(DAYS, 102.9), "500001", prices(DAYS, 100));
  company("INE000B01012", "BCD", prices(DAYS, 100), "500002", prices(DAYS, 103.1));
  make_sides();
  prices_check();
  EXPECT_EQ(rows, (CrossRows{{"adjusted prices", "BCD / 500002", "23-02-2024",
                              "adjusted prices differ by -3% on 40 day(s), from 01-01-2024 to 23-02-2024"}}));
  EXPECT_EQ(rep.items().at(0).title, "Adjusted history: 1 of 2 companies differ between NSE and BSE");
}

TEST_F(Cross, CompaniesWithFewerThanTenCommonDaysAreNotCounted) {
  const Days ten(DAYS.begin(), DAYS.begin() + 10);
  const Days nine(DAYS.begin(), DAYS.begin() + 9);
  auto zero = prices(ten);
  zero[3].close = 0;  // not a common day
  company(ISIN, "ABC", prices(ten), "500001", zero);
  company("INE000B01012", "BCD", prices(nine), "500002", prices(DAYS));
  company("INE000C01013", "CDE", prices(DAYS), "500003", {});  // no BSE bars: not even a piece
  make_sides();
  prices_check();
  // With no company left to compare there is no finding at all, not even an "ok" one.
  EXPECT_TRUE(rep.items().empty());

  // A tenth common day is enough.
  n->close();
  // Both sides are closed before the BSE database is written again. The new bar replaces the zero
  // close on ten[3], which makes that day the tenth common one.
  b->close();
  rep = health::Report();
  { store::Store st(s.paths("BSE").db_path); put(st, "500001", ISIN, prices({ten[3]})); }
  make_sides();
  prices_check();
  ASSERT_EQ(rep.items().size(), 1u);
  EXPECT_EQ(rep.items()[0].title, "Adjusted history agrees on NSE and BSE (1 companies, 10 days compared)");
}

TEST_F(Cross, NineDifferingCompaniesShowEightAndOneSeedOneOrder) {
  for (int i = 0; i < 9; ++i)
    company(fmt::format("INE00000{}011", i), fmt::format("S{}", i), prices(DAYS, 110), fmt::format("50000{}", i),
            prices(DAYS, 100));
  make_sides();
  prices_check(25, 5);
  ASSERT_EQ(rows.size(), 9u);
  const HealthFinding f = rep.items().at(0);
  EXPECT_EQ(f.title, "Adjusted history: 9 of 9 companies differ between NSE and BSE");
  std::string eight;
  // The report follows the order of rows, which depends on the seed. Unlike the event check it
  // adds no tail for the ninth company; rows still holds all nine.
  for (int i = 0; i < 8; ++i) eight += (i ? "; " : "") + rows[i][1] + ": " + rows[i][3];
  EXPECT_EQ(f.detail, eight);

  // exchange() keeps the first result and empties rows in one step, so the next run starts clean.
  const CrossRows first = std::exchange(rows, {});
  prices_check(25, 5);
  EXPECT_EQ(rows, first);
  rows.clear();
  prices_check(25, 6);
  EXPECT_NE(rows, first);
}

// ---- The frame -------------------------------------------------------------------------------

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Binary mode keeps the \r\n line ends as written on every platform. The temporary stream is
  // closed at the end of the statement, so the file is complete when the code under test reads it.
  std::ofstream(p, std::ios::binary) << text;
}

const std::string AUTO_HEADER = "symbol,ex_date,factor,confirmed_by,other_symbol,price_move\r\n";

TEST_F(Cross, NoCommonIsinGivesOneNoteAndNothingElse) {
  put(nse(), "ABC", ISIN, prices(DAYS));
  put(bse(), "500001", "INE000Z01019", prices(DAYS));
  write(crossfix::path(s, "NSE"), AUTO_HEADER + "ABC,20240115,0.5,BSE,500001,x\r\n");
  write(crossfix::path(s, "BSE"), AUTO_HEADER + "500001,20240115,0.5,NSE,ABC,x\r\n");
  write(details(), "old");
  make_sides();
  // The comparison stops before the notes on confirmed events, although both lists have a line,
  // and before touching the details file, but it still closes both sides.
  _cross_compare(s, rep, *n, *b, 25, 7);
  EXPECT_EQ(rep.items(), (std::vector<HealthFinding>{
                             {"NSE vs BSE", "info", "No company found on both exchanges (matched by ISIN)", "", ""}}));
  EXPECT_EQ(kestrix::testing::read_file(details()), "old");
  EXPECT_EQ(n->r, nullptr);
  EXPECT_EQ(b->r, nullptr);
}

TEST_F(Cross, ConfirmedEventNotesComeFirstAndCountDistinctPairs) {
  company(ISIN, "ABC", prices(DAYS), "500001", prices(DAYS));
  write(crossfix::path(s, "NSE"), AUTO_HEADER + "ABC,20240301,0.5,BSE,500001,x\r\n");
  // Five lines count as three: the repeated date and factor count once, and the line whose factor
  // is "half" is not a number and is skipped.
  write(crossfix::path(s, "BSE"), AUTO_HEADER +
                                       "500001,20240301,0.5,NSE,ABC,x\r\n"
                                       "500001,20240301,0.5,NSE,ABC,again\r\n"
                                       "500001,20240401,0.5,NSE,ABC,x\r\n"
                                       "500001,20240501,half,NSE,ABC,x\r\n"
                                       "500001,20240601,0.2,NSE,ABC,x\r\n");
  close_stores();
  cross_check(s, rep, now, 25, 7);

  const std::string fix = "Nothing to do. A line in manual_corporate_actions.csv overrides one.";
  ASSERT_EQ(rep.items().size(), 4u);
  EXPECT_EQ(rep.items()[0], (HealthFinding{"NSE vs BSE", "info",
                                           "1 split/bonus event(s) missing from NSE's list were confirmed by BSE and "
                                           "its own prices, and are applied",
                                           "List: review/auto_corporate_actions.csv", fix}));
  EXPECT_EQ(rep.items()[1], (HealthFinding{"NSE vs BSE", "info",
                                           "3 split/bonus event(s) missing from BSE's list were confirmed by NSE and "
                                           "its own prices, and are applied",
                                           "List: review/BSE/auto_corporate_actions.csv", fix}));
  EXPECT_TRUE(rep.items()[2].title.starts_with("Splits/bonuses")) << rep.items()[2].title;
  EXPECT_TRUE(rep.items()[3].title.starts_with("Adjusted history")) << rep.items()[3].title;
}

// Denies every read of the bars table: a database error on the side it is set on.
int deny_bars(void*, int action, const char* table, const char*, const char*, const char*) {
  // SQLite asks this callback while it compiles a statement, and a denial makes that fail. The
  // table name is checked for null first because the text arguments may be null for some actions.
  return action == SQLITE_READ && table && std::string(table) == "bars" ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(Cross, AFailureWritesTheRowsSoFarClosesBothAndPassesOn) {
  company(ISIN, "ABC", prices(DAYS), "500001", prices(DAYS));
  event(nse(), "ABC", EX, 0.5);
  event(bse(), "500001", EX, 0.55);
  make_sides();
  // Set on BSE's connection alone. The event check gets through, since the two events share a date
  // and need no price move to confirm them; the price comparison then has to read bars and fails.
  sqlite3_set_authorizer(b->e->con, deny_bars, nullptr);
  EXPECT_THROW(_cross_compare(s, rep, *n, *b, 25, 7), store::StoreError);
  EXPECT_EQ(n->r, nullptr);
  EXPECT_EQ(b->r, nullptr);
  // The detail contains a comma, so the writer puts it in quotes; the other fields need none.
  EXPECT_EQ(kestrix::testing::read_file(details()),
            "check,symbol,date,detail\r\n"
            "events differ,ABC / 500001,15-01-2024,\"15-01-2024: NSE factor 0.5, BSE factor 0.55\"\r\n");
  ASSERT_EQ(rep.items().size(), 1u);  // the findings so far stay
  EXPECT_EQ(rep.items()[0].title, "Splits/bonuses: 1 difference(s) between NSE and BSE (0 agree)");
}

TEST_F(Cross, ASideThatCannotBeBuiltPassesOnBeforeAnyFinding) {
  put(nse(), "ABC", ISIN, prices(DAYS));
  close_stores();
  // A BSE "database" that is no database, and no backup to restore it from.
  write(s.paths("BSE").db_path, std::string(4096, 'x'));
  // NSE's side is built before BSE's fails, so the exception must also release what NSE had
  // opened. The journal mode query below checks that.
  EXPECT_ANY_THROW(cross_check(s, rep, now, 25, 7));
  EXPECT_TRUE(rep.items().empty());
  EXPECT_FALSE(fs::exists(details()));
  // The NSE side was released: with no other connection left, the database can leave WAL mode.
  sqlite3* con = nullptr;
  ASSERT_EQ(sqlite3_open(s.paths("NSE").db_path.c_str(), &con), SQLITE_OK);
  std::string mode;
  sqlite3_exec(
      con, "PRAGMA journal_mode=DELETE",
      [](void* out, int, char** v, char**) {
        *static_cast<std::string*>(out) = v[0] ? v[0] : "";
        // Zero tells sqlite3_exec to carry on; any other value would abort the query.
        return 0;
      },
      &mode, nullptr);
  sqlite3_close(con);
  // SQLite reports the mode really in force, so a connection left open on the database would leave
  // "wal" here.
  EXPECT_EQ(mode, "delete");
}

// Both prices halve on EX; NSE lists 0.5 and BSE 0.2: one event difference and a lasting gap.
TEST_F(Cross, DifferentFactorsEndToEnd) {
  company(ISIN, "ABC", prices(DAYS, 100, EX), "500001", prices(DAYS, 100, EX));
  event(nse(), "ABC", EX, 0.5);
  event(bse(), "500001", EX, 0.2);
  // A plain file named health makes it impossible to create the folder for the details. Both
  // findings must still arrive.
  write(tmp / "health", "a file where the folder should be");
  close_stores();
  cross_check(s, rep, now, 25, 7);  // the details file cannot be written: no error
  ASSERT_EQ(rep.items().size(), 2u);
  EXPECT_EQ(rep.items()[0].title, "Splits/bonuses: 1 difference(s) between NSE and BSE (0 agree)");
  EXPECT_EQ(rep.items()[1].title, "Adjusted history: 1 of 1 companies differ between NSE and BSE");
  // Before the event NSE's 100 becomes 50 and BSE's becomes 20, and 50 / 20 is 2.5, or +150%. From
  // EX on both are 50, so the difference ends on 12 January.
  EXPECT_NE(rep.items()[1].detail.find("+150% on 10 day(s)"), std::string::npos) << rep.items()[1].detail;

  // With the obstacle gone the same check runs again on a fresh report and writes both rows, the
  // event difference before the price difference.
  fs::remove(tmp / "health");
  rep = health::Report();
  cross_check(s, rep, now, 25, 7);
  EXPECT_EQ(kestrix::testing::read_file(details()),
            "check,symbol,date,detail\r\n"
            "events differ,ABC / 500001,15-01-2024,\"15-01-2024: NSE factor 0.5, BSE factor 0.2\"\r\n"
            "adjusted prices,ABC / 500001,12-01-2024,"
            "\"adjusted prices differ by +150% on 10 day(s), from 01-01-2024 to 12-01-2024\"\r\n");
}

// Only NSE lists the split: BSE's own run confirms it from NSE, and the comparison then finds
// the event on both and says that it is applied.
TEST_F(Cross, EventConfirmedByTheOtherExchangeIsNotedAndAgrees) {
  company(ISIN, "ABC", prices(DAYS, 100, EX), "500001", prices(DAYS, 100, EX));
  event(nse(), "ABC", EX, 0.5);
  close_stores();
  {
    pipeline::Runner run(s, nullptr, nullptr, nullptr, "BSE");
    crossfix::RunAdapter<pipeline::Runner> adapter(run);
    // One event is added for BSE: NSE lists the split, and BSE's own price halved on the same day.
    // The block ends the run before cross_check opens the databases.
    ASSERT_EQ(crossfix::refresh(adapter), 1);
    run.close();
  }
  cross_check(s, rep, now, 25, 7);
  ASSERT_EQ(rep.items().size(), 3u);
  EXPECT_EQ(rep.items()[0].title,
            "1 split/bonus event(s) missing from BSE's list were confirmed by NSE and its own prices, and are applied");
  EXPECT_EQ(rep.items()[1].title, "Splits/bonuses agree on NSE and BSE (1 event(s) of 1 companies listed on both)");
  EXPECT_EQ(rep.items()[2].title, "Adjusted history agrees on NSE and BSE (1 companies, 40 days compared)");
  // With no differences there are no rows, and then no details file is created.
  EXPECT_FALSE(fs::exists(details()));
}

}  // namespace
}  // namespace kestrix::accuracy
