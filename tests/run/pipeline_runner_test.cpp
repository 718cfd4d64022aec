// The run object: construction, opening the database with restore, the safety check, the
// per-thread clients, display symbols and event overrides.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "fixture.hpp"
#include "support/fault_disk.hpp"
#include "support/db_damage.hpp"
#include "kestrix/store/maintenance.hpp"
#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/util/fs.hpp"

namespace kestrix::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::LogLines;

class RunnerTest : public testing::PipelineTest {
 protected:
  void TearDown() override {
    disk_.space_of = {};
    PipelineTest::TearDown();
  }

  fs::path db() const { return settings.paths("NSE").db_path; }

  // A good database holding a stored day and meta marker=value, copied into the backups folder
  // as a backup.
  void make_backup(const std::string& value, const std::string& date = "20240101") {
    fs::path src = dir / "src.sqlite";
    {
      store::Store st(src);
      st.set_meta("marker", value);
      st.mark_day(20231229, "ok", 1);
    }
    fs::create_directories(maintenance::backup_dir(db()));
    fs::copy_file(src, maintenance::backup_dir(db()) / ("kestrix.sqlite." + date + ".bak"),
                  fs::copy_options::overwrite_existing);
    fs::remove(src);
  }

  // Makes the open database fail SQLite's quick check while it still opens: a stored row breaks
  // a rule of its table.
  static void break_a_rule(store::Store& st) {
    char* err = nullptr;
    const int rc = sqlite3_exec(st.con(),
                                "CREATE TABLE t (a, b); INSERT INTO t VALUES (1, NULL); PRAGMA writable_schema = ON; "
                                "UPDATE sqlite_schema SET sql = 'CREATE TABLE t (a, b NOT NULL)' WHERE name = 't'; "
                                "PRAGMA writable_schema = OFF;",
                                nullptr, nullptr, &err);
    ASSERT_EQ(rc, SQLITE_OK) << (err ? err : "");
    ASSERT_FALSE(maintenance::integrity_ok(st.path()));
  }

  void write_garbage(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(8192, 'x');
  }

  // Deletes `n` rows of names behind the back of its automatic index: the index keeps entries of
  // rows that are gone, which the quick check does not look at and which an update of names
  // meets as "database disk image is malformed".
  void free_space(std::uintmax_t bytes) {
    disk_.space_of = [bytes](const fs::path&, fs::space_info& out) {
      out = fs::space_info{bytes * 4, bytes, bytes};
      return 0;
    };
  }
  // The free space the backups are told of.
  kestrix::testing::FaultDisk disk_;
};

TEST_F(RunnerTest, DefaultsFromSettingsAlone) {
  Runner r(settings);
  EXPECT_EQ(r.x, "NSE");
  EXPECT_EQ(r.home, nse_client::WWW());
  EXPECT_EQ(r.urls(20240105), nse_client::bhavcopy_urls(20240105));
  EXPECT_EQ(r.threads, 8);  // "Maximum"
  EXPECT_FALSE(r.stop->is_set());
  EXPECT_EQ(&r.gate->cancel(), r.stop.get());
  EXPECT_EQ(r._fixed_client, nullptr);
  EXPECT_EQ(&r.client.gate(), r.gate.get());
  EXPECT_FALSE(r.restored);
  r.progress("anything", 1, 2);  // the no-op callback
  // A missing database was created with its schema.
  EXPECT_TRUE(fs::exists(db()));
  EXPECT_EQ(r.store->get_meta("nothing", "d"), "d");
}

TEST_F(RunnerTest, ExchangeChoosesSiteAddressesAndLogTag) {
  Runner bse(settings, nullptr, nullptr, nullptr, "BSE");
  EXPECT_EQ(logging::current_exchange(), "BSE");
  EXPECT_EQ(bse.home, nse_client::BSE_WWW());
  EXPECT_EQ(bse.urls(20240105), nse_client::bse_bhavcopy_urls(20240105));
  EXPECT_EQ(bse.p.db_path, settings.paths("BSE").db_path);

  Runner other(settings, nullptr, nullptr, nullptr, "XYZ");
  EXPECT_EQ(other.home, nse_client::WWW());
  EXPECT_EQ(other.urls(20240105), nse_client::bhavcopy_urls(20240105));

  Runner nse(settings);
  EXPECT_EQ(logging::current_exchange(), "NSE");
}

TEST_F(RunnerTest, GivenClientAndStopAreShared) {
  auto stop = std::make_shared<util::Event>();
  nse_client::NSEClient given;
  Runner r(settings, &given, nullptr, stop);
  EXPECT_EQ(r.stop, stop);
  EXPECT_EQ(&r.client, &given);
  EXPECT_EQ(&r._thread_client(), &given);
  nse_client::NSEClient* other = nullptr;
  std::thread([&] { other = &r._thread_client(); }).join();
  EXPECT_EQ(other, &given);
  // One given client is one connection: the run's pools must not use it from two threads.
  EXPECT_EQ(r.threads, 1);
}

TEST_F(RunnerTest, EachThreadGetsItsOwnClientOnTheRunsGate) {
  Runner r(settings);
  nse_client::NSEClient* main1 = &r._thread_client();
  EXPECT_EQ(main1, &r._thread_client());
  EXPECT_NE(main1, &r.client);
  // Both threads stay alive until both have their client: a client ends with its thread.
  nse_client::NSEClient *a = nullptr, *b = nullptr;
  std::latch both(2);
  std::thread ta([&] {
    a = &r._thread_client();
    both.arrive_and_wait();
  });
  std::thread tb([&] {
    b = &r._thread_client();
    both.arrive_and_wait();
  });
  ta.join();
  tb.join();
  EXPECT_NE(a, b);
  EXPECT_NE(a, main1);
  EXPECT_EQ(&main1->gate(), r.gate.get());
  EXPECT_EQ(main1->home(), r.home);
}

TEST_F(RunnerTest, DamagedDatabaseIsRestoredFromTheNewestGoodBackup) {
  make_backup("old", "20240101");
  make_backup("new", "20240108");
  write_garbage(db());
  LogLines log;
  Runner r(settings);
  EXPECT_TRUE(r.restored);
  EXPECT_EQ(r.store->get_meta("marker"), "new");
  EXPECT_TRUE(fs::exists(db().string() + ".damaged"));
  auto errors = log.with("database could not be opened");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("ERROR NSE database could not be opened (", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("); trying the backup"), std::string::npos);
}

TEST_F(RunnerTest, DamagedDatabaseWithoutBackupFailsTheConstructor) {
  write_garbage(db());
  LogLines log;
  EXPECT_THROW(Runner r(settings), store::StoreError);
  EXPECT_FALSE(fs::exists(db().string() + ".damaged"));
  EXPECT_EQ(log.with("ERROR NSE database kestrix.sqlite is damaged and no backup passes its check: NSE is not "
                     "updated until the file is replaced")
                .size(),
            1u);
}

// A folder where the database belongs is no damage to repair: named plainly, never replaced.
TEST_F(RunnerTest, AFolderInPlaceOfTheDatabaseFailsTheConstructorWithItsName) {
  make_backup("backup");
  fs::create_directories(db() / "inside");
  LogLines log;
  try {
    Runner r(settings);
    ADD_FAILURE() << "a folder opened as the database";
  } catch (const store::StoreError& e) {
    EXPECT_EQ(std::string(e.what()),
              "NSE database kestrix.sqlite is a folder, not a database file: move that folder out of the data folder "
              "(if the database file is inside it, put the file back in its place); NSE is not updated until then");
  }
  EXPECT_TRUE(fs::is_directory(db() / "inside"));
  EXPECT_FALSE(fs::exists(db().string() + ".damaged"));
  EXPECT_TRUE(log.with("trying the backup").empty());
}

// An emptied file is damage only while a backup may hold what it lost: none passing, it is
// begun anew, and the run says it found damage it could not repair.
TEST_F(RunnerTest, AnEmptiedDatabaseWithoutAGoodBackupIsBegunAnewAndReportedDamaged) {
  for (const bool with_backup : {true, false}) {
    SCOPED_TRACE(with_backup ? "a backup cut short" : "no backup");
    fs::remove_all(dir / "backups");
    if (with_backup) {
      make_backup("cut");
      const fs::path b = maintenance::backups(db()).at(0);
      fs::resize_file(b, fs::file_size(b) / 2);
    }
    fs::create_directories(dir);
    std::ofstream(db(), std::ios::trunc).close();
    std::ofstream(maintenance::damaged_flag(db())) << "2024-07-08";  // as the health report leaves it
    LogLines log;
    auto r = make_runner();
    EXPECT_FALSE(r->restored);
    EXPECT_TRUE(r->store->day_status().empty());
    EXPECT_FALSE(fs::exists(maintenance::damaged_flag(db())));
    EXPECT_EQ(log.with("ERROR NSE database kestrix.sqlite is empty and no backup passes its check: it is started "
                       "anew and the whole history is downloaded again")
                  .size(),
              with_backup ? 1u : 0u);
    EXPECT_TRUE(log.with("marked damaged").empty());
    const std::string safety = r->safety_check();
    EXPECT_EQ(safety == "damaged", with_backup) << safety;
    r->close();
    maintenance::wait_for_checks();
    fs::remove(db());
  }
}

TEST_F(RunnerTest, DatabaseHeldByAnotherProgramIsNeverReplaced) {
  {
    store::Store st(db());
    st.set_meta("marker", "live");
  }
  make_backup("old");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT COUNT(*) FROM meta;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  LogLines log;
  try {
    Runner r(settings);
    ADD_FAILURE() << "a locked database must not open";
  } catch (const maintenance::DatabaseBusy& e) {
    EXPECT_NE(std::string(e.what()).find("in use by another program"), std::string::npos) << e.what();
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_FALSE(fs::exists(db().string() + ".damaged"));
  EXPECT_TRUE(log.with("trying the backup").empty());
  Runner r(settings);
  EXPECT_EQ(r.store->get_meta("marker"), "live");
}

// Under 1 GB free the week's backup is not made, but a damaged database is still looked at
// first: it is restored when its backup fits, and refused only when it does not, saying so.
TEST_F(RunnerTest, SafetyCheckLowSpaceBoundary) {
  Runner r(settings);
  fs::path flag = maintenance::damaged_flag(db());
  make_backup("backup");
  const auto backup_size = fs::file_size(maintenance::backups(db()).front());
  LogLines log;
  free_space(999'999'999);
  EXPECT_EQ(r.safety_check(), "low_space");
  EXPECT_EQ(log.with("Less than 1 GB free on the data drive").size(), 1u);

  log.clear();
  break_a_rule(*r.store);
  std::ofstream(flag) << "2024-07-08";
  free_space(backup_size - 1);
  EXPECT_EQ(r.safety_check(), "damaged");
  EXPECT_TRUE(fs::exists(flag)) << "kept for the next run";
  EXPECT_FALSE(maintenance::integrity_ok(db()));
  // A small database's room is in MB.
  EXPECT_EQ(log.with(" MB free to restore, only 0.").size(), 1u);
  EXPECT_EQ(log.with(" MB are free on the data drive; free some space; it stays as it was, marked damaged").size(), 1u);

  log.clear();
  free_space(backup_size);
  EXPECT_EQ(r.safety_check(), "restored") << "a backup that fits is restored on a nearly full drive";
  EXPECT_FALSE(fs::exists(flag));
  EXPECT_EQ(r.store->get_meta("marker"), "backup");

  log.clear();
  free_space(1'000'000'000);
  break_a_rule(*r.store);
  std::ofstream(flag) << "2024-07-08";
  EXPECT_EQ(r.safety_check(), "restored");
  EXPECT_TRUE(log.with("Less than 1 GB free").empty());
  EXPECT_FALSE(fs::exists(flag));
}

// The week's backup that the space does not allow is an error of the run, on a nearly full data
// drive as on a backups drive too small for the copy; without a backup due, the drive's warning
// alone.
TEST_F(RunnerTest, ADueBackupNotMadeForWantOfSpaceFailsTheBackup) {
  Runner r(settings);
  r.store->mark_day(20240105, "ok", 1);
  LogLines log;
  free_space(999'999'999);
  EXPECT_EQ(r.safety_check(), "backup_failed");
  EXPECT_EQ(log.with("WARNING Less than 1 GB free on the data drive").size(), 1u);
  EXPECT_EQ(log.with("ERROR Backup of kestrix.sqlite not made: less than 1 GB free on the data drive").size(), 1u);
  free_space(1'000'000'000);  // the drive's own floor passed, the copy's not
  EXPECT_EQ(r.safety_check(), "backup_failed");
  EXPECT_EQ(log.with("ERROR Backup of kestrix.sqlite skipped: only 1.0 GB free on that drive").size(), 1u);
  EXPECT_TRUE(maintenance::backups(db()).empty());

  disk_.space_of = {};
  ASSERT_EQ(r.safety_check(), "backed_up");
  maintenance::wait_for_checks();
  log.clear();
  free_space(999'999'999);
  EXPECT_EQ(r.safety_check(), "low_space");
  EXPECT_EQ(log.with("ERROR").size(), 0u);
}

// A mark left by a query that met "database disk image is malformed" is answered by the full
// integrity check: the quick check passes an index that no longer matches its table, and the
// update would meet the same error on every evening.
TEST_F(RunnerTest, DamageFlagBesideAnIndexThatNoLongerMatchesItsTableRestores) {
  make_backup("backup");
  {
    store::Store st(db());
    st.set_meta("marker", "current");
    st.mark_day(20240105, "ok", 1);
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(sqlite3_exec(st.con(), ("INSERT INTO names VALUES ('S" + std::to_string(i) + "', 'N', 'I')").c_str(),
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
  }
  testing::unmatch_names_index(db(), 3);
  ASSERT_EQ(maintenance::database_sound(db()), true);
  ASSERT_EQ(maintenance::database_intact(db()), false);
  std::ofstream(maintenance::damaged_flag(db())) << "2024-07-08";
  Runner r(settings);
  LogLines log;
  EXPECT_EQ(r.safety_check(), "restored");
  EXPECT_EQ(r.store->get_meta("marker"), "backup");
  EXPECT_FALSE(fs::exists(maintenance::damaged_flag(db())));
  EXPECT_TRUE(log.with("passes").empty());
  EXPECT_EQ(maintenance::database_intact(db().string() + ".damaged"), false) << "kept for inspection";
}

TEST_F(RunnerTest, DamageFlagWithGoodBackupRestoresAndSkipsTheWeeklyBackup) {
  Runner r(settings);
  r.store->set_meta("marker", "current");
  make_backup("backup");
  std::ofstream(maintenance::damaged_flag(db())) << "2024-07-08";
  break_a_rule(*r.store);
  EXPECT_EQ(r.safety_check(), "restored");
  EXPECT_FALSE(fs::exists(maintenance::damaged_flag(db())));
  EXPECT_EQ(r.store->get_meta("marker"), "backup");  // the new store sees the restored file
  EXPECT_EQ(maintenance::backups(db()).size(), 1u);
}

TEST_F(RunnerTest, DamageFlagWithoutBackupGoesOnWithoutCopyingIt) {
  Runner r(settings);
  r.store->set_meta("marker", "current");
  r.store->mark_day(20240105, "ok", 1);
  std::ofstream(maintenance::damaged_flag(db())) << "2024-07-08";
  break_a_rule(*r.store);
  LogLines log;
  // The run goes on and reports the damage it could not repair; the database marked damaged is
  // not copied, as its copy could pass for a good backup.
  EXPECT_EQ(r.safety_check(), "damaged");
  EXPECT_TRUE(log.with("INFO Weekly database check and backup of kestrix.sqlite").empty());
  EXPECT_EQ(log.with("ERROR Backup of kestrix.sqlite not made: the database is marked damaged").size(), 1u);
  // Said, as the health report says it: nothing could be restored.
  EXPECT_EQ(log.with("ERROR Database kestrix.sqlite is damaged and no backup passes its check; the update goes on "
                     "with the damaged database")
                .size(),
            1u);
  EXPECT_TRUE(fs::exists(maintenance::damaged_flag(db()))) << "kept: the next update checks again";
  EXPECT_EQ(r.store->get_meta("marker"), "current");
  maintenance::wait_for_checks();
  EXPECT_TRUE(maintenance::backups(db()).empty());
  EXPECT_TRUE(log.with("good backup is restored").empty()) << "no restore promised";
}

// A mark left from before (or written by a check that was wrong) never replaces a database
// that passes its check: the mark goes, the database and the weekly backup go on.
TEST_F(RunnerTest, DamageFlagBesideASoundDatabaseKeepsIt) {
  Runner r(settings);
  r.store->set_meta("marker", "current");
  r.store->mark_day(20240105, "ok", 1);
  make_backup("backup");
  std::ofstream(maintenance::damaged_flag(db())) << "2024-07-08";
  LogLines log;
  EXPECT_EQ(r.safety_check(), "backed_up");
  EXPECT_EQ(log.with("INFO Database kestrix.sqlite was marked damaged but passes SQLite's full integrity check now; "
                     "it is kept")
                .size(),
            1u);
  EXPECT_FALSE(fs::exists(maintenance::damaged_flag(db())));
  EXPECT_FALSE(fs::exists(db().string() + ".damaged"));
  EXPECT_EQ(r.store->get_meta("marker"), "current");
  maintenance::wait_for_checks();
}

// The backup reports bytes; a database past 2 GB must not turn them negative.
TEST(ProgressCounts, ScaleLargeCountsTogetherIntoIntRange) {
  const std::int64_t big = std::int64_t{3} << 30;  // 3 GiB
  struct Case {
    std::int64_t i, n;
    std::pair<int, int> want;
  } cases[] = {
      {0, 0, {0, 0}},
      {5, 45, {5, 45}},
      {2147483647, 2147483647, {2147483647, 2147483647}},
      {big / 2, big, {big / 4, big / 2}},
      {big, big, {static_cast<int>(big / 2), static_cast<int>(big / 2)}},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_counts(c.i, c.n), c.want) << c.i << " of " << c.n;
  auto [i, n] = progress_counts(std::int64_t{1} << 62, std::int64_t{1} << 62);
  EXPECT_GT(i, 0);
  EXPECT_EQ(i, n);
}

TEST_F(RunnerTest, CloseClosesOnlyTheStore) {
  Runner r(settings);
  r.close();
  EXPECT_EQ(r.store->con(), nullptr);
  EXPECT_FALSE(r.stop->is_set());
  r.close();
}

// ---- Display symbols and overrides ----

TEST(CleanSymbol, KeepsOnlyTheSymbolAlphabet) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tata Steel Ltd.", "TATASTEELLTD"}, {"M&M", "M&M"},       {"BAJAJ-AUTO", "BAJAJ-AUTO"},
      {"a_b (c)", "ABC"},                  {"...", ""},          {"reliance", "RELIANCE"},
      {"Caf\xc3\xa9 24/7", "CAF247"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(_clean_symbol(in), out) << in;
}

class SymbolsTest : public RunnerTest {
 protected:
  void add_scrips(Runner& r) {
    r.store->save_scrips({
        {"500123", "reliance", "Reliance Industries Ltd.", "Active", "A", ""},
        {"500200", "", "A.B.C. Ltd", "Delisted", "B", ""},
        {"500300", "", "", "Delisted", "B", ""},
        {"500401", "XYZ", "X one", "Active", "A", ""},
        {"500402", "xyz.", "X two", "Active", "A", ""},
        {"500403", "X-Y-Z", "X three", "Active", "A", ""},  // cleans to X-Y-Z: its own symbol
        {"500404", "X Y Z", "X four", "Active", "A", ""},
        {"500500", "XYZA", "X five", "Active", "A", ""},
    });
  }
  void write_manual(const Runner& r, const std::string& body) {
    fs::create_directories(r.p.manual_actions_path.parent_path());
    std::ofstream(r.p.manual_actions_path) << "symbol,ex_date,factor,note\n" << body;
  }
};

TEST_F(SymbolsTest, BseDisplaySymbols) {
  Runner r(settings, nullptr, nullptr, nullptr, "BSE");
  add_scrips(r);
  std::vector<std::string> keys{"500500", "500123", "500200", "500300", "599999", "500401", "500402", "500403",
                                "500404"};
  auto d = r.display_symbols(keys);
  std::vector<std::pair<std::string, std::string>> got(d.begin(), d.end());
  std::vector<std::pair<std::string, std::string>> want{
      {"500500", "XYZA"},       {"500123", "RELIANCE"},   {"500200", "ABCLTD"},
      {"500300", "500300"},     {"599999", "599999"},     {"500401", "XYZ_500401"},
      {"500402", "XYZ_500402"}, {"500403", "X-Y-Z"},      {"500404", "XYZ_500404"},
  };
  EXPECT_EQ(got, want);
}

TEST_F(SymbolsTest, NseKeysAndManualLinesStayAsWritten) {
  Runner r(settings);
  auto d = r.display_symbols({"RELIANCE", "M&M"});
  EXPECT_EQ(d.at("RELIANCE"), "RELIANCE");
  EXPECT_EQ(d.at("M&M"), "M&M");
  write_manual(r, "reliance,2024-01-05,0.5,\nM&M,20240110,0.2,\n");
  auto m = r._manual(d);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at({"reliance", 20240105}), 0.5);
  EXPECT_EQ(m.at({"M&M", 20240110}), 0.2);
}

TEST_F(SymbolsTest, BseManualLinesAreKeyedByScripCode) {
  Runner r(settings, nullptr, nullptr, nullptr, "BSE");
  add_scrips(r);
  auto d = r.display_symbols({"500123", "500401", "500402", "500200"});
  write_manual(r,
               "RELIANCE,2024-01-01,0.5,\n"
               "reliance,2024-01-02,0.5,\n"
               "500123,2024-01-03,0.5,\n"
               "xyz_500401,2024-01-04,0.5,\n"
               "xyz,2024-01-05,0.5,\n"            // a ticker that is not a display symbol
               "ABCLTD,2024-01-06,0.5,\n"
               "Foo,2024-01-07,0.5,\n"
               "RELIANCE,2024-02-01,0.25,\n"      // the same stock and date under two spellings:
               "500123,2024-02-01,0.1,\n");       // the later spelling wins
  auto m = r._manual(d);
  std::vector<std::pair<std::pair<std::string, std::int64_t>, double>> got(m.begin(), m.end());
  std::vector<std::pair<std::pair<std::string, std::int64_t>, double>> want{
      {{"500123", 20240101}, 0.5}, {{"500123", 20240102}, 0.5}, {{"500123", 20240103}, 0.5},
      {{"500401", 20240104}, 0.5}, {{"500401", 20240105}, 0.5}, {{"500200", 20240106}, 0.5},
      {{"Foo", 20240107}, 0.5},    {{"500123", 20240201}, 0.1},
  };
  EXPECT_EQ(got, want);
}

TEST_F(SymbolsTest, AutoReadsTheConfirmedEventFile) {
  Runner r(settings, nullptr, nullptr, nullptr, "BSE");
  EXPECT_TRUE(r._auto().empty());
  fs::path f = crossfix::path(settings, "BSE");
  fs::create_directories(f.parent_path());
  std::ofstream(f) << "symbol,ex_date,factor,confirmed_by,other_symbol,price_move\r\n"
                   << "500123,20240105,0.5,NSE,RELIANCE,x\r\n";
  auto a = r._auto();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a.at({"500123", 20240105}), 0.5);
}

}  // namespace
}  // namespace kestrix::pipeline
