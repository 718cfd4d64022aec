// The job frame shared by the run without a window and the window: what a sink is told, in which
// order and on which thread, when the job cannot start, runs, is stopped or loses its folder.
#include "kestrix/run/job.hpp"

#include "kestrix/logging.hpp"
#include "kestrix/platform/job_lock.hpp"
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
    const char* kind = why == NotStarted::folder_lost ? "lost" : why == NotStarted::unusable ? "unusable" : "busy";
    add(std::string("not_started ") + kind + " " + line);
  }
  void started() override { add("started"); }
  bool stop_requested() override {
    std::lock_guard lock(mu_);
    return stop_after_first && ran_ > 0;
  }
  void exchange(const std::string& x, std::size_t i) override {
    if (!remove_in_run.empty()) fs::remove_all(remove_in_run);
    std::lock_guard lock(mu_);
    ++ran_;
    calls.push_back("exchange " + x + " " + std::to_string(i) + " on " + logging::thread_name());
  }
  void folder_lost_during_run(const std::string& line) override { add("lost_during_run " + line); }
  void finished() override { add("finished"); }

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
            std::vector<std::string>{"not_started unusable " + config::read_only_data_folder_message(data)});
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

}  // namespace
}  // namespace kestrix::job
