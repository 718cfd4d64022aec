// The real program started from its command line: option order, the daily task in a fake
// crontab, and the update without a window against the fake exchange.
#include "kestrix/store/config.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/store/maintenance.hpp"
#include "kestrix/platform/job_lock.hpp"
#include "kestrix/platform/process.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/csv.hpp"
#include "kestrix/util/text.hpp"
#include "support/india_days.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_website.hpp"
#include "support/files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using testing::BhavRow;
using testing::FakeExchange;

using kestrix::testing::read_file;

using testing::india_today;
using testing::iso;
using testing::weekday;
using testing::ymd;

// A temporary home for one test: the settings folder (APPDATA), a data folder, and a fake
// crontab first on PATH whose table and call log are files here.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrix-app-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "bin");
    fs::copy_file(fs::path(KESTRIX_SOURCE_DIR) / "tests/support/fake_crontab", dir_ / "bin/crontab");
    fs::permissions(dir_ / "bin/crontab", fs::perms::owner_all);
    set("APPDATA", (dir_ / "appdata").string());
    set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
    set("FAKE_CRONTAB_FILE", (dir_ / "crontab.table").string());
    set("FAKE_CRONTAB_LOG", (dir_ / "crontab.calls").string());
    set("FAKE_CRONTAB_REFUSE", std::nullopt);
    // The usual zone, named: with TZ unset the C library re-reads it on every local-time call
    // under a lock of its own that the thread sanitizer cannot see, and reports a false race.
    set("TZ", ":/etc/localtime");
    exe_ = fs::canonical(KESTRIX_EXE);
  }
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
    fs::remove_all(dir_);
  }
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }

  platform::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), exe_.string());
    return platform::real_processes().run(args);
  }

  fs::path data_dir() const { return dir_ / "data"; }
  fs::path settings_file() const { return dir_ / "appdata/KESTRIX_Tool/settings.json"; }
  config::Settings settings() const { return config::Settings::load(); }
  std::string table() const {
    return fs::exists(dir_ / "crontab.table") ? read_file(dir_ / "crontab.table") : "";
  }
  std::string crontab_calls() const {
    return fs::exists(dir_ / "crontab.calls") ? read_file(dir_ / "crontab.calls") : "";
  }
  std::string task_line(std::string_view hhmm_fields) const {
    return fmt::format("{} * * 1-5 '{}' --update # KESTRIX Tool - Daily Update\n", hhmm_fields, exe_.string());
  }

  fs::path dir_;
  fs::path exe_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AppTest, VersionWinsOverEveryOtherOption) {
  const auto r = run({"--update", "--install-schedule", "--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Corvantis Daybook 1.3.24\n");
  EXPECT_EQ(crontab_calls(), "");
  EXPECT_FALSE(fs::exists(dir_ / "appdata/KESTRIX_Tool/logs"));  // no job, no log
}

TEST_F(AppTest, InstallScheduleSavesTheTimeAndWritesTheLine) {
  const auto r = run({"--install-schedule", "18:45"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(table(), task_line("45 18"));
  EXPECT_EQ(settings().schedule_time, "18:45");

  EXPECT_EQ(run({"--remove-schedule"}).exit_code, 0);
  EXPECT_EQ(table(), "");
  EXPECT_EQ(run({"--remove-schedule"}).exit_code, 1);  // nothing left to remove

  // An hour in one digit is the same time as in the window's Settings.
  EXPECT_EQ(run({"--install-schedule", "6:05"}).exit_code, 0);
  EXPECT_EQ(table(), task_line("5 6"));
  EXPECT_EQ(settings().schedule_time, "06:05");
}

TEST_F(AppTest, InstallScheduleUsesTheStoredTimeWhenNoTimeFollows) {
  config::Settings s;
  s.schedule_time = "06:45";
  s.save();
  const std::string saved = read_file(settings_file());
  // The next argument holds no ":" (or there is none): the stored time, the file untouched,
  // and "--update" does not run.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--install-schedule"},
                                              {"--install-schedule", "645"},
                                              {"--install-schedule", "--update"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(run(args).exit_code, 0);
    EXPECT_EQ(table(), task_line("45 6"));
    EXPECT_EQ(read_file(settings_file()), saved);
  }
  EXPECT_FALSE(fs::exists(dir_ / "appdata/KESTRIX_Tool/logs"));
}

TEST_F(AppTest, AnInvalidTimeIsRefusedBeforeItIsStoredOrWritten) {
  for (const char* bad : {"25:99", "7:5", "24:00", "18:45;rm", "18:45\n* * * * *"}) {
    SCOPED_TRACE(bad);
    const auto r = run({"--install-schedule", bad});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("HH:MM"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(settings().schedule_time, "19:30");
  EXPECT_EQ(crontab_calls(), "");
  EXPECT_EQ(table(), "");
}

TEST_F(AppTest, ARefusingCrontabGivesStatusOneAndKeepsTheSavedTime) {
  set("FAKE_CRONTAB_REFUSE", "You are not allowed to use this program (crontab)");
  EXPECT_EQ(run({"--install-schedule", "07:05"}).exit_code, 1);
  EXPECT_EQ(settings().schedule_time, "07:05");
  EXPECT_EQ(table(), "");
}

TEST_F(AppTest, WithoutADisplayTheWindowSaysWhyAndFails) {
  set("DISPLAY", std::nullopt);
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--full"}, {"--help"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args.front());
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Tk cannot start"), std::string::npos) << r.err;
  }
}

TEST_F(AppTest, HealthWithoutADataFolderPrintsTheReportAndFails) {
  const auto r = run({"--health"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(r.out.starts_with("Corvantis Daybook 1.3.24 - HEALTH STATUS\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("  [FAIL] No data folder chosen\n           What to do: Choose it in Settings.\n\n")) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "appdata/KESTRIX_Tool/logs"));  // the report sets up no log
}

// An external drive that is not plugged in: the folder is named as missing, not as never
// chosen, the checks that need no data folder still run, and nothing is made in its place.
TEST_F(AppTest, HealthWithItsDataFolderGoneNamesItAndStillChecksThisPC) {
  config::Settings s;
  s.data_dir = (dir_ / "usb/data").string();
  s.save();
  const auto r = run({"--health"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.out.find("  [FAIL] Data folder " + s.data_dir + " cannot be found\n           What to do: If it is on "
                       "an external drive, connect the drive and check again; choose another folder in Settings "
                       "only if you moved it.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  [INFO] Automatic daily update is off\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Disk space: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("No data folder chosen"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "usb"));
}

TEST_F(AppTest, UpdateIsTestedBeforeExportAndHealth) {
  // No data folder: the update stops with 3, where the re-export or the health report would
  // have answered otherwise.
  const auto r = run({"--health", "--export", "--update"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const std::string log = read_file(dir_ / "appdata/KESTRIX_Tool/logs/kestrix.log");
  EXPECT_NE(log.find("started (automatic daily update"), std::string::npos) << log;
}

// An update against the fake exchange: settings with a data folder, a few recent days of
// both exchanges served, nothing else the run fetches.
class UpdateTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    env_.emplace(fx_);
    site_env_.emplace(site_);
    s_.data_dir = data_dir().string();
    s_.exchanges["NSE"] = true;
    s_.exchanges["BSE"] = true;
    const auto today = india_today();
    s_.start_date = iso(today - std::chrono::days(9));
    s_.bse_start_date = s_.start_date;
    s_.publish_hour_ist = 0;  // today's files count as published
    s_.download_speed = "Maximum";
    s_.indices = false;
    for (auto& [key, on] : s_.exports) on = false;
    for (auto d = today - std::chrono::days(9); d <= today; d += std::chrono::days(1)) {
      if (!weekday(d)) continue;
      days_.push_back(ymd(d));
      fx_.serve_nse_day(ymd(d), {BhavRow{.symbol = "ABC", .open = 10, .high = 11, .low = 9, .close = 10.5,
                                         .volume = 1000, .isin = "INE000A01010", .name = "ABC LTD"}});
      fx_.serve_bse_day(ymd(d), {BhavRow{.symbol = "500001", .series = "A", .open = 10, .high = 11, .low = 9,
                                         .close = 10.5, .volume = 900, .isin = "INE000A01010", .name = "ABC LTD",
                                         .ticker = "ABC"}});
    }
  }
  void TearDown() override {
    site_env_.reset();
    env_.reset();
    AppTest::TearDown();
  }

  std::string log_text() const { return read_file(data_dir() / "logs/kestrix.log"); }
  std::vector<std::int64_t> ok_days(const fs::path& db) const {
    store::Store st(db);
    std::vector<std::int64_t> out;
    for (const auto& [d, status] : st.day_status())
      if (status == "ok") out.push_back(d);
    return out;
  }

  FakeExchange fx_;
  std::optional<testing::ScopedExchangeEnv> env_;
  testing::FakeWebsite site_{fx_};  // the maker's site on the same server
  std::optional<testing::ScopedWebsiteEnv> site_env_;
  config::Settings s_;
  std::vector<std::int64_t> days_;
};

TEST_F(UpdateTest, BothExchangesDownloadOnTheirOwnNamedThreads) {
  s_.save();
  const auto r = run({"--update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ok_days(s_.paths("NSE").db_path), days_);
  EXPECT_EQ(ok_days(s_.paths("BSE").db_path), days_);
  const std::string log = log_text();
  EXPECT_NE(log.find("started (automatic daily update"), std::string::npos) << log;
  // Each run's lines carry its own thread's tag, even while the two run at once.
  EXPECT_NE(log.find("[NSE] kestrix: NSE done: {"), std::string::npos) << log;
  EXPECT_NE(log.find("[BSE] kestrix: BSE done: {"), std::string::npos) << log;
  EXPECT_EQ(log.find("run failed"), std::string::npos) << log;
}

TEST_F(UpdateTest, AfterTheRunTheOnceADayServicesAskTheMakersSiteOnce) {
  site_.serve_latest(R"({"version": "1.3.25", "url": "https://get.example/1.3.25"})");
  site_.serve(testing::FakeWebsite::COUNT, testing::FakeResponse::with_status(200, "ok"));
  site_.serve_news(R"({"messages": [{"id": "m1", "title": "Holiday list", "text": "NSE is closed on Friday."},
                                   {"id": "m2", "title": "Tip", "text": "Try the health report."}]})");
  s_.save();
  auto r = run({"--update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string log = log_text();
  for (const char* line : {"] kestrix: A new version 1.3.25 is available: https://get.example/1.3.25\n",
                           "Message from Corvantis: Holiday list - NSE is closed on Friday.\n",
                           "Message from Corvantis: Tip - Try the health report.\n"}) {
    const auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once: " << line;
  }
  EXPECT_EQ(site_.latest_requests().size(), 1u);
  ASSERT_EQ(site_.count_requests().size(), 1u);
  EXPECT_NE(site_.count_requests()[0].body.find(R"("event": "first_run")"), std::string::npos);
  EXPECT_EQ(site_.news_requests().size(), 1u);
  const config::Settings after = settings();
  EXPECT_EQ(after.news_cache.size(), 2u);
  EXPECT_FALSE(after.install_id.empty());
  EXPECT_EQ(after.usage_sent, after.last_update_check);
  EXPECT_EQ(after.news_checked, after.last_update_check);

  r = run({"--update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The same day: no second request of any of the three.
  EXPECT_EQ(site_.latest_requests().size(), 1u);
  EXPECT_EQ(site_.count_requests().size(), 1u);
  EXPECT_EQ(site_.news_requests().size(), 1u);
}

TEST_F(UpdateTest, TheUpdateWritesTheTickedFormatsAndTheReExportWritesThemAgain) {
  s_.exports["csv"] = true;
  s_.save();
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  const fs::path csv = s_.paths("NSE").export_dir("csv") / "ABC.csv";
  ASSERT_TRUE(fs::exists(csv));
  const std::string before = read_file(csv);
  const auto r = run({"--export"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(csv), before);
  const std::string log = log_text();
  EXPECT_NE(log.find("NSE export: 1 stocks, 0 updated with new bars only, 0 rewritten in full, 1 unchanged"), std::string::npos)
      << log;
}

TEST_F(UpdateTest, WithoutADataFolderItStopsWithThreeBeforeAnyRun) {
  s_.data_dir.clear();
  s_.save();
  const auto r = run({"--update"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(fx_.requests().empty());
  const std::string log = read_file(dir_ / "appdata/KESTRIX_Tool/logs/kestrix.log");
  EXPECT_NE(log.find("WARNING [-] kestrix: No data folder chosen yet - open the program and choose one."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("done:"), std::string::npos);
}

// A folder named by hand is made by the first update, as the README shows, and the settings
// then note it. Its drive away (the folder gone from its path, or an empty folder left there as
// a mount point stays), the update and the re-export stop with status 1, ask nothing and make
// nothing at its path, and the health report names it; so too when the settings file is one that
// an earlier version saved, which kept no note. Back in place, the folder is used again.
TEST_F(UpdateTest, AHandNamedFolderIsMadeOnceAndWhileItsDriveIsAwayNothingIsMadeThere) {
  s_.exchanges["BSE"] = false;
  s_.save();
  ASSERT_FALSE(fs::exists(data_dir()));
  auto r = run({"--update"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ok_days(s_.paths("NSE").db_path), days_);
  EXPECT_EQ(settings().data_dir_used, data_dir().string());

  const fs::path moved = dir_ / "elsewhere";
  const std::string line = "Data folder " + data_dir().string() +
                           " cannot be found. If it is on an external drive, connect the drive; choose another "
                           "folder in Settings only if you moved it.";
  const fs::path settings_log = dir_ / "appdata/KESTRIX_Tool/logs/kestrix.log";
  struct Away {
    const char* what;
    bool mount_point_stays;
    bool earlier_settings;
  };
  for (const Away& away : {Away{"the folder gone", false, false},
                           {"an empty folder in its place", true, false},
                           {"settings of an earlier version, an empty folder in its place", true, true}}) {
    SCOPED_TRACE(away.what);
    // The drive the settings note for the folder is the one taken away.
    config::Settings noted = settings();
    noted.data_dir_drive = util::drive_text({"ext4", "fsid:away", "/media/user/DRIVE", "/"});
    noted.save();
    if (away.earlier_settings) {
      nlohmann::ordered_json earlier = settings().to_json();
      earlier.erase("data_dir_used");
      earlier.erase("data_dir_drive");
      std::ofstream(settings_file(), std::ios::binary | std::ios::trunc) << earlier.dump(2);
    }
    fs::rename(data_dir(), moved);
    if (away.mount_point_stays) fs::create_directory(data_dir());
    const auto nothing_made = [&] {
      return away.mount_point_stays ? fs::is_empty(data_dir()) : !fs::exists(fs::symlink_status(data_dir()));
    };
    for (const char* option : {"--update", "--export"}) {
      SCOPED_TRACE(option);
      fx_.clear_log();
      r = run({option});
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << r.err;
      EXPECT_TRUE(nothing_made());
      EXPECT_TRUE(fx_.requests().empty());
      ASSERT_TRUE(fs::exists(settings_log));
      const std::string log = read_file(settings_log);
      EXPECT_NE(log.find("ERROR [-] kestrix: " + line + "\n"), std::string::npos) << log;
      EXPECT_NE(log.find(std::string(option) == "--update" ? "Update finished with exit status 1 (error)"
                                                           : "Re-export finished with exit status 1 (error)"),
                std::string::npos)
          << log;
      fs::remove(settings_log);
    }
    r = run({"--health"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.out.find("  [FAIL] Data folder " + data_dir().string() + " cannot be found\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("No data downloaded yet"), std::string::npos) << r.out;
    EXPECT_TRUE(nothing_made());

    if (away.mount_point_stays) fs::remove(data_dir());
    fs::rename(moved, data_dir());
    r = run({"--update"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ok_days(s_.paths("NSE").db_path), days_);
    EXPECT_EQ(settings().data_dir_used, data_dir().string());
  }
}

// The drive taken away while the update downloads: at the folder's path only an empty folder
// stays, as a mount point does. Both exchanges' runs stop at the next day they would store, the
// update ends with status 1 and the line, and nothing goes into the folder in its place; the log
// goes on in the settings folder. With the drive back, the next update stores every day.
TEST_F(UpdateTest, ADriveTakenAwayDuringTheDownloadStopsTheRunAndNothingGoesInItsPlace) {
  s_.save();
  const fs::path moved = dir_ / "elsewhere";
  std::once_flag once;
  const std::int64_t newest = days_.back();  // asked first
  fx_.handle(FakeExchange::nse_udiff_path(newest), [&](const testing::LoggedRequest&) {
    std::call_once(once, [&] {
      fs::rename(data_dir(), moved);
      fs::create_directory(data_dir());
    });
    return testing::FakeResponse::with_status(404);
  });
  auto r = run({"--update"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string line = config::lost_folder_message(data_dir().string());
  EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << r.err;
  ASSERT_TRUE(fs::is_directory(moved));
  EXPECT_TRUE(fs::is_empty(data_dir()));
  const std::string log = read_file(dir_ / "appdata/KESTRIX_Tool/logs/kestrix.log");
  EXPECT_NE(log.find("] kestrix: " + line + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Update finished with exit status 1 (error)"), std::string::npos) << log;

  fs::remove(data_dir());
  fs::rename(moved, data_dir());
  fx_.serve_nse_day(newest, {BhavRow{.symbol = "ABC", .open = 10, .high = 11, .low = 9, .close = 10.5,
                                     .volume = 1000, .isin = "INE000A01010", .name = "ABC LTD"}});
  r = run({"--update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ok_days(s_.paths("NSE").db_path), days_);
  EXPECT_EQ(ok_days(s_.paths("BSE").db_path), days_);
}

// A settings file that an earlier version saved before the first download (no note of the used
// folder, the folder never made): the first update makes the folder and downloads.
TEST_F(UpdateTest, AnEarlierVersionsSettingsFileSavedBeforeAnyDownloadGetsItsFolderMade) {
  s_.exchanges["BSE"] = false;
  s_.install_id = "0123";  // a member only the program writes
  s_.save();
  nlohmann::ordered_json earlier = s_.to_json();
  earlier.erase("data_dir_used");
  std::ofstream(settings_file(), std::ios::binary | std::ios::trunc) << earlier.dump(2);
  ASSERT_FALSE(fs::exists(data_dir()));
  const auto r = run({"--update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ok_days(s_.paths("NSE").db_path), days_);
  EXPECT_EQ(settings().data_dir_used, data_dir().string());
}

// The data folder removed on purpose while its drive is there (the folder that held it is on the
// drive the settings note): the next update makes it again and downloads into it.
TEST_F(UpdateTest, ADataFolderRemovedWhileItsDriveIsPresentIsMadeAgain) {
  s_.exchanges["BSE"] = false;
  s_.save();
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  ASSERT_FALSE(settings().data_dir_drive.empty());
  fs::remove_all(data_dir());
  const auto r = run({"--update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ok_days(s_.paths("NSE").db_path), days_);
}

// Another folder named in the settings file, never used: the update makes it.
TEST_F(UpdateTest, AnotherFolderNamedAfterTheFirstIsMadeByTheNextUpdate) {
  s_.exchanges["BSE"] = false;
  s_.save();
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  config::Settings s = settings();
  s.data_dir = (dir_ / "second").string();
  s.save();
  const auto r = run({"--update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ok_days(s.paths("NSE").db_path), days_);
  EXPECT_EQ(settings().data_dir_used, s.data_dir);
}

TEST_F(UpdateTest, ADatabaseThatCannotBeOpenedFailsItsExchange) {
  // Not a database, or a folder in its place, and no backup: the run did nothing, so the task
  // must not report success, and the log says why in plain words.
  s_.save();
  const fs::path nse_db = s_.paths("NSE").db_path;
  const struct {
    const char* name;
    std::function<void()> plant;
    const char* line;
  } cases[] = {
      {"not a database", [&] { std::ofstream(nse_db, std::ios::binary) << std::string(8192, 'x'); },
       "ERROR [NSE] kestrix: NSE database kestrix.sqlite is damaged and no backup passes its check: NSE is not "
       "updated until the file is replaced\n"},
      {"a folder", [&] { fs::create_directories(nse_db); },
       "ERROR [NSE] kestrix: NSE run failed\nkestrix::store::StoreError: NSE database kestrix.sqlite is a folder, "
       "not a database file: move that folder out of the data folder (if the database file is inside it, put the "
       "file back in its place); NSE is not updated until then\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    c.plant();
    const auto r = run({"--update"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string log = log_text();
    EXPECT_NE(log.find("[NSE] kestrix: NSE run failed"), std::string::npos) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("restored"), std::string::npos) << log;
    EXPECT_EQ(ok_days(s_.paths("BSE").db_path), days_);  // the other exchange went on
  }
  EXPECT_TRUE(fs::is_directory(nse_db));
}

// A database that opens but fails its check, with no backup that the restore could use: every
// update goes on with it and stores the new days, promises no restore, and ends with status 1.
TEST_F(UpdateTest, ADamagedDatabaseWithoutAGoodBackupEndsEveryUpdateWithStatusOne) {
  s_.exchanges["BSE"] = false;
  s_.save();
  const fs::path db = s_.paths("NSE").db_path;
  const std::int64_t newest = days_.back();
  fx_.remove(FakeExchange::nse_udiff_path(newest));
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  fs::remove_all(maintenance::backup_dir(db));  // the first run's backup, made before the first day
  {
    // A stored row breaks a rule of its table: reads go on, SQLite's quick check fails.
    store::Store st(db);
    ASSERT_EQ(sqlite3_exec(st.con(),
                           "CREATE TABLE t (a, b); INSERT INTO t VALUES (1, NULL); PRAGMA writable_schema = ON; "
                           "UPDATE sqlite_schema SET sql = 'CREATE TABLE t (a, b NOT NULL)' WHERE name = 't'; "
                           "PRAGMA writable_schema = OFF;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ASSERT_FALSE(maintenance::integrity_ok(db));
  fx_.serve_nse_day(newest, {BhavRow{.symbol = "ABC", .open = 10, .high = 11, .low = 9, .close = 10.5,
                                     .volume = 1000, .isin = "INE000A01010", .name = "ABC LTD"}});

  // Found by the weekly backup's check in the background, then by the damage mark it leaves.
  for (const char* line : {"ERROR [NSE] kestrix.maintenance: Database kestrix.sqlite failed its integrity check and "
                           "no backup passes its check: the next update cannot restore it and ends with an error\n",
                           "ERROR [NSE] kestrix: Database kestrix.sqlite is damaged and no backup passes its check; "
                           "the update goes on with the damaged database\n"}) {
    fs::remove(data_dir() / "logs/kestrix.log");
    const auto r = run({"--update"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string log = log_text();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("restored"), std::string::npos) << log;
    EXPECT_EQ(ok_days(db), days_);
    EXPECT_TRUE(fs::exists(maintenance::damaged_flag(db)));
    EXPECT_FALSE(fs::exists(db.string() + ".damaged"));
  }
}

TEST_F(UpdateTest, ASecondUpdateOnTheSameDataFolderEndsAtOnceAndSpoilsNoBackup) {
  s_.exchanges["BSE"] = false;
  s_.save();
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  const fs::path db = s_.paths("NSE").db_path;
  // The weekly backup is due again, and the newest day comes slowly: the first update is still
  // busy when the second starts.
  fs::remove_all(data_dir() / "backups");
  {
    store::Store st(db);
    sqlite3_exec(st.con(), fmt::format("DELETE FROM days WHERE date = {}", days_.back()).c_str(), nullptr, nullptr,
                 nullptr);
  }
  const std::string zip = testing::make_zip(
      {{"x.csv", testing::nse_udiff_csv(days_.back(), {BhavRow{.symbol = "ABC", .open = 10, .high = 11, .low = 9,
                                                               .close = 10.5, .volume = 1000,
                                                               .isin = "INE000A01010", .name = "ABC LTD"}})}});
  fx_.serve(FakeExchange::nse_udiff_path(days_.back()), testing::trickling_answer(zip, zip.size() / 20 + 1, 0.1));
  fx_.serve(FakeExchange::nse_old_path(days_.back()), testing::trickling_answer(zip, zip.size() / 20 + 1, 0.1));

  std::optional<platform::ProcessResult> first;
  std::thread a([&] { first = run({"--update"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto second = run({"--update"});
  a.join();

  const std::string busy = "Another update is running on " + data_dir().string() + "; try again when it has finished.";
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, busy + "\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->exit_code, 0) << first->err;
  EXPECT_EQ(ok_days(db), days_);
  EXPECT_FALSE(fs::exists(db.string() + ".check_failed"));
  // The first update's backup is whole and checked.
  std::vector<fs::path> baks;
  for (const auto& e : fs::directory_iterator(data_dir() / "backups"))
    if (e.path().extension() != ".checked") baks.push_back(e.path());
  ASSERT_EQ(baks.size(), 1u);
  EXPECT_TRUE(baks[0].string().ends_with(".bak")) << baks[0];
  EXPECT_NE(log_text().find("checked: OK"), std::string::npos) << log_text();

  ASSERT_EQ(run({"--update"}).exit_code, 0);
  EXPECT_EQ(log_text().find("restored from"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find(busy), std::string::npos);
}

// The health report of the real program after real updates.
class HealthTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    s_.exports["csv"] = true;
    s_.save();
  }
  void hold_back(std::int64_t day) {
    for (const auto& path : {FakeExchange::nse_old_path(day), FakeExchange::nse_udiff_path(day),
                             FakeExchange::bse_old_path(day), FakeExchange::bse_udiff_path(day)})
      fx_.remove(path);
  }
  void serve_again(std::int64_t day) {
    fx_.serve_nse_day(day, {BhavRow{.symbol = "ABC", .open = 10, .high = 11, .low = 9, .close = 10.5,
                                    .volume = 1000, .isin = "INE000A01010", .name = "ABC LTD"}});
    fx_.serve_bse_day(day, {BhavRow{.symbol = "500001", .series = "A", .open = 10, .high = 11, .low = 9,
                                    .close = 10.5, .volume = 900, .isin = "INE000A01010", .name = "ABC LTD",
                                    .ticker = "ABC"}});
  }
  // The names in the health folder.
  std::vector<std::string> health_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data_dir() / "health")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static int exit_code_of(const std::string& result) { return result == "ok" ? 0 : result == "warn" ? 1 : 2; }
  static std::string lf(std::string text) {
    std::string out;
    for (char c : text)
      if (c != '\r') out += c;
    return out;
  }
  static std::string dmy(std::int64_t d) { return fmt::format("{:02}-{:02}-{:04}", d % 100, d / 100 % 100, d / 10000); }
};

TEST_F(HealthTest, HealthAfterUpdatesPrintsAndSavesTheReportOfTheNewDays) {
  const std::int64_t newest = days_.back();
  hold_back(newest);
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  ASSERT_EQ(run({"--install-schedule", "19:30"}).exit_code, 0);

  const auto full = run({"--health", "--full"});
  auto files = health_files();
  ASSERT_EQ(files.size(), 3u) << fmt::format("{}", fmt::join(files, " "));
  EXPECT_TRUE(files[0].starts_with("health_") && files[0].ends_with(".json")) << files[0];
  EXPECT_EQ(files[1].substr(0, files[1].size() - 4), files[0].substr(0, files[0].size() - 5));  // its ".txt"
  EXPECT_EQ(files[2], "last.json");
  const auto last = nlohmann::ordered_json::parse(read_file(data_dir() / "health/last.json"));
  EXPECT_EQ(full.exit_code, exit_code_of(last["result"].get<std::string>())) << full.out << full.err;
  EXPECT_EQ(full.out, lf(read_file(data_dir() / "health" / files[1])) + "\n");
  EXPECT_NE(full.out.find("(FULL REPORT)"), std::string::npos);
  EXPECT_NE(full.out.find("[OK  ] Automatic daily update: on (next run "), std::string::npos) << full.out;
  EXPECT_EQ(last["exchanges"]["NSE"]["last_day"], days_.end()[-2]);

  serve_again(newest);
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a report of its own second
  const auto simple = run({"--health"});
  EXPECT_EQ(simple.exit_code, exit_code_of(nlohmann::ordered_json::parse(
                                  read_file(data_dir() / "health/last.json"))["result"].get<std::string>()));
  for (const char* x : {"NSE", "BSE"}) {
    const std::string header =
        fmt::format("{}   (data up to {}; days checked: {})\n", x, dmy(newest), dmy(newest));
    EXPECT_NE(simple.out.find(header), std::string::npos) << header << simple.out;
  }
  files = health_files();
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.ends_with("_full.txt"); }),
            1);
  EXPECT_EQ(files.size(), 6u);  // two reports, the second with its full text, and last.json
}

// A wrong close in an exported file is found by the sample check of the exported files.
TEST_F(HealthTest, AChangedCloseInAnExportedFileFailsTheSampleCheck) {
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  const fs::path csv = s_.paths("NSE").export_dir("csv") / "ABC.csv";
  std::string text = read_file(csv);
  const auto at = text.rfind("10.5");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 4, "12.5");
  std::ofstream(csv, std::ios::binary | std::ios::trunc) << text;

  const auto r = run({"--health", "--full"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.out.find("file problem(s) in the price check"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fmt::format("General CSV ABC: {} close 12.5", dmy(days_.back()))), std::string::npos) << r.out;
}

// With both exchanges checked the companies listed on both are compared; with NSE alone they are not.
TEST_F(HealthTest, TheNseBseComparisonRunsOnlyWithBothExchanges) {
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  const auto both = run({"--health", "--full"});
  EXPECT_NE(both.out.find("\nNSE vs BSE\n"), std::string::npos) << both.out;

  s_.exchanges["BSE"] = false;
  s_.save();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a report of its own second
  const auto nse = run({"--health", "--full"});
  EXPECT_EQ(nse.out.find("NSE vs BSE"), std::string::npos) << nse.out;
}

// A file that drifted from its stock's prices is found by the rebuild check, listed, and
// rewritten by the next export.
TEST_F(HealthTest, ADriftedFileIsListedAndRewrittenByTheNextExport) {
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  const fs::path csv = s_.paths("NSE").export_dir("csv") / "ABC.csv";
  const std::string good = read_file(csv);
  std::string text = good;
  const auto at = text.rfind("10.5");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 4, "12.5");
  std::ofstream(csv, std::ios::binary | std::ios::trunc) << text;

  const auto r = run({"--health", "--full"});
  EXPECT_NE(r.out.find("Rebuild check: 1 stock file(s) differ from a fresh rebuild"), std::string::npos) << r.out;
  EXPECT_NE(read_file(data_dir() / "health" / "rebuild_NSE.json").find("\"ABC\""), std::string::npos);

  ASSERT_EQ(run({"--export"}).exit_code, 0);
  EXPECT_EQ(read_file(csv), good);
  EXPECT_FALSE(fs::exists(data_dir() / "health" / "rebuild_NSE.json"));
}

// ---- The health report beside an update, and on a damaged or moved data folder ----------------
//
// Real rows of both exchanges (the first stocks of an NSE UDiFF file and of a BSE equity file),
// served for the last weekdays with prices moving a little each day.

fs::path realdata() { return fs::path(KESTRIX_REALDATA); }

std::vector<BhavRow> real_nse_rows(std::size_t n) {
  std::vector<BhavRow> out;
  const auto records = util::parse_records(read_file(realdata() / "nse_udiff/BhavCopy_NSE_CM_0_0_0_20250829_F_0000.csv"));
  for (std::size_t i = 1; i < records.size() && out.size() < n; ++i) {
    const auto& r = records[i];
    if (r.size() < 25 || r[8] != "EQ") continue;
    out.push_back({.symbol = std::string(r[7]), .series = "EQ", .open = std::stod(std::string(r[14])),
                   .high = std::stod(std::string(r[15])), .low = std::stod(std::string(r[16])),
                   .close = std::stod(std::string(r[17])), .volume = std::stoll(std::string(r[24])),
                   .isin = std::string(r[6]), .name = std::string(r[13])});
  }
  return out;
}

std::vector<BhavRow> real_bse_rows(std::size_t n) {
  std::vector<BhavRow> out;
  const auto records = util::parse_records(read_file(realdata() / "bse_bhav_old/EQ030521.CSV"));
  for (std::size_t i = 1; i < records.size() && out.size() < n; ++i) {
    const auto& r = records[i];
    std::string name = util::trim(r[1]), ticker;
    for (char c : name)
      if (std::isalnum(static_cast<unsigned char>(c))) ticker += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back({.symbol = util::trim(r[0]), .series = util::trim(r[2]), .open = std::stod(std::string(r[4])),
                   .high = std::stod(std::string(r[5])), .low = std::stod(std::string(r[6])),
                   .close = std::stod(std::string(r[7])), .volume = std::stoll(std::string(r[11])), .name = name,
                   .ticker = ticker.substr(0, 10)});
  }
  return out;
}

class RealDataTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    if (!fs::exists(realdata())) GTEST_SKIP() << "real data folder absent: " << realdata();
    nse_ = real_nse_rows(120);
    bse_ = real_bse_rows(120);
    for (std::size_t i = 0; i < days_.size(); ++i) serve_day(i);
    s_.exports["metastock"] = s_.exports["nt8"] = s_.exports["csv"] = true;
    s_.save();
  }
  std::vector<BhavRow> moved(const std::vector<BhavRow>& rows, std::size_t i) const {
    std::vector<BhavRow> out = rows;
    const double f = 1 + 0.002 * static_cast<double>(i);
    for (auto& r : out) r.open *= f, r.high *= f, r.low *= f, r.close *= f;
    return out;
  }
  void serve_day(std::size_t i) {
    fx_.serve_nse_day(days_[i], moved(nse_, i));
    fx_.serve_bse_day(days_[i], moved(bse_, i));
  }
  void hold_back(std::int64_t day) {
    for (const auto& path : {FakeExchange::nse_old_path(day), FakeExchange::nse_udiff_path(day),
                             FakeExchange::bse_old_path(day), FakeExchange::bse_udiff_path(day)})
      fx_.remove(path);
  }
  // Every file under dir (relative path) with its bytes.
  static std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && !kestrix::testing::in_replaced_daily_set(e.path())) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
    return out;
  }
  // The finding lines of a printed report ("  [WARN] ...").
  static std::vector<std::string> finding_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("  [")) out.push_back(line);
    return out;
  }

  std::vector<BhavRow> nse_, bse_;
};

TEST_F(RealDataTest, AHealthCheckBesideAnUpdateChecksAndWritesNothing) {
  const std::int64_t newest = days_.back();
  hold_back(newest);
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  ASSERT_EQ(run({"--health"}).exit_code, 1);  // with no job running: as ever (a day is missing)
  const auto health_before = tree(data_dir() / "health");
  ASSERT_FALSE(health_before.empty());

  // The newest day comes slowly: the update is still busy when the check starts.
  const std::string zip = testing::make_zip({{"x.csv", testing::nse_udiff_csv(newest, moved(nse_, days_.size() - 1))}});
  fx_.serve(FakeExchange::nse_udiff_path(newest), testing::trickling_answer(zip, zip.size() / 20 + 1, 0.1));
  fx_.serve_bse_day(newest, moved(bse_, days_.size() - 1));
  std::optional<platform::ProcessResult> update;
  std::thread t([&] { update = run({"--update"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 300; ++i) {  // a slow machine: the update must hold the folder first
    const auto probe = platform::JobLock::try_take_for_check(data_dir());
    if (std::holds_alternative<platform::JobLock::Busy>(probe)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto health = run({"--health"});
  t.join();

  EXPECT_EQ(health.exit_code, 1);
  EXPECT_EQ(health.out, "An update is running on " + data_dir().string() + "; check again when it has finished.\n");
  EXPECT_EQ(tree(data_dir() / "health"), health_before);  // no report, no rebuild list
  ASSERT_TRUE(update);
  EXPECT_EQ(update->exit_code, 0) << update->err;

  // The update's files are what a fresh export of the same data writes.
  const fs::path fresh = dir_ / "fresh";
  fs::copy(data_dir(), fresh, fs::copy_options::recursive);
  fs::remove_all(fresh / "exports");
  config::Settings other = s_;
  other.data_dir = fresh.string();
  set("APPDATA", (dir_ / "appdata-fresh").string());
  other.save();
  ASSERT_EQ(run({"--export"}).exit_code, 0);
  EXPECT_EQ(tree(fresh / "exports"), tree(data_dir() / "exports"));
}

TEST_F(RealDataTest, ADatabaseCutToHalfIsNamedLeftAsItIsAndRestoredByTheNextUpdate) {
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  // The first update began with nothing stored: the second makes the first backup.
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  const fs::path db = s_.paths("NSE").db_path;
  fs::resize_file(db, fs::file_size(db) / 2);
  const std::string cut = read_file(db);

  const auto health = run({"--health"});
  EXPECT_EQ(health.exit_code, 2) << health.out;
  EXPECT_EQ(read_file(db), cut);
  ASSERT_EQ(maintenance::backups(db).size(), 1u);
  const auto made = maintenance::backup_date(maintenance::backups(db)[0].filename().string());
  EXPECT_NE(health.out.find(fmt::format("  [FAIL] Database integrity problem: kestrix.sqlite is damaged; the newest "
                                        "good backup ({}) is restored at the next update\n",
                                        health::_d(made))),
            std::string::npos)
      << health.out;
  EXPECT_NE(health.out.find("What to do: Click Download / Update now: it restores the newest good backup"),
            std::string::npos);
  EXPECT_EQ(health.out.find("itself failed"), std::string::npos) << health.out;
  EXPECT_NE(health.out.find("\nBSE   (data up to "), std::string::npos) << "the other exchange is checked";

  // The update restores the backup, which holds every day.
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  EXPECT_NE(log_text().find("WARNING [NSE] kestrix.maintenance: Database kestrix.sqlite restored from kestrix.sqlite."),
            std::string::npos)
      << log_text();
  EXPECT_EQ(ok_days(db), days_);
  EXPECT_EQ(read_file(db.string() + ".damaged"), cut);  // the damaged file, kept for a look
  EXPECT_FALSE(fs::exists(db.string() + ".check_failed"));
}

// With the database and its only backup damaged, the report promises no restore and says what
// the next update does; that update then does it.
TEST_F(RealDataTest, WithEveryBackupDamagedTheReportSaysWhatTheNextUpdateDoes) {
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  ASSERT_EQ(run({"--update"}).exit_code, 0);  // the first backup, of the days the first update stored
  const fs::path db = s_.paths("NSE").db_path;
  ASSERT_EQ(maintenance::backups(db).size(), 1u);
  const fs::path backup = maintenance::backups(db)[0];
  fs::resize_file(backup, fs::file_size(backup) / 2);
  fs::resize_file(db, fs::file_size(db) / 2);
  const std::string cut = read_file(db);

  const auto health = run({"--health"});
  EXPECT_EQ(health.exit_code, 2) << health.out;
  EXPECT_NE(health.out.find("  [FAIL] Database integrity problem: kestrix.sqlite is damaged and there is no good "
                            "backup to restore\n"),
            std::string::npos)
      << health.out;
  EXPECT_NE(health.out.find("What to do: The next update cannot repair it and stops for NSE with an error until the "
                            "file is replaced."),
            std::string::npos)
      << health.out;
  EXPECT_NE(health.out.find("  [WARN] No usable database backup\n"), std::string::npos) << health.out;
  EXPECT_EQ(health.out.find("is restored"), std::string::npos) << health.out;

  const auto update = run({"--update"});
  EXPECT_EQ(update.exit_code, 1);
  EXPECT_NE(log_text().find("ERROR [NSE] kestrix: NSE run failed"), std::string::npos) << log_text();
  EXPECT_EQ(read_file(db), cut);  // nothing put in its place
  EXPECT_FALSE(fs::exists(db.string() + ".damaged"));
  EXPECT_NE(log_text().find("INFO [BSE] kestrix: BSE done"), std::string::npos) << "the other exchange is updated";
}

TEST_F(RealDataTest, AMovedDataFolderGivesTheSameReportAndTheNextExportRewritesNothing) {
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  const auto before = run({"--health", "--full"});
  const fs::path moved_to = dir_ / "elsewhere" / "data";
  fs::create_directories(moved_to.parent_path());
  fs::rename(data_dir(), moved_to);
  s_.data_dir = moved_to.string();
  s_.save();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a report of its own second
  const auto after = run({"--health", "--full"});

  EXPECT_EQ(after.exit_code, before.exit_code) << after.out;
  // The free space of the drive moves with whatever else the machine writes meanwhile.
  const auto same = [](const std::string& line) {
    return line.find("Log") == std::string::npos && line.find("Rebuild check") == std::string::npos &&
           line.find("Disk space") == std::string::npos;
  };
  // The days a report checks are those since the report before it: the same apart from those.
  const auto findings = [&](const std::string& text) {
    std::vector<std::string> out = finding_lines(text);
    std::erase_if(out, [&](const std::string& l) { return !same(l); });
    for (auto& l : out) l = l.substr(0, l.find(", days "));
    return out;
  };
  const std::vector<std::string> b = findings(before.out), a = findings(after.out);
  EXPECT_EQ(a, b) << after.out;
  EXPECT_NE(after.out.find("[OK  ] MetaStock: all 120 stocks present"), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("[FAIL]"), std::string::npos) << after.out;

  const auto stocks = tree(moved_to / "exports/NSE/Stocks/CSV");
  ASSERT_EQ(run({"--export"}).exit_code, 0);
  const std::string log = read_file(moved_to / "logs/kestrix.log");
  EXPECT_NE(log.find("NSE export: 120 stocks, 0 updated with new bars only, 0 rewritten in full, 120 unchanged"), std::string::npos)
      << log;
  EXPECT_NE(log.find("BSE export: 120 stocks, 0 updated with new bars only, 0 rewritten in full, 120 unchanged"), std::string::npos)
      << log;
  EXPECT_EQ(tree(moved_to / "exports/NSE/Stocks/CSV"), stocks);
}

// A new symbol that starts far from the old one's last price does not join up, on either
// exchange, whether the old symbol stopped the day before or a week before.
TEST_F(RealDataTest, APlantedSymbolChangeGivesTheSameFindingOnBothExchanges) {
  ASSERT_EQ(run({"--update"}).exit_code, 0);
  const std::int64_t change = days_.end()[-2];
  const auto plant = [&](const std::string& x, const std::string& old, const std::string& fresh, std::int64_t stop) {
    store::Store st(s_.paths(x).db_path);
    const std::string q = fmt::format(
        "DELETE FROM bars WHERE symbol = '{0}' AND date >= {2}; DELETE FROM bars WHERE symbol = '{1}' AND date < {3};"
        "UPDATE bars SET open = open * 5000, close = close * 5000 WHERE symbol = '{0}';"
        "INSERT INTO symbol_changes (old, new, date) VALUES ('{0}', '{1}', {3})",
        old, fresh, stop, change);
    ASSERT_EQ(sqlite3_exec(st.con(), q.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  };
  plant("NSE", nse_[0].symbol, nse_[1].symbol, days_[1]);  // stopped a week before the change
  plant("BSE", bse_[0].symbol, bse_[1].symbol, change);     // stopped the day before
  const auto r = run({"--health", "--full"});
  for (const char* x : {"NSE", "BSE"}) {
    const std::string text = r.out.substr(r.out.find(fmt::format("\n{}   (data up to", x)));
    EXPECT_NE(text.find("[WARN] Symbol changes: 1 of 1 do not join up cleanly\n"), std::string::npos) << x << r.out;
    EXPECT_NE(text.find("): price jumps -100% at the change"), std::string::npos) << x << r.out;
  }
}

}  // namespace
}  // namespace kestrix
