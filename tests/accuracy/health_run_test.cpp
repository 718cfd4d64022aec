// One exchange's checks in their order, and the whole health run from settings to files.
#include <sqlite3.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "kestrix/store/config.hpp"
#include "kestrix/accuracy/run.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/store/maintenance.hpp"
#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/platform/job_lock.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/event.hpp"
#include "kestrix/util/fs.hpp"
#include "support/fault_disk.hpp"
#include "support/fake_clock.hpp"
#include "health/finding_print.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace kestrix::health {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;
using kestrix::testing::read_file;

// Tuesday 14-01-2025 14:30 on the PC's clock (UTC here): 20:00 in India, after publishing.
const auto NOW = util::to_sys_days(20250114) + std::chrono::hours(14) + std::chrono::minutes(30);
// The seven weekdays from Monday 6 to Tuesday 14 January 2025, without the weekend of the 11th and
// 12th. The first equals the start date in reset_settings and the last is the day of NOW, so a
// database holding exactly these days has no gap and counts as up to date. Changing one of the
// three means changing the others.
const std::vector<std::int64_t> DAYS{20250106, 20250107, 20250108, 20250109, 20250110, 20250113, 20250114};

// Base fixture: a temporary data folder, a faked amount of free space, a fake clock and changed
// environment variables. The constructor body uses tmp, env, disk_ and s, which works because
// members are built before it runs. A test fills the folder, calls run with options() and compares
// the findings as plain text lines.
class HealthRun : public ::testing::Test {
 public:
  // The expected file names and times, such as health_20250114_143000, are NOW in local time, so
  // the zone is pinned to UTC for the whole process. tzset makes the C library take up the new TZ
  // value.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }

  HealthRun() {
    reset_settings();
    free_space(50'000'000'000);
    // Each variable is saved before it is overwritten; saving afterwards would record the test's
    // value instead of the user's.
    env.save("PATH");
    setenv("PATH", (tmp / "no-bin").c_str(), 1);  // no crontab: no daily-task finding
    env.save("APPDATA");
    setenv("APPDATA", (tmp / "appdata").c_str(), 1);
  }
  // Capacity stays at 100 GB, and both the free and the available figure become the given number.
  // The lambda copies that number, so it stays valid after this call returns; the 0 it returns
  // stands for no error. Calling it again within a test replaces the earlier figure.
  void free_space(std::uintmax_t bytes) {
    disk_.space_of = [bytes](const fs::path&, fs::space_info& out) {
      out = fs::space_info{100'000'000'000, bytes, bytes};
      return 0;
    };
  }
  // The free space the checks are told of.
  kestrix::testing::FaultDisk disk_;

  // Only NSE ticked, no index check, a calendar from Monday 06-01-2025.
  void reset_settings() {
    // Starting from a fresh Settings object drops whatever an earlier case changed, which is why
    // RunPerCase calls this before each setup. The data folder is the temporary folder itself, so
    // the reports land in tmp/health.
    s = config::Settings();
    s.data_dir = tmp.path().string();
    s.start_date = s.bse_start_date = "2025-01-06";
    s.extra_trading_days.clear();
    s.exchanges["NSE"] = true;
    s.exchanges["BSE"] = false;
    s.indices = false;
  }
  // A database of the exchange whose days hold the given status.
  void database(const std::string& x, const std::vector<std::int64_t>& days, const char* status = "ok") {
    // Days are added to whatever the file already holds, so two calls can mix statuses in one
    // database. Each day claims 1000 rows, the source of the "1,000 rows" in the freshness
    // finding. The ASSERT leaves just this helper, not the calling test, though it still marks the
    // test as failed. The connection closes on return, before the checks open the file.
    store::Store st(s.paths(x).db_path);
    for (const auto d : days) {
      const std::string q = fmt::format("INSERT INTO days (date, status, rows) VALUES ({}, '{}', 1000)", d, status);
      ASSERT_EQ(sqlite3_exec(st.con(), q.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
  }
  // Plants the previous report that the next run reads. The stream is a temporary, so the file is
  // flushed and closed by the end of the statement.
  void last_json(const Json& j) {
    fs::create_directories(tmp / "health");
    std::ofstream(tmp / "health/last.json") << j.dump();
  }

  // Fields not named here (save, full, stop) keep their defaults, and a test changes them on the
  // returned object. The callback and the clock pointer refer to the fixture, so the options must
  // not outlive it.
  RunOptions options() {
    return {.now = NOW, .deep = false, .progress = [this](const std::string& t) { progress.push_back(t); },
            .clock = &clock};
  }
  // "section level title" of every finding.
  static Lines titles(const Json& items) {
    // Being static, it can be called from the check lambdas of RunPerCase that capture nothing.
    Lines out;
    for (const auto& f : items) out.push_back(fmt::format("{} {} {}", f["section"].get<std::string>(),
                                                          f["level"].get<std::string>(), f["title"].get<std::string>()));
    return out;
  }
  // A missing health folder and an empty one both give an empty set. A test that must tell them
  // apart asks fs::exists itself.
  std::set<std::string> health_files() const {
    std::set<std::string> out;
    if (fs::exists(tmp / "health"))
      for (const auto& e : fs::directory_iterator(tmp / "health")) out.insert(e.path().filename().string());
    return out;
  }

  kestrix::testing::TempDir tmp;
  kestrix::testing::FakeClock clock;
  kestrix::testing::EnvGuard env;
  config::Settings s;
  Lines progress;
};

// ---- One exchange ----------------------------------------------------------------------------

class ExchangeRun : public HealthRun {
 protected:
  // The object is kept in ex rather than returned by value, so that a test can still look at its r
  // and con after run has returned or thrown. The previous report is an empty object, so all
  // stored days count as new. The callback records a stage's text before it throws, and it throws
  // just at the stage named in fail_at.
  Exchange& make(bool deep = false) {
    ex = std::make_unique<Exchange>(s, "NSE", rep, Json::object(), NOW, SAMPLE, 7, deep,
                                    [this](const std::string& t) {
                                      progress.push_back(t);
                                      if (t == fail_at) throw std::runtime_error("stage failed");
                                    },
                                    clock);
    return *ex;
  }
  Lines lines() const {
    Lines out;
    for (const auto& f : rep.items()) out.push_back(fmt::format("{} {} {}", f.section, f.level, f.title));
    return out;
  }

  // The exchange writes its findings into this report, which the tests read afterwards. It is
  // declared before ex and is therefore destroyed after it.
  Report rep;
  std::unique_ptr<Exchange> ex;
  std::string fail_at;
};

// Joins two lists in order, so an expected result can be written as a sum of its stages. The left
// side is taken by value: in a chain such as a + b + c the temporary grows while the named
// constants stay unchanged.
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The freshness findings of a database of DAYS, and the export and accuracy findings of a data
// folder where nothing was exported yet (every format ticked, no split or bonus stored).
Lines data_lines(const std::string& x) {
  return {x + " ok Data is up to date: last trading day 14-01-2025", x + " ok Newest day's file complete: 1,000 rows"};
}
// The order is part of the expectation. The first six lines belong to the export stage, one for
// the exchange and five for its format folders; the last two come from later stages. The test that
// stops at the sample stocks takes exactly the first six, so a new format here means changing that
// number too.
Lines unexported(const std::string& x) {
  return {x + " fail Nothing has been exported yet for " + x,
          x + " fail Corvantis Data Tool folder is missing",
          x + " fail NinjaTrader 8 folder is missing",
          x + " fail MetaStock folder is missing",
          x + " fail AmiBroker folder is missing",
          x + " fail General CSV folder is missing",
          x + " ok Ex-date check: no split or bonus in the data",
          x + " info Previous-close check starts with the next download"};
}

// Looking for the database must not create it, as opening a missing file with SQLite's default
// flags would. The empty object returned matters to the whole run: an exchange with no data is
// still listed but not compared with the other one.
TEST_F(ExchangeRun, WithoutADatabaseOneFindingAndNoFileMade) {
  EXPECT_EQ(make().run(), Json::object());
  EXPECT_EQ(rep.items(), (std::vector<HealthFinding>{
                             {"NSE", "fail", "No data downloaded yet", "", "Click Download / Update now."}}));
  EXPECT_TRUE(progress.empty());
  EXPECT_FALSE(fs::exists(s.paths("NSE").db_path));
}

// The path exists, so a mere existence test would take the folder for a database. The check has to
// recognise it before SQLite gives its own, less helpful error, and must leave the folder in
// place. Unlike a missing database, this case goes on to the backup finding.
TEST_F(ExchangeRun, AFolderInPlaceOfTheDatabaseIsNamedSoNotAsADiskError) {
  fs::create_directories(s.paths("NSE").db_path);
  EXPECT_EQ(make().run(), Json::object());
  EXPECT_EQ(lines(), (Lines{"NSE fail Database kestrix.sqlite is a folder, not a database file",
                            "NSE warn No database backup yet"}));
  for (const auto& f : rep.items()) EXPECT_EQ(f.detail.find("I/O"), std::string::npos) << f.detail;
  // What the update does meanwhile: it stops before any backup.
  EXPECT_NE(rep.items().at(0).fix.find(" Until then the update stops for NSE with an error. "), std::string::npos)
      << rep.items().at(0).fix;
  EXPECT_EQ(rep.items().at(1).fix, "A new backup can only be made of a sound database: see the database problem "
                                   "above.");
  EXPECT_TRUE(fs::is_directory(s.paths("NSE").db_path));
}

// Both calls fill the same file: two holidays and one failed day. The days table is thus not
// empty, yet holds no day with status ok, and that alone decides. The early return must still
// release the reader and the connection, hence the two null checks.
TEST_F(ExchangeRun, WithoutAnOkDayOneFindingAndTheConnectionClosed) {
  database("NSE", {20250106, 20250107}, "holiday");
  database("NSE", {20250108}, "error");
  Exchange& e = make();
  EXPECT_EQ(e.run(), Json::object());
  EXPECT_EQ(rep.items(), (std::vector<HealthFinding>{
                             {"NSE", "fail", "No trading day downloaded yet", "", "Click Download / Update now."}}));
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(e.r, nullptr);
  EXPECT_EQ(e.con, nullptr);
}

// Index data and the deep check are both switched on, so this is the longest list for one
// exchange. All seven days are new because there is no previous report. Missing index data gives a
// finding without a progress text of its own, so six texts stand beside thirteen findings.
TEST_F(ExchangeRun, ChecksInOrderWithTheirProgressTexts) {
  database("NSE", DAYS);
  s.indices = true;
  const HealthExchangeInfo info = make(/*deep=*/true).run();
  EXPECT_EQ(info.dump(), R"({"last_day":20250114,"new_days":[20250106,20250107,20250108,20250109,20250110,)"
                         R"(20250113,20250114],"rebuild_checked":""})");
  EXPECT_EQ(progress, (Lines{"NSE: data", "NSE: export folders", "NSE: sample stocks", "NSE: splits / bonuses",
                             "NSE: accuracy", "NSE: database integrity"}));
  EXPECT_EQ(lines(), (data_lines("NSE") + unexported("NSE") +
                      Lines{"NSE warn No index data yet", "NSE ok Database integrity OK (0 s)",
                            "NSE warn No database backup yet"}));
  EXPECT_EQ(ex->con, nullptr);
}

// The same database as in the test before, with both switches off. The index line, the integrity
// line and the integrity progress text go; the backup warning stays, so it must not depend on the
// deep check.
TEST_F(ExchangeRun, IndicesAndDeepOffDropTheirFindingsOnly) {
  database("NSE", DAYS);
  make(/*deep=*/false).run();
  EXPECT_EQ(progress, (Lines{"NSE: data", "NSE: export folders", "NSE: sample stocks", "NSE: splits / bonuses",
                             "NSE: accuracy"}));
  EXPECT_EQ(lines(), data_lines("NSE") + unexported("NSE") + Lines{"NSE warn No database backup yet"});
}

// Exchange::run lets the error through instead of turning it into a finding; the whole run does
// that, as RunPerCase shows. What was found before the third stage stays in the report: two data
// lines and six export lines. The connection must be closed on this path as well.
TEST_F(ExchangeRun, AnErrorInTheSampleStageKeepsEarlierFindingsAndClosesTheConnection) {
  database("NSE", DAYS);
  fail_at = "NSE: sample stocks";
  Exchange& e = make();
  EXPECT_THROW(e.run(), std::runtime_error);
  const Lines exports = unexported("NSE");
  EXPECT_EQ(lines(), data_lines("NSE") + Lines(exports.begin(), exports.begin() + 6));
  EXPECT_EQ(e.r, nullptr);
  EXPECT_EQ(e.con, nullptr);
}

// The exchange's files that a user can reach and its runs read: a pipe, a folder or a device in
// the place of one is named with what to do, never opened, and the checks go on.
TEST_F(ExchangeRun, InputsThatAreNoFileAreNamedAndTheChecksGoOn) {
  // The database is sound, so any finding beyond the usual ones comes from the four wrong inputs
  // below.
  database("NSE", DAYS);
  const config::ExchangePaths p = s.paths("NSE");
  fs::create_directories(p.review_dir);
  fs::create_directories(tmp / "health");
  // Opening a pipe for reading normally blocks until someone writes to it. If a check opened one
  // of these, the test would hang rather than fail, so the type has to be looked at first.
  ASSERT_EQ(::mkfifo(p.manual_actions_path.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((p.review_dir / "auto_corporate_actions.csv").c_str(), 0600), 0);
  fs::create_directories(tmp / "health" / "rebuild_NSE.json");
  // The link is followed to a character device, so the finding speaks of a device and not of a
  // link.
  fs::create_symlink("/dev/null", p.review_dir / "export_token.txt");
  EXPECT_NO_THROW(make().run());
  const Lines named{
      "NSE warn Manual corporate-action file manual_corporate_actions.csv: it is a named pipe, not a file",
      "NSE warn File of the splits and bonuses confirmed by the other exchange review/auto_corporate_actions.csv: "
      "it is a named pipe, not a file",
      "NSE warn List of stocks to write again health/rebuild_NSE.json: it is a folder, not a file",
      "NSE warn Export token review/export_token.txt: it is a device, not a file"};
  // The four input findings come before the data stage, and the usual list follows complete. Wrong
  // inputs add lines and take none away.
  EXPECT_EQ(lines(), named + data_lines("NSE") + unexported("NSE") + Lines{"NSE warn No database backup yet"});
  EXPECT_EQ(rep.items().at(0).fix, "Remove it (or move it away); the next update makes a new manual file for your "
                                   "corrections.");
  EXPECT_TRUE(fs::is_fifo(p.manual_actions_path));
}

// ---- The whole run ---------------------------------------------------------------------------

struct RunCase {
  // One row of RunPerCase. setup changes the fixture and the options before the run; check gets
  // the report, the progress texts and the names found in the health folder afterwards.
  const char* name;
  std::function<void(HealthRun&, RunOptions&)> setup;
  std::function<void(const HealthReport&, const Lines& progress, const std::set<std::string>& files)> check;
  // Left out, this is empty, and the case then demands that the health logger wrote nothing at
  // all.
  Lines logged{};  // what the health logger wrote, "LEVEL message"
};

// Eleven lines: two for the data, eight for exports and accuracy, one for the backup. The counts
// used in the cases below build on this.
const Lines NSE_OK = data_lines("NSE") + unexported("NSE") + Lines{"NSE warn No database backup yet"};
// Without a previous report the log is read from seven days before NOW, hence 07-01-2025 14:30.
// The 50 GB is the fixture's 50'000'000'000 bytes in decimal units.
const Lines GENERAL_OK{"General ok Log: no warnings or errors since 07-01-2025 14:30",
                       "General ok Disk space: 50 GB free"};
// What a run with default options leaves behind: the short text, the full text, the dated JSON and
// last.json, which the next run reads as its previous report.
const std::set<std::string> SAVED{"health_20250114_143000.txt", "health_20250114_143000_full.txt",
                                  "health_20250114_143000.json", "last.json"};

// Runs the whole check once per row, each time in an emptied data folder with fresh settings. Rows
// that need the temporary folder's path in their check capture this; the others use just their
// arguments.
TEST_F(HealthRun, RunPerCase) {
  const RunCase cases[] = {
      {"no data folder chosen", [](HealthRun& t, RunOptions&) { t.s.data_dir.clear(); },
       [](const HealthReport& r, const Lines& progress, const std::set<std::string>& files) {
         EXPECT_EQ(titles(r["all_items"]), Lines{"General fail No data folder chosen"});
         EXPECT_EQ(r["all_items"][0]["fix"], "Choose it in Settings.");
         EXPECT_EQ(r["result"], "fail");
         EXPECT_EQ(r["exchanges"], Json::object());
         EXPECT_EQ(r["data_dir"], "");
         EXPECT_FALSE(r.contains("file"));
         EXPECT_TRUE(progress.empty());
         EXPECT_TRUE(files.empty());
       }},
      // An external drive that is not plugged in: named as such, not as a folder never chosen,
      // and the checks that need no data folder still run.
      {"a data folder that cannot be found",
       [](HealthRun& t, RunOptions&) { t.s.data_dir = (t.tmp / "gone").string(); },
       [this](const HealthReport& r, const Lines& progress, const std::set<std::string>&) {
         EXPECT_EQ(titles(r["all_items"]), (Lines{"General fail Data folder " + (tmp / "gone").string() +
                                                      " cannot be found",
                                                  "General ok Disk space: 50 GB free on the settings folder's drive"}));
         EXPECT_EQ(r["all_items"][0]["fix"],
                   "If it is on an external drive, connect the drive and check again; choose another folder in "
                   "Settings only if you moved it.");
         EXPECT_EQ(r["result"], "fail");
         EXPECT_EQ(r["data_dir"], (tmp / "gone").string());
         EXPECT_FALSE(r.contains("file"));
         EXPECT_TRUE(progress.empty());
         // The missing folder must not be created: a new folder at the place where a drive is
         // normally mounted would hide the real fault.
         EXPECT_FALSE(fs::exists(tmp / "gone"));
       }},
      // A file where the folder should be is no missing drive: connecting one would not help.
      {"a data folder path that is a file",
       [](HealthRun& t, RunOptions&) {
         // The setting is changed first and the file is then written at that very path, so the
         // data folder exists but is a regular file.
         t.s.data_dir = (t.tmp / "data.txt").string();
         std::ofstream(t.s.data_dir) << "notes";
       },
       [this](const HealthReport& r, const Lines& progress, const std::set<std::string>& files) {
         EXPECT_EQ(titles(r["all_items"]),
                   (Lines{"General fail Data folder " + (tmp / "data.txt").string() + " is a file, not a folder",
                          "General ok Disk space: 50 GB free on the settings folder's drive"}));
         EXPECT_EQ(r["all_items"][0]["fix"], "Choose the data folder in Settings.");
         EXPECT_EQ(r["result"], "fail");
         EXPECT_TRUE(progress.empty());
         EXPECT_TRUE(files.empty());
         EXPECT_TRUE(fs::is_regular_file(tmp / "data.txt"));
       }},
      {"no exchange ticked", [](HealthRun& t, RunOptions&) { t.s.exchanges["NSE"] = false; },
       [](const HealthReport& r, const Lines& progress, const std::set<std::string>& files) {
         EXPECT_EQ(titles(r["all_items"]), Lines{"General warn No exchange is ticked"} + GENERAL_OK);
         EXPECT_EQ(r["result"], "warn");
         EXPECT_EQ(progress, Lines{"log and disk"});
         EXPECT_EQ(files, SAVED);
         // Just the end is compared, since the temporary folder in front of it differs from run to
         // run.
         EXPECT_TRUE(r["file"].get<std::string>().ends_with("/health/health_20250114_143000.txt")) << r["file"];
       }},
      {"only NSE ticked", [](HealthRun& t, RunOptions&) { t.database("NSE", DAYS); },
       [](const HealthReport& r, const Lines& progress, const std::set<std::string>&) {
         EXPECT_EQ(titles(r["all_items"]), NSE_OK + GENERAL_OK);
         EXPECT_EQ(r["exchanges"].dump(),
                   R"({"NSE":{"last_day":20250114,"new_days":[20250106,20250107,20250108,20250109,20250110,)"
                   R"(20250113,20250114],"rebuild_checked":""}})");
         EXPECT_EQ(progress, (Lines{"NSE: data", "NSE: export folders", "NSE: sample stocks",
                                    "NSE: splits / bonuses", "NSE: accuracy", "log and disk"}));
       }},
      {"BSE ticked without a database",
       [](HealthRun& t, RunOptions&) {
         t.database("NSE", DAYS);
         t.s.exchanges["BSE"] = true;
       },
       [](const HealthReport& r, const Lines& progress, const std::set<std::string>&) {
         EXPECT_EQ(titles(r["all_items"]), NSE_OK + Lines{"BSE fail No data downloaded yet"} + GENERAL_OK);
         // An exchange without data appears with an empty object, while one whose checks threw is
         // left out altogether, as a later case shows. Neither is compared with the other
         // exchange.
         EXPECT_EQ(r["exchanges"]["BSE"], Json::object());
         EXPECT_EQ(std::count(progress.begin(), progress.end(), "NSE vs BSE"), 0);
       }},
      {"both with data are compared",
       [](HealthRun& t, RunOptions&) {
         t.database("NSE", DAYS);
         t.database("BSE", DAYS);
         t.s.exchanges["BSE"] = true;
       },
       [](const HealthReport& r, const Lines& progress, const std::set<std::string>&) {
         EXPECT_EQ(r["exchanges"].size(), 2u);
         // Five stages for each of the two exchanges make ten, then come the comparison and "log
         // and disk", twelve in all. The comparison is therefore the last but one.
         EXPECT_EQ(progress.size(), 12u);
         EXPECT_EQ(progress.end()[-2], "NSE vs BSE");
       }},
      {"an exchange whose checks fail",
       [](HealthRun& t, RunOptions&) {
         t.database("NSE", DAYS);
         t.database("BSE", DAYS);
         t.s.exchanges["BSE"] = true;
         // The previous report can be parsed, but its last day of NSE is text. NSE fails on it
         // while BSE, which has no entry there, runs through. The created time is exactly seven
         // days before NOW, so the log finding still matches GENERAL_OK.
         t.last_json({{"created", "2025-01-07T14:30:00"}, {"exchanges", {{"NSE", {{"last_day", "abc"}}}}}});
       },
       [](const HealthReport& r, const Lines& progress, const std::set<std::string>&) {
         const Lines all = titles(r["all_items"]);
         // Three lines for NSE (two data findings, then the failure), eleven for BSE and two
         // general ones make sixteen. It is an ASSERT because the slices below step three places
         // into the list and would run past the end of a shorter one.
         ASSERT_EQ(all.size(), 16u);
         EXPECT_EQ(Lines(all.begin(), all.begin() + 3),
                   (Lines{"NSE ok Data is up to date: last trading day 14-01-2025",
                          "NSE ok Newest day's file complete: 1,000 rows", "NSE fail The health check itself failed"}));
         EXPECT_EQ(r["all_items"][2]["detail"],
                   "invalid_argument: the previous report's last day of NSE is not a whole number: \"abc\"");
         EXPECT_EQ(r["all_items"][2]["fix"], "Send this report.");
         EXPECT_EQ(Lines(all.begin() + 3, all.end()),
                   data_lines("BSE") + unexported("BSE") + Lines{"BSE warn No database backup yet"} + GENERAL_OK);
         EXPECT_FALSE(r["exchanges"].contains("NSE"));
         EXPECT_TRUE(r["exchanges"].contains("BSE"));
         EXPECT_EQ(std::count(progress.begin(), progress.end(), "NSE vs BSE"), 0);
         EXPECT_EQ(r["result"], "fail");
       },
       {"ERROR Health check of NSE failed\ninvalid_argument: the previous report's last day of NSE is not a whole "
        "number: \"abc\""}},
      {"an error that is no exception class",
       [](HealthRun& t, RunOptions& o) {
         t.database("NSE", DAYS);
         o.progress = [](const std::string& text) {
           // An int does not derive from std::exception, so a handler for that class alone would
           // let it escape and end the whole run. It has no message either, hence the detail
           // "unknown error".
           if (text == "NSE: data") throw 42;
         };
       },
       [](const HealthReport& r, const Lines&, const std::set<std::string>&) {
         EXPECT_EQ(titles(r["all_items"]).front(), "NSE fail The health check itself failed");
         EXPECT_EQ(r["all_items"][0]["detail"], "unknown error");
         EXPECT_EQ(r["exchanges"], Json::object());
       },
       {"ERROR Health check of NSE failed\nunknown error"}},
      {"save false", [](HealthRun&, RunOptions& o) { o.save = false; },
       [](const HealthReport& r, const Lines&, const std::set<std::string>& files) {
         EXPECT_TRUE(files.empty());
         EXPECT_FALSE(r.contains("file"));
         // Not saving concerns the files alone: the text is still made and returned, so a caller
         // can show it.
         EXPECT_TRUE(r["text"].get<std::string>().starts_with("Corvantis Daybook 1.3.24 - HEALTH STATUS\n"));
       }},
      {"full given true overrides the setting",
       [](HealthRun& t, RunOptions& o) {
         t.database("NSE", DAYS);
         t.s.full_health = false;
         o.full = true;
       },
       [](const HealthReport& r, const Lines&, const std::set<std::string>& files) {
         // The JSON type keeps its keys in the order they were inserted, so this comparison checks
         // the order as well as the names. With full on, items is already the complete list. The
         // three keys for a second, full version are absent, and so is the _full.txt file.
         Lines keys;
         for (const auto& [k, v] : r.items()) keys.push_back(k);
         EXPECT_EQ(keys, (Lines{"app", "version", "created", "data_dir", "result", "headline", "exchanges", "items",
                                "full", "text", "file"}));
         EXPECT_EQ(titles(r["items"]), NSE_OK + GENERAL_OK);
         EXPECT_EQ(files, (std::set<std::string>{"health_20250114_143000.txt", "health_20250114_143000.json",
                                                 "last.json"}));
       }},
      {"full given false overrides the setting",
       [](HealthRun& t, RunOptions& o) {
         t.s.full_health = true;
         o.full = false;
       },
       [](const HealthReport& r, const Lines&, const std::set<std::string>&) {
         Lines keys;
         for (const auto& [k, v] : r.items()) keys.push_back(k);
         // With full off, items is the shortened list, and all_items, full_result and
         // full_headline carry the complete one beside it. The other cases read all_items for that
         // reason.
         EXPECT_EQ(keys, (Lines{"app", "version", "created", "data_dir", "result", "headline", "exchanges", "items",
                                "full", "all_items", "full_result", "full_headline", "text", "file"}));
         EXPECT_EQ(r["full"], false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "health");
    // Databases, reports and stray files of the case before are removed. A leftover last.json
    // would otherwise change the new days and the time from which the log is read.
    for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove_all(e.path());
    reset_settings();
    progress.clear();
    // The defaults are made before setup, so that a case can override single fields of them.
    RunOptions o = options();
    c.setup(*this, o);
    // A new capture in each round keeps one case's messages out of the next. It has to exist
    // before run, or the messages would be missed.
    kestrix::testing::LogCapture log("kestrix.health");
    const HealthReport r = run(s, o);
    c.check(r, progress, health_files());
    EXPECT_EQ(log.lines(), c.logged);
  }
}

TEST_F(HealthRun, TheLogIsReadFromThePreviousReportsTime) {
  // created is what the previous report holds, since is the time the log finding must show, and
  // warned tells whether a warning is logged. Seconds are cut off, not rounded: 08:05:59 gives
  // 08:05. 30 February has the right shape but is no date, so checking the pattern alone is not
  // enough. An unusable time falls back to seven days before NOW.
  const struct {
    Json created;
    const char* since;
    bool warned;
  } cases[] = {
      {nullptr, "07-01-2025 14:30", false},  // no previous report
      {"2025-01-10T08:05:59", "10-01-2025 08:05", false},
      {"2025-01-10T08:05:00.250", "10-01-2025 08:05", false},
      {"", "07-01-2025 14:30", false},
      // Not a time this program writes: a full report all the same, and a new last.json.
      {"yesterday", "07-01-2025 14:30", true},
      {"2025-01-10 08:05:00", "07-01-2025 14:30", true},
      {"2025-02-30T08:05:00", "07-01-2025 14:30", true},
      {5, "07-01-2025 14:30", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created.dump());
    fs::remove_all(tmp / "health");
    // Null means that no file is written at all, not a file with a null in it.
    if (!c.created.is_null()) last_json({{"created", c.created}});
    kestrix::testing::LogCapture log("kestrix.health");
    const HealthReport r = run(s, options());
    EXPECT_EQ(titles(r["all_items"]).front(), fmt::format("NSE fail No data downloaded yet"));
    EXPECT_EQ(titles(r["all_items"]).at(1), fmt::format("General ok Log: no warnings or errors since {}", c.since));
    EXPECT_EQ(log.lines().size(), c.warned ? 1u : 0u);
    // The warning quotes the value as JSON, so text appears in quotation marks and the number 5
    // without them.
    if (c.warned) {
      EXPECT_TRUE(log.lines()[0].starts_with("WARNING The previous health report's time " + c.created.dump()))
          << log.lines()[0];
    }
    // Whatever the old time was, the new report is stored with the time of this run, so a bad
    // value troubles a single run.
    EXPECT_EQ(Json::parse(read_file(tmp / "health/last.json"))["created"], "2025-01-14T14:30:00");
  }
}

// ---- Faults: a folder in use, a damaged database, a full disk -----------------------------------

TEST_F(HealthRun, AFolderInUseByAnUpdateIsNotCheckedAndNothingIsWritten) {
  database("NSE", DAYS);
  // Holds the data folder's lock as an update would. Holder and check are in the same process
  // here, so the lock has to refuse a second taker there as well.
  std::optional<platform::JobLock> update = platform::JobLock::try_take(tmp.path());
  ASSERT_TRUE(update);
  // A try block instead of EXPECT_THROW, because the message with the folder's name is compared
  // too. ADD_FAILURE catches the case where run returns normally.
  try {
    run(s, options());
    ADD_FAILURE() << "the check ran beside an update";
  } catch (const Busy& e) {
    EXPECT_EQ(std::string(e.what()),
              "An update is running on " + s.data_dir + "; check again when it has finished.");
  }
  // The refusal has to come before the first stage and before the health folder is made.
  EXPECT_TRUE(progress.empty());
  EXPECT_FALSE(fs::exists(tmp / "health"));

  update.reset();  // once the update has ended, the check runs as ever
  EXPECT_EQ(run(s, options())["exchanges"].size(), 1u);
  EXPECT_TRUE(fs::exists(tmp / "health/last.json"));
}

// A database that cannot be read whole is named with what happens next, left byte for byte as
// it is (the update restores it), and flagged; the checks that need no database still run.
TEST_F(HealthRun, ADamagedDatabaseIsNamedLeftAsItIsAndFlaggedForTheNextUpdate) {
  const fs::path db = s.paths("NSE").db_path;
  // The date in the name is what the findings use: 20250113 is one day before NOW, which gives "1
  // day(s) old" and "(13-01-2025)".
  const fs::path backup = maintenance::backup_dir(db) / "kestrix.sqlite.20250113.bak";
  // Days and a few thousand bars, so that the second half of the file holds data pages.
  const auto build = [&] {
    database("NSE", DAYS);
    store::Store st(db);
    // One transaction around all 3000 inserts; otherwise SQLite would commit each row separately,
    // which is far slower.
    std::string q = "BEGIN;";
    for (int i = 0; i < 3000; ++i)
      q += fmt::format("INSERT INTO bars (symbol, series, date, open, high, low, close, volume) VALUES "
                       "('S{:04}', 'EQ', 20250114, 10, 11, 9, 10.5, 100);",
                       i);
    ASSERT_EQ(sqlite3_exec(st.con(), (q + "COMMIT").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  };
  enum class Backup { none, good, damaged };
  const struct {
    const char* name;
    // Applied to the database after the backup has been copied. The lambdas hold db by reference,
    // which is fine since it lives as long as the test.
    std::function<void()> damage;
    Backup backup;
    std::string title;  // of the database's finding
    std::string then;   // the beginning of its fix
  } cases[] = {
      {"cut to half", [&] { fs::resize_file(db, fs::file_size(db) / 2); }, Backup::good,
       "NSE fail Database integrity problem: kestrix.sqlite is damaged; the newest good backup (13-01-2025) is "
       "restored at the next update",
       "Click Download / Update now: it restores the newest good backup"},
      {"emptied", [&] { fs::resize_file(db, 0); }, Backup::good,
       "NSE fail Database integrity problem: kestrix.sqlite is empty; the newest good backup (13-01-2025) is "
       "restored at the next update",
       "Click Download / Update now: it restores the newest good backup"},
      // Without a backup the update takes an empty file for a new database.
      {"emptied, no backup", [&] { fs::resize_file(db, 0); }, Backup::none,
       "NSE fail Database integrity problem: kestrix.sqlite is empty and there is no backup to restore",
       "The next update starts the database anew and downloads the whole history again."},
      {"not a database", [&] { std::ofstream(db, std::ios::binary | std::ios::trunc) << std::string(8192, 'x'); },
       Backup::none,
       "NSE fail Database integrity problem: kestrix.sqlite is damaged and there is no backup to restore",
       "The next update cannot repair it and stops for NSE with an error until the file is replaced."},
      // A backup that the restore would skip is no backup to promise.
      {"emptied, its backup cut short", [&] { fs::resize_file(db, 0); }, Backup::damaged,
       "NSE fail Database integrity problem: kestrix.sqlite is empty and there is no good backup to restore",
       "The next update cannot restore it: it starts the database anew and downloads the whole history again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove_all(e.path());
    // The order matters: build a sound database, copy it as the backup, shorten the copy if the
    // case asks for it, and damage the original last. Damaging first would spoil the backup too
    // and change the expected findings.
    build();
    if (c.backup != Backup::none) {
      fs::create_directories(backup.parent_path());
      fs::copy_file(db, backup);
      if (c.backup == Backup::damaged) fs::resize_file(backup, fs::file_size(backup) / 2);
    }
    c.damage();
    // Read after the damage and before the run, so the later comparison shows what the check
    // itself did to the file.
    const std::string bytes = read_file(db);
    const std::string backup_bytes = c.backup == Backup::none ? "" : read_file(backup);
    RunOptions o = options();
    o.deep = true;
    const HealthReport r = run(s, o);

    const Lines all = titles(r["all_items"]);
    // Exactly one, although several stages may meet the same damage; naming it again in each would
    // bury the advice. All findings are printed if the count is wrong.
    EXPECT_EQ(std::count(all.begin(), all.end(), c.title), 1) << fmt::format("{}", fmt::join(all, "\n"));
    for (const auto& f : r["all_items"])
      if (f["title"] == c.title.substr(std::string("NSE fail ").size())) {
        EXPECT_TRUE(f["fix"].get<std::string>().starts_with(c.then)) << f["fix"];
      }
    // Damage has to be recognised as such; the general finding for an unexpected error would mean
    // that an exception escaped from a stage.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& t) { return t.find("itself failed") != t.npos; }),
              0);
    const char* backup_line = c.backup == Backup::good   ? "NSE ok Database backup 1 day(s) old"
                              : c.backup == Backup::none ? "NSE warn No database backup yet"
                                                         : "NSE warn No usable database backup";
    EXPECT_NE(std::find(all.begin(), all.end(), backup_line), all.end());
    EXPECT_EQ(Lines(all.end() - 2, all.end()), GENERAL_OK);
    EXPECT_EQ(r["result"], "fail");
    EXPECT_TRUE(r.contains("file"));
    EXPECT_EQ(read_file(db), bytes);  // never restored, replaced or written
    // The data folder was emptied at the start of the case, so this flag was made by this run and
    // not left by an earlier one.
    EXPECT_TRUE(fs::exists(maintenance::damaged_flag(db)));
    EXPECT_FALSE(fs::exists(db.string() + ".damaged"));
    if (c.backup != Backup::none) {
      EXPECT_EQ(read_file(backup), backup_bytes);
    }
  }
}

// The per-stock summary of a database that never had it built is worked out beside the file, so
// that the check leaves the database exactly as it found it.
TEST_F(HealthRun, TheChecksWriteNothingToTheDatabase) {
  const fs::path db = s.paths("NSE").db_path;
  database("NSE", DAYS);
  {
    store::Store st(db);
    // Removes the per-stock summary and the mark that says it is ready, leaving two bars of one
    // stock. The checks then need a summary the file does not have, which is where a write would
    // be tempting.
    const char* q =
        "INSERT INTO bars (symbol, series, date, open, high, low, close, volume) VALUES "
        "('ABC', 'EQ', 20250113, 10, 11, 9, 10.5, 100), ('ABC', 'EQ', 20250114, 10, 11, 9, 10.5, 100);"
        "DELETE FROM sym_range; DELETE FROM meta WHERE key = 'sym_range_ready';"
        "INSERT INTO meta (key, value) VALUES ('display_map', '{\"ABC\": \"ABC\"}')";
    ASSERT_EQ(sqlite3_exec(st.con(), q, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // The inner block has closed its connection by now, so nothing is still to be written when the
  // bytes are read.
  const std::string bytes = read_file(db);
  RunOptions o = options();
  o.deep = true;
  const HealthReport r = run(s, o);
  EXPECT_EQ(r["exchanges"]["NSE"]["last_day"], 20250114);
  EXPECT_EQ(read_file(db), bytes);
  // Opened after the byte comparison, so that this connection cannot influence it. The mark is
  // still missing, so the check worked without storing the summary.
  store::Store st(db);
  EXPECT_EQ(st.get_meta("sym_range_ready"), std::nullopt);
}

// The report's files are the program's own: a link at last.json is read through as the
// previous report, then replaced by the new file; the user's file behind it keeps its bytes.
TEST_F(HealthRun, TheReportFilesReplaceALinkAtTheirName) {
  database("NSE", DAYS);
  const fs::path user = tmp / "user.json";
  const std::string previous = R"({"created": "2025-01-10T10:00:00", "exchanges": {}})";
  // The created time differs from the seven-day default, so the log finding "since 10-01-2025
  // 10:00" proves that the file behind the link was read.
  std::ofstream(user) << previous;
  fs::create_directories(tmp / "health");
  fs::create_symlink(user, tmp / "health/last.json");
  const HealthReport r = run(s, options());
  const Lines found = titles(r["all_items"]);
  EXPECT_NE(std::find(found.begin(), found.end(), "General ok Log: no warnings or errors since 10-01-2025 10:00"),
            found.end());
  // Writing through the link would leave it in place and overwrite the user's file. The two checks
  // together show that the name was replaced instead.
  EXPECT_FALSE(fs::is_symlink(tmp / "health/last.json"));
  EXPECT_EQ(read_file(user), previous);
}

// A full drive: the disk finding comes first, the report is still made and returned, and one
// warning says why it is not on disk; the result counts both.
TEST_F(HealthRun, AReportThatCannotBeSavedIsStillMadeWithTheDiskFirstAndTheReason) {
  database("NSE", DAYS);
  free_space(500'000'000);
  // Held in an optional so that the fault can end at a chosen point, before the folder is
  // inspected below. The fixture's own disk_ goes on supplying the free space, as the 500 MB
  // finding shows.
  std::optional<kestrix::testing::FaultDisk> disk(std::in_place);
  disk->fault = [](std::string_view step, const std::filesystem::path&) { return step == "write" ? ENOSPC : 0; };
  kestrix::testing::LogCapture log("kestrix.health");
  const HealthReport r = run(s, options());
  disk.reset();

  const Lines all = titles(r["all_items"]);
  // The size is checked first because front and back of an empty list are undefined. Low space
  // moves the disk finding from its usual place at the end to the front, and the next count makes
  // sure it is not repeated there.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front(), "General fail Only 500 MB free on the data drive");
  EXPECT_EQ(std::count(all.begin(), all.end(), "General fail Only 500 MB free on the data drive"), 1);
  EXPECT_TRUE(all.back().starts_with("General warn The report could not be saved (")) << all.back();
  EXPECT_NE(all.back().find(std::strerror(ENOSPC)), std::string::npos) << all.back();
  EXPECT_EQ(r["result"], "fail");
  EXPECT_FALSE(r.contains("file"));
  // The text has to include the warning about the failed save, so it cannot be the one made before
  // saving was tried.
  EXPECT_NE(r["text"].get<std::string>().find("[WARN] The report could not be saved ("), std::string::npos);
  // No partly written file may stay behind under any name.
  EXPECT_EQ(health_files(), (std::set<std::string>{}));
  ASSERT_EQ(log.lines().size(), 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_TRUE(log.lines()[0].starts_with("WARNING Health report not saved: ")) << log.lines()[0];
}

// The advice on a report that cannot be saved fits the system's reason: space only for a full
// disk, permissions for a folder that refuses writing.
TEST_F(HealthRun, TheAdviceOnAReportThatCannotBeSavedFitsItsCause) {
  // The two errors that speak of access share one advice with the system's own words in brackets;
  // a full disk and everything else get their own. Telling a user to free space when permissions
  // are the problem would send him the wrong way.
  const struct {
    int err;
    std::string fix;
  } cases[] = {
      {ENOSPC, "Free some space on the data drive, then run Health status again."},
      {EACCES, "The health folder cannot be written (Permission denied): check the data folder's permissions."},
      {EROFS, "The health folder cannot be written (Read-only file system): check the data folder's permissions."},
      {EIO, "Check the data folder and its drive, then run Health status again. If it stays, send this report."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::optional<kestrix::testing::FaultDisk> disk(std::in_place);
    // The fault strikes at opening the file, earlier than the failing write in the test before. c
    // is captured by reference, so the fault must end within this round, as reset does.
    disk->fault = [&c](std::string_view step, const std::filesystem::path&) { return step == "open" ? c.err : 0; };
    kestrix::testing::LogCapture log("kestrix.health");
    const HealthReport r = run(s, options());
    disk.reset();
    const Json& last = r["all_items"].back();
    // The message names the short text file, so saving stops at the first file that fails instead
    // of adding a warning for each.
    EXPECT_EQ(last["title"], fmt::format("The report could not be saved (cannot write {}: {})",
                                         (tmp / "health/health_20250114_143000.txt").string(), std::strerror(c.err)));
    EXPECT_EQ(last["fix"], c.fix);
    EXPECT_FALSE(r.contains("file"));
  }
}

// A data folder on a drive mounted read-only: one finding says so first, the checks still read
// what is there, and no save is tried (which would only say the same again).
TEST_F(HealthRun, ADataFolderOnADriveMountedReadOnlyIsOneFindingAndNothingIsSaved) {
  database("NSE", DAYS);
  std::optional<kestrix::testing::FaultDisk> disk(std::in_place);
  // Just the test for write access fails, and reading goes on as usual. In the advice test the
  // same error comes at opening instead, so there a save is tried and reported as failed.
  disk->fault = [](std::string_view step, const std::filesystem::path&) { return step == "access" ? EROFS : 0; };
  const HealthReport r = run(s, options());
  disk.reset();
  const Lines all = titles(r["all_items"]);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(),
            "General fail Data folder " + s.data_dir + " is on a drive mounted read-only; nothing can be saved there");
  for (const auto& line : all) EXPECT_EQ(line.find("could not be saved"), std::string::npos) << line;
  // One finding that needs the database's content is enough to show that the stages still ran and
  // read it.
  EXPECT_NE(std::find(all.begin(), all.end(), "NSE ok Newest day's file complete: 1,000 rows"), all.end())
      << fmt::format("{}", fmt::join(all, "\n"));
  EXPECT_EQ(r["result"], "fail");
  EXPECT_FALSE(r.contains("file"));
  EXPECT_EQ(health_files(), (std::set<std::string>{}));
}

// The window's stop (or its closing) ends the check at its next stage: nothing is reported
// or saved, and no exchange gets a failure for it.
TEST_F(HealthRun, AStopEndsTheCheckAtItsNextStage) {
  database("NSE", DAYS);
  // 0 stops before the run begins, 1 during the first stage's progress text and 3 during the
  // third, "NSE: sample stocks". The start and the middle of an exchange are thus both covered.
  for (const int stop_after : {0, 1, 3}) {
    SCOPED_TRACE(stop_after);
    fs::remove_all(tmp / "health");
    progress.clear();
    auto stop = std::make_shared<util::Event>();
    RunOptions o = options();
    // Sets the stop from inside the callback, as a window would while the check is running. run
    // must notice it before it announces another stage, so the number of texts afterwards equals
    // stop_after exactly.
    o.progress = [&](const std::string& t) {
      progress.push_back(t);
      if (static_cast<int>(progress.size()) == stop_after) stop->set();
    };
    if (stop_after == 0) stop->set();
    o.stop = stop;
    kestrix::testing::LogCapture log("kestrix.health");
    // Cancelled must pass through the handling that turns an exchange's errors into a finding. If
    // it were caught there, the run would go on, log an error and save a report, which the checks
    // below would show.
    EXPECT_THROW(run(s, o), nse_client::Cancelled);
    EXPECT_EQ(static_cast<int>(progress.size()), stop_after);
    EXPECT_TRUE(health_files().empty());
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace kestrix::health
