// The run without a window with stand-in exchange jobs: exit status, thread names, parallel
// and one-after-the-other runs, the result line and the cross-check call.
#include "kestrix/run/headless.hpp"
#include "kestrix/online/after_run.hpp"

#include "kestrix/exchange/bhavcopy.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/platform/job_lock.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/event.hpp"
#include "support/private_appdata.hpp"
#include "support/fault_disk.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_website.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kestrix::headless {
namespace {

namespace fs = std::filesystem;

using kestrix::testing::read_file;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Settings in a temporary APPDATA with a data folder; the log attached afresh per test.
class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.emplace("kestrix-headless").dir();
    s_.data_dir = (dir_ / "data").string();
    s_.exchanges["NSE"] = true;
    s_.exchanges["BSE"] = true;
    // The maker's site is never reached: a closed local port unless a test serves one.
    website_.emplace(testing::closed_port_base());
  }
  void TearDown() override {
    website_.reset();
    home_.reset();
  }
  std::string log_text() const { return read_file(dir_ / "data/logs/kestrix.log"); }

  // Runs headless with the settings saved first; jobs see the thread they run on.
  int run(const ExchangeJob& job, bool export_only = false) {
    s_.save();
    return headless(export_only, job, after_run::run);
  }

  std::optional<testing::PrivateAppData> home_;
  fs::path dir_;
  std::optional<testing::ScopedWebsiteEnv> website_;
  config::Settings s_;
};

pipeline::RunResult done_result() {
  return pipeline::RunResult{{"symbols", 2}, {"warnings", {"a locked folder"}}, {"new_days", 1},
                             {"last_day", nullptr}, {"history", pipeline::RunResult::object()},
                             {"indices", pipeline::RunResult::object()}, {"safety", ""}};
}

TEST_F(HeadlessTest, StatusIsTheHighestCodeOfTheExchanges) {
  struct Case {
    // "ok", "error", "blocked", "unwritten" (done, with files not written), "unsaved" (done,
    // with files the disk did not take), or done with that safety-check result.
    const char* nse;
    const char* bse;
    int status;
  };
  const Case cases[] = {{"ok", "ok", 0},         {"ok", "error", 1},         {"blocked", "error", 2},
                        {"error", "blocked", 2}, {"ok", "unwritten", 1},     {"unwritten", "blocked", 2},
                        // Gone on with a database that no backup could restore, or without the
                        // weekly backup: the job is not done.
                        {"damaged", "ok", 1},    {"ok", "backup_failed", 1}, {"restored", "low_space", 0},
                        {"backed_up", "ok", 0},  {"ok", "unsaved", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.nse) + "/" + c.bse);
    TearDown();
    SetUp();
    const auto job = [&](const config::Settings&, const std::string& x, bool) -> pipeline::RunResult {
      const std::string what = x == "NSE" ? c.nse : c.bse;
      if (what == "blocked") throw nse_client::Blocked("NSE is refusing downloads right now");
      if (what == "error") throw std::runtime_error("disk full");
      pipeline::RunResult r = done_result();
      r["not_written"] = what == "unwritten" ? 3 : 0;
      if (what == "unsaved") r["not_saved"] = "/data/exports/NSE";
      else if (what != "ok" && what != "unwritten") r["safety"] = what;
      return r;
    };
    EXPECT_EQ(run(job), c.status);
    const std::string log = log_text();
    const bool bse_failed = std::string(c.bse) == "error";
    EXPECT_EQ(count(log, "[BSE] kestrix: BSE run failed\nstd::runtime_error: disk full"), bse_failed ? 1u : 0u) << log;
    // A refusal is logged by the run itself, not here.
    EXPECT_EQ(log.find("refusing"), std::string::npos) << log;
  }
}

TEST_F(HeadlessTest, EachExchangeRunsOnAThreadNamedAfterIt) {
  std::mutex mu;
  std::map<std::string, std::string> names;
  const auto job = [&](const config::Settings&, const std::string& x, bool) {
    std::lock_guard lock(mu);
    names[x] = logging::thread_name();
    return done_result();
  };
  EXPECT_EQ(run(job), 0);
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"BSE", "bse-run"}, {"NSE", "nse-run"}}));
  // The result line leaves out the warnings and keeps the record's order.
  const std::string log = log_text();
  EXPECT_NE(log.find("INFO [NSE] kestrix: NSE done: {'symbols': 2, 'new_days': 1, 'last_day': None, "
                     "'history': {}, 'indices': {}, 'safety': ''}\n"),
            std::string::npos)
      << log;
}

TEST_F(HeadlessTest, InParallelBothRunAtOnceOtherwiseNseFinishesFirst) {
  // Parallel: NSE waits until BSE has started; run one after the other it would wait in vain.
  util::Event bse_started;
  bool nse_saw_bse = false;
  const auto parallel_job = [&](const config::Settings&, const std::string& x, bool) {
    if (x == "BSE") bse_started.set();
    else nse_saw_bse = bse_started.wait(std::chrono::seconds(20));
    return done_result();
  };
  EXPECT_EQ(run(parallel_job), 0);
  EXPECT_TRUE(nse_saw_bse);

  s_.run_parallel = false;
  std::mutex mu;
  std::vector<std::string> order;
  const auto serial_job = [&](const config::Settings&, const std::string& x, bool) {
    {
      std::lock_guard lock(mu);
      order.push_back(x + " start");
    }
    std::this_thread::yield();
    std::lock_guard lock(mu);
    order.push_back(x + " end");
    return done_result();
  };
  EXPECT_EQ(run(serial_job), 0);
  EXPECT_EQ(order, (std::vector<std::string>{"NSE start", "NSE end", "BSE start", "BSE end"}));
}

TEST_F(HeadlessTest, OnlyTickedExchangesRunAndExportOnlyIsPassedOn) {
  std::vector<std::string> seen;
  std::mutex mu;
  const auto job = [&](const config::Settings&, const std::string& x, bool export_only) {
    std::lock_guard lock(mu);
    seen.push_back(x + (export_only ? " export" : " update"));
    return done_result();
  };
  s_.exchanges["NSE"] = false;
  EXPECT_EQ(run(job, true), 0);
  EXPECT_EQ(seen, std::vector<std::string>{"BSE export"});

  seen.clear();
  s_.exchanges["BSE"] = false;
  EXPECT_EQ(run(job), 0);
  EXPECT_TRUE(seen.empty());
}

TEST_F(HeadlessTest, NoDataFolderReturnsThreeBeforeAnyExchange) {
  s_.data_dir.clear();
  bool called = false;
  const auto job = [&](const config::Settings&, const std::string&, bool) {
    called = true;
    return done_result();
  };
  EXPECT_EQ(run(job), 3);
  EXPECT_FALSE(called);
  const std::string log = read_file(dir_ / "appdata/KESTRIX_Tool/logs/kestrix.log");
  EXPECT_NE(log.find("No data folder chosen yet - open the program and choose one."), std::string::npos) << log;
}

// A desktop mounts a damaged drive read-only: the data folder is named as such before anything
// runs, on standard error and in the settings folder's log, and nothing is made in it.
TEST_F(HeadlessTest, ADataFolderOnADriveMountedReadOnlyIsNamedAndNothingRuns) {
  fs::create_directories(dir_ / "data");
  std::ofstream(dir_ / "data/kestrix.sqlite") << "";
  s_.save();
  struct ReadOnly {
    kestrix::testing::FaultDisk disk;
    ReadOnly() { disk.fault = [](std::string_view step, const std::filesystem::path&) { return step == "access" ? EROFS : 0; }; }
  };
  bool called = false;
  const auto job = [&](const config::Settings&, const std::string&, bool) {
    called = true;
    return done_result();
  };
  for (const bool export_only : {false, true}) {
    ::testing::internal::CaptureStderr();
    int code = 0;
    {
      const ReadOnly read_only;
      code = headless(export_only, job, after_run::run);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, EXIT_ERROR);
    EXPECT_EQ(err, "Data folder " + s_.data_dir + " is on a drive mounted read-only; nothing can be saved there\n" +
                       (export_only ? "Re-export" : "Update") + " finished with exit status 1 (error)\n");
    logging::detail::reset_for_tests();
  }
  EXPECT_FALSE(called);
  EXPECT_FALSE(fs::exists(dir_ / "data/logs"));
  const std::string log = read_file(dir_ / "appdata/KESTRIX_Tool/logs/kestrix.log");
  EXPECT_EQ(count(log, "is on a drive mounted read-only; nothing can be saved there"), 2u) << log;
}

TEST_F(HeadlessTest, TheRealJobFailsAnExchangeWhoseDatabaseCannotBeOpened) {
  s_.exchanges["BSE"] = false;
  const fs::path db = s_.paths("NSE").db_path;
  fs::create_directories(db.parent_path());
  std::ofstream(db, std::ios::binary) << std::string(4096, 'x');
  EXPECT_EQ(run(run_exchange), 1);
  const std::string log = log_text();
  EXPECT_NE(log.find("NSE run failed"), std::string::npos) << log;
}

TEST_F(HeadlessTest, AfterTheRunsTheCrossCheckLogsDifferingPricesOrWhyItWasSkipped) {
  // One company on both exchanges; BSE's close is 5% above NSE's on one of two days.
  fs::create_directories(s_.data_dir);
  for (const std::string x : {"NSE", "BSE"}) {
    store::Store st(s_.paths(x).db_path);
    for (const std::int64_t d : {20240708, 20240709}) {
      const double close = x == "BSE" && d == 20240709 ? 105.0 : 100.0;
      st.save_day(d, {bhavcopy::DayRow{.symbol = x == "NSE" ? "ABC" : "500001", .series = "EQ", .date = d,
                                       .open = 100, .high = 106, .low = 99, .close = close, .volume = 10,
                                       .isin = "INE000A01010", .name = "ABC LTD", .ticker = "", .prev = {}}});
    }
    st.close();
  }
  const auto job = [](const config::Settings&, const std::string&, bool) { return done_result(); };
  EXPECT_EQ(run(job), 0);
  std::string log = log_text();
  EXPECT_EQ(count(log, " kestrix: NSE/BSE cross-check: 1 prices differ by more than 2%\n"), 1u) << log;
  EXPECT_TRUE(fs::exists(fs::path(s_.data_dir) / "review" / CROSS_CHECK_FILE));

  // A damaged NSE database: a warning, and the exchanges' status stands.
  std::ofstream(s_.paths("NSE").db_path, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
  logging::detail::reset_for_tests();
  EXPECT_EQ(run(job), 0);
  log = log_text();
  EXPECT_EQ(count(log, " WARNING [-] kestrix: NSE/BSE cross-check skipped: "), 1u) << log;
  EXPECT_EQ(count(log, "prices differ"), 1u) << "only the first run's line";
}

TEST_F(HeadlessTest, AfterTheRunsTheMakersUnreadMessagesAreLoggedOnceADay) {
  testing::FakeWebsite site;
  website_.emplace(site);
  site.serve_news(R"({"messages": [{"id": "a", "title": "New version", "text": "Version 1.4 is out."},
                                   {"id": "b", "title": "Read", "text": "Seen already"}]})");
  s_.news_seen = {"b"};
  const auto job = [](const config::Settings&, const std::string&, bool) { return done_result(); };
  EXPECT_EQ(run(job), 0);
  std::string log = log_text();
  EXPECT_EQ(count(log, "INFO [-] kestrix: Message from Corvantis: New version - Version 1.4 is out.\n"), 1u) << log;
  EXPECT_EQ(count(log, "Message from Corvantis"), 1u) << log;
  EXPECT_EQ(site.news_requests().size(), 1u);
  const config::Settings saved = config::Settings::load();
  EXPECT_EQ(saved.news_checked.size(), 10u);
  EXPECT_EQ(saved.news_cache.size(), 2u);
  EXPECT_EQ(saved.news_seen, std::vector<std::string>{"b"});

  // A second run the same day asks nothing (the saved stamp is read back).
  logging::detail::reset_for_tests();
  EXPECT_EQ(headless(false, job, after_run::run), 0);
  EXPECT_EQ(site.news_requests().size(), 1u);
}

TEST(CrossCheck, RunsOnlyWithBothExchangesTickedAndNeverThrows) {
  char tmpl[] = "/tmp/kestrix-xcheck-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  config::Settings s;
  s.data_dir = dir.string();
  s.exchanges["NSE"] = true;
  s.exchanges["BSE"] = false;
  EXPECT_EQ(cross_check(s), 0);
  s.exchanges.erase("BSE");  // a missing entry counts as not ticked
  EXPECT_EQ(cross_check(s), 0);

  // Both ticked, but the NSE "database" is not one: the error becomes a warning and 0.
  s.exchanges["BSE"] = true;
  for (const auto& x : {"NSE", "BSE"}) {
    fs::create_directories(s.paths(x).db_path.parent_path());
    store::Store(s.paths(x).db_path).close();
  }
  std::ofstream(s.paths("NSE").db_path, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
  EXPECT_EQ(cross_check(s), 0);
  fs::remove_all(dir);
}

TEST(ResultText, RendersLikeTheLogShowsRecords) {
  const pipeline::RunResult r{{"n", 3},         {"x", 1.5},       {"whole", 2.0},  {"t", "it's"},
                              {"b", true},      {"none", nullptr}, {"list", {1, "a"}},
                              {"rec", {{"k", false}}}};
  EXPECT_EQ(result_text(r),
            "{'n': 3, 'x': 1.5, 'whole': 2.0, 't': 'it\\'s', 'b': True, 'none': None, 'list': [1, 'a'], "
            "'rec': {'k': False}}");
  EXPECT_EQ(result_text(pipeline::RunResult::object()), "{}");
}

// ---- One job per data folder, honest codes, a named settings problem ----

TEST_F(HeadlessTest, ASecondJobOnTheSameDataFolderEndsAtOnceTouchingNothing) {
  s_.exchanges["BSE"] = false;
  util::Event started, release;
  std::optional<int> first;
  std::thread a([&] {
    first = run([&](const config::Settings&, const std::string&, bool) {
      started.set();
      release.wait();
      return done_result();
    });
  });
  ASSERT_TRUE(started.wait(std::chrono::seconds(30)));
  bool second_ran = false;
  ::testing::internal::CaptureStderr();
  const int second = headless(
      false,
      [&](const config::Settings&, const std::string&, bool) {
        second_ran = true;
        return done_result();
      },
      after_run::run);
  const std::string err = ::testing::internal::GetCapturedStderr();
  release.set();
  a.join();
  const std::string line = "Another update is running on " + s_.data_dir + "; try again when it has finished.";
  EXPECT_EQ(second, EXIT_ERROR);
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(err, line + "\n");
  EXPECT_EQ(count(log_text(), "kestrix: " + line), 1u) << log_text();
  // The lock doing its job: a warning, which the health report does not read as a failed run.
  const std::string text = log_text();
  const auto at = text.find("kestrix: " + line);
  ASSERT_NE(at, std::string::npos);
  const auto start = text.rfind('\n', at) + 1;
  EXPECT_NE(text.substr(start, at - start).find(" WARNING ["), std::string::npos) << text;
  EXPECT_EQ(first, EXIT_DONE);
  // The lock ends with its job: the next one runs.
  EXPECT_EQ(run([](const config::Settings&, const std::string&, bool) { return done_result(); }), EXIT_DONE);
}

// A scheduled update must not be lost to a health check: it waits for the check, then runs.
TEST_F(HeadlessTest, AJobStartedDuringAHealthCheckWaitsForItThenRuns) {
  s_.exchanges["BSE"] = false;
  fs::create_directories(s_.data_dir);
  using platform::JobLock;
  std::optional<std::variant<JobLock, JobLock::Busy>> check(JobLock::try_take_for_check(s_.data_dir));
  ASSERT_TRUE(std::holds_alternative<JobLock>(*check));
  std::atomic<bool> ran{false};
  std::optional<int> code;
  std::thread job([&] {
    code = run([&](const config::Settings&, const std::string&, bool) {
      ran = true;
      return done_result();
    });
  });
  // A second check learns that an update is next as soon as the job holds its slot.
  const auto waiting = [&] {
    const auto probe = JobLock::try_take_for_check(s_.data_dir);
    return std::holds_alternative<JobLock::Busy>(probe) && std::get<JobLock::Busy>(probe) == JobLock::Busy::job;
  };
  for (int i = 0; i < 3000 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(waiting());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran);

  check.reset();
  job.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(code, EXIT_DONE);
  EXPECT_EQ(count(log_text(), "] kestrix: A health check is running on " + s_.data_dir +
                                  "; the update starts when it has finished."),
            1u)
      << log_text();
}

TEST_F(HeadlessTest, ADownloadThatStoredNothingEndsWithStatusOne) {
  s_.exchanges["BSE"] = false;
  const int code = run([](const config::Settings&, const std::string&, bool) -> pipeline::RunResult {
    throw pipeline::DownloadFailed("NSE: 2 day(s) could not be downloaded (HTTP 503); they are fetched again on the "
                                   "next run");
  });
  EXPECT_EQ(code, EXIT_ERROR);
  EXPECT_EQ(count(log_text(), "run failed"), 0u) << "the download step has said why";
}

TEST_F(HeadlessTest, AnExchangeThatCannotBeReachedEndsWithStatusOneAndTheNextRunStoresItsDays) {
  s_.exchanges["BSE"] = false;
  s_.start_date = "2024-05-27";  // 30 weekdays up to the fake clock's last complete day
  s_.indices = false;
  testing::FakeClock clock;
  const auto job = [&](const config::Settings& s, const std::string& x, bool) {
    pipeline::Runner r(s, nullptr, nullptr, nullptr, x, pipeline::RunnerOptions{&clock, nullptr});
    pipeline::RunResult result = r.run_all();
    r.close();
    return result;
  };
  const std::string db = s_.paths("NSE").db_path.string();
  {
    testing::ScopedExchangeEnv unplugged(testing::closed_port_base());
    const double t0 = clock.monotonic();
    EXPECT_EQ(run(job), EXIT_ERROR);
    EXPECT_LT(clock.monotonic() - t0, 60) << "back-off on the run's clock";
  }
  const std::string log = log_text();
  EXPECT_EQ(count(log, "ERROR [NSE] kestrix: NSE cannot be reached (connection refused); check the internet "
                       "connection. 30 missing day(s) are fetched on the next run."),
            1u)
      << log;
  EXPECT_EQ(count(log, "run failed"), 0u) << "the download step has said why";
  EXPECT_TRUE(store::Store(db).day_status().empty()) << "the days stay pending, unmarked";

  testing::FakeExchange fx;
  testing::ScopedExchangeEnv env(fx);
  for (std::int64_t d = 20240527; d <= 20240705; d = util::add_days(d, 1))
    if (util::weekday(d) < 5)
      fx.serve_nse_day(d, {{.symbol = "ABC", .open = 10, .high = 11, .low = 9, .close = 10, .volume = 5}});
  EXPECT_EQ(run(job), EXIT_DONE);
  EXPECT_EQ(store::Store(db).day_status().size(), 30u);
}

TEST_F(HeadlessTest, AnUnreadableSettingsFileIsNamedFirstAndKept) {
  const fs::path settings = config::Settings::path();
  {
    std::ofstream(settings) << "{\"data_dir\": \"/somewhere\",";
  }
  ::testing::internal::CaptureStderr();
  const int code =
      headless(false, [](const config::Settings&, const std::string&, bool) { return done_result(); }, after_run::run);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, EXIT_NO_DATA_FOLDER);
  const std::string first_line = err.substr(0, err.find('\n'));
  EXPECT_EQ(first_line.rfind("Settings file " + settings.string() + " could not be read (", 0), 0u) << err;
  EXPECT_TRUE(first_line.ends_with("); kept as settings.json.bad")) << err;
  EXPECT_NE(first_line.find("parse error"), std::string::npos) << err;
  EXPECT_EQ(read_file(fs::path(settings.string() + ".bad")), "{\"data_dir\": \"/somewhere\",");
  // The settings folder's log names it too.
  EXPECT_EQ(count(read_file(dir_ / "appdata/KESTRIX_Tool/logs/kestrix.log"), first_line), 1u);
}

// ---- A log that cannot take its lines --------------------------------------------------------

// The disk under the data folder is full (its log file is /dev/full) and the export's file
// write fails on it: the scheduler's mail must still say why and how the run ended.
TEST_F(HeadlessTest, OnAFullDiskTheErrorAndTheClosingLineReachStandardError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  fs::create_directories(dir_ / "data/logs");
  fs::create_symlink("/dev/full", dir_ / "data/logs/kestrix.log");
  const fs::path csv = dir_ / "data/exports/NSE/CSV/ABC.csv";
  fs::create_directories(csv.parent_path());
  struct NoSpace {
    kestrix::testing::FaultDisk disk;
    NoSpace() { disk.fault = [](std::string_view step, const std::filesystem::path&) { return step == "write" ? ENOSPC : 0; }; }
  };
  const auto job = [&](const config::Settings&, const std::string& x, bool) {
    if (x == "NSE") {
      const NoSpace full;
      util::write_file_atomic(csv, "20240708,10,11,9,10.5,1000\n");
    }
    return done_result();
  };
  ::testing::internal::CaptureStderr();
  const int code = run(job);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(code, EXIT_ERROR);
  EXPECT_EQ(count(err, "Logging error: Cannot write the log file " + (dir_ / "data/logs/kestrix.log").string() +
                           ": No space left on device\n"),
            1u)
      << err;
  EXPECT_EQ(count(err, " ERROR [NSE] kestrix: NSE run failed\nstd::system_error: cannot write " + csv.string() +
                           ": No space left on device\n"),
            1u)
      << err;
  EXPECT_EQ(count(err, " kestrix: Update finished with exit status 1 (error)\n"), 1u) << err;
  EXPECT_TRUE(err.ends_with(" kestrix: Update finished with exit status 1 (error)\n")) << err;
  // The information lines stay off the console.
  for (const char* quiet : {"started (", "BSE done"}) EXPECT_EQ(err.find(quiet), std::string::npos) << err;
}

// What the job printed on standard error itself is not printed again when the log loses it, and
// a job that ends early closes with its status too.
TEST_F(HeadlessTest, LinesPrintedByTheJobAreNotRepeatedWhenTheLogLosesThem) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const fs::path settings = config::Settings::path();
  fs::create_directories(settings.parent_path() / "logs");
  fs::create_symlink("/dev/full", settings.parent_path() / "logs/kestrix.log");
  std::ofstream(settings) << "{\"data_dir\": ";
  ::testing::internal::CaptureStderr();
  const int code =
      headless(false, [](const config::Settings&, const std::string&, bool) { return done_result(); }, after_run::run);
  const auto err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(code, EXIT_NO_DATA_FOLDER);
  EXPECT_EQ(count(err, "Settings file " + settings.string() + " could not be read ("), 1u) << err;
  EXPECT_EQ(count(err, "Logging error: "), 1u) << err;
  EXPECT_EQ(count(err, " WARNING [-] kestrix: No data folder chosen yet - open the program and choose one.\n"), 1u)
      << err;
  EXPECT_TRUE(err.ends_with(" INFO [-] kestrix: Update finished with exit status 3 (no data folder)\n")) << err;
}

}  // namespace
}  // namespace kestrix::headless
