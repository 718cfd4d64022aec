// The job frame shared by the run without a window and the window: what a sink is told, in which
// order and on which thread, when the job cannot start, runs, is stopped or loses its folder.
#include "kestrix/run/job.hpp"

#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/platform/job_lock.hpp"
#include "kestrix/run/cause.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "support/private_appdata.hpp"
#include "support/fault_disk.hpp"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::job {
namespace {

namespace fs = std::filesystem;

// Every call as one line, in the order made.
class Recorder final : public Sink {
 public:
  std::vector<std::string> calls;
  bool stop_after_first = false;
  fs::path remove_in_run;  // a folder the first exchange takes away

  void waiting(const std::string& line) override { add("waiting " + line); }
  void not_started(NotStarted why, const std::string& line) override {
    const char* kind = why == NotStarted::folder_lost ? "lost"
                       : why == NotStarted::read_only ? "read_only"
                       : why == NotStarted::unusable  ? "unusable"
                                                      : "busy";
    add(std::string("not_started ") + kind + " " + line);
  }
  void started() override { add("started"); }
  bool stop_requested() override {
    std::lock_guard lock(mu_);
    return stop_after_first && ran_ > 0;
  }
  void exchange(const std::string& x, std::size_t i) override {
    // Exchanges that run at once may both get here: the one that finds the folder gone already
    // has nothing to take away.
    std::error_code gone;
    if (!remove_in_run.empty()) fs::remove_all(remove_in_run, gone);
    std::lock_guard lock(mu_);
    ++ran_;
    calls.push_back("exchange " + x + " " + std::to_string(i) + " on " + logging::thread_name());
  }
  void folder_lost_during_run(const std::string& line) override { add("lost_during_run " + line); }
  void finished(std::int64_t differ) override { add(differ ? "finished " + std::to_string(differ) : "finished"); }
  void checks_ended(const std::vector<maintenance::CheckFailure>& failed) override {
    std::lock_guard lock(mu_);
    for (const auto& f : failed) failures.push_back(f.line);
  }
  std::vector<std::string> failures;  // the lines of the failed background checks

 private:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls.push_back(std::move(call));
  }
  std::mutex mu_;
  int ran_ = 0;
};

class JobFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.emplace("kestrix-job").dir();
    s_.data_dir = (dir_ / "data").string();
    s_.exchanges["NSE"] = true;
    s_.exchanges["BSE"] = true;
  }
  void TearDown() override {
    home_.reset();
  }

  std::optional<testing::PrivateAppData> home_;
  fs::path dir_;
  config::Settings s_;
};

TEST_F(JobFrame, AJobThatCannotStartSaysWhyOnceAndRunsNothing) {
  const std::string data = (dir_ / "data").string();
  struct Case {
    const char* name;
    void (*prepare)(config::Settings& s);
    std::string expected;
  };
  const std::vector<Case> cases{
      {"folder that held the data gone", [](config::Settings& s) { s.data_dir_used = s.data_dir; },
       "not_started lost " + config::lost_folder_message(data)},
      {"a file where the folder should be",
       [](config::Settings& s) { std::ofstream(s.data_dir) << "not a folder"; },
       "not_started unusable Data folder " + data + " cannot be used: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Settings s = s_;
    c.prepare(s);
    Recorder sink;
    run(s, false, sink);
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].substr(0, c.expected.size()), c.expected);
    if (fs::is_regular_file(data)) fs::remove(data);
    else EXPECT_FALSE(fs::exists(data));  // nothing made at the lost folder's path
  }

  // A drive mounted read-only: named as such, and no lock file tried there.
  fs::create_directories(data);
  std::ofstream(fs::path(data) / "kestrix.sqlite") << "";
  Recorder read_only;
  {
    kestrix::testing::FaultDisk disk;
    disk.fault = [](std::string_view op, const std::filesystem::path&) { return op == "access" ? EROFS : 0; };
    run(s_, false, read_only);
  }
  EXPECT_EQ(read_only.calls,
            std::vector<std::string>{"not_started read_only " + config::read_only_data_folder_message(data)});
  EXPECT_FALSE(fs::exists(fs::path(data) / "logs"));
  fs::remove_all(data);

  // Another job holds the folder.
  fs::create_directories(data);
  auto other = platform::JobLock::try_take(data);
  ASSERT_TRUE(other);
  Recorder sink;
  run(s_, false, sink);
  EXPECT_EQ(sink.calls, std::vector<std::string>{"not_started busy " + platform::busy_message(data)});
}

TEST_F(JobFrame, ExchangesRunOnNamedThreadsBetweenStartedAndTheEnd) {
  struct Case {
    bool parallel, stop_after_first, lose_folder;
    std::vector<std::string> expected;  // the exchanges' lines sorted, as parallel ones interleave
  };
  const std::string lost = "lost_during_run " + config::lost_folder_message(s_.data_dir);
  const std::vector<Case> cases{
      {true, false, false, {"exchange BSE 1 on bse-run", "exchange NSE 0 on nse-run", "finished", "started"}},
      // Stop is heeded only between exchanges run one after the other; the end comes all the same.
      {false, true, false, {"exchange NSE 0 on nse-run", "finished", "started"}},
      {true, true, false, {"exchange BSE 1 on bse-run", "exchange NSE 0 on nse-run", "finished", "started"}},
      // The folder gone at the end: no ordinary end.
      {false, false, true, {"exchange BSE 1 on bse-run", "exchange NSE 0 on nse-run", lost, "started"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.parallel << c.stop_after_first << c.lose_folder);
    config::Settings s = s_;
    s.run_parallel = c.parallel;
    Recorder sink;
    sink.stop_after_first = c.stop_after_first;
    if (c.lose_folder) sink.remove_in_run = s.data_dir;
    run(s, false, sink);
    ASSERT_FALSE(sink.calls.empty());
    EXPECT_EQ(sink.calls.front(), "started");
    EXPECT_EQ(sink.calls.back(), c.lose_folder ? lost : "finished");
    std::vector<std::string> sorted = sink.calls;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.expected);
    EXPECT_FALSE(c.lose_folder && fs::exists(s.data_dir));  // the moved log made nothing there
  }
}

// The end of a job: the cross-check before finished, the background checks after it, and what
// they found handed on.
TEST_F(JobFrame, TheCrossCheckAndTheBackgroundChecksEndTheJob) {
  struct Case {
    const char* name;
    std::function<std::int64_t(const config::Settings&)> cross_check;
    std::vector<maintenance::CheckFailure> found;
    std::string finished;
  };
  const std::vector<Case> cases{
      {"rows listed, a check failed", [](const config::Settings&) -> std::int64_t { return 3; },
       {{"NSE.db", "Backup NSE.db.part could not be renamed; tried again next update"}}, "finished 3"},
      {"a cross-check that throws counts no row",
       [](const config::Settings&) -> std::int64_t { throw std::runtime_error("locked"); }, {}, "finished"},
      {"no cross-check", {}, {}, "finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder sink;
    EndChecks checks;
    checks.cross_check = c.cross_check;
    // Waited for once the sink has been told the job finished.
    std::vector<std::string> calls_at_wait;
    checks.background = [&] {
      calls_at_wait = sink.calls;
      return c.found;
    };
    run(s_, false, sink, checks);
    EXPECT_EQ(sink.calls.back(), c.finished);
    EXPECT_EQ(calls_at_wait, sink.calls);
    std::vector<std::string> lines;
    for (const auto& f : c.found) lines.push_back(f.line);
    EXPECT_EQ(sink.failures, lines);
  }

  // A folder lost during the run: no cross-check, and no ordinary end; the checks are waited for.
  Recorder lost;
  lost.remove_in_run = s_.data_dir;
  int cross_checks = 0, waits = 0;
  run(s_, false, lost, EndChecks{[&](const config::Settings&) -> std::int64_t { return ++cross_checks; }, [&] {
                                   ++waits;
                                   return std::vector<maintenance::CheckFailure>{};
                                 }});
  EXPECT_EQ(cross_checks, 0);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(lost.calls.back(), "lost_during_run " + config::lost_folder_message(s_.data_dir));
}

// One exchange's ending read from what its run returned or threw.
TEST_F(JobFrame, AttemptReadsEveryEndingOfAnExchange) {
  using Kind = Outcome::Kind;
  fs::create_directories(s_.data_dir);
  const fs::path exports = dir_ / "exports";
  struct Case {
    const char* name;
    std::function<nlohmann::ordered_json()> body;
    Kind kind;
    bool data_folder_gone = false;
    // How the job's end weighs it: the exit status, and whether it waits for the user.
    int status = EXIT_ERROR;
    bool needs_the_user = false;
  };
  using J = nlohmann::ordered_json;
  const std::vector<Case> cases{
      {"a result", [] { return J{{"new_days", 1}}; }, Kind::done, false, EXIT_DONE},
      {"files not written", [] { return J{{"not_written", 2}}; }, Kind::incomplete},
      {"a pipe in a file's place", [] { return J{{"not_written", 1}, {"refused", 1}}; }, Kind::incomplete, false,
       EXIT_ERROR, true},
      {"a format on a read-only drive", [] { return J{{"read_only_folders", {"/media/csv"}}}; }, Kind::incomplete,
       false, EXIT_ERROR, true},
      {"no backup made", [] { return J{{"safety", maintenance::BACKUP_FAILED}}; }, Kind::incomplete, false,
       EXIT_ERROR, true},
      {"a damaged database no backup restored", [] { return J{{"safety", maintenance::DAMAGED}}; },
       Kind::incomplete, false, EXIT_ERROR, true},
      {"a backup made", [] { return J{{"safety", maintenance::BACKED_UP}}; }, Kind::done, false, EXIT_DONE},
      {"refused", []() -> J { throw nse_client::Blocked("403 from the exchange"); }, Kind::refused, false,
       EXIT_REFUSED},
      {"days failed", []() -> J { throw pipeline::DownloadFailed("2 days failed", false); }, Kind::download_failed},
      {"unreachable", []() -> J { throw pipeline::Unreachable("no answer", "timeout", 4); }, Kind::unreachable},
      {"a trading day missing", []() -> J { throw pipeline::TradingDayMissing("20250102 has no file"); },
       Kind::trading_day_missing},
      {"an export folder lost", [&]() -> J { throw util::FolderLost(exports, "exports cannot be found"); },
       Kind::folder_lost, false, EXIT_ERROR, true},
      {"the data folder lost", [&]() -> J { throw util::FolderLost(s_.data_dir, "data cannot be found"); },
       Kind::folder_lost, true, EXIT_ERROR, true},
      {"another error", []() -> J { throw std::out_of_range("bad bar"); }, Kind::failed},
      {"a write refused as read-only",
       [&]() -> J { throw std::filesystem::filesystem_error("cannot write", exports / "a.csv",
                                                             std::make_error_code(std::errc::read_only_file_system)); },
       Kind::failed, false, EXIT_ERROR, true},
      {"not an exception", []() -> J { throw 7; }, Kind::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = attempt(s_, "NSE", c.body);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.data_folder_gone, c.data_folder_gone);
    EXPECT_EQ(exit_status(o.kind), c.status);
    EXPECT_EQ(needs_the_user(o), c.needs_the_user);
  }

  // What the sinks word.
  const auto body_of = [&](std::string_view name) {
    return std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.name == name; })->body;
  };
  const Outcome unreachable = attempt(s_, "BSE", body_of("unreachable"));
  EXPECT_EQ(unreachable.what, "no answer");
  EXPECT_EQ(unreachable.reason, "timeout");
  EXPECT_EQ(unreachable.missing, 4);
  EXPECT_FALSE(attempt(s_, "BSE", body_of("days failed")).got_days);
  const auto& body = body_of;
  const Outcome failed = attempt(s_, "BSE", body("another error"));
  EXPECT_EQ(failed.type, "out_of_range");
  EXPECT_EQ(failed.failed_line, run_failed_line("BSE", std::out_of_range("bad bar")));
  EXPECT_FALSE(failed.read_only_drive);
  EXPECT_EQ(attempt(s_, "BSE", body("not an exception")).failed_line, "BSE run failed\nunknown error");
  const Outcome read_only = attempt(s_, "BSE", body("a write refused as read-only"));
  EXPECT_TRUE(read_only.read_only_drive);
  ASSERT_TRUE(read_only.cause);
  EXPECT_NE(read_only.cause->find("is read-only: it refuses every write"), std::string::npos) << *read_only.cause;
  EXPECT_EQ(read_only.failed_line.substr(0, read_only.failed_line.find('\n')), "BSE run failed: " + *read_only.cause);

  // A database error that lost the system's answer (SQLite keeps none for a refused write): the
  // drive is asked with a write of its own, which leaves nothing behind.
  const auto lost_errno = []() -> J { throw store::StoreError(778, "disk I/O error"); };
  EXPECT_FALSE(attempt(s_, "NSE", lost_errno).read_only_drive);
  EXPECT_TRUE(fs::is_empty(s_.data_dir));
  {
    kestrix::testing::FaultDisk disk;
    disk.fault = [](std::string_view op, const fs::path&) { return op == "temporary" ? EROFS : 0; };
    const Outcome o = attempt(s_, "NSE", lost_errno);
    EXPECT_TRUE(o.read_only_drive);
    EXPECT_TRUE(needs_the_user(o));
    EXPECT_EQ(o.cause, read_only_drive_cause(s_.data_dir));
  }

  // Any error once the data folder is gone is a write after it went.
  fs::remove_all(s_.data_dir);
  EXPECT_TRUE(attempt(s_, "NSE", body("another error")).data_folder_gone);
  EXPECT_TRUE(attempt(s_, "NSE", body("an export folder lost")).data_folder_gone);
}

}  // namespace
}  // namespace kestrix::job
