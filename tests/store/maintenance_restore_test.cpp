// Damage flag and restore from the newest good backup.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kestrix/adjust/crossfix.hpp"
#include "store/maintenance_fixture.hpp"

namespace kestrix::maintenance::testing {
namespace {

class RestoreTest : public MaintTest {
 protected:
  fs::path side(const char* suffix) const { return fs::path(db().string() + suffix); }
};

TEST_F(RestoreTest, TheNewestBackupThatPassesReplacesTheDatabaseWhichIsKeptAside) {
  make_db(10);
  good_backup("20241230");
  sql(db(), "INSERT INTO t VALUES (-1, 'only in the newer backup')");
  good_backup("20250106");
  corrupt(bak("20250106"));
  const fs::path older = bak("20241230");
  fs::last_write_time(older, fs::last_write_time(older) - std::chrono::hours(24 * 14));
  write_bytes(db(), "this was a database");
  write_bytes(side("-wal"), "wal");
  write_bytes(side("-shm"), "shm");
  write_bytes(side(".damaged"), "an earlier damaged file");
  const std::string expected = read_bytes(older);
  MaintLog log;

  ASSERT_TRUE(restore_latest(db()));

  EXPECT_EQ(read_bytes(db()), expected);
  EXPECT_EQ(fs::last_write_time(db()), fs::last_write_time(older));
  EXPECT_EQ(read_bytes(side(".damaged")), "this was a database");
  EXPECT_FALSE(fs::exists(side("-wal")));
  EXPECT_FALSE(fs::exists(side("-shm")));
  EXPECT_EQ(backups(db()), (std::vector<fs::path>{bak("20250106"), older}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARNING Backup kestrix.sqlite.20250106.bak failed its check and is skipped",
                             "WARNING Database kestrix.sqlite restored from kestrix.sqlite.20241230.bak"}));
  EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM t"), 10);
}

TEST_F(RestoreTest, WithoutAGoodBackupNothingChanges) {
  make_db(10);
  const std::string before = read_bytes(db());
  EXPECT_FALSE(restore_latest(db())) << "no backups folder";
  good_backup("20250106");
  corrupt(bak("20250106"));
  write_bytes(bak("20241230"), "not a database at all");
  MaintLog log;
  EXPECT_FALSE(restore_latest(db()));
  EXPECT_EQ(read_bytes(db()), before);
  EXPECT_FALSE(fs::exists(side(".damaged")));
  EXPECT_EQ(backups(db()).size(), 2u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARNING Backup kestrix.sqlite.20250106.bak failed its check and is skipped",
                             "WARNING Backup kestrix.sqlite.20241230.bak failed its check and is skipped"}));
}

TEST_F(RestoreTest, AnUndatedBackupIsLeftAlone) {
  make_db(10);
  good_backup("20250110");
  // A good database under a name without a date sorts before every dated one.
  sql(db(), "INSERT INTO t VALUES (-1, 'only in the undated copy')");
  const fs::path undated = bdir() / "kestrix.sqlite.old.bak";
  fs::copy_file(db(), undated);
  write_bytes(db(), "this was a database");
  clock_.set_date(20250113);

  EXPECT_FALSE(backup_due(db()));
  ASSERT_TRUE(restore_latest(db()));
  EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM t"), 10);
  EXPECT_TRUE(fs::exists(undated));
}

TEST_F(RestoreTest, AMissingDatabaseIsRestoredWithoutADamagedFile) {
  make_db(10);
  good_backup("20250106");
  fs::remove(db());
  ASSERT_TRUE(restore_latest(db()));
  EXPECT_EQ(read_bytes(db()), read_bytes(bak("20250106")));
  EXPECT_FALSE(fs::exists(side(".damaged")));
}

TEST_F(RestoreTest, ADatabaseHeldByAnotherConnectionIsNeverReplaced) {
  make_db(10);
  good_backup("20250106");
  const std::string before = read_bytes(db());
  store::Store other(db());
  EXPECT_THROW(restore_latest(db()), DatabaseBusy);
  EXPECT_EQ(read_bytes(db()), before);
  EXPECT_FALSE(fs::exists(side(".damaged")));
}

TEST_F(RestoreTest, ADatabaseHeldByAnotherProcessIsNeverReplaced) {
  make_db(10);
  good_backup("20250106");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds the database open, as a second copy of the program would, until told to stop.
    sqlite3* con = nullptr;
    sqlite3_open(db().c_str(), &con);
    sqlite3_exec(con, "SELECT COUNT(*) FROM t", nullptr, nullptr, nullptr);
    char c = 'r';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    sqlite3_close(con);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  const std::string before = read_bytes(db());
  try {
    restore_latest(db());
    ADD_FAILURE() << "restored under another process";
  } catch (const DatabaseBusy& e) {
    EXPECT_NE(std::string(e.what()).find("in use by another program"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_bytes(db()), before);
  EXPECT_FALSE(fs::exists(side(".damaged")));
  (void)!write(done[1], &c, 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  EXPECT_TRUE(restore_latest(db())) << "free once the other process has ended";
}

// Both exchanges run at once, and one's export reads the other's database for its comparison.
// The restore of that database waits for this program's reader instead of taking it for another
// program, turns new readers away meanwhile, and gives up, changing nothing, past its bound.
TEST_F(RestoreTest, ThisProgramsOwnReaderOfTheDatabaseIsWaitedFor) {
  make_db(10);
  good_backup("20250106");
  sql(db(), "INSERT INTO t VALUES (0, 'after the backup')");
  const std::string backup = read_bytes(bak("20250106"));
  auto reader = std::make_unique<crossfix::ReadOnlyStore>(db());
  ASSERT_EQ(reader->scalar("SELECT COUNT(*) FROM t"), 11);

  std::string refused;
  std::thread other_exchange([&] {
    // Reads again until the restore turns it away, then lets its open reader go.
    for (int i = 0; i < 2000 && refused.empty(); ++i) {
      try {
        crossfix::ReadOnlyStore again(db());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } catch (const store::StoreError& e) {
        refused = e.what();
      }
    }
    reader.reset();
  });
  bool restored = false;
  std::string busy;
  try {
    restored = restore_latest(db());
  } catch (const DatabaseBusy& e) {
    busy = e.what();
  }
  other_exchange.join();
  ASSERT_TRUE(restored) << busy;
  EXPECT_EQ(refused, "kestrix.sqlite is being restored from its backup");
  EXPECT_EQ(read_bytes(db()), backup);
  crossfix::ReadOnlyStore after(db());  // readers are welcome again
  EXPECT_EQ(after.scalar("SELECT COUNT(*) FROM t"), 10);
  after.close();

  Timing h = timing();
  h.reader_wait_ms = 50;
  set_timing(h);
  fs::remove(side(".damaged"));
  crossfix::ReadOnlyStore stays(db());
  try {
    restore_latest(db());
    ADD_FAILURE() << "restored under a reader";
  } catch (const DatabaseBusy& e) {
    EXPECT_EQ(std::string(e.what()), "Database kestrix.sqlite is still being read by this program's other exchange "
                                     "run; its restore is tried again at the next update");
  }
  EXPECT_EQ(read_bytes(db()), backup);
  EXPECT_FALSE(fs::exists(side(".damaged")));
}

TEST_F(RestoreTest, DamageFlagHoldsTodaysDateAndNeverFails) {
  EXPECT_EQ(damaged_flag(db()), side(".check_failed"));
  flag_damaged(db());
  EXPECT_EQ(read_bytes(damaged_flag(db())), "2025-01-13");
  flag_damaged(dir_ / "no such folder" / "kestrix.sqlite");
}

TEST_F(RestoreTest, AFailedWeeklyCheckFlagsTheDatabaseAndTheNextStartRestoresTheLastGoodWeek) {
  make_db();
  clock_.set_date(20250106);
  ASSERT_EQ(weekly_backup(db(), 2), "backed_up");
  wait_for_checks();
  const std::string good = read_bytes(bak("20250106"));

  corrupt(db());
  const std::string damaged = read_bytes(db());
  clock_.set_date(20250113);
  MaintLog log;
  ASSERT_EQ(weekly_backup(db(), 2), "backed_up");
  wait_for_checks();
  ASSERT_TRUE(fs::exists(damaged_flag(db())));

  // What the next update's safety check does on finding the flag.
  ASSERT_TRUE(restore_latest(db()));
  EXPECT_EQ(read_bytes(db()), good);
  EXPECT_EQ(read_bytes(side(".damaged")), damaged);
  EXPECT_TRUE(integrity_ok(db()));
  EXPECT_TRUE(log.has("WARNING Database kestrix.sqlite restored from kestrix.sqlite.20250106.bak"));
}

// The restore's own test of a backup, and its cheap part that reads the header alone.
TEST_F(RestoreTest, ABackupIsRestorableOnlyWholeAndSound) {
  make_db(5000);  // rows enough for the quick check to ask whether to give up
  good_backup("20250110");
  const fs::path b = bak("20250110");
  const std::string whole = read_bytes(b);
  const auto set_u16 = [&](std::size_t at, unsigned v) {
    std::string bytes = whole;
    bytes[at] = static_cast<char>(v >> 8);
    bytes[at + 1] = static_cast<char>(v & 0xff);
    write_bytes(b, bytes);
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    bool whole;
    bool restorable;
  };
  const std::vector<Case> cases{
      {"a copy", [] {}, true, true},
      {"cut in half", [&] { fs::resize_file(b, whole.size() / 2); }, false, false},
      {"one byte short", [&] { fs::resize_file(b, whole.size() - 1); }, true, true},  // SQLite rounds pages up
      {"one page short", [&] { fs::resize_file(b, whole.size() - 4096); }, false, false},
      {"empty", [&] { write_bytes(b, ""); }, false, false},
      {"shorter than the header", [&] { write_bytes(b, whole.substr(0, 99)); }, false, false},
      {"another kind of file", [&] { write_bytes(b, std::string(8192, 'x')); }, false, false},
      {"a page size SQLite never writes", [&] { set_u16(16, 1000); }, false, false},
      // The stated page count counts only while the change counter matches the number it was
      // stated at; SQLite then sizes the file by itself.
      {"cut short, its page count not trusted",
       [&] {
         set_u16(92, 0xffff);
         fs::resize_file(b, whole.size() - 4096);
       },
       true, false},
      {"damaged inside", [&] { corrupt(b); }, true, false},
      {"a folder", [&] { fs::remove(b); fs::create_directory(b); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(b);
    write_bytes(b, whole);
    c.make();
    EXPECT_EQ(looks_whole(b), c.whole);
    EXPECT_EQ(restorable(b), std::optional<bool>(c.restorable));
  }
  fs::remove_all(b);
  write_bytes(b, whole);
  EXPECT_EQ(restorable(b, [] { return true; }), std::nullopt) << "given up: nothing known";
  EXPECT_FALSE(looks_whole(bdir() / "missing.bak"));
}

// An empty backup would open as an empty database and pass SQLite's quick check: restored,
// it would start the history anew.
TEST_F(RestoreTest, AnEmptyBackupIsNeverRestored) {
  make_db(10);
  good_backup("20250106");
  write_bytes(bak("20250110"), "");
  write_bytes(db(), "");
  MaintLog log;
  ASSERT_TRUE(restore_latest(db()));
  EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM t"), 10);
  EXPECT_TRUE(log.has("WARNING Backup kestrix.sqlite.20250110.bak failed its check and is skipped"));
  write_bytes(db(), "");
  fs::remove(bak("20250106"));
  EXPECT_FALSE(restore_latest(db()));
  EXPECT_EQ(read_bytes(db()), "");
}

// A database of this program at p holding one bar of `symbol` (and `mark` as its exchange mark
// when given).
void exchange_db(const fs::path& p, const std::string& symbol, const std::string& mark = "") {
  {
    store::Store st(p);
    if (!mark.empty()) st.set_meta(EXCHANGE_KEY, mark);
  }
  sql(p, "INSERT INTO bars (symbol, series, date, open, high, low, close, volume) VALUES ('" + symbol +
             "', 'EQ', 20250110, 1, 1, 1, 1, 1)");
}

// A file named like a backup is restored only when it holds this exchange's database of this
// program: the exchange's mark when the database has one, else its kind of symbols.
TEST_F(RestoreTest, OnlyThisExchangesDatabaseIsRestored) {
  using K = BackupCheck::Kind;
  const fs::path b = bdir() / "candidate.bak";
  fs::create_directories(bdir());
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* exchange;
    K kind;
  } cases[] = {
      {"NSE symbols for NSE", [&] { exchange_db(b, "RELIANCE"); }, "NSE", K::usable},
      {"scrip codes for BSE", [&] { exchange_db(b, "500325"); }, "BSE", K::usable},
      {"scrip codes for NSE", [&] { exchange_db(b, "500325"); }, "NSE", K::foreign},
      {"NSE symbols for BSE", [&] { exchange_db(b, "20MICRONS"); }, "BSE", K::foreign},
      {"marked BSE for NSE", [&] { exchange_db(b, "RELIANCE", "BSE"); }, "NSE", K::foreign},
      {"marked NSE for NSE", [&] { exchange_db(b, "RELIANCE", "NSE"); }, "NSE", K::usable},
      // An empty database of either exchange cannot be told from the other's, and restored it
      // would start the history anew.
      {"no bars yet", [&] { store::Store st(b); }, "BSE", K::empty},
      {"a stored day, no bar", [&] { sql(b, "CREATE TABLE bars (x); CREATE TABLE meta (y); CREATE TABLE days "
                                            "(date, status); INSERT INTO days VALUES (20250110, 'ok')"); },
       "", K::usable},
      {"only a missing day", [&] { exchange_db(b, "RELIANCE", "NSE"); sql(b, "DELETE FROM bars; INSERT INTO days "
                                                                        "(date, status) VALUES (20250110, 'missing')"); },
       "NSE", K::empty},
      {"another program's database", [&] { sql(b, "CREATE TABLE bars (x); CREATE TABLE notes (y)"); }, "NSE",
       K::foreign},
      {"another program's, no exchange asked", [&] { sql(b, "CREATE TABLE notes (y)"); }, "", K::foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(b);
    c.make();
    EXPECT_EQ(judge_backup(b, c.exchange).kind, c.kind);
  }

  // The newest three are an empty database without a mark (the other exchange's, made by an
  // earlier version), the BSE database and another program's file: the older NSE one is used.
  exchange_db(db(), "TCS");
  good_backup("20250106");
  exchange_db(bak("20250110"), "500325");
  sql(bak("20250112"), "CREATE TABLE notes (y); INSERT INTO notes VALUES ('mine')");
  { store::Store empty(bak("20250113")); }
  write_bytes(db(), "this was a database");
  MaintLog log;
  ASSERT_TRUE(restore_latest(db(), "NSE"));
  EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM bars WHERE symbol = 'TCS'"), 1);
  EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM bars WHERE symbol = '500325'"), 0);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARNING Backup kestrix.sqlite.20250113.bak is skipped: it holds no stored day",
                             "WARNING Backup kestrix.sqlite.20250112.bak is skipped: not a database of this program",
                             "WARNING Backup kestrix.sqlite.20250110.bak is skipped: not a backup of the NSE database: "
                             "it holds BSE scrip codes",
                             "WARNING Database kestrix.sqlite restored from kestrix.sqlite.20250106.bak"}));
  EXPECT_TRUE(fs::exists(bak("20250110")) && fs::exists(bak("20250112"))) << "skipped, never deleted";
}

// A backup named after today was made while the clock ran ahead and may hold fewer days: every
// backup made on or before today is tried first.
TEST_F(RestoreTest, ABackupNamedAfterTodayRanksBelowTheOthers) {
  make_db(5);
  good_backup("20250127");  // fewer rows, the clock two weeks ahead
  sql(db(), "INSERT INTO t SELECT x + 5, y FROM t");
  good_backup("20250113");
  good_backup("20250106");
  EXPECT_EQ(backups(db(), 20250113), (std::vector<fs::path>{bak("20250113"), bak("20250106"), bak("20250127")}));
  EXPECT_EQ(backups(db(), 20250127), (std::vector<fs::path>{bak("20250127"), bak("20250113"), bak("20250106")}));
  write_bytes(db(), "this was a database");
  ASSERT_TRUE(restore_latest(db()));
  EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM t"), 10);
}

// Backups are only read: where SQLite cannot make a backup's "-wal" file (a read-only or full
// drive; here a folder stands in its way) the file is read as it stands, and the side files a
// check makes in a writable folder are gone after it.
TEST_F(RestoreTest, BackupsAreReadWithoutWritingBesideThem) {
  make_db(10);
  good_backup("20250106");
  const fs::path wal = bak("20250106").string() + "-wal", shm = bak("20250106").string() + "-shm";
  EXPECT_EQ(judge_backup(bak("20250106"), "NSE").kind, BackupCheck::Kind::usable);
  EXPECT_FALSE(fs::exists(wal));
  EXPECT_FALSE(fs::exists(shm));

  fs::create_directory(wal);
  EXPECT_EQ(judge_backup(bak("20250106"), "NSE").kind, BackupCheck::Kind::usable);
  write_bytes(db(), "this was a database");
  ASSERT_TRUE(restore_latest(db(), "NSE"));
  EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM t"), 10);
  EXPECT_TRUE(fs::is_directory(wal)) << "what was there before stays";
}

// Nothing is made beside a backup while it is checked either, so that a check cut off with the
// program leaves no "-wal" or "-shm" file behind.
TEST_F(RestoreTest, ACheckMakesNoSideFileWhileItRuns) {
  make_db(5000);
  good_backup("20250106");
  const fs::path wal = bak("20250106").string() + "-wal", shm = bak("20250106").string() + "-shm";
  int looks = 0, seen = 0;
  const auto look = [&] {
    ++looks;
    seen += fs::exists(wal) || fs::exists(shm);
    return false;
  };
  EXPECT_EQ(judge_backup(bak("20250106"), "NSE", look).kind, BackupCheck::Kind::usable);
  EXPECT_GT(looks, 0);
  EXPECT_EQ(seen, 0);
}

TEST_F(RestoreTest, IntegrityCheckAnswersFalseForAnythingButAHealthyDatabase) {
  make_db();
  EXPECT_TRUE(integrity_ok(db()));
  EXPECT_FALSE(integrity_ok(dir_ / "missing.sqlite"));
  EXPECT_FALSE(fs::exists(dir_ / "missing.sqlite"));
  write_bytes(dir_ / "text.sqlite", std::string(5000, 'x'));
  EXPECT_FALSE(integrity_ok(dir_ / "text.sqlite"));
  corrupt(db());
  EXPECT_FALSE(integrity_ok(db()));
}

// SQLite reports a read error of the drive as damage; the check asks the drive before it calls a
// backup damaged, so a read error is named as one, never as damage.
TEST_F(RestoreTest, AReadErrorIsNamedAsOneNeverAsDamage) {
  make_db(2000);
  good_backup("20250106");
  const fs::path b = bak("20250106");
  const std::string whole = read_bytes(b);
  struct Case {
    const char* what;
    std::function<void()> make;
    bool unreadable;
    const char* cause;
  };
  const std::vector<Case> cases{
      {"the drive gives none of its bytes", [&] { unreadable_from(b, 0); }, true, "cannot be read: Input/output error"},
      {"pages SQLite finds bad on a stretch the drive fails to give",
       [&] {
         corrupt(b);
         unreadable_from(b, 4096);
       },
       true, "cannot be read: Input/output error"},
      {"damage the drive reads whole", [&] { corrupt(b); }, false, "fails SQLite's integrity check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(b, whole);
    c.make();
    const BackupCheck judged = judge_backup(b, "NSE");
    EXPECT_EQ(judged.kind, BackupCheck::Kind::damaged);
    EXPECT_EQ(judged.unreadable, c.unreadable);
    EXPECT_EQ(judged.cause, c.cause);
    EXPECT_EQ(read_error(b).has_value(), c.unreadable);
    plain_disk();
  }
}

// What a restore cut off (the program killed in its copy) left beside the databases goes with
// the next run, whichever exchange's it is, and nothing else: neither a copy being written now
// by this process (the other exchange's restore) or by another running process, nor a file of
// another name, nor anything in another folder.
TEST_F(RestoreTest, WhatACutOffRestoreLeftGoesAndNothingElse) {
  make_db(2000);
  good_backup("20250106");
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const fs::path other = dir_ / "elsewhere";
  fs::create_directories(other);
  const std::vector<fs::path> stale{side(".restore.ab12Cd"), side(fmt::format(".restore.{}.Xy12ab", dead).c_str())};
  const std::vector<fs::path> kept{side(fmt::format(".restore.{}.Zz99zz", getppid()).c_str()),
                                   side(".restore.notes.txt"), side(".restore.ab12Cd.bak"),
                                   other / "kestrix.sqlite.restore.aa11aa"};
  const fs::path bse = dir_ / "bse_eod.sqlite.restore.qq11qq";
  for (const auto& p : stale) write_bytes(p, "part of a copy");
  for (const auto& p : kept) write_bytes(p, "kept");
  write_bytes(bse, "part of the other exchange's copy");
  MaintLog log;
  EXPECT_EQ(remove_restore_leftovers(db()), 2u);
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(bse)) << "the other database's, for its own name";
  EXPECT_EQ(log.with("by a restore that was cut off removed").size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(remove_restore_leftovers(dir_ / "bse_eod.sqlite"), 1u);
  EXPECT_FALSE(fs::exists(bse));

  // A restore of this process in its copy: its file stays through the sweep of the other
  // exchange's run.
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, go_on = false;
  write_is([&](int fd, const void* buf, std::size_t n) -> long {
    std::unique_lock lock(mu);
    writing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
    return ::write(fd, buf, n);
  });
  write_bytes(db(), "this was a database");
  bool restored = false;
  std::thread restore([&] { restored = restore_latest(db(), "NSE"); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return writing; });
  }
  const auto live = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with(fmt::format("kestrix.sqlite.restore.{}.", getpid())))
        out.push_back(e.path());
    return out;
  };
  ASSERT_EQ(live().size(), 1u);
  EXPECT_EQ(remove_restore_leftovers(db()), 0u);
  EXPECT_EQ(live().size(), 1u);
  {
    std::lock_guard lock(mu);
    go_on = true;
  }
  cv.notify_all();
  restore.join();
  EXPECT_TRUE(restored);
  EXPECT_TRUE(live().empty());
  EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM t"), 2000);
}

// Only the full check tells a good backup: one whose index no longer matches its table passes
// the quick check, is passed over by the restore and by the kept count, and the older good one
// is restored.
TEST_F(RestoreTest, TheBackupIsChosenByTheFullCheck) {
  make_db(10);
  good_backup("20241230");
  good_backup("20250106");
  index_damage(bak("20250106"));
  ASSERT_TRUE(integrity_ok(bak("20250106"))) << "the quick check passes it";
  EXPECT_EQ(judge_backup(bak("20250106"), "NSE", {}, Depth::quick).kind, BackupCheck::Kind::usable);
  EXPECT_EQ(judge_backup(bak("20250106"), "NSE").kind, BackupCheck::Kind::damaged);
  EXPECT_EQ(restorable_backup(db(), "NSE"), bak("20241230"));
  const std::string expected = read_bytes(bak("20241230"));
  write_bytes(db(), "this was a database");
  MaintLog log;
  ASSERT_TRUE(restore_latest(db(), "NSE"));
  EXPECT_EQ(read_bytes(db()), expected);
  EXPECT_TRUE(log.has("WARNING Backup kestrix.sqlite.20250106.bak failed its check and is skipped"));
}

// The weekly copy of a database with damage only the full check sees is never kept under a
// backup's name; the database is then checked in full and marked, and the week before's backup
// stays to be restored. A copy that fails while the database itself passes marks nothing.
TEST_F(RestoreTest, ACopyFailingTheFullCheckIsNeverABackupAndTheDatabaseDecides) {
  make_db(10);
  clock_.set_date(20250106);
  ASSERT_EQ(weekly_backup(db(), 2, false, {}, "NSE"), "backed_up");
  wait_for_checks();
  index_damage(db());
  clock_.set_date(20250113);
  MaintLog log;
  ASSERT_EQ(weekly_backup(db(), 2, false, {}, "NSE"), "backed_up");
  wait_for_checks();
  EXPECT_EQ(backups(db()), std::vector<fs::path>{bak("20250106")});
  for (const auto& e : fs::directory_iterator(bdir()))
    EXPECT_TRUE(e.path().extension() == ".checked" || database_intact(e.path()) == true) << e.path();
  EXPECT_TRUE(fs::exists(damaged_flag(db())));
  EXPECT_EQ(take_failed_backups(), std::vector<fs::path>{db()});
  EXPECT_TRUE(log.has("ERROR Database kestrix.sqlite failed its integrity check; the newest good backup is restored "
                      "at the start of the next update"));
  ASSERT_TRUE(restore_latest(db(), "NSE"));
  EXPECT_EQ(database_intact(db()), true);

  // Bytes spoilt on the way to the copy: the database passes its own check and is not marked.
  fs::remove(damaged_flag(db()));
  Timing h = timing();
  write_is([](int fd, const void* buf, std::size_t n) -> long {
    std::string bytes(static_cast<const char*>(buf), n);
    for (std::size_t i = n / 2; i < n / 2 + 64 && i < n; ++i) bytes[i] = '\xA5';
    return ::write(fd, bytes.data(), n);
  });
  set_timing(h);
  log.clear();
  ASSERT_EQ(weekly_backup(db(), 2, true, {}, "NSE"), "backed_up");
  wait_for_checks();
  EXPECT_FALSE(fs::exists(damaged_flag(db())));
  EXPECT_TRUE(log.has("ERROR The copy of kestrix.sqlite failed SQLite's integrity check but the database passes it; "
                      "no backup was kept, and a new one is made at the next update"))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(take_failed_backups(), std::vector<fs::path>{db()});
  EXPECT_EQ(backups(db()), std::vector<fs::path>{bak("20250106")});
}

// The restore copies the backup beside the database and only renames a checked copy into
// place: a copy that fails at its start, in the middle, at its end or at the rename leaves the
// database at its path with every byte and day it held, and no temporary file.
TEST_F(RestoreTest, ARestoreWhoseCopyFailsLeavesTheDatabase) {
  make_db(2000);
  good_backup("20250106");
  sql(db(), "INSERT INTO days (date, status, rows) VALUES (20250113, 'ok', 1)");
  const std::string before = read_bytes(db());
  struct Case {
    const char* what;
    std::function<void()> fault;
    const char* cause;
  };
  const auto reads = std::make_shared<int>(0);
  const std::vector<Case> cases{
      // The copy's reads (whole chunks; the look at the backup's header reads 100 bytes).
      {"the backup cannot be read at its start",
       [&] {
         read_is([](int fd, void* buf, std::size_t n) -> long {
           if (n < 4096) return ::read(fd, buf, n);
           return errno = EIO, -1;
         });
       },
       "it cannot be read: Input/output error"},
      {"the disk runs full in the middle",
       [&] {
         write_is([](int fd, const void* buf, std::size_t n) -> long {
           if (n > 4096) return ::write(fd, buf, n / 2);
           return errno = ENOSPC, -1;
         });
       },
       "No space left on device"},
      {"the backups drive goes away at the end",
       [&] {
         read_is([reads](int fd, void* buf, std::size_t n) -> long {
           if (n >= 4096 && ++*reads > 1) return errno = EIO, -1;
           return ::read(fd, buf, n);
         });
       },
       "Input/output error"},
      {"the copy does not pass its check",
       [&] {
         write_is([](int fd, const void* buf, std::size_t n) -> long {
           std::string bytes(static_cast<const char*>(buf), n);
           for (std::size_t i = n - 3 * 4096; i < n; i += 4096) bytes.replace(i, 32, std::string(32, '\xA5'));
           return ::write(fd, bytes.data(), n);
         });
       },
       "fails SQLite's integrity check"},
      {"the rename into place is refused",
       [&] {
         rename_is([this](const fs::path& from, const fs::path& to) {
           if (to == db()) throw fs::filesystem_error("rename", from, to, std::make_error_code(std::errc::io_error));
           fs::rename(from, to);
         });
       },
       "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *reads = 0;
    c.fault();
    try {
      restore_latest(db(), "NSE");
      ADD_FAILURE() << "restored";
    } catch (const RestoreFailed& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("Database kestrix.sqlite could not be restored from kestrix.sqlite.20250106.bak: "),
                std::string::npos)
          << what;
      EXPECT_NE(what.find(c.cause), std::string::npos) << what;
      EXPECT_NE(what.find("it stays as it was, marked damaged"), std::string::npos) << what;
    }
    set_timing(timing());
    plain_disk();
    // A backup whose copy failed for its own sake is recorded bad; each case starts unjudged.
    fs::remove(bdir() / "kestrix.sqlite.checked");
    EXPECT_EQ(read_bytes(db()), before);
    EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM days"), 2);
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().find(".restore."), std::string::npos) << e.path();
  }
  // Without a fault the same restore goes through.
  ASSERT_TRUE(restore_latest(db(), "NSE"));
  EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM days"), 1);
  EXPECT_EQ(read_bytes(side(".damaged")), before);
}

// A restore is refused for room only when the backup does not fit on the drive.
TEST_F(RestoreTest, ARestoreNeedsRoomOnlyForTheBackup) {
  make_db(2000);
  good_backup("20250106");
  const auto size = fs::file_size(bak("20250106"));
  const std::string before = read_bytes(db());
  for (const std::uintmax_t free : {size - 1, size}) {
    Timing h = timing();
    space_is([free](const fs::path&) { return fs::space_info{free * 2, free, free}; });
    set_timing(h);
    if (free < size) {
      try {
        restore_latest(db(), "NSE");
        ADD_FAILURE() << "restored without room";
      } catch (const RestoreFailed& e) {
        // What is needed rounded up, what is free down: never the same figure for less.
        EXPECT_NE(std::string(e.what()).find("restoring kestrix.sqlite.20250106.bak needs 0.6 MB free to restore, only "
                                             "0.5 MB are free on the data drive"),
                  std::string::npos)
            << e.what();
      }
      EXPECT_EQ(read_bytes(db()), before);
    } else {
      EXPECT_TRUE(restore_latest(db(), "NSE"));
    }
  }
}

// A full check's verdict is remembered by the file's name, size and time, so an old backup is
// not read whole again every week; a file changed since is checked again.
TEST_F(RestoreTest, AFullChecksVerdictIsRememberedUntilTheFileChanges) {
  make_db(2000);
  for (std::int64_t day : {20241230, 20250106}) {
    clock_.set_date(day);
    ASSERT_EQ(weekly_backup(db(), 3, false, {}, "NSE"), "backed_up");
    wait_for_checks();
  }
  const std::string lines = read_bytes(bdir() / "kestrix.sqlite.checked");
  EXPECT_NE(lines.find("kestrix.sqlite.20241230.bak\t"), std::string::npos) << lines;
  EXPECT_NE(lines.find("kestrix.sqlite.20250106.bak\t"), std::string::npos) << lines;

  // Spoilt in place with its size and time kept: taken as checked, not read again.
  const fs::path kept = bak("20250106");
  const auto when = fs::last_write_time(kept);
  corrupt(kept);
  fs::last_write_time(kept, when);
  EXPECT_EQ(judge_backup(kept, "NSE").kind, BackupCheck::Kind::usable);
  EXPECT_EQ(judge_backup(kept, "NSE", {}, Depth::quick).kind, BackupCheck::Kind::damaged);
  // Changed: checked again, found damaged and deleted by the next backup's retention.
  fs::last_write_time(kept, when + std::chrono::seconds(1));
  EXPECT_EQ(judge_backup(kept, "NSE").kind, BackupCheck::Kind::damaged);
  clock_.set_date(20250113);
  ASSERT_EQ(weekly_backup(db(), 3, false, {}, "NSE"), "backed_up");
  wait_for_checks();
  EXPECT_EQ(backups(db()), (std::vector<fs::path>{bak("20250113"), bak("20241230")}));
  EXPECT_EQ(read_bytes(bdir() / "kestrix.sqlite.checked").find("kestrix.sqlite.20250106.bak"), std::string::npos);
}

// Two weekly backups as the weekly backup leaves them (their full checks remembered), the
// database holding one day more than the older and one more than the newer; then the database
// is damaged and marked.
class RestoreAfterAFailedCopy : public RestoreTest {
 protected:
  void two_weeks() {
    make_db(2000);
    for (std::int64_t day : {20241230, 20250106}) {
      clock_.set_date(day);
      ASSERT_EQ(weekly_backup(db(), 3, false, {}, "NSE"), "backed_up");
      wait_for_checks();
      sql(db(), fmt::format("INSERT INTO days (date, status, rows) VALUES ({}, 'ok', 1)", day));
    }
    clock_.set_date(20250113);
    set_timing(timing());
    corrupt(db());
    flag_damaged(db());
  }
};

// A backup that fails when its copy is made (damaged in place after its check, keeping its size
// and time; a read error; fewer bytes than it holds) is recorded bad and the next older one is
// restored in the same run. The verdict only orders what comes next: the good backup is chosen
// before it, it never holds off the next backup, and the next weekly backup reads it again, keeping
// it when its bytes are good (the read error has passed) and deleting it when they are not.
TEST_F(RestoreAfterAFailedCopy, TheNextOlderBackupIsRestoredAndTheBadOneOnlyGoesLast) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    const char* bad;   // the verdict's word and cause
    bool bytes_good;   // what the backup holds once the fault has passed
  };
  const fs::path newest = bak("20250106");
  const std::vector<Case> cases{
      {"damaged in place, size and time kept",
       [&] {
         const auto when = fs::last_write_time(newest);
         corrupt(newest);
         fs::last_write_time(newest, when);
       },
       "damaged\tits copy fails SQLite's integrity check", false},
      {"a read error past its first page", [&] { unreadable_from(newest, 4096); },
       "unreadable\tit cannot be read: Input/output error", true},
      {"fewer bytes than it holds",
       [&] {
         reads_of(newest, [](int fd, void* buf, std::size_t n) -> long {
           return ::lseek(fd, 0, SEEK_CUR) == 0 ? ::read(fd, buf, std::min<std::size_t>(n, 8192)) : 0;
         });
       },
       "unreadable\tit cannot be read: it gave 8,192 of its ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    two_weeks();
    ASSERT_NE(verdicts().find(newest.filename().string() + "\t"), std::string::npos);
    c.fault();
    MaintLog log;
    ASSERT_TRUE(restore_latest(db(), "NSE"));
    plain_disk();
    // The older backup's days: the day stored after it was made is not there.
    EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM days"), 1);
    EXPECT_TRUE(log.has("WARNING Backup kestrix.sqlite.20250106.bak cannot be used: " +
                        std::string(c.bad).substr(std::string(c.bad).find('\t') + 1)))
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.with("it is recorded bad, and later restores try it after the others").size(), 1u);
    EXPECT_TRUE(log.has("WARNING Database kestrix.sqlite restored from kestrix.sqlite.20241230.bak"))
        << ::testing::PrintToString(log.lines());
    EXPECT_NE(verdicts().find("kestrix.sqlite.20250106.bak\t"), std::string::npos);
    EXPECT_NE(verdicts().find(c.bad), std::string::npos) << verdicts();
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().find(".restore."), std::string::npos) << e.path();
    // The good one comes first, and the week's backup is due from it.
    EXPECT_EQ(restorable_backup(db(), "NSE"), bak("20241230"));
    EXPECT_EQ(backup_due_day(db(), 20250113, "NSE"), 20250106);
    // The next weekly backup reads the bad one again before it decides: kept (and the older one
    // beyond the count goes) when it reads whole and passes, deleted when it fails again.
    fs::remove(damaged_flag(db()));  // as the update does once restored
    ASSERT_EQ(weekly_backup(db(), 2, false, {}, "NSE"), "backed_up");
    wait_for_checks();
    EXPECT_EQ(backups(db()), (std::vector<fs::path>{bak("20250113"), c.bytes_good ? newest : bak("20241230")}));
    EXPECT_EQ(verdicts().find("\tunreadable\t"), std::string::npos) << verdicts();
    EXPECT_EQ(verdicts().find("\tdamaged\t"), std::string::npos) << verdicts();
  }
}

// The restore's order: the good backups first, newest first, then those recorded bad, each read
// again. A backup recorded unreadable whose read error has passed is restored once nothing else
// serves, and its verdict is cleared.
TEST_F(RestoreAfterAFailedCopy, ABackupRecordedUnreadableIsRestoredOnceItReadsWhole) {
  two_weeks();
  const fs::path newest = bak("20250106"), older = bak("20241230");
  unreadable_from(newest, 4096);
  ASSERT_TRUE(restore_latest(db(), "NSE"));
  plain_disk();
  ASSERT_NE(verdicts().find("kestrix.sqlite.20250106.bak\t"), std::string::npos);
  ASSERT_NE(verdicts().find("\tunreadable\t"), std::string::npos) << verdicts();

  // Damaged again: the older good backup comes before the newer one recorded bad.
  corrupt(db());
  MaintLog log;
  ASSERT_TRUE(restore_latest(db(), "NSE"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING Database kestrix.sqlite restored from " +
                                                  older.filename().string()});

  // With the older one damaged in place, the one whose read error has passed is read again,
  // restored and no longer recorded bad.
  const auto when = fs::last_write_time(older);
  corrupt(older);
  fs::last_write_time(older, when);
  corrupt(db());
  log.clear();
  ASSERT_TRUE(restore_latest(db(), "NSE"));
  EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM days"), 2) << "the newer backup's days";
  EXPECT_EQ(database_intact(db()), true);
  EXPECT_TRUE(log.has("WARNING Database kestrix.sqlite restored from kestrix.sqlite.20250106.bak"))
      << ::testing::PrintToString(log.lines());
  const std::string lines = verdicts();
  EXPECT_NE(lines.find("kestrix.sqlite.20250106.bak\t"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("unreadable"), std::string::npos) << lines;
  EXPECT_NE(lines.find("kestrix.sqlite.20241230.bak"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\tdamaged\t"), std::string::npos) << "the older one, recorded bad in its turn: " << lines;
}

// When every backup tried fails, the database stays as it was and the failure names each
// backup with its cause; the next run reads them again and restores the one whose read error
// has passed.
TEST_F(RestoreAfterAFailedCopy, WhenEveryCopyFailsEachBackupIsNamed) {
  two_weeks();
  const std::string before = read_bytes(db());
  const auto when = fs::last_write_time(bak("20250106"));
  corrupt(bak("20250106"));
  fs::last_write_time(bak("20250106"), when);
  unreadable_from(bak("20241230"), 4096);
  try {
    restore_latest(db(), "NSE");
    ADD_FAILURE() << "restored";
  } catch (const RestoreFailed& e) {
    EXPECT_EQ(std::string(e.what()),
              "Database kestrix.sqlite could not be restored from any of the 2 backups tried "
              "(kestrix.sqlite.20250106.bak: its copy fails SQLite's integrity check; kestrix.sqlite.20241230.bak: it "
              "cannot be read: Input/output error); it stays as it was, marked damaged, and the restore is tried "
              "again at the next update");
  }
  plain_disk();
  EXPECT_EQ(read_bytes(db()), before);
  EXPECT_TRUE(fs::exists(damaged_flag(db())));
  MaintLog log;
  ASSERT_TRUE(restore_latest(db(), "NSE"));
  EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM days"), 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARNING Backup kestrix.sqlite.20250106.bak failed its check and is skipped",
                             "INFO Backup kestrix.sqlite.20241230.bak was recorded bad when last used but reads whole "
                             "and passes its check now; it is tried",
                             "WARNING Database kestrix.sqlite restored from kestrix.sqlite.20241230.bak"}));
}

}  // namespace
}  // namespace kestrix::maintenance::testing
