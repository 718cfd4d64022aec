/*
 * Runs the accuracy checks of one exchange against a small database and compares their findings
 * and detail rows word for word. A test writes bars, days, events and renames through the
 * fixture's writing store, then calls acc(), which commits them and builds a new step over the
 * reading context. The check under test adds findings to the fixture's report, which keeps growing
 * for the whole test, while the detail rows belong to the step. Data must therefore be in place
 * before acc(), and a later acc() destroys the step that an earlier reference points to.
 */
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accuracy/accuracy_fixture.hpp"
#include "kestrix/util/csv.hpp"
#include "kestrix/util/fs.hpp"
#include "support/fault_disk.hpp"

namespace kestrix::accuracy::testing {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<DetailRow>;

// ---- Shared helpers --------------------------------------------------------------------------

TEST(AccuracyHelpers, PercentOfARatio) {
  // The text is the change from 1, rounded to a whole percent, with the sign kept even when it
  // rounds to zero: 0.997 is -0.3%, hence "-0%", while exactly 1 counts as "+0%".
  const std::vector<std::pair<double, std::string>> cases{
      {0.997, "-0%"}, {1.004, "+0%"}, {1.0, "+0%"}, {2.0, "+100%"}, {1.034, "+3%"}, {0.52, "-48%"}, {1.434, "+43%"}};
  for (const auto& [r, want] : cases) EXPECT_EQ(_pct(r), want) << r;
}

TEST(AccuracyHelpers, SuspectNeedsBothRatiosStrictlyOutsideTheBand) {
  struct Case {
    double rc, ro;
    bool want;
  };
  // The edges 0.7 and 1.43 themselves still lie inside the band, so a ratio has to pass them to
  // count. The two ratios may lie on opposite sides, as 0.69 and 1.44 do, but one ratio inside the
  // band is enough to clear the event.
  for (const auto& c : std::vector<Case>{{0.7, 0.5, false},
                                         {1.43, 2.0, false},
                                         {0.69, 1.44, true},
                                         {0.5, 1.0, false},
                                         {1.0, 0.5, false},
                                         {0.5, 0.6, true}})
    EXPECT_EQ(_suspect(c.rc, c.ro), c.want) << c.rc << " " << c.ro;
}

using ExchangeAccuracyTest = AccuracyDb;

TEST_F(ExchangeAccuracyTest, MoreTailAndNameOfAKey) {
  ExchangeAccuracy& a = acc();
  // Eight entries are shown in full, so the tail starts with the ninth and counts only those
  // beyond the eighth: 11 entries leave 3.
  EXPECT_EQ(a._more(std::vector<std::string>(8, "x")), "");
  EXPECT_EQ(a._more(std::vector<std::string>(9, "x")), "; ... 1 more - full list in health/accuracy_NSE.csv");
  EXPECT_EQ(a._more(std::vector<std::string>(11, "x")), "; ... 3 more - full list in health/accuracy_NSE.csv");
  EXPECT_TRUE(a.display.empty());
  EXPECT_EQ(a.name("RELIANCE"), "RELIANCE");

  // The display name is set on the context, which outlives the steps; the next acc() builds a step
  // that sees it. That call also destroys the step behind a, so only b may be used from here on. A
  // symbol without a display name is returned as it is.
  ctx().display.set("500325", "RELI");
  ExchangeAccuracy& b = acc();
  EXPECT_EQ(b.name("500325"), "RELI");
  EXPECT_EQ(b.name("OTHER"), "OTHER");
}

// ---- Ex-date check ---------------------------------------------------------------------------

TEST_F(ExchangeAccuracyTest, ExDateCasesAreGoodOrExplained) {
  struct Case {
    const char* sym;
    double factor, pre_close, post_close, post_open;
    const char* subject;
  };
  // Each price after the event is divided by the earlier close times the factor. For EEE that is
  // 143.4 / (200 * 0.5) = 1.434 at the close and 1.51 at the open, both above 1.43. DDD opens at
  // 1.5 but closes at 1.4, and the close inside the band clears it.
  const std::vector<Case> cases{
      {"AAA", 0.2, 500, 100, 101, ""},                    // rc 1.0: good
      {"BBB", 0.2, 500, 505, 502, ""},                    // did not move
      {"CCC", 0.2, 500, 50, 51, "Notice of record date"},  // really 1:10
      {"DDD", 0.5, 200, 140, 150, ""},                    // rc 1.4 inside the band: good
      {"EEE", 0.5, 200, 143.4, 151, ""},                  // still +43%
  };
  for (const auto& c : cases) {
    bar(c.sym, 20240112, c.pre_close, c.pre_close);
    bar(c.sym, 20240115, c.post_open, c.post_close);
    action(c.sym, 20240115, c.factor, c.subject);
  }
  // Not checked and not counted: after the newest day, factor 1, 0 or below.
  action("AAA", 20240116, 0.5);
  // The "of 5" in the title below proves that these events are left out: counting any of them
  // would raise the total.
  action("DDD", 20240105, 1.0);
  action("DDD", 20240108, 0.0);
  action("DDD", 20240109, -1.0);
  day(20240112);
  day(20240115);

  // No last day is passed, so the newest "ok" day, 20240115, is the limit, and the AAA event of
  // the 16th falls behind it.
  ExchangeAccuracy& a = acc();
  a.check_ex_dates();
  const auto& f = only();
  EXPECT_EQ(f.section, "NSE");
  EXPECT_EQ(f.level, "warn");
  EXPECT_EQ(f.title, "Ex-date check: 3 of 5 split/bonus ex-date(s) leave a price jump");
  // BBB gets the other wording because its raw price hardly changed: 505 / 500 is +1%. For CCC the
  // figure is what remains after adjusting: 50 / (500 * 0.2) = 0.5, so -50%.
  EXPECT_EQ(f.detail,
            "BBB: factor 0.2 on 15-01-2024 but the price did not move (+1%) - wrong date or no such event?; "
            "CCC: factor 0.2 on 15-01-2024, price still -50% off after adjusting; "
            "EEE: factor 0.5 on 15-01-2024, price still +43% off after adjusting");
  EXPECT_EQ(f.fix,
            "Check the event on the exchange website. A wrong one can be fixed in manual_corporate_actions.csv "
            "(factor 1 cancels it).");
  // A row carries the symbol in a column of its own, so its text drops the "BBB: " prefix of the
  // finding. The exchange's wording is added to the row only, and only where the event has one.
  EXPECT_EQ(a.rows,
            (Rows{{"ex-date", "BBB", "15-01-2024",
                   "factor 0.2 on 15-01-2024 but the price did not move (+1%) - wrong date or no such event?"},
                  {"ex-date", "CCC", "15-01-2024",
                   "factor 0.2 on 15-01-2024, price still -50% off after adjusting  | exchange text: Notice of "
                   "record date"},
                  {"ex-date", "EEE", "15-01-2024", "factor 0.5 on 15-01-2024, price still +43% off after adjusting"}}));
}

TEST_F(ExchangeAccuracyTest, ExDateListsTheNewestFirstAndCutsTheDetailAfterEight) {
  // Nine suspect events on nine days; two on the newest day keep the event map's order.
  for (int i = 0; i < 9; ++i) {
    const std::string sym = fmt::format("S{}", i);
    // Plain arithmetic on a yyyymmdd number works here because the dates from 9 to 18 January stay
    // inside one month.
    const std::int64_t e = 20240110 + i;
    bar(sym, e - 1, 100, 100);
    bar(sym, e, 100, 100);
    // An unchanged price of 100 against an expected 50 gives a ratio of 2 at open and close, so
    // each of these events is suspect.
    action(sym, e, 0.5);
  }
  bar("ZZ", 20240117, 100, 100);
  bar("ZZ", 20240118, 100, 100);
  action("ZZ", 20240118, 0.5);
  day(20240118);

  ExchangeAccuracy& a = acc();
  a.check_ex_dates();
  const auto& f = only();
  EXPECT_EQ(f.title, "Ex-date check: 10 of 10 split/bonus ex-date(s) leave a price jump");
  EXPECT_TRUE(f.detail.starts_with("S8: factor 0.5 on 18-01-2024 but the price did not move (+0%)")) << f.detail;
  // Ten events minus the eight shown leave 2, while the rows checked next hold all ten.
  EXPECT_TRUE(f.detail.ends_with("; ... 2 more - full list in health/accuracy_NSE.csv")) << f.detail;
  ASSERT_EQ(a.rows.size(), 10u);
  std::vector<std::string> order;
  for (const auto& r : a.rows) order.push_back(r[1]);
  EXPECT_EQ(order, (std::vector<std::string>{"S8", "ZZ", "S7", "S6", "S5", "S4", "S3", "S2", "S1", "S0"}));
}

// The limit is in calendar days between the last bar before the event and the ex-date. Both stocks
// halve exactly as their factor says, so only the gap can tell them apart.
TEST_F(ExchangeAccuracyTest, ExDateGapOfSixteenDaysIsSkippedFifteenChecked) {
  bar("FIF", 20231231, 100, 100);  // 15 days before the ex-date
  bar("FIF", 20240115, 50, 50);
  action("FIF", 20240115, 0.5);
  bar("SIX", 20231230, 100, 100);  // 16 days
  bar("SIX", 20240115, 50, 50);
  action("SIX", 20240115, 0.5);
  day(20240115);
  acc().check_ex_dates();
  // The first number counts only events that were really compared; the skipped one stands in the
  // brackets and not in the total.
  EXPECT_EQ(only().title,
            "Ex-date check: the price moved as expected on all 1 split/bonus ex-date(s) (1 with no trading around "
            "the date skipped)");
  EXPECT_EQ(only().detail, "");
}

TEST_F(ExchangeAccuracyTest, ExDateAllSkippedAndNoEvents) {
  // With no day stored yet, acc() falls back to 0 as the newest day, and the check still reports
  // an "ok" finding of its own.
  acc().check_ex_dates();
  EXPECT_EQ(titles(), (std::vector<std::string>{"ok Ex-date check: no split or bonus in the data"}));

  // Three ways to have nothing to compare: no bar before the event, no bar from the event on, and
  // an earlier close of 0, which cannot serve as a divisor.
  bar("NOPRE", 20240115, 50, 50);
  action("NOPRE", 20240115, 0.5);
  bar("NOPOST", 20240112, 50, 50);
  action("NOPOST", 20240115, 0.5);
  bar("ZEROPRE", 20240112, 0, 0);
  bar("ZEROPRE", 20240115, 50, 50);
  action("ZEROPRE", 20240115, 0.5);
  action("NOBARS", 20240115, 0.5);  // a stock without pieces is not counted at all
  day(20240115);
  // The context has already worked out its pieces and events for the empty database; acc() resets
  // them, or the new bars would not be seen. The first finding is still in the report, so the test
  // looks at the last one.
  acc().check_ex_dates();
  EXPECT_EQ(rep.items().back().title,
            "Ex-date check: the price moved as expected on all 0 split/bonus ex-date(s) (3 with no trading around "
            "the date skipped)");
}

TEST_F(ExchangeAccuracyTest, ExDateSubjectsOfEveryRawSymbolOfTheStock) {
  // The rename joins both symbols into one stock, so the bar of OLD serves as the price before the
  // event and the bar of NEW as the price after it: 505 / 500 is the +1% below.
  change("OLD", "NEW", 20240110);
  bar("OLD", 20240109, 500, 500);
  bar("NEW", 20240115, 502, 505);
  action("OLD", 20240115, 0.2, "Notice A");
  action("NEW", 20240115, 0.2, "Notice B");
  // The empty text for NEW must not hide "Notice B", and a notice of an unrelated stock on the
  // same day must not slip in.
  db().add_corp_actions({{"NEW", 20240115, "split", 0.2, ""}, {"OTHER", 20240115, "split", 0.2, "Notice C"}});
  day(20240115);
  ctx().display.set("NEW", "NEW-D");

  ExchangeAccuracy& a = acc();
  a.check_ex_dates();
  // The events filed under OLD and NEW share day and factor and count as one, not two.
  EXPECT_EQ(only().title, "Ex-date check: 1 of 1 split/bonus ex-date(s) leave a price jump");
  ASSERT_EQ(a.rows.size(), 1u);
  EXPECT_EQ(a.rows[0][1], "NEW-D");
  const std::string why = "factor 0.2 on 15-01-2024 but the price did not move (+1%) - wrong date or no such event?";
  // Both orders of the two notices are accepted, so the test does not tie the check to the order
  // in which it meets the raw symbols.
  const std::set<std::string> either{why + "  | exchange text: Notice A || Notice B",
                                     why + "  | exchange text: Notice B || Notice A"};
  EXPECT_TRUE(either.contains(a.rows[0][3])) << a.rows[0][3];
}

// ---- Previous-close check --------------------------------------------------------------------

TEST_F(ExchangeAccuracyTest, PrevCloseWithoutSavedValuesIsOneInfo) {
  // An empty table and an absent one must give exactly the same finding, so one expected value
  // serves for both calls.
  const health::HealthFinding info{
      "NSE", "info", "Previous-close check starts with the next download",
      "From v1.3.16 the exchange's own previous close is saved each day and used to confirm splits/bonuses.", ""};
  day(20240115);
  ExchangeAccuracy& a = acc();
  a.check_prev_close();  // the table is there and empty
  sql("DROP TABLE prev_close");
  a.check_prev_close();  // no table at all
  EXPECT_EQ(rep.items(), (std::vector<health::HealthFinding>{info, info}));
  EXPECT_TRUE(a.rows.empty());
}

TEST_F(ExchangeAccuracyTest, PrevCloseDifferencesAndWhatIsSkipped) {
  // The implied factor is the exchange's previous close over our last earlier close. P1 gives 19.7
  // / 100 = 0.197, which is 1.5% off 0.2 and accepted; P2 gives 0.19, which is 5% off and
  // reported.
  bar("P1", 20240110, 100, 100);  // 0.197 against 0.2: confirmed
  action("P1", 20240111, 0.2);
  prev_close("P1", 20240111, 19.7);
  bar("P2", 20240110, 100, 100);  // 0.19 against 0.2: a difference
  action("P2", 20240111, 0.2);
  prev_close("P2", 20240111, 19);
  bar("P3", 20240110, 100, 100);  // 0.9 and 1.11 without an event: no difference
  bar("P3", 20240111, 100, 100);
  prev_close("P3", 20240111, 90);
  prev_close("P3", 20240112, 111);
  // The factors 2 and 0.5 multiply to 1, so the pair counts as no event and the implied 50 / 100 =
  // 0.5 falls outside the band. Taking in the 0.1 of the 9th would change the product, and with it
  // the wording expected below.
  bar("P4", 20240109, 100, 100);  // 2 and 0.5 in the interval: no event, judged by the band
  action("P4", 20240110, 2.0);
  action("P4", 20240111, 0.5);
  action("P4", 20240109, 0.1);  // on the earlier bar's day: outside the interval
  prev_close("P4", 20240111, 50);
  bar("P5", 20240110, 100, 100);  // one pair in two series counts once
  prev_close("P5", 20240111, 100, "EQ");
  prev_close("P5", 20240111, 100, "BE");
  bar("P6", 20191231, 100, 100);  // fewer than 30 ok days: old rows count too
  prev_close("P6", 20200101, 100);
  prev_close("P7", 20240111, 100);  // no earlier bar: skipped
  bar("P8", 20240110, 100, 100);    // no previous close: skipped
  prev_close("P8", 20240111, 0);
  // If the XX row were read, its implied 10 / 100 = 0.1 would show up as a third difference.
  bar("P9", 20240110, 100, 100);  // a series not ticked
  prev_close("P9", 20240111, 10, "XX");
  for (std::int64_t d : {20191231, 20200101, 20240109, 20240110, 20240111, 20240112}) day(d);

  ExchangeAccuracy& a = acc();
  a.check_prev_close();
  const auto& f = only();
  EXPECT_EQ(f.level, "warn");
  EXPECT_EQ(f.title, "Previous-close check: 2 difference(s) with the exchange");
  EXPECT_EQ(f.detail,
            "P2 11-01-2024: we use factor 0.2, the exchange's previous close implies 0.19; "
            "P4 11-01-2024: the exchange adjusted the previous close by 0.5 but no split/bonus is recorded");
  EXPECT_EQ(f.fix,
            "A split/bonus may be missing or wrong. Check it on the exchange website; fix it in "
            "manual_corporate_actions.csv if needed.");
  // As in the ex-date rows, the symbol has its own column and is left out of the text, whereas the
  // date appears in both.
  EXPECT_EQ(a.rows,
            (Rows{{"previous close", "P2", "11-01-2024",
                   "11-01-2024: we use factor 0.2, the exchange's previous close implies 0.19"},
                  {"previous close", "P4", "11-01-2024",
                   "11-01-2024: the exchange adjusted the previous close by 0.5 but no split/bonus is recorded"}}));
}

TEST_F(ExchangeAccuracyTest, PrevCloseWindowOfThirtyOkDaysAndTheOkTitle) {
  std::vector<std::int64_t> ok;
  // The loop collects 32 weekdays from Monday 1 January, two more than the window holds, so that
  // there are ok days on both sides of its start.
  for (std::int64_t d = 20240101; ok.size() < 32; d = util::add_days(d, 1)) {
    if (util::weekday(d) >= 5) continue;
    ok.push_back(d);
    day(d);
  }
  // A day with an error must not use up a place in the window. If it did, the window would start
  // one day later, NEWROW would drop out and the title would count 1 stock-day.
  day(util::add_days(ok.back(), 1), "error");
  // With 32 days this is ok[2], the first day inside the window.
  const std::int64_t start = ok[ok.size() - 30];
  // An implied 50 / 100 without any event would be a difference, so the "ok" title shows that this
  // row was passed over.
  bar("OLDROW", ok[0], 100, 100);  // before the window: not compared
  prev_close("OLDROW", ok[1], 50);
  // The row itself lies on the first day of the window, but the bar it is compared with lies one
  // day before it: the window limits the rows checked, not the search for the earlier close.
  bar("NEWROW", ok[ok.size() - 31], 100, 100);
  prev_close("NEWROW", start, 100);
  change("RENAMED", "NOW", ok[ok.size() - 3]);  // the event is filed under today's symbol
  bar("RENAMED", ok[ok.size() - 5], 100, 100);
  // The event comes one day before the rename, when the stock still traded as RENAMED. The check
  // has to go from the raw symbol to today's to find it; 50 / 100 then matches the factor 0.5 and
  // gives the one confirmed day.
  action("NOW", ok[ok.size() - 4], 0.5);
  prev_close("RENAMED", ok[ok.size() - 4], 50);

  acc().check_prev_close();
  EXPECT_EQ(titles(), (std::vector<std::string>{"ok Previous-close check: the exchange's own previous close agrees "
                                                "(2 stock-days, 1 split/bonus day(s) confirmed)"}));
}

// Across days the database lacks (an outage) the exchange's previous close is the close of the
// last missing day: several days of price moves, no split. A holiday or a stock that did not
// trade on stored days leaves nothing unknown in between.
TEST_F(ExchangeAccuracyTest, PrevCloseAcrossDaysMissingFromTheDatabaseIsNotJudged) {
  // Set before the first acc(), which creates the context from these settings. Without the extra
  // session, Friday the 5th and Monday the 8th would be neighbours and WEEKEND would be judged.
  s.extra_trading_days = {"2024-01-06"};  // a Saturday session the database does not hold
  for (std::int64_t d : {20240101, 20240102, 20240103, 20240105, 20240108, 20240115}) day(d);
  day(20240104, "holiday");
  day(20240109, "missing");  // 10-01 has no row at all
  day(20240111, "error");
  day(20240112, "missing");
  for (std::int64_t d : {20240101, 20240102, 20240103, 20240105, 20240108}) bar("OUTAGE", d, 100, 100);
  // The four days are the 9th to the 12th: two marked missing, one with an error and one without a
  // row. Each of these states counts as unknown.
  prev_close("OUTAGE", 20240115, 115.8);  // four days of moves while the database got nothing
  bar("SPLIT", 20240108, 100, 100);
  action("SPLIT", 20240115, 0.5);
  // The implied factor of 0.579 is far from the recorded 0.5, so judging this row would report a
  // difference that is only the price moves of the lost days.
  prev_close("SPLIT", 20240115, 57.9);
  bar("WEEKEND", 20240105, 10, 10);
  prev_close("WEEKEND", 20240108, 12);
  bar("HOLIDAY", 20240103, 50, 50);  // judged across the holiday
  prev_close("HOLIDAY", 20240105, 50);
  // The 2nd and 3rd are stored as ok and the 4th as a holiday, so nothing between the bar and the
  // row is unknown.
  bar("SUSPENDED", 20240101, 20, 20);  // not traded on the stored days after its bar: judged
  prev_close("SUSPENDED", 20240105, 20);

  acc().check_prev_close();
  // The 2 are HOLIDAY and SUSPENDED; the 3 are OUTAGE, SPLIT and WEEKEND.
  EXPECT_EQ(titles(), (std::vector<std::string>{"ok Previous-close check: the exchange's own previous close agrees "
                                                "(2 stock-days, 3 after days missing from the database not judged)"}));
  EXPECT_TRUE(step->rows.empty());
}

// ---- Symbol-change check ---------------------------------------------------------------------

TEST_F(ExchangeAccuracyTest, SymbolChangesNoneGivesNoFinding) {
  // Unlike the ex-date check, which reports "ok" when it has no events, this check stays silent
  // without changes.
  bar("AAA", 20240115, 1, 1);
  day(20240115);
  ExchangeAccuracy& a = acc();
  a.check_symbol_changes();
  EXPECT_TRUE(rep.items().empty());
  EXPECT_TRUE(a.rows.empty());
}

TEST_F(ExchangeAccuracyTest, SymbolChangeGapOfSixTradingDaysIsLongFiveIsNot) {
  // Weekdays of January 2024 from the 1st; holidays and error days between do not count.
  const std::vector<std::int64_t> jan{20240101, 20240102, 20240103, 20240104, 20240105, 20240108, 20240109,
                                      20240110, 20240111, 20240112, 20240115, 20240116, 20240117, 20240118};
  // Every day is stored as ok first; the two calls after the loop then replace the entries of the
  // 3rd and 4th, since day() overwrites an existing date.
  for (auto d : jan) day(d);
  day(20240103, "holiday");
  day(20240104, "error");
  // Between the 1st and the 11th lie the ok days 2, 5, 8, 9 and 10 (the 3rd and 4th do not
  // count); up to the 12th one more.
  bar("FIVEOLD", 20240101, 100, 100);
  bar("FIVENEW", 20240111, 100, 100);
  change("FIVEOLD", "FIVENEW", 20240111);
  bar("SIXOLD", 20240101, 100, 100);
  bar("SIXNEW", 20240112, 100, 100);
  // The test relies on a later change() keeping the changes stored before it.
  change("SIXOLD", "SIXNEW", 20240112);
  change("LATEOLD", "LATENEW", 20240119);  // after the newest day: skipped
  bar("LATEOLD", 20240118, 100, 100);
  bar("LATENEW", 20240119, 100, 100);

  ExchangeAccuracy& a = acc(20240118);
  a.check_symbol_changes();
  // The long gap is reported as information only. SIXNEW starts at the old price, so it still
  // counts among the 2 that join up.
  EXPECT_EQ(titles(), (std::vector<std::string>{
                          "info Symbol changes: 1 came after a long trading gap (usually a suspension)",
                          "ok Symbol changes: history joins up at 2 change(s) (1 after a trading gap)"}));
  EXPECT_EQ(rep.items()[0].detail, "Listed in health/accuracy_NSE.csv; nothing to do unless a chart looks wrong.");
  EXPECT_EQ(a.rows, (Rows{{"symbol change (gap)", "SIXNEW", "12-01-2024",
                           "SIXOLD -> SIXNEW: 6 trading days without trading before the change, price +0%"}}));
}

TEST_F(ExchangeAccuracyTest, SymbolChangesThatDoNotJoinUp) {
  for (std::int64_t d = 20240101; d <= 20240131; d = util::add_days(d, 1))
    if (util::weekday(d) < 5) day(d);
  // A jump the stock's events do not explain.
  bar("JOLD", 20240102, 100, 100);
  // The new symbol's first price is set against the old one's last close: 200 / 100 gives the
  // +100%.
  bar("JNEW", 20240103, 200, 200);
  change("JOLD", "JNEW", 20240103);
  // A jump that the stock's own split explains.
  bar("EOLD", 20240103, 100, 100);
  bar("ENEW", 20240104, 0, 50);  // no open: the close stands in
  // The old close times the factor is 100 * 0.5 = 50, equal to the first price of ENEW, so this
  // change is the one of the four that is clean.
  action("ENEW", 20240104, 0.5);
  change("EOLD", "ENEW", 20240104);
  // Bars left under the old symbol, the change date itself and a second series included.
  bar("KOLD", 20240104, 100, 100);
  bar("KOLD", 20240105, 100, 100);
  // The "2 day(s)" below are the EQ and the BE bar of the 5th: the count goes by bars, not by
  // separate dates. The XX bar of the 8th is left out.
  bar("KOLD", 20240105, 100, 100, "BE");
  bar("KOLD", 20240108, 100, 100, "XX");  // a series not ticked
  bar("KNEW", 20240105, 100, 100);
  change("KOLD", "KNEW", 20240105);
  // A long gap and bars left: the gap row first.
  bar("GOLD", 20240102, 100, 100);
  // This leftover bar lies on the change date, so it does not shorten the gap, which runs from the
  // 2nd to the 22nd: 3 + 5 + 5 = 13 weekdays in between.
  bar("GOLD", 20240122, 100, 100);
  bar("GNEW", 20240122, 300, 300);
  change("GOLD", "GNEW", 20240122);

  ExchangeAccuracy& a = acc();
  a.check_symbol_changes();
  ASSERT_EQ(rep.items().size(), 2u);
  EXPECT_EQ(rep.items()[0].title, "Symbol changes: 1 came after a long trading gap (usually a suspension)");
  const auto& w = rep.items()[1];
  EXPECT_EQ(w.level, "warn");
  EXPECT_EQ(w.title, "Symbol changes: 3 of 4 do not join up cleanly");
  EXPECT_EQ(w.detail,
            "JOLD -> JNEW (03-01-2024): price jumps +100% at the change; "
            "KOLD -> KNEW (05-01-2024): 2 day(s) still traded under KOLD after the change; "
            "GOLD -> GNEW (22-01-2024): price jumps +200% at the change, 1 day(s) still traded under GOLD after "
            "the change");
  EXPECT_EQ(w.fix,
            "Check the change on the exchange website. A jump can mean a split on the same day or two different "
            "companies.");
  // Rows follow the date of the change. GNEW has two of them, because the gap and the failure to
  // join up are recorded separately.
  EXPECT_EQ(a.rows,
            (Rows{{"symbol change", "JNEW", "03-01-2024", "JOLD -> JNEW (03-01-2024): price jumps +100% at the change"},
                  {"symbol change", "KNEW", "05-01-2024",
                   "KOLD -> KNEW (05-01-2024): 2 day(s) still traded under KOLD after the change"},
                  {"symbol change (gap)", "GNEW", "22-01-2024",
                   "GOLD -> GNEW: 13 trading days without trading before the change, price +200%"},
                  {"symbol change", "GNEW", "22-01-2024",
                   "GOLD -> GNEW (22-01-2024): price jumps +200% at the change, 1 day(s) still traded under GOLD "
                   "after the change"}}));
}

// A suspension explains a gap, not a price: a new symbol that starts far from the old one's last
// price does not join up, whether the old one stopped the day before or weeks before.
TEST_F(ExchangeAccuracyTest, APriceJumpAtAChangeIsReportedAfterALongGapToo) {
  for (std::int64_t d = 20240101; d <= 20240131; d = util::add_days(d, 1))
    if (util::weekday(d) < 5) day(d);
  // 9.3 / 64673 is about 0.0001, a fall of 99.99% that rounds to -100%. Both pairs use the same
  // prices and differ only in the length of the gap.
  bar("NEAROLD", 20240111, 64673, 64673);
  bar("NEARNEW", 20240112, 9.3, 9.35);
  change("NEAROLD", "NEARNEW", 20240112);
  bar("FAROLD", 20240102, 64673, 64673);
  bar("FARNEW", 20240122, 9.3, 9.35);
  change("FAROLD", "FARNEW", 20240122);

  ExchangeAccuracy& a = acc();
  a.check_symbol_changes();
  // Only FAROLD has the long gap, yet both changes are in the warning: the information about a gap
  // does not replace the one about the price.
  EXPECT_EQ(titles(), (std::vector<std::string>{
                          "info Symbol changes: 1 came after a long trading gap (usually a suspension)",
                          "warn Symbol changes: 2 of 2 do not join up cleanly"}));
  EXPECT_EQ(rep.items()[1].detail,
            "NEAROLD -> NEARNEW (12-01-2024): price jumps -100% at the change; "
            "FAROLD -> FARNEW (22-01-2024): price jumps -100% at the change");
}

// ---- Details file ----------------------------------------------------------------------------

TEST_F(ExchangeAccuracyTest, DetailsFileBytesAndQuoting) {
  ExchangeAccuracy& a = acc();
  // The rows are set by hand, so the test covers the writing alone: one text with a comma and
  // quotes, and one row with an empty date.
  a.rows = {{"ex-date", "ABC", "15-01-2024", "factor 0.2, price \"still\" off"}, {"rebuild", "XYZ", "", "plain"}};
  a.save_details();
  const std::string text = kestrix::testing::read_file(tmp / "health" / "accuracy_NSE.csv");
  EXPECT_EQ(text,
            "check,symbol,date,detail\r\n"
            "ex-date,ABC,15-01-2024,\"factor 0.2, price \"\"still\"\" off\"\r\n"
            "rebuild,XYZ,,plain\r\n");
  // Reading the file back shows that the quoting can be undone: the comma inside the text does not
  // make a fifth field, and the doubled quotes become single ones again.
  const auto records = util::parse_records(text);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].size(), 4u);
  EXPECT_EQ(records[1][3], "factor 0.2, price \"still\" off");
}

TEST_F(ExchangeAccuracyTest, DetailsFileKeptWithoutRowsAndOnAFailedWrite) {
  const fs::path file = tmp / "health" / "accuracy_NSE.csv";
  fs::create_directories(file.parent_path());
  util::write_file_atomic(file, "old bytes");

  ExchangeAccuracy& a = acc();
  a.save_details();  // nothing found: the earlier file stays
  EXPECT_EQ(kestrix::testing::read_file(file), "old bytes");

  a.rows = {{"ex-date", "ABC", "15-01-2024", "new"}};
  // Held in an optional so that reset() can end the fault in the middle of the test; the last save
  // below has to write normally.
  std::optional<kestrix::testing::FaultDisk> disk(std::in_place);
  disk->fault = [](std::string_view step, const std::filesystem::path&) { return step == "write" ? 28 /* ENOSPC */ : 0; };
  // A details file that cannot be written must not stop the health check: the call neither throws
  // nor adds a finding, and the earlier file keeps its content.
  EXPECT_NO_THROW(a.save_details());
  disk.reset();
  EXPECT_EQ(kestrix::testing::read_file(file), "old bytes");
  EXPECT_TRUE(rep.items().empty());

  fs::remove_all(tmp / "health");
  a.save_details();  // the folder is made when missing
  EXPECT_EQ(kestrix::testing::read_file(file), "check,symbol,date,detail\r\nex-date,ABC,15-01-2024,new\r\n");
}

TEST_F(ExchangeAccuracyTest, ADatabaseErrorLeavesTheCheckAndKeepsEarlierFindings) {
  bar("BBB", 20240112, 500, 500);
  bar("BBB", 20240115, 502, 505);
  action("BBB", 20240115, 0.2);
  day(20240115);
  sql("DROP TABLE prev_close");
  // The new table has a row but no date column, so it is neither absent nor empty, the two cases
  // that end in a plain information finding. The query itself fails instead.
  sql("CREATE TABLE prev_close (symbol TEXT, series TEXT, prev REAL)");
  sql("INSERT INTO prev_close VALUES ('BBB', 'EQ', 100)");

  ExchangeAccuracy& a = acc();
  a.check_ex_dates();
  // The error leaves the check as a StoreError for the caller to handle; the ex-date finding made
  // before it stays in the report.
  EXPECT_THROW(a.check_prev_close(), store::StoreError);
  EXPECT_EQ(titles(), (std::vector<std::string>{"warn Ex-date check: 1 of 1 split/bonus ex-date(s) leave a price jump"}));
  // The checks only collect rows in memory. The file is written by save_details(), which is not
  // called here.
  EXPECT_FALSE(fs::exists(tmp / "health" / "accuracy_NSE.csv"));
}

}  // namespace
}  // namespace kestrix::accuracy::testing
