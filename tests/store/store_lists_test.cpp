// Corporate actions, symbol changes, export notes and state; the BSE scrip list, older-history
// marks and industries; index values, index days and watchlists.
#include <gmock/gmock.h>

#include "store/fixture.hpp"

namespace kestrix::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::row;
using testing::rows;
using testing::StoreTest;

// Fixture that adds one open store to StoreTest. It sits in an optional so that a test can close
// it and open the same file again in the middle. An expectation read through s() also sees writes
// still pending on that connection, while one read through reopen() holds only if the writer, or
// something after it, has committed.
class Lists : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s_.emplace(db_path());
  }
  Store& s() { return *s_; }
  // Reopens the file, dropping whatever was not committed.
  Store& reopen() {
    // The old store goes first, and its open transaction with it, so the new connection can show
    // only what reached the file. References to rows or frames already copied out stay valid.
    s_.reset();
    s_.emplace(db_path());
    return *s_;
  }
  std::optional<Store> s_;
};

// Builds bars whose four price columns all equal c, with a volume of 100 each. d and c must have
// the same length. The volumes are sized from d before d is moved away, so these two lines can't
// be merged carelessly.
bars::Bars make_bars(std::vector<std::int64_t> d, std::vector<double> c) {
  std::vector<std::int64_t> v(d.size(), 100);
  return bars::Bars{std::move(d), c, c, c, c, std::move(v)};
}

// Nothing stored is a normal answer, not an error: lists, maps and frames come back empty, counts
// come back as 0, and single days come back as nullopt.
TEST_F(Lists, EmptyDatabaseReadsEmpty) {
  EXPECT_THAT(s().corp_actions(), IsEmpty());
  EXPECT_THAT(s().review_items(), IsEmpty());
  EXPECT_THAT(s().symbol_changes(), IsEmpty());
  EXPECT_THAT(s().notes_all({"A"}), IsEmpty());
  EXPECT_THAT(s().export_states(), IsEmpty());
  EXPECT_THAT(s().scrip_codes(), IsEmpty());
  EXPECT_THAT(s().backfill_mismatches(), IsEmpty());
  EXPECT_EQ(s().backfill_stats(), (BackfillStats{0, 0}));
  EXPECT_THAT(s().industries(), IsEmpty());
  EXPECT_THAT(s().index_days(), IsEmpty());
  EXPECT_EQ(s().first_index_day(), std::nullopt);
  EXPECT_EQ(s().index_stats(), (IndexStats{0, std::nullopt}));
  EXPECT_THAT(s().index_names(), IsEmpty());
  EXPECT_EQ(s().last_index_date("NIFTY 50"), std::nullopt);
  EXPECT_TRUE(s().index_frame("NIFTY 50").empty());
  EXPECT_THAT(s().watchlists(), IsEmpty());
}

// ---- corporate actions, symbol changes, export notes and state

TEST_F(Lists, CorpActionsSkipStoredKeysAndCommit) {
  // The key is symbol, day, kind and factor; the text is not part of it. Of the four actions given
  // in the two calls three are stored: the repeated bonus of 0.5 is skipped and keeps its first
  // text, while the bonus of 0.25 on the same day is a row of its own.
  s().add_corp_actions({{"A", 20240105, "bonus", 0.5, "Bonus 1:1"}});
  s().add_corp_actions({{"A", 20240105, "bonus", 0.5, "Bonus issue 1:1 (again)"},
                        {"A", 20240105, "split", 0.5, "Split from Rs 10 to Rs 5"},
                        {"A", 20240105, "bonus", 0.25, "Bonus 3:1"}});
  EXPECT_THAT(reopen().corp_actions(),
              UnorderedElementsAre(CorpAction{"A", 20240105, "bonus", 0.5, "Bonus 1:1"},
                                   CorpAction{"A", 20240105, "split", 0.5, "Split from Rs 10 to Rs 5"},
                                   CorpAction{"A", 20240105, "bonus", 0.25, "Bonus 3:1"}));
}

TEST_F(Lists, ReviewItemsNewestFirstWithoutDuplicates) {
  s().add_review({{"A", 20230101, "Rights issue"}, {"B", 20240301, "Demerger"}});
  // Five items are given over the two calls and four stay, since only the rights issue repeats
  // symbol, day and text. "Scheme" shares symbol and day with it and is still kept.
  s().add_review({{"A", 20230101, "Rights issue"}, {"A", 20230101, "Scheme"}, {"C", 20231231, "Amalgamation"}});
  auto items = reopen().review_items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (ReviewItem{"B", 20240301, "Demerger"}));
  EXPECT_EQ(items[1], (ReviewItem{"C", 20231231, "Amalgamation"}));
  // These two share the day 20230101, so newest-first order says nothing about which comes first;
  // the test leaves that open.
  EXPECT_THAT((std::vector<ReviewItem>{items[2], items[3]}),
              UnorderedElementsAre(ReviewItem{"A", 20230101, "Rights issue"}, ReviewItem{"A", 20230101, "Scheme"}));
}

TEST_F(Lists, SymbolChangesAccumulateOldestFirst) {
  s().set_symbol_changes({{"B1", "B2", 20220101}, {"A1", "A2", 20200101}});
  // The second list neither removes B1, which it lacks, nor doubles A1, which it repeats. The
  // result is ordered by day, 2020, 2021, 2022, not by the order of saving.
  s().set_symbol_changes({{"C1", "C2", 20210101}, {"A1", "A2", 20200101}});  // B1 gone from the list
  EXPECT_EQ(reopen().symbol_changes(),
            (std::vector<SymbolChange>{{"A1", "A2", 20200101}, {"C1", "C2", 20210101}, {"B1", "B2", 20220101}}));
}

TEST_F(Lists, ExportNotes) {
  const ExportNote q{"q", 20240102, "high<close", "fixed"};
  const ExportNote g{"g", 20240103, "jump", "+45%"};
  // This has to be the first write of the test: once another note writer has opened a transaction,
  // autocommit would be off whatever the empty list does.
  s().notes_add("A", {});
  EXPECT_TRUE(sqlite3_get_autocommit(s().con())) << "an empty list must not even open a transaction";
  s().notes_add("A", {q, g});
  // Notes have no unique key, so adding q a second time gives a second equal row, and the
  // expectation below lists it twice.
  s().notes_add("A", {q});
  s().notes_add("B", {g});
  EXPECT_THAT(s().notes_all({"A"}), UnorderedElementsAre(StoredNote{"A", "q", 20240102, "high<close", "fixed"},
                                                         StoredNote{"A", "q", 20240102, "high<close", "fixed"},
                                                         StoredNote{"A", "g", 20240103, "jump", "+45%"}));
  EXPECT_THAT(s().notes_all({}), IsEmpty());
  // Replacing touches one symbol only: the three notes of A become one, and the note of B stays.
  // "Z" has no notes and simply adds nothing to the answer.
  s().notes_replace("A", {g});
  EXPECT_THAT(s().notes_all({"A", "B", "Z"}), UnorderedElementsAre(StoredNote{"A", "g", 20240103, "jump", "+45%"},
                                                                  StoredNote{"B", "g", 20240103, "jump", "+45%"}));
  // Replacing with an empty list is how the notes of one symbol are deleted.
  s().notes_replace("B", {});
  EXPECT_THAT(s().notes_all({"B"}), IsEmpty());
  // The note writers never commit: a later committing call makes them durable.
  s().set_meta("export_fp", "x");
  // Written after the commit made by set_meta, so this note is still pending when the store is
  // reopened and is lost. B was emptied before that commit, which leaves only the note of A.
  s().notes_add("C", {q});
  EXPECT_THAT(reopen().notes_all({"A", "B", "C"}), ElementsAre(StoredNote{"A", "g", 20240103, "jump", "+45%"}));
  s().notes_clear();
  // Clearing is a note writer too and does not commit by itself, hence the explicit commit.
  s().commit();
  EXPECT_THAT(rows(s().con(), "SELECT COUNT(*) FROM export_notes"), ElementsAre("0"));
  // Only the notes after the given day are replaced.
  s().notes_add("A", {q, g});
  // The limit is exclusive: q lies on 20240102 itself and stays, while g on 20240103 is deleted
  // and then written again. Without the delete there would be two copies of g.
  s().notes_replace_after("A", 20240102, {g});
  EXPECT_THAT(s().notes_all({"A"}), UnorderedElementsAre(StoredNote{"A", "q", 20240102, "high<close", "fixed"},
                                                         StoredNote{"A", "g", 20240103, "jump", "+45%"}));
}

TEST_F(Lists, ExportStates) {
  // With false as the last argument the states are merged by symbol: the second call replaces the
  // signature and day of B and leaves A alone.
  s().save_export_states({{"A", "sigA", 20240102}, {"B", "sigB", 20240102}}, false);
  s().save_export_states({{"B", "sigB2", 20240103}}, false);
  EXPECT_EQ(reopen().export_states(),
            (std::map<std::string, ExportState>{{"A", {"sigA", 20240102}}, {"B", {"sigB2", 20240103}}}));
  // With true the given states become the whole table, so A and B disappear here, and the empty
  // map further down clears everything.
  s().save_export_states({{"C", "sigC", 20240104}}, true);
  EXPECT_EQ(s().export_states(), (std::map<std::string, ExportState>{{"C", {"sigC", 20240104}}}));
  s().save_export_states({}, true);
  EXPECT_THAT(reopen().export_states(), IsEmpty());
}

// For each symbol the store keeps the earliest day on which a bar arrived late, so that an export
// knows from where its output is out of date. The test walks through switching this on, daily
// files, older history and clearing, in that order, each part building on the marks left by the
// one before.
TEST_F(Lists, LateBarsAreThoseStoredAtOrBeforeTheNewestDayOnceAnExportHasStates) {
  using Late = std::map<std::string, std::int64_t>;
  s().save_day(20240103, {row("A", "EQ", 20240103, 10)});
  // This day is older than the stored 20240103 and would count as late, but without any export
  // state nothing is recorded.
  s().save_day(20240102, {row("A", "EQ", 20240102, 10)});
  EXPECT_THAT(s().late_bars(), IsEmpty()) << "no export yet: every stock is written whole anyway";

  s().save_export_states({{"A", "sig", 20240103}}, true);
  s().save_day(20240105, {row("A", "EQ", 20240105, 10), row("B", "EQ", 20240105, 10)});
  EXPECT_THAT(s().late_bars(), IsEmpty()) << "a new newest day";
  // 20240104 is below the newest day 20240105, so both symbols are recorded; the two series of A
  // share one entry.
  s().save_day(20240104, {row("A", "EQ", 20240104, 10), row("A", "BE", 20240104, 10), row("B", "EQ", 20240104, 10)});
  s().save_day(20240105, {row("B", "EQ", 20240105, 11)});  // the newest day saved again
  // A moves down from 20240104 to 20240101, because the earlier day wins. B stays at 20240104,
  // since saving the newest day again brought a later day than the one it already had.
  s().save_day(20240101, {row("A", "EQ", 20240101, 10)});
  EXPECT_EQ(reopen().late_bars(), (Late{{"A", 20240101}, {"B", 20240104}}));

  // Older history: only bars it adds, and only those not after the newest day.
  s().save_backfill("A", "EQ", make_bars({20240102, 20240103}, {1, 1}));     // both stored
  s().save_backfill("C", "EQ", make_bars({20231229, 20240108}, {1, 1}));     // one new, old enough
  // C's bar of 20240108 is already stored at this point, yet D's bar of the same day is not late.
  // Bars from older history therefore don't move the newest day, which is still 20240105.
  s().save_backfill("D", "EQ", make_bars({20240108}, {1}));                  // after the newest day
  // A copy taken as an export would take it, so the bars stored next do not change it.
  const Late seen = s().late_bars();
  EXPECT_EQ(seen, (Late{{"A", 20240101}, {"B", 20240104}, {"C", 20231229}}));

  // An export clears what it read; a bar stored earlier in the meantime stays recorded.
  s().save_day(20240102, {row("B", "EQ", 20240102, 10), row("E", "EQ", 20240102, 10)});
  // A and C still stand at the days in seen and are removed. B now stands at 20240102 instead of
  // the 20240104 in seen, and E is not in seen at all, so both remain for the next export.
  s().clear_late_bars(seen);
  EXPECT_EQ(reopen().late_bars(), (Late{{"B", 20240102}, {"E", 20240102}}));
}

// ---- BSE scrip list, older-history marks and industries

TEST_F(Lists, ScripListFillsOnlyGapsOfLatestInfo) {
  // One scrip arrives with both name and ticker, the other with an empty ticker, to show that the
  // list fills each field separately: 500002 keeps its own name and takes only the ticker.
  s().save_day(20240102, {row("500001", "EQ", 20240102, 1, "", "Known Ltd", "KNOWN"),
                          row("500002", "EQ", 20240102, 1, "", "Nameonly Ltd", "")});
  s().save_scrips({{"500001", "NEWTICK", "Other Name", "Active", "A", "INE1"},
                   {"500002", "NAMEONLY", "List Name", "Active", "B", "INE2"},
                   {"500003", "FRESH", "Fresh Ltd", "Delisted", "M", "INE3"},
                   {"500004", "", "No Ticker Ltd", "Active", "X", ""}});
  EXPECT_EQ(reopen().latest_info(), (std::map<std::string, TickerName>{{"500001", {"KNOWN", "Known Ltd"}},
                                                                     {"500002", {"NAMEONLY", "Nameonly Ltd"}},
                                                                     {"500003", {"FRESH", "Fresh Ltd"}},
                                                                     {"500004", {"", "No Ticker Ltd"}}}));
  // Rows that come from the list alone carry day 0. It is lower than any real day, so a daily-file
  // row counts as newer even when it is as old as 20100104.
  EXPECT_THAT(rows(s().con(), "SELECT date FROM latest_info WHERE symbol = '500003'"), ElementsAre("0"));
  // The first daily-file row of a listed scrip replaces the list's values.
  s().save_day(20100104, {row("500003", "EQ", 20100104, 1, "", "Fresh Limited", "")});
  // The name comes from the daily row, but its empty ticker does not wipe out the FRESH taken from
  // the list.
  EXPECT_EQ(s().latest_info().at("500003"), (TickerName{"FRESH", "Fresh Limited"}));
  EXPECT_THAT(s().scrip_codes(), UnorderedElementsAre("500001", "500002", "500003", "500004"));
  // A later list replaces rows code by code and deletes nothing.
  s().save_scrips({{"500001", "NEWTICK", "Other Name", "Suspended", "T", "INE1"}});
  // Only 500001 was in the second list, so its group goes from A to T and the other three keep
  // theirs.
  EXPECT_EQ(s().scrip_groups(), (std::map<std::string, std::string>{
                                    {"500001", "T"}, {"500002", "B"}, {"500003", "M"}, {"500004", "X"}}));
}

// A code is done for good when marked ok, none or mismatch. An error mark counts as done while it
// is younger than the retry wait, or once its number reaches the allowed tries; the defaults
// behave as 7 days and 3 tries. A bare "error" counts as one try, and an unknown status is never
// done.
TEST_F(Lists, BackfillDoneByMarkAndAge) {
  using namespace std::chrono;
  const auto now = system_clock::time_point(seconds(1720000000));
  struct Case {
    std::string code, status;
    system_clock::duration age;
    bool done;
  };
  // The pairs around the limits matter most: error2 at 7 days less one hour is still waiting, at
  // exactly 7 days it is due again, and error3 stays done at 30 days because its tries are used
  // up.
  const Case cases[] = {
      {"ok", "ok", hours(24 * 400), true},
      {"none", "none", hours(24 * 400), true},
      {"mismatch", "mismatch", hours(24 * 400), true},
      {"e2-young", "error2", hours(24 * 7) - hours(1), true},
      {"e2-7days", "error2", hours(24 * 7), false},
      {"e2-old", "error2", hours(24 * 30), false},
      {"e3-old", "error3", hours(24 * 30), true},
      {"e5", "error5", hours(24 * 30), true},
      {"e-bare-old", "error", hours(24 * 30), false},
      {"e-bare-young", "error", hours(1), true},
      {"other", "pending", hours(1), false},
  };
  for (const auto& c : cases) {
    // The mark is stamped from the store's clock, so the clock is set back by the age of the case
    // before each mark. The lambda refers to the loop's c and must be replaced once the loop is
    // over.
    s().set_clock([&] { return now - c.age; });
    s().mark_backfill(c.code, c.status, 0, false);
  }
  s().commit();
  // Back to the common present: ages are measured from here when the marks are read.
  s().set_clock([&] { return now; });
  auto done = s().backfill_done();
  for (const auto& c : cases) EXPECT_EQ(done.count(c.code) == 1, c.done) << c.code;
  EXPECT_EQ(done.count("never-marked"), 0u);
  // Other limits: two tries allowed, retry after one day.
  auto strict = s().backfill_done(1, 2);
  // With two tries allowed error2 is final. The bare error still has a try left, so only its age
  // decides: one hour is inside the one-day wait, 30 days are not.
  EXPECT_TRUE(strict.count("e2-old"));
  EXPECT_TRUE(strict.count("e-bare-young"));
  EXPECT_FALSE(strict.count("e-bare-old"));
}

TEST_F(Lists, BackfillErrorCountsTries) {
  s().mark_backfill("ok", "ok", 40);
  s().mark_backfill("e2", "error2", 0);
  s().mark_backfill("bare", "error", 0);
  // Each call raises the count by one: error2 becomes error3, and a bare error, being the first
  // try, becomes error2. A code marked ok or not marked at all starts at error1, and the 40 rows
  // of "ok" fall to 0.
  for (const char* code : {"ok", "e2", "bare", "new"}) s().backfill_error(code);
  EXPECT_THAT(rows(reopen().con(), "SELECT code, status, rows FROM backfill ORDER BY code"),
              ElementsAre("bare|error2|0", "e2|error3|0", "new|error1|0", "ok|error1|0"));
}

TEST_F(Lists, SaveBackfillFillsOnlyMissingDates) {
  s().save_scrips({{"500010", "LISTED", "Listed Ltd", "Active", "A", "INE010"}});
  s().save_day(20070102, {row("500010", "EQ", 20070102, 50)});
  // Of the two days only 20061229 is missing. 20070102 keeps the close of 50 from the daily file
  // instead of taking 41, and also keeps its empty ISIN; the new bar gets INE010 from the scrip
  // list.
  s().save_backfill("500010", "EQ", make_bars({20061229, 20070102}, {40, 41}));
  // The series is part of the key of a bar, so the same day is still missing for SM and gets
  // stored.
  s().save_backfill("500010", "SM", make_bars({20070102}, {42}));
  s().save_backfill("500099", "EQ", make_bars({20061229}, {7}));
  // No bars at all still leaves an ok mark with 0 rows, so the code counts as done.
  s().save_backfill("500098", "EQ", make_bars({}, {}));
  Store& r = reopen();
  EXPECT_THAT(rows(r.con(), "SELECT symbol, series, date, close, volume, isin FROM bars ORDER BY symbol, series, date"),
              ElementsAre("500010|EQ|20061229|40.0|100|INE010", "500010|EQ|20070102|50.0|500|",
                          "500010|SM|20070102|42.0|100|INE010", "500099|EQ|20061229|7.0|100|"));
  // The row count is that of the latest call, not a sum: 500010 was saved twice with one new bar
  // each time and shows 1.
  EXPECT_THAT(rows(r.con(), "SELECT code, status, rows FROM backfill ORDER BY code"),
              ElementsAre("500010|ok|1", "500098|ok|0", "500099|ok|1"));
  EXPECT_EQ(r.symbol_ranges({"EQ"}).at("500010"), (DateRange{20061229, 20070102}));
  // Three codes are marked ok, with 1 + 0 + 1 = 2 rows.
  EXPECT_EQ(r.backfill_stats(), (BackfillStats{3, 2}));
}

TEST_F(Lists, BackfillMismatchesAndStats) {
  s().mark_backfill("532", "mismatch", 12);
  s().mark_backfill("500", "mismatch", 3);
  s().mark_backfill("501", "ok", 10);
  s().mark_backfill("502", "ok", 5);
  s().mark_backfill("503", "none", 0);
  EXPECT_THAT(s().backfill_mismatches(), ElementsAre("500", "532"));
  // Only ok marks count: two codes with 10 + 5 = 15 rows. The mismatch and none marks add neither
  // a code nor rows.
  EXPECT_EQ(s().backfill_stats(), (BackfillStats{2, 15}));
}

TEST_F(Lists, Industries) {
  s().save_industries({{"1", ""}, {"2", ""}});
  EXPECT_THAT(s().industries(), IsEmpty());
  // Codes with an empty industry are left out of the grouping, so 5 appears nowhere.
  s().save_industries({{"1", "Banks"}, {"3", "Auto"}, {"4", "Banks"}, {"5", ""}});
  // Saving one code changes that code alone. "Auto" vanishes because its only member moved to
  // "Autos", while "Banks" keeps both of its codes.
  s().save_industries({{"3", "Autos"}});
  auto ind = reopen().industries();
  EXPECT_THAT(ind, ElementsAre(::testing::Key("Autos"), ::testing::Key("Banks")));
  EXPECT_THAT(ind["Banks"], UnorderedElementsAre("1", "4"));
  EXPECT_THAT(ind["Autos"], ElementsAre("3"));
}

// ---- index values, index days and watchlists

TEST_F(Lists, IndexDayMarks) {
  s().mark_index_day(20240101, "missing", false);
  s().mark_index_day(20240102, "ok", false);
  s().mark_index_day(20240103, "missing", false);
  s().mark_index_day(20240104, "missing", false);
  s().mark_index_day(20240105, "ok", false);
  s().commit();
  // Removes only "missing" marks strictly before the day: 20240101 goes, 20240102 stays because it
  // is ok, and 20240103 stays because it is the limit itself.
  s().unmark_index_days_before(20240103);
  EXPECT_THAT(reopen().index_days(), ElementsAre(20240102, 20240103, 20240104, 20240105));
  EXPECT_EQ(s().first_index_day(), 20240102);
  // A missing day is listed by index_days but does not move the first day, which looks at ok marks
  // only. Marking the same day ok afterwards replaces the mark and does move it.
  s().mark_index_day(20231229, "missing");
  EXPECT_EQ(s().first_index_day(), 20240102);
  s().mark_index_day(20231229, "ok");
  EXPECT_EQ(s().first_index_day(), 20231229);
  // Left uncommitted, so the reopened store does not know 20240110.
  s().mark_index_day(20240110, "ok", false);
  EXPECT_THAT(reopen().index_days(), ElementsAre(20231229, 20240102, 20240103, 20240104, 20240105));
}

TEST_F(Lists, IndexRows) {
  // The two NIFTY 50 rows are given newest first; the frame must still come back in ascending day
  // order.
  s().save_index_rows({{"NIFTY 50", 20240103, 1, 2, 0.5, 1.5, 10}, {"NIFTY 50", 20240102, 1, 2, 0.5, 1.4, 9},
                       {"NIFTY BANK", 20240102, 5, 6, 4, 5.5, 0}});
  // Name and day are the key: this row replaces the close of 1.5 and the volume of 10 by 1.6 and
  // 11.
  s().save_index_rows({{"NIFTY 50", 20240103, 1, 2, 0.5, 1.6, 11}});
  // Not committed and therefore gone after the reopening, so the last day below is 20240103, not
  // 20240104.
  s().save_index_rows({{"NIFTY 50", 20240104, 1, 2, 0.5, 1.7, 12}}, false);
  Store& r = reopen();
  auto f = r.index_frame("NIFTY 50");
  EXPECT_THAT(f.d.to_vector(), ElementsAre(20240102, 20240103));
  EXPECT_THAT(f.c.to_vector(), ElementsAre(1.4, 1.6));
  EXPECT_THAT(f.v.to_vector(), ElementsAre(9, 11));
  EXPECT_THAT(f.o.to_vector(), ElementsAre(1, 1));
  EXPECT_THAT(f.h.to_vector(), ElementsAre(2, 2));
  EXPECT_THAT(f.l.to_vector(), ElementsAre(0.5, 0.5));
  EXPECT_THAT(r.index_names(), UnorderedElementsAre("NIFTY 50", "NIFTY BANK"));
  EXPECT_EQ(r.last_index_date("NIFTY 50"), 20240103);
  EXPECT_EQ(r.last_index_date("NIFTY IT"), std::nullopt);
  // Two rows of NIFTY 50 and one of NIFTY BANK make 3; the day is the newest one over all indexes.
  EXPECT_EQ(r.index_stats(), (IndexStats{3, 20240103}));
}

TEST_F(Lists, Watchlists) {
  // The repeated B is stored once, and symbols come back sorted, not in the order given.
  s().save_watchlist("NIFTY 50", {"B", "A", "B"});
  s().save_watchlist("Banks", {"HDFCBANK"});
  s().save_watchlist("Gone", {"X"});
  // Saving an empty list removes the watchlist, name included. Saving a filled one replaces all
  // its members, so HDFCBANK does not survive in "Banks".
  s().save_watchlist("Gone", {});
  s().save_watchlist("Banks", {"SBIN", "AXISBANK"});
  EXPECT_EQ(reopen().watchlists(), (std::map<std::string, std::vector<std::string>>{
                                       {"Banks", {"AXISBANK", "SBIN"}}, {"NIFTY 50", {"A", "B"}}}));
}

}  // namespace
}  // namespace kestrix::store
