// Weekly check and backup: due test, copy, background check, pruning, free space, locks.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <atomic>
#include <mutex>
#include <thread>

#include "store/maintenance_fixture.hpp"

namespace kestrix::maintenance::testing {
namespace {

using Calls = std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>;

// Records progress calls; safe from any thread.
struct ProgressLog {
  std::mutex mu;
  Calls calls;
  Progress fn() {
    return [this](const std::string& m, std::int64_t i, std::int64_t n) {
      std::lock_guard lock(mu);
      calls.emplace_back(m, i, n);
    };
  }
  Calls get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

fs::filesystem_error denied(const fs::path& p) {
  return fs::filesystem_error("denied", p, std::make_error_code(std::errc::permission_denied));
}

class BackupTest : public MaintTest {
 protected:
  // The part files of the database in the backups folder.
  std::vector<fs::path> part_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bdir(), ec)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("kestrix.sqlite.") && n.ends_with(".bak.part")) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(BackupTest, DueFollowsTheNewestBackupsNameAndTheWeek) {
  struct Case {
    std::vector<std::string> files;  // in the backups folder
    std::int64_t today;
    bool due;
  };
  const std::vector<Case> cases = {
      {{"kestrix.sqlite.20250106.bak"}, 20250112, false},
      {{"kestrix.sqlite.20250106.bak"}, 20250113, true},
      {{"kestrix.sqlite.20241230.bak", "kestrix.sqlite.20250110.bak"}, 20250113, false},
      {{"kestrix.sqlite.notadate.bak"}, 20250113, true},
      // An undated name is no backup: it neither counts as the newest nor makes one due.
      {{"kestrix.sqlite.old.bak", "kestrix.sqlite.20250110.bak"}, 20250113, false},
      {{"kestrix.sqlite.20250230.bak"}, 20250113, true},  // not a calendar date
      {{"kestrix.sqlite.202501.bak"}, 20250113, true},    // no day
      // Named after today by a clock that ran ahead: not this week's backup.
      {{"kestrix.sqlite.20250120.bak"}, 20250113, true},
      {{"kestrix.sqlite.20250106.bak", "kestrix.sqlite.20250120.bak"}, 20250110, false},
      {{"kestrix.sqlite.20250106.bak", "kestrix.sqlite.20250120.bak"}, 20250113, true},
      {{"kestrix.sqlite.20250120.bak"}, 20250126, false},
      {{"kestrix.sqlite.20250120.bak"}, 20250127, true},
      {{}, 20250113, true},                                               // empty folder
      {{"kestrix_bse.sqlite.20250112.bak"}, 20250113, true},              // another database's
      {{"kestrix.sqlite.20250112.bak.part", "kestrix.sqlite.bak"}, 20250113, true},  // not backups
  };
  make_db(1);
  EXPECT_TRUE(backup_due(db())) << "no backups folder";
  const std::string backup = read_bytes(db());
  for (const auto& c : cases) {
    fs::remove_all(bdir());
    fs::create_directories(bdir());
    for (const auto& f : c.files) write_bytes(bdir() / f, backup);
    clock_.set_date(c.today);
    EXPECT_EQ(backup_due(db()), c.due) << (c.files.empty() ? "" : c.files[0]) << " on " << c.today;
  }
}

TEST_F(BackupTest, BackupsListsOnlyThisDatabasesFilesNewestFirst) {
  fs::create_directories(bdir());
  for (const char* f : {"kestrix.sqlite.20241230.bak", "kestrix.sqlite.20250106.bak", "kestrix.sqlite.20250113.bak.part",
                        "kestrix_bse.sqlite.20250110.bak", "kestrix.sqlite.20250106.bak-wal", "other.txt",
                        "kestrix.sqlite.old.bak", "kestrix.sqlite.20250230.bak"})
    write_bytes(bdir() / f, "x");
  EXPECT_EQ(backups(db()), (std::vector<fs::path>{bak("20250106"), bak("20241230")}));
  EXPECT_TRUE(backups(dir_ / "missing" / "kestrix.sqlite").empty());
}

TEST_F(BackupTest, MakesACheckedBackupHoldingCommittedRowsThenNotAgainThatWeek) {
  make_db();
  store::Store live(db());  // stays open, as the run's store does
  sql(db(), "INSERT INTO t VALUES (-1, 'in the WAL only')");
  ASSERT_TRUE(fs::exists(fs::path(db().string() + "-wal")));
  MaintLog log;
  ProgressLog progress;

  EXPECT_EQ(weekly_backup(db(), 2, false, progress.fn(), "NSE"), "backed_up");
  wait_for_checks();

  ASSERT_EQ(backups(db()), std::vector<fs::path>{bak("20250113")});
  EXPECT_FALSE(fs::exists(fs::path(bak("20250113").string() + ".part")));
  EXPECT_EQ(sql_int(bak("20250113"), "SELECT COUNT(*) FROM t"), 501);
  EXPECT_EQ(sql_int(bak("20250113"), "SELECT COUNT(*) FROM t WHERE x = -1"), 1);
  EXPECT_FALSE(fs::exists(damaged_flag(db())));

  auto calls = progress.get();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::get<0>(calls.front()).rfind("Weekly database check and backup: copying ", 0), 0u);
  EXPECT_EQ(calls.back(), std::make_tuple(std::string("Weekly database check and backup: copied in 0 s, checking in "
                                                      "the background"),
                                          std::int64_t{1}, std::int64_t{1}));
  // A database under 1 GB is sized in MB.
  EXPECT_TRUE(log.has("INFO Weekly database check and backup of kestrix.sqlite (0."));
  EXPECT_EQ(log.with(" MB): once a week").size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.has("INFO Database copied in 0 s; checking the copy in the background"));
  EXPECT_TRUE(log.has("INFO Backup kestrix.sqlite.20250113.bak checked: OK (0 s)"));

  clock_.set_date(20250119);
  EXPECT_EQ(weekly_backup(db(), 2), "");
  clock_.set_date(20250120);
  EXPECT_EQ(weekly_backup(db(), 2), "backed_up");
}

// The backup's bytes are on the disk before its rename, and its new name after it: a sync of
// the backups folder follows the rename, so that the power cannot take the name, also when the
// file of checked backups beside it (whose replacing syncs the folder too) cannot be written.
TEST_F(BackupTest, TheRenameToTheBackupsNameIsSyncedAfterIt) {
  make_db();
  std::mutex mu;
  std::vector<std::string> ops;  // guarded by mu
  disk_.fault = [&](std::string_view op, const fs::path& path) {
    std::lock_guard lock(mu);
    if ((op == "sync" && path == fs::canonical(bdir())) || (op == "rename" && path.string().ends_with(".bak.part")))
      ops.emplace_back(op);
    return op == "open" && path.extension() == ".checked" ? EACCES : 0;
  };
  EXPECT_EQ(weekly_backup(db(), 2, false, {}, "NSE"), "backed_up");
  wait_for_checks();
  disk_.fault = {};
  ASSERT_TRUE(fs::exists(bak("20250113")));
  const auto renamed = std::find(ops.begin(), ops.end(), "rename");
  ASSERT_NE(renamed, ops.end());
  EXPECT_NE(std::find(renamed, ops.end(), "sync"), ops.end()) << "no sync of the backups folder after the rename";
}

TEST_F(BackupTest, NothingIsDoneForAMissingDatabaseOrKeepBelowOne) {
  EXPECT_EQ(weekly_backup(db(), 2), "");
  make_db(1);
  EXPECT_EQ(weekly_backup(db(), 0, true), "");
  EXPECT_FALSE(fs::exists(bdir()));
}

TEST_F(BackupTest, ASecondBackupOnTheSameDayReplacesThatDaysBackup) {
  make_db(10);
  ASSERT_EQ(weekly_backup(db(), 2), "backed_up");
  wait_for_checks();
  sql(db(), "INSERT INTO t VALUES (-2, 'later')");
  ASSERT_EQ(weekly_backup(db(), 2, true), "backed_up");
  wait_for_checks();
  EXPECT_EQ(backups(db()), std::vector<fs::path>{bak("20250113")});
  EXPECT_EQ(sql_int(bak("20250113"), "SELECT COUNT(*) FROM t"), 11);
}

TEST_F(BackupTest, PruningKeepsTheNewestAndWarnsAboutABackupThatWillNotGo) {
  make_db(10);
  for (const char* d : {"20241216", "20241223", "20241230"}) good_backup(d);
  Timing h = timing();
  remove_is([](const fs::path& p) -> bool {
    if (p.filename() == "kestrix.sqlite.20241216.bak") throw denied(p);
    return fs::remove(p);
  });
  set_timing(h);
  MaintLog log;
  EXPECT_EQ(weekly_backup(db(), 2), "backed_up");
  wait_for_checks();
  EXPECT_EQ(backups(db()), (std::vector<fs::path>{bak("20250113"), bak("20241230"), bak("20241216")}));
  EXPECT_TRUE(log.has("WARNING 1 old backup(s) could not be deleted; they are tried again after the next backup: "
                      "kestrix.sqlite.20241216.bak (Permission denied)"));
  EXPECT_TRUE(log.has("INFO Backup kestrix.sqlite.20250113.bak checked: OK"));
}

// One named after today was made while the clock ran ahead and may hold fewer days: it ranks
// below every backup made on or before today, for the restore as for the ones kept.
TEST_F(BackupTest, TheNewBackupIsKeptBesideOneNamedAfterToday) {
  make_db(10);
  good_backup("20250106");
  good_backup("20250127");  // made while the clock ran two weeks ahead
  ASSERT_EQ(weekly_backup(db(), 3), "backed_up");
  wait_for_checks();
  EXPECT_EQ(backups(db()), (std::vector<fs::path>{bak("20250113"), bak("20250106"), bak("20250127")}));
  ASSERT_EQ(weekly_backup(db(), 2, true), "backed_up");
  wait_for_checks();
  EXPECT_EQ(backups(db()), (std::vector<fs::path>{bak("20250113"), bak("20250106")}));
  EXPECT_FALSE(backup_due(db()));
  clock_.set_date(20250120);
  ASSERT_EQ(weekly_backup(db(), 1), "backed_up");
  wait_for_checks();
  EXPECT_EQ(backups(db()), std::vector<fs::path>{bak("20250120")});
}

// A backup cut short or of another kind is of no use to the restore: it never pushes a good
// one out, and the next backup does not wait for the day it names.
TEST_F(BackupTest, BackupsThatDoNotLookWholeGoFirstAndDoNotHoldOffTheNextOne) {
  make_db(10);
  good_backup("20241230");
  good_backup("20250110");
  fs::resize_file(bak("20250110"), fs::file_size(bak("20250110")) / 2);
  EXPECT_EQ(weekly_backup(db(), 2), "backed_up");  // due a week after 30-12-2024
  wait_for_checks();
  EXPECT_EQ(backups(db()), (std::vector<fs::path>{bak("20250113"), bak("20241230")}));
  clock_.set_date(20250115);
  write_bytes(bak("20250113"), "");
  write_bytes(bak("20241230"), "");
  EXPECT_EQ(weekly_backup(db(), 2), "backed_up");
  wait_for_checks();
  EXPECT_EQ(backups(db()), std::vector<fs::path>{bak("20250115")});

  clock_.set_date(20250120);
  good_backup("20250117");
  write_bytes(bak("20250118"), "not a database");
  EXPECT_EQ(weekly_backup(db(), 2, true), "backed_up");
  wait_for_checks();
  EXPECT_EQ(backups(db()), (std::vector<fs::path>{bak("20250120"), bak("20250117")}));
}

TEST_F(BackupTest, LowSpaceDeletesOldestBackupsButNeverTheNewest) {
  make_db(10);
  const std::int64_t size = static_cast<std::int64_t>(fs::file_size(db()));
  for (const char* d : {"20241216", "20241223", "20241230"}) good_backup(d);
  // Free space by the number of backups left: {3, 2, 1} of them.
  auto space_for = [this](std::array<std::int64_t, 3> free) {
    return [this, free](const fs::path&) {
      std::size_t n = backups(db()).size();
      fs::space_info s{};
      s.available = static_cast<std::uintmax_t>(free.at(3 - n));
      return s;
    };
  };
  Timing h = timing();
  space_is(space_for({size + 200'000'000, size + 800'000'000, size + 1'400'000'000}));  // two deletions
  set_timing(h);
  EXPECT_EQ(weekly_backup(db(), 5), "backed_up");
  wait_for_checks();
  EXPECT_EQ(backups(db()), (std::vector<fs::path>{bak("20250113"), bak("20241230")}));

  // Only the newest old one left and still short: nothing copied.
  fs::remove(bak("20250113"));
  good_backup("20241223");
  space_is(space_for({0, 50'000'000, 620'000'000}));
  set_timing(h);
  MaintLog log;
  EXPECT_EQ(weekly_backup(db(), 5, true), "low_space");
  EXPECT_EQ(backups(db()), std::vector<fs::path>{bak("20241230")});
  EXPECT_TRUE(log.has("ERROR Backup of kestrix.sqlite skipped: only 620 MB free on that drive, 1.0 GB needed. "
                      "Free some space or move the data folder to a larger drive."));
  for (const auto& e : fs::directory_iterator(bdir())) {
    if (e.path().extension() != ".checked") {
      EXPECT_EQ(e.path().extension(), ".bak");
    }
  }
}

// The backups kept are judged as the restore judges them: one damaged inside its pages is
// removed and never counts, so the good older one stays.
TEST_F(BackupTest, ADamagedBackupIsRemovedAndNeverCountsTowardTheKept) {
  make_db();
  good_backup("20241230");
  good_backup("20250106");
  corrupt(bak("20250106"));
  MaintLog log;
  ASSERT_EQ(weekly_backup(db(), 2, false, {}, "NSE"), "backed_up");
  wait_for_checks();
  EXPECT_EQ(backups(db()), (std::vector<fs::path>{bak("20250113"), bak("20241230")}));
  for (const auto& b : backups(db())) EXPECT_TRUE(integrity_ok(b)) << b;
  EXPECT_TRUE(log.has("WARNING 1 backup(s) of kestrix.sqlite deleted as the restore cannot use them: "
                      "kestrix.sqlite.20250106.bak (fails SQLite's integrity check)"));

  // Another database's file named like a backup is neither counted nor deleted.
  fs::copy_file(bak("20241230"), bak("20250117"));
  sql(bak("20250117"), "INSERT INTO meta VALUES ('exchange', 'BSE')");
  clock_.set_date(20250120);
  ASSERT_EQ(weekly_backup(db(), 2, false, {}, "NSE"), "backed_up");
  wait_for_checks();
  EXPECT_EQ(backups(db()), (std::vector<fs::path>{bak("20250120"), bak("20250117"), bak("20250113")}));
}

// Space is made by deleting the oldest backups, but never the newest one the restore could
// use, even when newer ones are damaged, also when a good verdict is still remembered of one
// damaged after its check: each is read as it stands.
TEST_F(BackupTest, LowSpaceNeverDeletesTheNewestUsableBackup) {
  make_db();
  const std::int64_t size = static_cast<std::int64_t>(fs::file_size(db()));
  for (const bool remembered_good : {false, true}) {
    SCOPED_TRACE(remembered_good);
    fs::remove_all(bdir());
    for (const char* d : {"20241223", "20241230", "20250106"}) good_backup(d);
    rot(bak("20250106"));
    if (remembered_good) remembered("20250106");
    Timing h = timing();
    space_is([this, size](const fs::path&) {
      fs::space_info s{};
      s.available = static_cast<std::uintmax_t>(backups(db()).size() > 1 ? 0 : size + MIN_FREE_BYTES);
      return s;
    });
    set_timing(h);
    ASSERT_EQ(weekly_backup(db(), 5, true, {}, "NSE"), "backed_up");
    wait_for_checks();
    EXPECT_EQ(backups(db()), (std::vector<fs::path>{bak("20250113"), bak("20241230")}));
  }
}

// Retention deletes a backup only on what this run saw of it: one beyond the count goes only once
// those kept have passed the full check in this run, and one recorded bad is read again first,
// kept when it passes. Nothing past the count: those kept are not read again, nothing goes.
TEST_F(BackupTest, RetentionDeletesOnlyOnWhatThisRunSaw) {
  make_db();
  struct Case {
    const char* what;
    std::vector<const char*> older;       // the older backups, remembered good but the newest
    std::function<void()> newest_older;   // done to the newest of them, 20250106, and its verdict
    std::vector<const char*> left;        // the backups left besides the new one
    const char* line;                     // a line the retention logs
  };
  const auto newest = [this] { return bak("20250106"); };
  const std::vector<Case> cases{
      {"all good", {"20241223", "20241230", "20250106"}, [&] { remembered("20250106"); }, {"20250106"},
       "INFO Backup kestrix.sqlite.20250106.bak checked in full before older backups are deleted: OK"},
      {"the newest recorded bad, its bytes good", {"20241223", "20241230", "20250106"},
       [&] { remembered("20250106", "unreadable", "it cannot be read: Input/output error"); }, {"20250106"},
       "INFO Backup kestrix.sqlite.20250106.bak was recorded bad when last used but reads whole and passes its "
       "check now; it is kept"},
      {"the newest recorded bad and damaged", {"20241223", "20241230", "20250106"},
       [&] {
         rot(newest());
         remembered("20250106", "damaged", "its copy fails SQLite's integrity check");
       },
       {"20241230"},
       "WARNING 1 backup(s) of kestrix.sqlite deleted as the restore cannot use them: kestrix.sqlite.20250106.bak "
       "(fails SQLite's integrity check)"},
      {"the newest damaged after its check, its verdict still good", {"20241223", "20241230", "20250106"},
       [&] {
         remembered("20250106");
         rot(newest());
       },
       {"20241230"},
       "WARNING 1 backup(s) of kestrix.sqlite deleted as the restore cannot use them: kestrix.sqlite.20250106.bak "
       "(fails SQLite's integrity check)"},
      {"nothing past the count", {"20250106"},
       [&] {
         remembered("20250106");
         rot(newest());
       },
       {"20250106"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bdir());
    for (const char* d : c.older) {
      good_backup(d);
      if (std::string_view(d) != "20250106") remembered(d);
    }
    c.newest_older();
    MaintLog log;
    ASSERT_EQ(weekly_backup(db(), 2, true, {}, "NSE"), "backed_up");
    wait_for_checks();
    std::vector<fs::path> want{bak("20250113")};
    for (const char* d : c.left) want.push_back(bak(d));
    EXPECT_EQ(backups(db()), want);
    if (*c.line) {
      EXPECT_FALSE(log.with(c.line).empty()) << ::testing::PrintToString(log.lines());
    }
    EXPECT_EQ(verdicts().find("\tunreadable\t"), std::string::npos) << verdicts();
  }
}

// The verdicts file is this program's own: a link at its name (to a user's file) is replaced by
// a new file, and the file it led to is never written nor read as verdicts.
TEST_F(BackupTest, TheVerdictsFileIsNeverWrittenThroughALink) {
  make_db();
  good_backup("20250106");
  rot(bak("20250106"));
  // The user's file holds a line that, read as a verdict, would call the damaged backup good.
  const fs::path users = dir_ / "my notes.txt";
  remembered("20250106");
  fs::rename(bdir() / "kestrix.sqlite.checked", users);
  const std::string mine = read_bytes(users);
  fs::create_symlink(users, bdir() / "kestrix.sqlite.checked");
  EXPECT_EQ(judge_backup(bak("20250106"), "NSE").kind, BackupCheck::Kind::damaged) << "the link's file is not read";
  ASSERT_EQ(weekly_backup(db(), 2, false, {}, "NSE"), "backed_up");
  wait_for_checks();
  EXPECT_EQ(read_bytes(users), mine);
  EXPECT_FALSE(fs::is_symlink(bdir() / "kestrix.sqlite.checked"));
  EXPECT_NE(verdicts().find("kestrix.sqlite.20250113.bak\t"), std::string::npos) << verdicts();
  EXPECT_EQ(backups(db()), std::vector<fs::path>{bak("20250113")});
}

// A backup that cannot be made for another reason than space is an error line and its own
// result; it never stops the update.
TEST_F(BackupTest, ABackupsPathThatIsAFileFailsOnlyTheBackup) {
  make_db(1);
  write_bytes(bdir(), "a file where the folder belongs");
  MaintLog log;
  EXPECT_EQ(weekly_backup(db(), 2), "backup_failed");
  EXPECT_TRUE(log.has("ERROR Backup of kestrix.sqlite could not be made: backups is a file, not a folder; move it "
                      "out of the data folder"));
  EXPECT_EQ(read_bytes(bdir()), "a file where the folder belongs");
}

// What holds today's backup name, found before the copy or while it was checked: a folder is
// an error and stays; a file this program did not make (or another exchange's database) is
// moved aside once, kept, and the backup is made; this program's own copy cut short, empty or
// damaged is replaced.
TEST_F(BackupTest, TodaysNameHeldByAFileOfAnotherKindIsMovedAsideAndOurOwnBadCopyReplaced) {
  make_db(10);
  const std::string ours = read_bytes(db());
  enum Outcome { refused, moved, replaced };
  struct Case {
    const char* what;
    std::function<void()> make;
    Outcome outcome;
    const char* cause;
  };
  const std::vector<Case> cases{
      {"a folder", [&] { fs::create_directories(bak("20250113") / "inside"); }, refused, "a folder"},
      {"a note of the user's", [&] { write_bytes(bak("20250113"), "my note"); }, moved, "cut short or not a database"},
      {"another program's database", [&] { sql(bak("20250113"), "CREATE TABLE notes (y)"); }, moved,
       "not a database of this program"},
      {"the BSE database", [&] { write_bytes(bak("20250113"), ours); sql(bak("20250113"), "INSERT INTO meta VALUES "
                                                                                         "('exchange', 'BSE')"); },
       moved, "not a backup of the NSE database: it is the BSE database"},
      {"our copy cut short", [&] { write_bytes(bak("20250113"), ours.substr(0, ours.size() / 2)); }, replaced, ""},
      {"our copy left empty", [&] { write_bytes(bak("20250113"), ""); }, replaced, ""},
  };
  for (const bool while_checked : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (while_checked ? ", made while the copy was checked" : ""));
      fs::remove_all(bdir());
      fs::create_directories(bdir());
      if (!while_checked) c.make();
      bool made = false;
      std::string before;
      // The first copying step is reported on the copying thread, before the check starts.
      const Progress copying = [&](const std::string& m, std::int64_t, std::int64_t) {
        if (while_checked && !made && m.find("copying") != std::string::npos) {
          made = true;
          c.make();
          if (fs::is_regular_file(bak("20250113"))) before = read_bytes(bak("20250113"));
        }
      };
      if (!while_checked && fs::is_regular_file(bak("20250113"))) before = read_bytes(bak("20250113"));
      MaintLog log;
      EXPECT_EQ(weekly_backup(db(), 2, true, copying, "NSE"),
                c.outcome == refused && !while_checked ? "backup_failed" : "backed_up");
      wait_for_checks();
      const fs::path aside = bak("20250113").string() + ".not-a-backup";
      if (c.outcome == refused) {
        EXPECT_TRUE(log.has("ERROR Backup of kestrix.sqlite not made: backups/kestrix.sqlite.20250113.bak is in the "
                            "way (a folder); move it out of the backups folder, and the backup is made at the next "
                            "update"))
            << ::testing::PrintToString(log.lines());
        EXPECT_TRUE(fs::is_directory(bak("20250113") / "inside"));
        EXPECT_EQ(take_failed_backups(), while_checked ? std::vector<fs::path>{db()} : std::vector<fs::path>{});
        EXPECT_TRUE(backup_wanted(db(), "NSE")) << "no backup was made";
      } else {
        EXPECT_EQ(read_bytes(bak("20250113")), ours);
        EXPECT_TRUE(take_failed_backups().empty());
        if (c.outcome == moved) {
          EXPECT_EQ(read_bytes(aside), before);
          EXPECT_TRUE(log.has(std::string("WARNING backups/kestrix.sqlite.20250113.bak is no backup this program made (") +
                              c.cause +
                              "); it is kept as backups/kestrix.sqlite.20250113.bak.not-a-backup, and the backups are "
                              "made beside it"))
              << ::testing::PrintToString(log.lines());
        } else {
          EXPECT_FALSE(fs::exists(aside));
        }
      }
      EXPECT_TRUE(part_files().empty());
    }
  }
  // A file moved aside is never taken for a backup again, and retention never deletes it.
  write_bytes(bak("20250106"), "my other note");
  for (std::int64_t day : {20250120, 20250127, 20250203}) {
    clock_.set_date(day);
    ASSERT_EQ(weekly_backup(db(), 1, false, {}, "NSE"), "backed_up");
    wait_for_checks();
  }
  EXPECT_EQ(read_bytes(bak("20250106").string() + ".not-a-backup"), "my other note");
  EXPECT_EQ(backups(db()), std::vector<fs::path>{bak("20250203")});
}

TEST_F(BackupTest, TodaysBackupOfADatabaseWithoutDaysIsReplacedByTheRealOne) {
  { store::Store s(db()); }
  fs::create_directories(bdir());
  fs::copy_file(db(), bak("20250113"));
  fs::remove(db());
  make_db(10);
  MaintLog log;
  EXPECT_EQ(weekly_backup(db(), 2, false, {}, "NSE"), "backed_up");
  wait_for_checks();
  EXPECT_EQ(read_bytes(bak("20250113")), read_bytes(db()));
  EXPECT_FALSE(log.has("in the way")) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(backup_wanted(db(), "NSE"));
}

// Damage met by the update while the copy is checked (a query that finds an index the quick
// check cannot see): the copy is dropped, and the older backups stay as they were.
TEST_F(BackupTest, ADatabaseMarkedDamagedWhileItsCopyIsCheckedGetsNoBackup) {
  make_db(10);
  good_backup("20250106");
  good_backup("20241230");
  const Progress marking = [&](const std::string& m, std::int64_t, std::int64_t) {
    if (m.find("copying") != std::string::npos) flag_damaged(db());
  };
  MaintLog log;
  EXPECT_EQ(weekly_backup(db(), 1, true, marking, "NSE"), "backed_up");
  wait_for_checks();
  EXPECT_EQ(backups(db()), (std::vector<fs::path>{bak("20250106"), bak("20241230")}));
  EXPECT_TRUE(part_files().empty());
  EXPECT_TRUE(log.has("ERROR Backup of kestrix.sqlite not made: the database is marked damaged"));
  EXPECT_EQ(take_failed_backups(), std::vector<fs::path>{db()});
}

// A database that holds no stored day yet (a first update) has nothing to keep: no backup is
// made of it, forced or not, and none is made beside it.
TEST_F(BackupTest, ADatabaseWithNoStoredDayIsNotBackedUp) {
  { store::Store st(db()); }
  EXPECT_EQ(weekly_backup(db(), 2, true), "");
  EXPECT_EQ(weekly_backup(db(), 2), "");
  EXPECT_FALSE(backup_wanted(db()));
  EXPECT_FALSE(fs::exists(bdir()));
  sql(db(), "INSERT INTO days (date, status, rows) VALUES (20250110, 'ok', 1)");
  EXPECT_TRUE(backup_wanted(db()));
  EXPECT_EQ(weekly_backup(db(), 2), "backed_up");
}

TEST_F(BackupTest, UnreadableDriveUsageNeverBlocksABackup) {
  make_db(1);
  Timing h = timing();
  space_is([](const fs::path& p) -> fs::space_info { throw denied(p); });
  set_timing(h);
  EXPECT_EQ(free_bytes(dir_), std::int64_t{1} << 62);
  EXPECT_EQ(weekly_backup(db(), 2), "backed_up");
}

TEST_F(BackupTest, ACopyThatFailsItsCheckFlagsTheDatabaseAndKeepsOlderBackups) {
  make_db();
  good_backup("20250106");
  corrupt(db());
  MaintLog log;
  EXPECT_EQ(weekly_backup(db(), 2, true), "backed_up");
  wait_for_checks();
  EXPECT_EQ(backups(db()), std::vector<fs::path>{bak("20250106")});
  EXPECT_FALSE(fs::exists(fs::path(bak("20250113").string() + ".part")));
  EXPECT_EQ(read_bytes(damaged_flag(db())), "2025-01-13");
  EXPECT_TRUE(log.has("ERROR Database kestrix.sqlite failed its integrity check; the newest good backup is "
                      "restored at the start of the next update"));
  EXPECT_EQ(take_failed_backups(), std::vector<fs::path>{db()});

  // Marked damaged, it is not copied again: its copy could pass for a good backup.
  EXPECT_EQ(weekly_backup(db(), 2, true), "backup_failed");
  EXPECT_TRUE(log.has("ERROR Backup of kestrix.sqlite not made: the database is marked damaged "
                      "(kestrix.sqlite.check_failed), and a copy of it could pass for a good backup"));
  EXPECT_TRUE(part_files().empty());

  // Found anew with that backup damaged as well, no restore is promised.
  fs::remove(damaged_flag(db()));
  corrupt(bak("20250106"));
  EXPECT_EQ(weekly_backup(db(), 2, true), "backed_up");
  wait_for_checks();
  EXPECT_TRUE(log.has("ERROR Database kestrix.sqlite failed its integrity check and no backup passes its check: the "
                      "next update cannot restore it and ends with an error"));
  EXPECT_TRUE(fs::exists(bak("20250106")));
}

// A copy the drive of the backups folder does not give back whole (SQLite calls what it cannot
// read damage) is named as a read error: nothing is said of the database, and it is not marked.
TEST_F(BackupTest, ACopyThatCannotBeReadBackMarksNothing) {
  make_db(2000);
  good_backup("20250106");
  Timing h = timing();
  write_is([](int fd, const void* buf, std::size_t n) -> long {
    std::string bytes(static_cast<const char*>(buf), n);
    for (std::size_t i = n - 3 * 4096; i < n; i += 4096) bytes.replace(i, 32, std::string(32, '\xA5'));
    return ::write(fd, bytes.data(), n);
  });
  read_is([](int fd, void* buf, std::size_t n) -> long {
    std::error_code ec;
    const std::string name = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).filename().string();
    if (name.ends_with(".bak.part") && ::lseek(fd, 0, SEEK_CUR) >= 4096) return errno = EIO, -1;
    return ::read(fd, buf, n);
  });
  set_timing(h);
  MaintLog log;
  ASSERT_EQ(weekly_backup(db(), 2, true, {}, "NSE"), "backed_up");
  wait_for_checks();
  EXPECT_TRUE(log.has("ERROR The copy of kestrix.sqlite cannot be read: Input/output error; no backup was kept, and "
                      "a new one is made at the next update"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.with("integrity").empty()) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(fs::exists(damaged_flag(db())));
  EXPECT_EQ(take_failed_backups(), std::vector<fs::path>{db()});
  EXPECT_EQ(backups(db()), std::vector<fs::path>{bak("20250106")});
  EXPECT_TRUE(part_files().empty());
}

// The background check logs on a thread of its own: its lines are the NSE run's even while the
// BSE run is the newest (both run at once).
TEST_F(BackupTest, TheBackgroundChecksLinesCarryTheExchangeOfTheRunThatCopied) {
  make_db(1);
  MaintLog log;
  logging::set_current_exchange("BSE");
  std::thread run([this] {
    logging::set_thread_name("nse-run");
    EXPECT_EQ(weekly_backup(db(), 2, true, {}, "NSE"), "backed_up");
  });
  run.join();
  wait_for_checks();
  logging::set_current_exchange("-");
  EXPECT_TRUE(log.has("INFO Backup kestrix.sqlite.20250113.bak checked: OK"));
  EXPECT_EQ(log.tags(), std::vector<std::string>(log.tags().size(), "NSE")) << ::testing::PrintToString(log.lines());
}

TEST_F(BackupTest, LeftoverPartFilesGoUnlessACheckIsRunningOrTheyWillNotGo) {
  make_db(1);
  good_backup("20250113");  // not due by date, so only the part files decide
  const fs::path part = bdir() / "kestrix.sqlite.20250110.bak.part";
  write_bytes(part, "half");
  EXPECT_FALSE(backup_due(db()));
  EXPECT_FALSE(fs::exists(part));

  write_bytes(part, "half");
  Timing h = timing();
  remove_is([](const fs::path& p) -> bool { throw denied(p); });
  set_timing(h);
  EXPECT_FALSE(backup_due(db()));
  EXPECT_TRUE(fs::exists(part));

  // While any database's check runs, a part file may be under check and stays.
  util::Event release;
  std::atomic<bool> in_rename{false};
  const fs::path bse = dir_ / "kestrix_bse.sqlite";
  fs::copy_file(db(), bse);
  remove_is({});
  rename_is([&](const fs::path& a, const fs::path& b) {
    in_rename = true;
    release.wait();
    fs::rename(a, b);
  });
  set_timing(h);
  ASSERT_EQ(weekly_backup(bse, 2), "backed_up");
  while (!in_rename) std::this_thread::yield();
  EXPECT_FALSE(backup_due(db()));
  EXPECT_TRUE(fs::exists(part));
  release.set();
  wait_for_checks();
  EXPECT_FALSE(backup_due(db()));
  EXPECT_FALSE(fs::exists(part));
}

// A check killed with the program leaves SQLite's side files beside the part file (or a
// backup): the due test deletes them when no check runs.
TEST_F(BackupTest, SideFilesOfAKilledCheckGo) {
  make_db(1);
  good_backup("20250113");
  const std::vector<fs::path> left{bdir() / "kestrix.sqlite.20250110.Ab12Cd.bak.part-wal",
                                   bdir() / "kestrix.sqlite.20250110.Ab12Cd.bak.part-shm",
                                   bdir() / "kestrix.sqlite.20250106.bak-shm"};
  for (const auto& p : left) write_bytes(p, "");
  write_bytes(bdir() / "kestrix_bse.sqlite.20250110.bak.part-wal", "");
  // The verdicts file's temporary of a writer that is gone (the power cut while it wrote).
  const fs::path verdicts_temp = bdir() / ".kestrix.sqlite.checked.tmp.4194305.1.0123abcd";
  write_bytes(verdicts_temp, "kestrix.sqlite.2025");
  EXPECT_FALSE(backup_due(db()));
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(verdicts_temp));
  EXPECT_TRUE(fs::exists(bdir() / "kestrix_bse.sqlite.20250110.bak.part-wal")) << "another database's";
  EXPECT_TRUE(fs::exists(bak("20250113")));
}

TEST_F(BackupTest, ABlockedRenameIsTriedTenTimesThenTheNextUpdateStartsAgain) {
  make_db(1);
  int failures_left = 2;
  Timing h = timing();
  rename_is([&](const fs::path& a, const fs::path& b) {
    if (failures_left-- > 0) throw denied(a);
    fs::rename(a, b);
  });
  set_timing(h);
  ASSERT_EQ(weekly_backup(db(), 2), "backed_up");
  wait_for_checks();
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{1, 2}));
  EXPECT_EQ(backups(db()), std::vector<fs::path>{bak("20250113")});

  failures_left = 100;
  MaintLog log;
  clock_.set_date(20250120);
  ASSERT_EQ(weekly_backup(db(), 2), "backed_up");
  wait_for_checks();
  auto sleeps = clock_.sleeps();
  EXPECT_EQ(std::vector<double>(sleeps.begin() + 2, sleeps.end()),
            (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The part file's name is unique to the backup that wrote it.
  const auto parts = part_files();
  ASSERT_EQ(parts.size(), 1u);
  const std::string part = parts[0].filename().string();
  EXPECT_TRUE(part.starts_with("kestrix.sqlite.20250120.") && part.ends_with(".bak.part")) << part;
  EXPECT_TRUE(log.has("ERROR Backup " + part + " could not be renamed; tried again next update"));
  EXPECT_EQ(take_failed_backups(), std::vector<fs::path>{db()});
  EXPECT_TRUE(backup_due(db()));
  EXPECT_TRUE(part_files().empty());
}

TEST_F(BackupTest, TwoDatabasesCopyOneAtATime) {
  make_db(1);
  const fs::path bse = dir_ / "kestrix_bse.sqlite";
  fs::copy_file(db(), bse);
  util::Event first_copying, release;
  Progress first = [&](const std::string& m, std::int64_t, std::int64_t) {
    if (m.find("copying") != std::string::npos) {
      first_copying.set();
      release.wait();
    }
  };
  ProgressLog second;
  MaintLog log;
  std::string r1, r2;
  std::thread t1([&] { r1 = weekly_backup(db(), 2, false, first, "NSE"); });
  first_copying.wait();
  std::thread t2([&] { r2 = weekly_backup(bse, 2, false, second.fn(), "BSE"); });
  while (second.get().empty()) std::this_thread::yield();
  EXPECT_EQ(second.get().front(), std::make_tuple(std::string("Weekly database check and backup - waiting for the "
                                                              "other exchange's backup to finish (one at a time is "
                                                              "faster)"),
                                                  std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(second.get().size(), 1u) << "copies while the first holds the lock";
  release.set();
  t1.join();
  t2.join();
  EXPECT_EQ(r1, "backed_up");
  EXPECT_EQ(r2, "backed_up");
  EXPECT_TRUE(log.has("INFO BSE waits for the other exchange's weekly backup (one at a time)"));
}

TEST_F(BackupTest, ABusyCheckpointFallsBackToTheOnlineBackupCountingPages) {
  make_db();
  // A reader on an older snapshot keeps the newest commit out of the main file.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  sql(db(), "INSERT INTO t VALUES (-3, 'newest')");
  MaintLog log;
  ProgressLog progress;
  EXPECT_EQ(weekly_backup(db(), 2, false, progress.fn()), "backed_up");
  sqlite3_exec(reader, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  wait_for_checks();
  EXPECT_TRUE(log.has("INFO Fast copy not possible (checkpoint busy); using SQLite's online backup"));
  EXPECT_EQ(sql_int(bak("20250113"), "SELECT COUNT(*) FROM t WHERE x = -3"), 1);
  const std::int64_t pages = sql_int(db(), "PRAGMA page_count");
  auto calls = progress.get();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], std::make_tuple(std::string("Weekly database check and backup: copying 100%"),
                                                     pages, pages));
}

TEST_F(BackupTest, ADatabaseLockedByAnotherConnectionFailsClearlyAndIsNeverCalledDamaged) {
  make_db(1);
  Timing h = timing();
  h.busy_timeout_ms = 20;
  set_timing(h);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  try {
    weekly_backup(db(), 2);
    ADD_FAILURE() << "no error";
  } catch (const DatabaseBusy& e) {
    EXPECT_NE(std::string(e.what()).find("kestrix.sqlite is in use by another program"), std::string::npos) << e.what();
    EXPECT_FALSE(is_damage_error(e.code()));
  }
  sqlite3_close(other);
  EXPECT_TRUE(fs::is_empty(bdir()));
  EXPECT_FALSE(fs::exists(damaged_flag(db())));
}

TEST_F(BackupTest, AnEmptyDatabaseFileCopiesWithoutCopyingProgress) {
  write_bytes(db(), "");
  ProgressLog progress;
  EXPECT_EQ(weekly_backup(db(), 2, false, progress.fn()), "backed_up");
  wait_for_checks();
  auto calls = progress.get();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(std::get<0>(calls[0]).find("copied in"), std::string::npos);
  EXPECT_EQ(backups(db()), std::vector<fs::path>{bak("20250113")});
}

TEST_F(BackupTest, AnUnwritableBackupIsLowSpace) {
  make_db(1);
  fs::create_directories(bdir());
  // A file size limit of one byte makes writing the copy fail with an operating-system error
  // (EFBIG), as a full disk would.
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = before;
  tiny.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  MaintLog log;
  const std::string state = weekly_backup(db(), 2, true);
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(state, "low_space");
  EXPECT_TRUE(log.has("ERROR Database kestrix.sqlite could not be copied for the backup: "));
  EXPECT_TRUE(part_files().empty());
}

TEST_F(BackupTest, TwoBackupsOfOneDayWriteTwoPartFiles) {
  // Two processes that reach the backup together must not write into one file: each part file
  // is made anew under a name of its own.
  make_db(1);
  fs::create_directories(bdir());
  const fs::path stale = bdir() / "kestrix.sqlite.20250113.bak.part";
  write_bytes(stale, "another backup's copy");
  Timing h = timing();
  remove_is([](const fs::path&) { return false; });  // the stale part file stays
  set_timing(h);
  ASSERT_EQ(weekly_backup(db(), 2, true), "backed_up");
  wait_for_checks();
  EXPECT_EQ(read_bytes(stale), "another backup's copy");
  EXPECT_EQ(backups(db()), std::vector<fs::path>{bak("20250113")});
  EXPECT_TRUE(integrity_ok(bak("20250113")));
  EXPECT_FALSE(fs::exists(damaged_flag(db())));
}

TEST_F(BackupTest, WaitingForChecksWithATimeLimitLeavesARunningCheckAlone) {
  make_db(1);
  util::Event release;
  Timing h = timing();
  rename_is([&](const fs::path& a, const fs::path& b) {
    release.wait();
    fs::rename(a, b);
  });
  set_timing(h);
  ASSERT_EQ(weekly_backup(db(), 2), "backed_up");
  wait_for_checks(0.01);
  EXPECT_TRUE(backups(db()).empty());
  release.set();
  wait_for_checks();
  EXPECT_EQ(backups(db()), std::vector<fs::path>{bak("20250113")});
}

TEST_F(BackupTest, ACheckStillRunningWhenTheProgramEndsIsCutShortAndJoined) {
  make_db(1);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a check that is not cut short would keep retrying for 55 s
    Timing h = timing();
    h.clock = nullptr;  // real pauses between the rename tries
    rename_is([](const fs::path& a, const fs::path&) { throw denied(a); });
    set_timing(h);
    int rc = weekly_backup(db(), 2, true) == "backed_up" ? 0 : 3;
    std::exit(rc);  // runs the static destructors, as the program's end does
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(backups(db()).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(bdir()), fs::directory_iterator()), 1) << "the part file stays";
}

TEST(IsDamageError, OnlyCorruptionAndNotADatabaseCount) {
  EXPECT_TRUE(is_damage_error(SQLITE_CORRUPT));
  EXPECT_TRUE(is_damage_error(SQLITE_NOTADB));
  EXPECT_TRUE(is_damage_error(SQLITE_CORRUPT_INDEX));
  for (int code : {SQLITE_OK, SQLITE_BUSY, SQLITE_LOCKED, SQLITE_BUSY_SNAPSHOT, SQLITE_IOERR, SQLITE_IOERR_READ,
                   SQLITE_CANTOPEN, SQLITE_FULL, SQLITE_READONLY, SQLITE_ERROR})
    EXPECT_FALSE(is_damage_error(code)) << code;
}

}  // namespace
}  // namespace kestrix::maintenance::testing
