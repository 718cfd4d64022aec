// Step order, skip rules after Stop, the run result and step timing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "fixture.hpp"

namespace kestrix::pipeline {
namespace {

using testing::LogLines;
using testing::keys;

// A run whose steps only record that they ran; `on_step` may stop the run or raise.
class ScriptedRunner : public Runner {
 public:
  using Runner::Runner;

  // Names of the steps in the order they were entered. A step that throws is listed too, because
  // its name is added before the hook runs.
  std::vector<std::string> calls;
  // Called with the step's name from inside that step; left empty, the steps just return their
  // fixed values.
  std::function<void(const std::string&)> on_step;

  std::string safety_check() override {
    step("safety check");
    return "backed_up";
  }
  // The 3 comes back as `new_days` in the merged result, replacing the -1 that export_ puts there.
  int download(std::optional<util::DateTime>) override {
    step("download");
    return 3;
  }
  BackfillResult backfill_history() override {
    step("older history");
    return {};
  }
  Record refresh_indices() override {
    step("indices");
    return Record{{"days", 2}};
  }
  // run_all must not ask for a forced refresh; the same holds for the export below.
  void refresh_actions(bool force) override {
    EXPECT_FALSE(force);
    step("splits/bonuses");
  }
  RunResult export_(bool force) override {
    EXPECT_FALSE(force);
    step("export");
    Record r = Record::object();
    r["symbols"] = 5;
    r["new_days"] = -1;  // overwritten in place by run_all
    r["warnings"] = Record::array();
    return r;
  }

 private:
  // Recording comes before the hook, so the call lists in the tests below include the step that
  // stopped the run or raised.
  void step(const std::string& name) {
    calls.push_back(name);
    if (on_step) on_step(name);
  }
};

const std::vector<std::string> ALL_STEPS{"safety check", "download", "older history", "indices", "splits/bonuses",
                                         "export"};
// The keys run_all supplies itself, in order. A result with exactly these keys shows that the
// export contributed nothing.
const std::vector<std::string> RUN_KEYS{"new_days", "last_day", "history", "indices", "safety", "days_waiting"};

class StepsTest : public testing::PipelineTest {
 protected:
  std::unique_ptr<ScriptedRunner> make(Progress progress = nullptr) {
    return std::make_unique<ScriptedRunner>(settings, nullptr, std::move(progress), nullptr, "NSE",
                                            RunnerOptions{&clock, nullptr});
  }
  // The steps whose start line was written, in order.
  static std::vector<std::string> started(const LogLines& log) {
    // Cuts the prefix off, so "INFO starting: download" becomes "download" and the list compares
    // directly with ALL_STEPS.
    std::vector<std::string> out;
    for (const auto& l : log.with("INFO starting: ")) out.push_back(l.substr(std::string("INFO starting: ").size()));
    return out;
  }
};

TEST_F(StepsTest, NormalRunTimesEveryStepInOrderAndMergesTheResult) {
  LogLines log;
  testing::ProgressLog progress;
  auto r = make(progress.callback());
  // The scripted download stores nothing, so this marked day is what `last_day` reports at the
  // end.
  r->store->mark_day(20240105, "ok", 2);
  RunResult result = r->run_all();

  EXPECT_EQ(r->calls, ALL_STEPS);
  EXPECT_EQ(started(log), ALL_STEPS);
  for (const auto& name : ALL_STEPS) EXPECT_EQ(log.with("INFO NSE step '" + name + "' took 0 s").size(), 1u) << name;
  // Each step's duration line comes before the next step's start line.
  auto lines = log.lines();
  // An absent line gets the position lines.size(), so a missing duration line fails the comparison
  // below. A missing start line is already caught by the check of started(log).
  auto pos = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(pos("INFO NSE step 'download' took 0 s"), pos("INFO starting: older history"));

  // The export's record comes first with its own key order, and the run's keys follow. `new_days`
  // keeps its second place because its value is overwritten rather than the key added again.
  EXPECT_EQ(keys(result), (std::vector<std::string>{"symbols", "new_days", "warnings", "last_day", "history",
                                                    "indices", "safety", "days_waiting"}));
  EXPECT_EQ(result["new_days"], 3);
  EXPECT_EQ(result["last_day"], 20240105);
  EXPECT_EQ(result["history"], Record::object());
  EXPECT_EQ(result["indices"], (Record{{"days", 2}}));
  EXPECT_EQ(result["safety"], "backed_up");

  // run_all announces a step with the counts 0 of 0, the name and an ellipsis, once for each of
  // the six steps.
  std::vector<std::string> announced;
  for (const auto& c : progress.calls()) {
    EXPECT_EQ(c.i, 0);
    EXPECT_EQ(c.n, 0);
    announced.push_back(c.message);
  }
  EXPECT_EQ(announced.front(), "safety check\u2026");
  EXPECT_EQ(announced.back(), "export\u2026");
  EXPECT_EQ(announced.size(), 6u);
}

TEST_F(StepsTest, StopDuringDownloadSkipsTheLastTwoSteps) {
  LogLines log;
  auto r = make();
  // A stop set during the download does not end the run there: older history and indices are still
  // entered, and only splits/bonuses and the export are left out.
  r->on_step = [&](const std::string& name) {
    if (name == "download") r->stop->set();
  };
  RunResult result = r->run_all();
  const std::vector<std::string> four(ALL_STEPS.begin(), ALL_STEPS.begin() + 4);
  EXPECT_EQ(r->calls, four);
  EXPECT_EQ(started(log), four);
  EXPECT_TRUE(log.with("'splits/bonuses' took").empty());
  EXPECT_EQ(keys(result), RUN_KEYS);
  // No day was marked in this test's store, so the key is present but null.
  EXPECT_TRUE(result["last_day"].is_null());
}

TEST_F(StepsTest, StopDuringCorporateActionsIsAbsorbedAndSkipsTheExport) {
  auto r = make();
  // The stop is set before Cancelled is thrown, as in a request cut off by the user's stop.
  // run_all then returns a result instead of throwing, and the interrupted step still counts as
  // the fifth call.
  r->on_step = [&](const std::string& name) {
    if (name == "splits/bonuses") {
      r->stop->set();
      throw nse_client::Cancelled();
    }
  };
  RunResult result = r->run_all();
  EXPECT_EQ(r->calls, std::vector<std::string>(ALL_STEPS.begin(), ALL_STEPS.begin() + 5));
  EXPECT_EQ(keys(result), RUN_KEYS);
}

TEST_F(StepsTest, RefusalEndsTheRunWithOneErrorLine) {
  LogLines log;
  auto r = make();
  const std::string text = "NSE refused requests (HTTP 403). Try again later or choose a slower download speed.";
  r->on_step = [&](const std::string& name) {
    if (name == "download") throw nse_client::Blocked(text);
  };
  EXPECT_THROW(r->run_all(), nse_client::Blocked);
  EXPECT_EQ(r->calls, (std::vector<std::string>{"safety check", "download"}));
  // The two counts together prove that the refusal's own text is the sole error line: one ERROR
  // line in all, and one with this text.
  EXPECT_EQ(log.with("ERROR ").size(), 1u);
  EXPECT_EQ(log.with("ERROR " + text).size(), 1u);
  // The duration line is written even when the step ends by an exception.
  EXPECT_EQ(log.with("INFO NSE step 'download' took").size(), 1u);
}

TEST_F(StepsTest, ErrorOfAStepPassesOnAfterItsDurationLine) {
  LogLines log;
  auto r = make();
  r->on_step = [&](const std::string& name) {
    if (name == "export") throw std::runtime_error("disk full");
  };
  try {
    r->run_all();
    ADD_FAILURE() << "the export's error must reach the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_EQ(log.with("INFO NSE step 'export' took 0 s").size(), 1u);
  // Unlike a refusal, an ordinary error is not logged by run_all; it reaches the caller unchanged.
  EXPECT_TRUE(log.with("ERROR").empty());
}

TEST_F(StepsTest, TimedPassesResultsAndErrorsThrough) {
  auto r = make();
  EXPECT_EQ(r->_timed("x", [] { return 42; }), 42);
  // The return type is spelled out because a lambda that only throws would be deduced as void, and
  // this covers a step that returns a value.
  EXPECT_THROW(r->_timed("x", []() -> int { throw std::logic_error("no"); }), std::logic_error);
}

// ---- Watch notes ----

TEST_F(StepsTest, WatchThreadWritesUnderTheRunsExchangeTag) {
  testing::FakeClock step_clock;  // each wait of the watch passes 120 s at once
  // The short real sleep keeps the watch thread from spinning through its simulated waits and
  // flooding the log.
  step_clock.on_sleep([](double, double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  Runner r(settings, nullptr, nullptr, nullptr, "NSE", RunnerOptions{&clock, &step_clock});
  LogLines log;
  r._timed("download", [&] {
    logging::set_current_exchange("BSE");  // another run was made meanwhile
    // Holds the step open until the first note appears. The limit of 10000 rounds of 1 ms lets a
    // missing note fail the test instead of hanging it.
    for (int i = 0; i < 10000 && log.with("still in").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  logging::set_current_exchange("NSE");
  std::vector<LogLines::Entry> notes;
  for (const auto& e : log.entries())
    if (e.message.starts_with("still in")) notes.push_back(e);
  ASSERT_FALSE(notes.empty());
  // Only the first note has a fixed text; how many follow depends on thread timing.
  EXPECT_EQ(notes[0].message,
            "still in 'download' after 2 min - usually waiting for the exchange's server or reading a large table");
  for (const auto& e : notes) EXPECT_EQ(e.exch, "NSE");
  // The duration line comes after the last note and counts on the same clock.
  auto lines = log.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("NSE step 'download' took ")) << lines.back();
  // At least one simulated wait of 120 s passed before the note, so a duration of 0 s would mean
  // another clock was read.
  EXPECT_NE(lines.back(), "NSE step 'download' took 0 s");
}

struct WatchCase {
  const char* name;
  double step_seconds;  // from t0
  std::vector<std::string> notes;
  double late_start = 0;  // seconds between t0 and the watch's first wait
};

TEST(Watch, NotesCountWholeMinutesFromTheStepStart) {
  const std::string other = "usually waiting for the exchange's server or reading a large table";
  const WatchCase cases[] = {
      {"download", 119, {}},
      {"download", 121, {"INFO still in 'download' after 2 min - " + other}},
      {"download",
       300,
       {"INFO still in 'download' after 2 min - " + other, "INFO still in 'download' after 4 min - " + other}},
      {"export", 130, {"INFO still in 'export' after 2 min - writing your program files"}},
      {"splits/bonuses", 125, {"INFO still in 'splits/bonuses' after 2 min - reading the exchange's corporate actions"}},
      {"safety check",
       241,
       {"INFO still in 'safety check' after 2 min - " + std::string(Runner::slow_why("safety check")),
        "INFO still in 'safety check' after 4 min - " + std::string(Runner::slow_why("safety check"))}},
      // Minutes come from t0, not from the number of notes.
      {"download", 200, {"INFO still in 'download' after 3 min - " + other}, 70},
  };
  for (const auto& c : cases) {
    testing::FakeClock clock(1000);
    util::Event done;
    // With late_start 70 the step began at 930, so the first wait ends at 1120, 190 s into the
    // step, and the note says 3 min.
    const double t0 = 1000 - c.late_start;
    clock.on_sleep([&](double now, double seconds) {
      EXPECT_EQ(seconds, Runner::SLOW_NOTE_EVERY);
      // Ends the step during the wait that would run past its length. For 121 s the first wait
      // ends at 120 and gives a note, while the second would end at 240 and sets `done`, so no
      // second note follows. For 119 s the first wait already sets it.
      if (now + seconds - t0 > c.step_seconds) done.set();
    });
    LogLines log;
    // Runs on the test's own thread, so the log is complete when it returns; only `done` ends the
    // loop.
    Runner::_watch(clock, done, c.name, t0);
    EXPECT_EQ(log.lines(), c.notes) << c.name << " " << c.step_seconds;
  }
}

TEST(Watch, EndsAtOnceWhenTheStepEnds) {
  util::Event done;
  done.set();
  LogLines log;
  // With the real clock, a watch that ignored the event already set would sit through a full
  // interval here.
  Runner::_watch(platform::real_clock(), done, "download", 0);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace kestrix::pipeline
