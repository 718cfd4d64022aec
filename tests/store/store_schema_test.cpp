// The database file: schema, opening, the per-stock summary, day marks, meta and transactions.
#include <gmock/gmock.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "kestrix/util/dates.hpp"
#include "store/fixture.hpp"

namespace kestrix::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::row;
using testing::rows;
using testing::sql;
using testing::StoreTest;
using Schema = StoreTest;

// Compared as a whole with a query sorted by name, so a new table has to be entered at its sorted
// place. SQLite's own tables, such as sqlite_sequence, would show up in that query as well.
const std::vector<std::string> kTables = {
    "backfill", "bars", "ca_review", "corp_actions", "days", "export_notes",
    "export_state", "index_bars", "index_days", "late_bars", "latest_info", "meta", "names",
    "prev_close", "scrip_industry", "scrips", "sym_range", "symbol_changes", "watchlists"};

TEST_F(Schema, NewDatabaseInMissingFolderHasWholeSchemaAndPragmas) {
  testing::StoreLog log;
  // Neither "a" nor "b" exists yet, so opening the store has to create the folders too.
  auto path = dir_ / "a" / "b" / "nse.sqlite";
  Store s(path);
  // In a new file there are no bars to summarise, so asking for the summary must not log a build.
  // The call comes before the log is checked for that reason.
  s.ensure_ranges();
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(path));
  auto* con = s.con();
  EXPECT_EQ(rows(con, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"), kTables);
  EXPECT_THAT(rows(con, "SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name"),
              ElementsAre("sym_range_del", "sym_range_ins"));
  // The indexes SQLite creates by itself for primary keys have no SQL text, and the condition
  // leaves them out.
  EXPECT_THAT(rows(con, "SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
              ElementsAre("export_notes_sym|export_notes"));
  EXPECT_THAT(rows(con, "SELECT name FROM sqlite_master WHERE sql LIKE '%WITHOUT ROWID%' ORDER BY name"),
              ElementsAre("bars", "index_bars", "prev_close", "sym_range"));
  EXPECT_THAT(rows(con, "PRAGMA journal_mode"), ElementsAre("wal"));
  // 1 stands for NORMAL, and 2 for temp_store means memory. A negative cache size is in KiB, here
  // 200000. These settings belong to the connection, not the file, so they have to be read through
  // the store's own con().
  EXPECT_THAT(rows(con, "PRAGMA synchronous"), ElementsAre("1"));
  EXPECT_THAT(rows(con, "PRAGMA cache_size"), ElementsAre("-200000"));
  EXPECT_THAT(rows(con, "PRAGMA temp_store"), ElementsAre("2"));
  EXPECT_EQ(s.get_meta("sym_range_ready"), "1");
}

TEST_F(Schema, ReopeningKeepsSchemaAndData) {
  std::vector<std::string> before;
  {
    // The inner block closes the first store, so the second one really opens an existing file.
    Store s(db_path());
    s.save_day(20240102, {row("ABC", "EQ", 20240102, 10)});
    before = rows(s.con(), "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  }
  Store s(db_path());
  // The stored SQL text is compared as well as the names, so an opening that rewrote a table or
  // trigger would be noticed.
  EXPECT_EQ(rows(s.con(), "SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(s.last_ok_day(), 20240102);
  EXPECT_EQ(s.bars_for({{"ABC", 0, 99999999}}, {"EQ"}).size(), 1u);
}

TEST_F(Schema, NotADatabaseFailsToOpen) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the store opens it. They lack SQLite's header; as sqlite3_open doesn't read the file,
  // the error shows up only when the store first works with it.
  std::ofstream(db_path()) << std::string(4096, 'x');
  EXPECT_THROW(Store s(db_path()), StoreError);
}

// A database made before the summary existed: bars but no sym_range and no mark.
void make_old_database(const std::filesystem::path& path, bool with_bars) {
  // The file is made with plain sqlite3 calls, because a Store would add the present schema. A
  // failed ASSERT here leaves only this helper, not the test that called it.
  sqlite3* con = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &con), SQLITE_OK);
  sql(con,
      "CREATE TABLE bars (symbol TEXT, series TEXT, date INTEGER, open REAL, high REAL, low REAL,"
      " close REAL, volume INTEGER, isin TEXT, PRIMARY KEY (symbol, series, date)) WITHOUT ROWID;"
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);");
  // The bars cover what the summary must handle: two series of one symbol, and an ISIN that is
  // filled, NULL or empty.
  if (with_bars)
    sql(con,
        "INSERT INTO bars VALUES ('AAA','EQ',20200102,1,1,1,1,5,'INE1'),"
        " ('AAA','EQ',20200105,1,1,1,1,5,NULL), ('AAA','BE',20200103,1,1,1,1,5,''),"
        " ('BBB','EQ',20200104,1,1,1,1,5,NULL)");
  sqlite3_close(con);
}

TEST_F(Schema, OldDatabaseGetsSummaryBuiltOnceAtFirstQuery) {
  make_old_database(db_path(), true);
  {
    testing::StoreLog log;
    Store s(db_path());
    // Opening alone builds nothing and says nothing; the long work waits for the first query that
    // needs the summary.
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(s.get_meta("sym_range_ready"), std::nullopt);
    EXPECT_THAT(rows(s.con(), "SELECT * FROM sym_range"), IsEmpty());
    // A bar saved before the build already goes through the trigger; the build redoes it all.
    s.save_day(20200106, {row("BBB", "EQ", 20200106, 2)});
    // This query sets off the build. A range spans all the series asked for: AAA runs from
    // 20200102 to 20200105 over EQ and BE, and BBB ends at the bar of 20200106 just saved.
    EXPECT_EQ(s.symbol_ranges({"EQ", "BE"}),
              (std::map<std::string, DateRange>{{"AAA", {20200102, 20200105}}, {"BBB", {20200104, 20200106}}}));
    // The summary itself has a row for each symbol and series. AAA in EQ keeps INE1 although its
    // later bar has no ISIN.
    EXPECT_THAT(rows(s.con(), "SELECT symbol, series, first, last, isin FROM sym_range"),
                ElementsAre("AAA|BE|20200103|20200103|", "AAA|EQ|20200102|20200105|INE1",
                            "BBB|EQ|20200104|20200106|"));
    EXPECT_EQ(s.get_meta("sym_range_ready"), "1");
    // Another query that uses the summary; the log must still hold one line, so the mark prevents
    // a second build within the same store.
    s.isins();
    EXPECT_THAT(log.lines(), ElementsAre("INFO Building the per-stock summary (once, can take a few "
                                         "minutes on a large database)"));
    // Tamper with the summary: a later opening must not build again.
    sql(s.con(), "DELETE FROM sym_range WHERE symbol = 'BBB'");
  }
  testing::StoreLog log;
  Store s(db_path());
  // BBB still has bars but no longer a summary row, so its absence shows that the answer comes
  // from the summary and that the mark kept it from being rebuilt.
  EXPECT_EQ(s.first_seen(), (std::map<std::string, std::int64_t>{{"AAA", 20200102}}));
  EXPECT_THAT(log.lines(), IsEmpty());
}

// The health report's store: it changes nothing, not even an old database's missing summary,
// which it works out for its own connection.
TEST_F(Schema, ReadOnlyStoreChangesNothingAndStillAnswers) {
  EXPECT_THROW(Store(db_path(), Store::Access::read_only), StoreError);
  EXPECT_FALSE(std::filesystem::exists(db_path()));  // no file is made for a missing one

  make_old_database(db_path(), true);
  std::ifstream in(db_path(), std::ios::binary);
  // The extra parentheses keep the compiler from taking this for a function declaration. The whole
  // file is held as bytes to compare it after the store is closed.
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  {
    testing::StoreLog log;
    Store s(db_path(), Store::Access::read_only);
    EXPECT_TRUE(s.read_only());
    // The file has no summary, yet the ranges are right. BBB ends at 20200104 here, since no later
    // bar was added to this database.
    EXPECT_EQ(s.symbol_ranges({"EQ", "BE"}),
              (std::map<std::string, DateRange>{{"AAA", {20200102, 20200105}}, {"BBB", {20200104, 20200104}}}));
    EXPECT_EQ(s.isins(), (std::map<std::string, std::string>{{"AAA", "INE1"}}));
    // The mark stays absent even after the queries above: what was worked out belongs to the
    // connection and is not recorded in the file.
    EXPECT_EQ(s.get_meta("sym_range_ready"), std::nullopt);
    try {
      s.set_meta("x", "y");
      ADD_FAILURE() << "a read-only store wrote";
    } catch (const StoreError& e) {
      // The low byte of an SQLite error code is the primary code, so an extended variant of
      // SQLITE_READONLY passes too. Checking the code is why this is a try block and not an
      // EXPECT_THROW.
      EXPECT_EQ(e.code() & 0xff, SQLITE_READONLY);
    }
  }
  std::ifstream again(db_path(), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), before);
}

TEST_F(Schema, OldDatabaseWithoutBarsIsMarkedAtOpening) {
  make_old_database(db_path(), false);
  Store s(db_path());
  // With no bars there is nothing to build, so the mark is there without any query having asked
  // for the summary.
  EXPECT_EQ(s.get_meta("sym_range_ready"), "1");
}

TEST_F(Schema, SummaryFollowsInsertsReplacesAndDeletes) {
  Store s(db_path());
  // The days are saved out of order: the second bar must lower the first day and the third raise
  // the last.
  s.save_day(20240105, {row("X", "EQ", 20240105, 10)});
  s.save_day(20240103, {row("X", "EQ", 20240103, 11)});
  s.save_day(20240108, {row("X", "EQ", 20240108, 12)});
  const std::string q = "SELECT first, last FROM sym_range WHERE symbol = 'X'";
  EXPECT_THAT(rows(s.con(), q), ElementsAre("20240103|20240108"));
  s.save_day(20240108, {row("X", "EQ", 20240108, 13)});
  EXPECT_THAT(rows(s.con(), q), ElementsAre("20240103|20240108"));
  // Deleting a bar at either end must find the new end among the bars that remain: the last day
  // falls back from 20240108 to 20240105, and below the first day moves up to 20240105.
  sql(s.con(), "DELETE FROM bars WHERE date = 20240108");
  EXPECT_THAT(rows(s.con(), q), ElementsAre("20240103|20240105"));
  sql(s.con(), "DELETE FROM bars WHERE date = 20240103");
  EXPECT_THAT(rows(s.con(), q), ElementsAre("20240105|20240105"));
  // Once the last bar is gone the summary row goes too, instead of keeping an empty range.
  sql(s.con(), "DELETE FROM bars");
  EXPECT_THAT(rows(s.con(), q), IsEmpty());
}

TEST_F(Schema, SummaryKeepsTheNonEmptyIsinInEitherOrder) {
  Store s(db_path());
  // A gets its ISIN on the first day and an empty one on the second, B the other way round. An
  // empty value neither erases a known one nor blocks a later one.
  s.save_day(20240102, {row("A", "EQ", 20240102, 1, "INE0A"), row("B", "EQ", 20240102, 1, "")});
  s.save_day(20240103, {row("A", "EQ", 20240103, 1, ""), row("B", "EQ", 20240103, 1, "INE0B")});
  EXPECT_THAT(rows(s.con(), "SELECT symbol, isin FROM sym_range ORDER BY symbol"),
              ElementsAre("A|INE0A", "B|INE0B"));
}

TEST_F(Schema, DayMarksAndQueries) {
  Store s(db_path());
  EXPECT_THAT(s.day_status(), IsEmpty());
  s.mark_day(20240101, "holiday");
  s.mark_day(20240102, "error");
  // Marks exist, but none is ok, and only ok days count here. recent_day reports that with 0, the
  // other two with nullopt.
  EXPECT_EQ(s.last_ok_day(), std::nullopt);
  EXPECT_EQ(s.first_ok_day(), std::nullopt);
  EXPECT_EQ(s.recent_day(1), 0);
  // Marked out of order, since the queries must go by date and not by the order of marking.
  for (std::int64_t d : {20240103, 20240105, 20240104}) s.mark_day(d, "ok", 7);
  s.mark_day(20240108, "holiday");
  EXPECT_EQ(s.first_ok_day(), 20240103);
  EXPECT_EQ(s.last_ok_day(), 20240105);
  struct Case { int n; std::int64_t want; };
  // n counts back from the newest ok day, starting at 1; the holiday of 20240108 is passed over.
  // With three ok days n = 4 finds none and gives 0, while n = 0 is a caller's mistake and throws.
  for (auto c : {Case{1, 20240105}, Case{2, 20240104}, Case{3, 20240103}, Case{4, 0}})
    EXPECT_EQ(s.recent_day(c.n), c.want) << "n=" << c.n;
  EXPECT_THROW(s.recent_day(0), std::invalid_argument);
  EXPECT_EQ(s.day_status().at(20240102), "error");
  EXPECT_EQ(s.day_status().size(), 6u);
}

TEST_F(Schema, MarkDayReplacesTheWholeRowWithANewStamp) {
  Store s(db_path());
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1720000000));
  // The lambda refers to t, so moving t forward below also moves the store's clock.
  s.set_clock([&] { return t; });
  s.mark_day(20240105, "ok", 2500);
  auto first = rows(s.con(), "SELECT fetched_at FROM days");
  t += std::chrono::hours(30);
  s.mark_day(20240105, "error");
  // The count of 2500 does not survive: a mark without a count writes 0, because the whole row is
  // replaced.
  EXPECT_THAT(rows(s.con(), "SELECT status, rows FROM days"), ElementsAre("error|0"));
  auto second = rows(s.con(), "SELECT fetched_at FROM days");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
  // The stamp is local time, to the second, with neither fraction nor zone.
  EXPECT_EQ(second[0], util::iso_stamp(util::local_now(t)));
  EXPECT_TRUE(std::regex_match(second[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << second[0];
}

TEST_F(Schema, UnmarkHolidays) {
  Store s(db_path());
  // Puts the same five marks back before each case; marking a day again replaces its row, so what
  // the previous case left does not matter.
  auto fill = [&] {
    s.mark_day(20240101, "holiday", 0, false);
    s.mark_day(20240102, "error", 0, false);
    s.mark_day(20240103, "holiday", 0, false);
    s.mark_day(20240104, "ok", 5, false);
    s.mark_day(20240105, "holiday", 0, false);
    s.commit();
  };
  auto left = [&] {
    std::vector<std::int64_t> out;
    for (auto& [d, st] : s.day_status()) out.push_back(d);
    return out;
  };
  fill();
  // The limit is exclusive and only holidays go: 20240101 is removed, the error of 20240102 stays,
  // and so does the holiday on 20240103 itself.
  s.unmark_holidays(20240103);
  EXPECT_THAT(left(), ElementsAre(20240102, 20240103, 20240104, 20240105));
  fill();
  // Listed days go only if they are holidays: 20240105 is removed, 20240104 is ok and stays, and
  // 20240109 has no mark and is ignored.
  s.unmark_holidays(std::nullopt, {20240104, 20240105, 20240109});
  EXPECT_THAT(left(), ElementsAre(20240101, 20240102, 20240103, 20240104));
  fill();
  // The two conditions add up: 20240101 goes for its date, 20240105 because it is listed. The
  // holiday of 20240103 meets neither.
  s.unmark_holidays(20240102, {20240105});
  EXPECT_THAT(left(), ElementsAre(20240102, 20240103, 20240104));
  // Neither argument: nothing deleted, but pending writes are committed.
  s.mark_day(20240110, "ok", 1, false);
  s.unmark_holidays();
  s.close();
  Store again(db_path());
  EXPECT_EQ(again.last_ok_day(), 20240110);
  // The three marks left by the last case and the pending 20240110.
  EXPECT_EQ(again.day_status().size(), 4u);
}

TEST_F(Schema, MetaReadsDefaultsAndSetMetaCommitsPendingWrites) {
  Store s(db_path());
  EXPECT_EQ(s.get_meta("nope"), std::nullopt);
  EXPECT_EQ(s.get_meta("nope", "dflt"), "dflt");
  // Saved without a commit. The set_meta call after it shares the connection and its transaction,
  // so its commit makes this day durable as well.
  s.save_day(20240102, {row("ABC", "EQ", 20240102, 10)}, false);
  s.set_meta("k", "v1");
  s.set_meta("k", "v2");
  s.close();
  Store again(db_path());
  EXPECT_EQ(again.get_meta("k", "dflt"), "v2");
  EXPECT_EQ(again.last_ok_day(), 20240102);
}

TEST_F(Schema, UncommittedWritesAreVisibleHereLostOnClose) {
  {
    Store s(db_path());
    s.save_day(20240102, {row("ABC", "EQ", 20240102, 10)}, false);
    EXPECT_EQ(s.last_ok_day(), 20240102);
    // In WAL mode a second connection can open and read while the first holds a write transaction,
    // and it sees the state of the last commit.
    Store other(db_path());
    EXPECT_EQ(other.last_ok_day(), std::nullopt);
  }
  Store s(db_path());
  EXPECT_EQ(s.last_ok_day(), std::nullopt);
  EXPECT_EQ(s.bars_for({{"ABC", 0, 99999999}}, {"EQ"}).size(), 0u);
}

TEST_F(Schema, CommitMakesABatchDurableForOtherConnections) {
  Store s(db_path());
  Store reader(db_path());
  s.save_day(20240102, {row("ABC", "EQ", 20240102, 10)}, false);
  s.save_day(20240103, {row("ABC", "EQ", 20240103, 11)}, false);
  // The reader was open before the writes and sees neither day until the commit. Afterwards it
  // sees both with its next query, which works only if it keeps no read transaction open in
  // between.
  EXPECT_THAT(reader.day_status(), IsEmpty());
  s.commit();
  EXPECT_EQ(reader.day_status().size(), 2u);
  s.commit();  // nothing pending: no error
}

// A writer that fails half way leaves nothing of itself, while earlier pending writes of the
// connection survive and are committed by the next commit.
TEST_F(Schema, FailedWriterRollsBackOnlyItself) {
  Store s(db_path());
  s.save_watchlist("NIFTY", {"X", "Y"});
  // Temporary triggers belong to this connection and are not stored in the file, so they make
  // chosen inserts fail here without troubling the store opened at the end.
  sql(s.con(),
      "CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON watchlists WHEN new.symbol = 'BAD'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TEMP TRIGGER refuse_li BEFORE INSERT ON latest_info WHEN new.name = 'BAD'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The earlier pending write that must outlive both failures below.
  s.mark_day(20240101, "holiday", 0, false);
  // Saving replaces the list, so the failure must also bring back the X and Y that the call had
  // set out to replace.
  EXPECT_THROW(s.save_watchlist("NIFTY", {"A", "BAD"}), StoreError);
  // The row of OK is fine; the name of the second row is refused. The day must fail as a whole: no
  // bar, no summary row and no mark for 20240102.
  EXPECT_THROW(s.save_day(20240102, {row("OK", "EQ", 20240102, 1, "", "Fine"),
                                     row("Z", "EQ", 20240102, 1, "", "BAD")}),
               StoreError);
  s.commit();
  s.close();
  Store again(db_path());
  EXPECT_EQ(again.watchlists(), (std::map<std::string, std::vector<std::string>>{{"NIFTY", {"X", "Y"}}}));
  EXPECT_EQ(again.day_status(), (std::map<std::int64_t, std::string>{{20240101, "holiday"}}));
  EXPECT_THAT(rows(again.con(), "SELECT COUNT(*) FROM bars"), ElementsAre("0"));
  EXPECT_THAT(rows(again.con(), "SELECT COUNT(*) FROM sym_range"), ElementsAre("0"));
}

TEST_F(Schema, ClosedStoreRefusesCalls) {
  Store s(db_path());
  s.close();
  EXPECT_EQ(s.con(), nullptr);
  // Both reading and committing after the close raise StoreError, while a second close is allowed
  // and does nothing.
  EXPECT_THROW(s.day_status(), StoreError);
  EXPECT_THROW(s.commit(), StoreError);
  s.close();
}

TEST_F(Schema, MovedStoreKeepsTheConnection) {
  Store a(db_path());
  a.set_meta("k", "v");
  Store b(std::move(a));
  // Reading the moved-from store is intended: its connection must be null, so that only b closes
  // it.
  EXPECT_EQ(a.con(), nullptr);
  EXPECT_EQ(b.get_meta("k"), "v");
}

// A long series of writes leaves its pages in the journal; the background checkpoint copies them
// into the file on a connection of its own while the store goes on writing and reading.
TEST_F(Schema, ABackgroundCheckpointMovesTheJournalIntoTheFileWhileTheStoreGoesOn) {
  Store s(db_path());
  // Otherwise SQLite would by itself copy the journal into the file once it grew long enough, and
  // the size check after the commit could not hold.
  s.set_auto_checkpoint(false);
  const auto file_size = [&] { return std::filesystem::file_size(db_path()); };
  const auto before = file_size();
  // Counting up the number gives valid days only because the range stays within one month.
  for (std::int64_t d = 20240101; d <= 20240131; ++d) {
    std::vector<bhavcopy::DayRow> day;
    for (int k = 0; k < 200; ++k) day.push_back(row("S" + std::to_string(k), "EQ", d, 10 + k));
    s.save_day(d, day, false);
  }
  s.commit();
  EXPECT_EQ(file_size(), before);  // all of it still in the journal
  s.checkpoint_in_background();
  s.checkpoint_in_background();  // follows the first one
  // Written while the checkpoint may still be running; neither this write nor the read after it
  // may fail or wait for an error from it.
  s.save_day(20240201, {row("LATE", "EQ", 20240201, 5)});
  EXPECT_EQ(s.bars_for({{"LATE", 0, 99999999}}, {"EQ"}).size(), 1u);
  s.wait_for_checkpoint();
  // 50 pages of 4096 bytes is a low bound, enough to show that the data has reached the file
  // without fixing its exact size.
  EXPECT_GT(file_size(), before + 50 * 4096);
  s.wait_for_checkpoint();  // nothing under way: returns at once
  s.checkpoint();
  s.close();
  Store again(db_path());
  // 31 days of 200 bars make 6200, and the bar of LATE is one more.
  EXPECT_THAT(rows(again.con(), "SELECT COUNT(*) FROM bars"), ElementsAre("6201"));
}

// What the checkpoint's own connection meets is raised once, by the next wait for it (the close
// only logs it); the store itself stays usable.
TEST_F(Schema, ABackgroundCheckpointThatFailsRaisesItsErrorWhenWaitedFor) {
  testing::StoreLog log;
  Store s(db_path());
  s.save_day(20240102, {row("ABC", "EQ", 20240102, 10)});
  const auto away = dir_ / "away.sqlite";
  // The open store keeps working on the renamed file, because its connection holds the file and
  // not the name. Only a connection opened by path afterwards meets the gap.
  std::filesystem::rename(db_path(), away);  // the checkpoint's connection finds no file to open
  s.checkpoint_in_background();
  s.checkpoint_in_background();  // follows the failed one, and takes over its error
  EXPECT_THROW(s.wait_for_checkpoint(), StoreError);
  // The wait before this one has taken the error, so there is nothing left to raise.
  EXPECT_NO_THROW(s.wait_for_checkpoint());
  EXPECT_EQ(s.last_ok_day(), 20240102);
  s.checkpoint_in_background();
  s.close();
  // One line only: the earlier failures were raised to the caller, and just the last one, which
  // nobody waited for, was left for the close to log.
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines(), ElementsAre(::testing::HasSubstr("cannot open database")));
  std::filesystem::rename(away, db_path());
}

}  // namespace
}  // namespace kestrix::store
