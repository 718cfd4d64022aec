// Run control with scripted runs, the pump's run messages, the progress area, the running clock
// and the main buttons, under a private X display.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/gui/gui.hpp"
#include "app/gui/run.hpp"
#include "app/gui/window.hpp"
#include "app/gui/gui_run_support.hpp"
#include "app/gui/gui_window_support.hpp"
#include "kestrix/run/eta.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/run/headless.hpp"
#include "kestrix/run/narrator.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/platform/job_lock.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "support/fake_processes.hpp"
#include "support/log_capture.hpp"

namespace kestrix::gui {
namespace {

namespace fs = std::filesystem;
using testing::pixel;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// What one scripted exchange does.
struct Script {
  bool restored = false;
  std::int64_t pending = 7;
  std::int64_t earlier = 0;  // of the pending days, those before `first`
  std::optional<std::int64_t> first, last;
  std::int64_t in_files = 0;
  std::optional<bool> first_open;  // what the database notes of its first download
  bool files_current = false;
  bool ctor_throws = false;
  // The body of run_all and export_: gets the run's stop event and progress callback.
  std::function<Json(util::Event&, const RunProgress&)> body = [](util::Event&, const RunProgress&) {
    return Json{{"new_days", 1}};
  };
};

// The scripted factory and the record of every call, "NSE run_all" and so on.
class Runs {
 public:
  std::map<std::string, Script> scripts;

  RunFactory factory() {
    return [this](const config::Settings&, const std::string& x, RunProgress progress,
                  std::shared_ptr<util::Event> stop) -> std::unique_ptr<ExchangeRun> {
      record(x + " make");
      const Script sc = script(x);
      if (sc.ctor_throws) throw std::runtime_error("disk on fire");
      return std::make_unique<Run>(*this, x, sc, std::move(progress), std::move(stop));
    };
  }
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  Strings calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool called(const std::string& call) const {
    const auto c = calls();
    return std::find(c.begin(), c.end(), call) != c.end();
  }

 private:
  class Run final : public ExchangeRun {
   public:
    Run(Runs& runs, std::string x, Script sc, RunProgress p, std::shared_ptr<util::Event> stop)
        : runs_(runs), x_(std::move(x)), sc_(std::move(sc)), p_(std::move(p)), stop_(std::move(stop)) {}
    bool restored() const override { return sc_.restored; }
    std::vector<std::int64_t> pending_days() override {
      runs_.record(x_ + " pending_days");
      std::vector<std::int64_t> days(static_cast<std::size_t>(sc_.pending), 99991231);
      std::fill_n(days.begin(), sc_.earlier, 19900101);
      return days;
    }
    std::optional<std::int64_t> first_ok_day() override { return sc_.first; }
    std::optional<std::int64_t> last_ok_day() override {
      runs_.record(x_ + " last_ok_day");
      return sc_.last;
    }
    std::int64_t stocks_in_files() override { return sc_.in_files; }
    std::optional<bool> first_download_open() override { return sc_.first_open; }
    bool files_current() override { return sc_.files_current; }
    Json run_all() override {
      runs_.record(x_ + " run_all on " + logging::thread_name());
      return sc_.body(*stop_, p_);
    }
    Json export_(bool force) override {
      runs_.record(x_ + " export_(" + (force ? "true" : "false") + ")");
      return sc_.body(*stop_, p_);
    }
    void close() override { runs_.record(x_ + " close"); }

   private:
    Runs& runs_;
    std::string x_;
    Script sc_;
    RunProgress p_;
    std::shared_ptr<util::Event> stop_;
  };

  Script script(const std::string& x) {
    std::lock_guard lock(mu_);
    return scripts[x];
  }
  mutable std::mutex mu_;
  Strings calls_;
};

class RunControl : public testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // No daily task, whatever the machine's own crontab holds: the closing notes depend on it.
    no_crontab.exit_codes["crontab"] = 1;
    services.sys.processes = &no_crontab;
    auto s = accepted();
    s.data_dir = (dir / "data").string();
    s.exchanges["NSE"] = true;
    s.exchanges["BSE"] = true;
    s.run_parallel = true;
    s.usage_stats = false;  // the start-up check then logs nothing after its two messages
    ASSERT_TRUE(open_window(make(s)));
    drop_startup_check();
    w->make_run = runs.factory();
    w->cross_check = [this](const config::Settings&) {
      ++cross_checks;
      return differ.load();
    };
  }
  void TearDown() override {
    if (w) {
      w->stop_all();
      wait_idle();
    }
    WindowTest::TearDown();
  }
  // Changes the settings record and shows it on the Settings tab, which a job applies at its start.
  template <class Fn>
  void settings(Fn&& fn) {
    w->s.change(std::forward<Fn>(fn));
    w->show_settings();
  }
  void tick_exchanges(bool nse, bool bse) {
    settings([&](config::Settings& c) {
      c.exchanges["NSE"] = nse;
      c.exchanges["BSE"] = bse;
    });
  }
  void wait_idle() {
    for (int i = 0; i < 1000 && w->busy(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(w->busy());
  }
  // Waits for the job's end and returns what it put on the queue.
  Strings finish() {
    wait_idle();
    return taken();
  }
  Strings taken() {
    Strings out;
    for (const auto& m : w->msgs->take_all()) out.push_back(text(m));
    return out;
  }
  // The messages without notes and progress reports.
  static Strings skeleton(const Strings& all) {
    Strings out;
    for (const auto& m : all)
      if (!m.starts_with("say ") && !m.starts_with("p ")) out.push_back(m);
    return out;
  }
  static std::ptrdiff_t at(const Strings& all, const std::string& m) {
    const auto it = std::find(all.begin(), all.end(), m);
    return it == all.end() ? -1 : it - all.begin();
  }
  // What handling the messages put on the queue in turn.
  Strings handled(const std::vector<WindowMessage>& ms) {
    for (const auto& m : ms) EXPECT_TRUE(w->handle_run(m));
    return taken();
  }
  std::string var(const std::string& name) { return tk->call({"set", name}); }

  testing::FakeProcesses no_crontab;
  Runs runs;
  std::atomic<int> cross_checks{0};
  std::atomic<std::int64_t> differ{0};
};

const std::string STARTED_ALL = "log Started: download, adjust and export";
const std::string DONE_NSE = R"(done {"new_days":1,"exchange":"NSE","in_files":0})";
const std::string DONE_BSE = R"(done {"new_days":1,"exchange":"BSE","in_files":0})";

// An update of the same data folder in another process (the scheduled one) keeps the window's
// job from starting: nothing is run, nothing says it started, the clock stops and the progress
// and clock lines say why in place of the previous job's end; they say so until the other
// update has ended, and then the job runs.
TEST_F(RunControl, AnUpdateRunningOnTheFolderElsewhereKeepsTheJobFromStarting) {
  const std::string folder = w->s.snapshot().data_dir;
  auto other = platform::JobLock::try_take(folder);
  ASSERT_TRUE(other);
  tk->call({"set", w->status, "Finished with a problem"});  // how the previous job ended
  tk->call({"set", w->eta_text, "Finished in under a minute"});
  tk->call({w->pbar.c_str(), "configure", "-value", "1000"});
  w->start("all");
  const Strings got = finish();
  EXPECT_EQ(got, (Strings{"err " + platform::busy_message(folder), "clock_off " + std::string(NOT_STARTED_BUSY)}));
  EXPECT_TRUE(runs.calls().empty());
  EXPECT_EQ(cross_checks, 0);
  EXPECT_EQ(handled({msg::Err{platform::busy_message(folder)},
                     msg::ClockOff{NOT_STARTED_BUSY, platform::busy_message(folder), true}}),
            Strings{"log Problem: " + platform::busy_message(folder)});
  EXPECT_EQ(var(w->status), NOT_STARTED_BUSY);
  EXPECT_EQ(var(w->eta_text), platform::busy_message(folder));
  EXPECT_EQ(tk->call({w->pbar.c_str(), "cget", "-value"}), "0");
  EXPECT_FALSE(w->eta.run_start);
  w->tick();
  EXPECT_EQ(var(w->status), NOT_STARTED_BUSY);  // the other update still runs

  other.reset();
  update();  // a click on the window, before the next tick
  tk->call({"event", "generate", w->line.c_str(), "<ButtonPress-1>", "-x", "2", "-y", "2"});
  EXPECT_EQ(var(w->status), "Ready");
  EXPECT_EQ(var(w->eta_text), "");
  w->start("all");
  const Strings ran = finish();
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.front(), STARTED_ALL);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), STARTED_ALL), 1);
  EXPECT_NE(at(ran, DONE_NSE), -1);
  EXPECT_NE(at(ran, DONE_BSE), -1);
}

// The data folder that held the data is missing (a drive not connected, a folder renamed): the
// update and the re-export stop before the folder's lock, which would make the folder afresh;
// the note, the progress line and the Status box say why, and nothing is made at its path.
// Opening a folder inside it makes nothing either.
TEST_F(RunControl, AMissingFolderThatHeldTheDataStopsTheJobAndIsNotMade) {
  const std::string folder = w->s.snapshot().data_dir;
  settings([&](config::Settings& c) { c.data_dir_used = folder; });
  const std::string line = config::lost_folder_message(folder);
  for (const char* kind : {"all", "export"}) {
    SCOPED_TRACE(kind);
    w->start(kind);
    const Strings got = finish();
    EXPECT_EQ(got, (Strings{"say " + line, "clock_off " + std::string(NOT_STARTED_FOLDER_LOST)}));
    EXPECT_TRUE(runs.calls().empty());
    EXPECT_EQ(cross_checks, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  }
  handled({msg::ClockOff{NOT_STARTED_FOLDER_LOST}});
  EXPECT_EQ(var(w->status), NOT_STARTED_FOLDER_LOST);
  EXPECT_EQ(var(w->status_text), line);

  // Nor do the data tools that would open the databases or write a file in the folder.
  w->open_format_folder("csv", "NSE");
  w->open_manual();
  w->do_spot_check();
  EXPECT_FALSE(w->busy());
  ASSERT_EQ(dialogs.boxes.size(), 3u);
  for (const auto& box : dialogs.boxes) EXPECT_EQ(box.text, line);
  EXPECT_TRUE(opener.opened().empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));

  // Another folder typed in Settings is the user's choice: the job makes it and runs.
  tk->call({"set", w->data_var, (dir / "new").string()});
  w->start("all");
  const Strings ran = finish();
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.front(), STARTED_ALL);
  EXPECT_TRUE(fs::is_directory(dir / "new"));
}

// An empty folder at the path of the folder that held the data (the mount point of a drive that
// is not plugged in) stops the jobs as a missing one does, and nothing goes into it. Chosen with
// Browse on purpose, the same folder is a new data folder: the job runs and fills it.
TEST_F(RunControl, AnEmptyFolderWhereTheDataWasStopsTheJobUntilItIsChosenOnPurpose) {
  const std::string folder = w->s.snapshot().data_dir;
  fs::create_directories(folder);
  settings([&](config::Settings& c) { c.data_dir_used = folder; });
  const std::string line = config::lost_folder_message(folder);
  w->start("all");
  EXPECT_EQ(finish(), (Strings{"say " + line, "clock_off " + std::string(NOT_STARTED_FOLDER_LOST)}));
  EXPECT_TRUE(runs.calls().empty());
  EXPECT_TRUE(fs::is_empty(folder));

  dialogs.folder = folder;
  ASSERT_TRUE(w->choose_folder());
  EXPECT_EQ(w->s.snapshot().data_dir_used, "");
  EXPECT_EQ(config::Settings::load().data_dir_used, "");
  w->start("all");
  const Strings ran = finish();
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.front(), STARTED_ALL);
  EXPECT_NE(at(ran, DONE_NSE), -1);
}

// The drive taken away during a job: the exchange that meets it stops, the one after it stops
// too, the job says the line once (no exchange's problem line repeats it) and runs no
// cross-check, and nothing goes into the empty folder left at the path.
TEST_F(RunControl, ADriveTakenAwayDuringTheJobStopsItAndNothingGoesInItsPlace) {
  const std::string folder = w->s.snapshot().data_dir;
  settings([](config::Settings& c) { c.run_parallel = false; });
  const std::string line = config::lost_folder_message(folder);
  runs.scripts["NSE"].body = [&](util::Event&, const RunProgress&) {
    fs::rename(folder, dir / "away");
    fs::create_directory(folder);
    util::check_folder_of(fs::path(folder) / "kestrix.sqlite");  // what a run asks before each step
    return Json{{"new_days", 1}};
  };
  runs.scripts["BSE"].body = [&](util::Event&, const RunProgress&) {
    util::check_folder_of(fs::path(folder) / "bse_eod.sqlite");
    return Json{{"new_days", 1}};
  };
  w->start("all");
  const Strings got = finish();
  // Said once, as a note: no exchange's problem line repeats it.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](const std::string& m) { return m.find(line) != std::string::npos; }),
            1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "say " + line), 1);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& m) { return m.starts_with("err "); }), 0);
  EXPECT_EQ(at(got, DONE_NSE), -1);
  EXPECT_EQ(got.back(), "all_done");
  EXPECT_EQ(cross_checks, 0);
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(RunControl, NoExchangeTickedSaysSoAndStopsTheClock) {
  tick_exchanges(false, false);
  w->start("all");
  const Strings got = finish();
  EXPECT_EQ(got, (Strings{"err Tick NSE and/or BSE first.", "clock_off " + std::string(NOT_STARTED_NO_EXCHANGE)}));
  EXPECT_TRUE(runs.calls().empty());
  EXPECT_EQ(cross_checks, 0);
  ASSERT_TRUE(w->eta.run_start);
  EXPECT_EQ(handled({msg::Err{"Tick NSE and/or BSE first."}, msg::ClockOff{NOT_STARTED_NO_EXCHANGE}}),
            Strings{"log Problem: Tick NSE and/or BSE first."});
  EXPECT_FALSE(w->eta.run_start);
  EXPECT_EQ(var(w->status), NOT_STARTED_NO_EXCHANGE);
  w->tick();
  EXPECT_EQ(var(w->eta_text), "");
}

TEST_F(RunControl, StartWhileAJobRunsDoesNothing) {
  tick_exchanges(true, false);
  util::Event started;
  runs.scripts["NSE"].body = [&](util::Event& ev, const RunProgress&) {
    started.set();
    ev.wait(10s);
    return Json{{"new_days", 1}};
  };
  w->start("all");
  ASSERT_TRUE(started.wait(10s));
  ASSERT_TRUE(w->busy());
  w->start("all");
  w->start("export");
  w->stop_all();
  const Strings got = finish();
  EXPECT_EQ(std::count(got.begin(), got.end(), STARTED_ALL), 1);
  EXPECT_EQ(skeleton(got), (Strings{STARTED_ALL, R"(done {"new_days":1,"exchange":"NSE","stopped":true,"missing":7,)"
                                                 R"("files_current":false,"in_files":0})",
                                    "x_done NSE", "all_done"}));
  const Strings calls = runs.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "NSE make"), 1);
}

TEST_F(RunControl, WindowStopIsTestedOnlyOnTheOneAfterAnotherRoad) {
  // The job thread fills run_events under the lock before its loop: holding the lock lets the
  // window's stop be set after start cleared it and before any exchange starts.
  struct Case {
    bool nse, bse, parallel;
    Strings skeleton;
  };
  const std::vector<Case> cases = {
      {true, false, true, {STARTED_ALL, "all_done"}},  // a single exchange goes one after another
      {true, true, false, {STARTED_ALL, "all_done"}},
      {true, true, true, {STARTED_ALL, DONE_BSE, DONE_NSE, "x_done BSE", "x_done NSE", "all_done"}},  // sorted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nse << c.bse << c.parallel);
    tick_exchanges(c.nse, c.bse);
    settings([&](config::Settings& s) { s.run_parallel = c.parallel; });
    cross_checks = 0;
    {
      std::lock_guard lock(w->run_events_mu);
      w->start("all");
      w->stop.set();
    }
    Strings got = skeleton(finish());
    if (c.parallel && c.bse) std::sort(got.begin() + 1, got.end() - 1);
    EXPECT_EQ(got, c.skeleton);
    EXPECT_EQ(cross_checks, 1);
  }
}

TEST_F(RunControl, BothInParallelRunAtOnceOnNamedThreads) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  const auto meet = [&](util::Event&, const RunProgress& progress) {
    progress("Downloaded 1 days", 1, 2);
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    const bool both = cv.wait_for(lock, 10s, [&] { return arrived == 2; });
    return Json{{"new_days", 1}, {"overlap", both}};
  };
  runs.scripts["NSE"].body = meet;
  runs.scripts["BSE"].body = meet;
  w->start("all");
  const Strings got = finish();
  EXPECT_NE(at(got, R"(done {"new_days":1,"overlap":true,"exchange":"NSE","in_files":0})"), -1);
  EXPECT_NE(at(got, R"(done {"new_days":1,"overlap":true,"exchange":"BSE","in_files":0})"), -1);
  EXPECT_NE(at(got, "p NSE: Downloaded 1 days 1/2"), -1);
  EXPECT_NE(at(got, "p BSE: Downloaded 1 days 1/2"), -1);
  EXPECT_EQ(got.back(), "all_done");
  EXPECT_LT(at(got, "x_done NSE"), at(got, "all_done"));
  EXPECT_LT(at(got, "x_done BSE"), at(got, "all_done"));
  EXPECT_TRUE(runs.called("NSE run_all on nse-run"));
  EXPECT_TRUE(runs.called("BSE run_all on bse-run"));
  EXPECT_TRUE(runs.called("NSE close"));
  EXPECT_TRUE(runs.called("BSE close"));
}

TEST_F(RunControl, StopDuringNseOneAfterAnotherEndsTheJobAfterNse) {
  settings([](config::Settings& c) { c.run_parallel = false; });
  util::Event started;
  runs.scripts["NSE"].body = [&](util::Event& ev, const RunProgress&) {
    started.set();
    ev.wait(10s);
    return Json{{"new_days", 2}, {"stopped", ev.is_set()}};
  };
  w->start("all");
  ASSERT_TRUE(started.wait(10s));
  w->stop_all();
  const Strings got = finish();
  // The result says it was stopped and how many days are still missing.
  EXPECT_EQ(skeleton(got),
            (Strings{STARTED_ALL, R"(done {"new_days":2,"stopped":true,"exchange":"NSE","missing":7,)"
                     R"("files_current":false,"in_files":0})",
                     "x_done NSE", "all_done"}));
  EXPECT_FALSE(runs.called("BSE make"));
  EXPECT_EQ(cross_checks, 1);
}

TEST_F(RunControl, ARefusalEndsOnlyItsExchange) {
  const std::string why = "The exchange refused our requests (HTTP 403). Try again later or choose a slower speed.";
  runs.scripts["NSE"].body = [&](util::Event& ev, const RunProgress&) -> Json {
    ev.set();
    throw nse_client::Blocked(why);
  };
  w->start("all");
  const Strings got = finish();
  // BSE runs beside NSE, so its messages may come between NSE's own: only their order is fixed.
  const auto err = at(got, "err NSE: " + why);
  const auto said = at(got, "say " + narrator::refused("NSE"));
  ASSERT_NE(err, -1);
  EXPECT_GT(said, err);
  EXPECT_GT(at(got, "x_done NSE"), said);
  EXPECT_NE(at(got, DONE_BSE), -1);
  EXPECT_EQ(at(got, DONE_NSE), -1);
  EXPECT_GT(at(got, "all_done"), at(got, "x_done BSE"));
  EXPECT_GT(at(got, "all_done"), at(got, "x_done NSE"));
  EXPECT_TRUE(runs.called("NSE close"));
}

TEST_F(RunControl, AnUnreachableExchangeGetsItsNoteAndNoFailureTrace) {
  testing::LogCapture log("kestrix");
  const std::string why =
      "NSE cannot be reached (name not resolved); check the internet connection. 3 missing day(s) are fetched on the "
      "next run.";
  runs.scripts["NSE"].body = [&](util::Event&, const RunProgress&) -> Json {
    throw pipeline::Unreachable(why, "name not resolved", 3);
  };
  w->start("all");
  const Strings got = finish();
  const auto err = at(got, "err NSE: " + why);
  ASSERT_NE(err, -1);
  // The note in plain words follows (BSE's messages may come between).
  EXPECT_GT(at(got, "say " + narrator::unreachable("NSE", "name not resolved", 3)), err);
  EXPECT_NE(at(got, DONE_BSE), -1);
  EXPECT_TRUE(log.with("run failed").empty()) << "the download step has logged why";
}

TEST_F(RunControl, ADownloadThatLeftDaysMissingIsAProblemWithItsLineAndNoFailureTrace) {
  const std::string not_found =
      "NSE answered \"not found\" for the last 3 trading day(s) (since 07-12-2026); they are asked again on the "
      "next run. If this goes on, check that the exchange's site works in a browser.";
  const std::string traded =
      "NSE has no file for 29-06-2020 although it was a trading day (the previous closes of 03-07-2020 say so); it is "
      "asked again on the next run.";
  struct Case {
    const char* what;
    std::function<void()> raise;
    std::string why, note;
  } cases[] = {
      {"newest days", [&] { throw pipeline::DownloadFailed(not_found); }, not_found,
       narrator::download_failed("NSE", not_found)},
      {"no day at all", [&] { throw pipeline::DownloadFailed(not_found, false); }, not_found,
       narrator::download_failed("NSE", not_found, false)},
      {"a traded gap", [&] { throw pipeline::TradingDayMissing(traded); }, traded,
       narrator::trading_day_missing("NSE", traded)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log("kestrix");
    runs.scripts["NSE"].body = [&](util::Event&, const RunProgress&) -> Json {
      c.raise();
      return Json::object();
    };
    w->start("all");
    const Strings got = finish();
    const auto err = at(got, "err NSE: " + c.why);
    ASSERT_NE(err, -1);
    EXPECT_GT(at(got, "say " + c.note), err);
    EXPECT_NE(at(got, DONE_BSE), -1);
    EXPECT_TRUE(log.with("run failed").empty()) << "the download step has logged why";
  }
}

TEST_F(RunControl, AStopDuringNotFoundAnswersIsToldAsAStop) {
  tick_exchanges(true, false);
  util::Event started;
  runs.scripts["NSE"].last = 20261204;
  runs.scripts["NSE"].body = [&](util::Event& ev, const RunProgress&) -> Json {
    started.set();
    ev.wait(10s);
    throw pipeline::DownloadFailed("NSE answered \"not found\" for the last 3 trading day(s) (since 07-12-2026)");
  };
  w->start("all");
  ASSERT_TRUE(started.wait(10s));
  w->stop_all();
  const Strings got = finish();
  EXPECT_EQ(skeleton(got), (Strings{STARTED_ALL, R"(done {"exchange":"NSE","last_day":20261204,"stopped":true,)"
                                                 R"("missing":7,"files_current":false,"in_files":0})",
                                    "x_done NSE", "all_done"}));
}

TEST_F(RunControl, AFailingRunObjectGivesAProblemAndNoCrash) {
  testing::LogCapture log("kestrix");
  runs.scripts["NSE"].ctor_throws = true;
  w->start("all");
  const Strings got = finish();
  const auto err = at(got, "err NSE: runtime_error: disk on fire");
  ASSERT_NE(err, -1);
  // The problem in plain words, with what to do (BSE's messages may come between).
  const auto said = at(got, "say " + narrator::failed("NSE", "disk on fire"));
  EXPECT_GT(said, err);
  EXPECT_GT(at(got, "x_done NSE"), said);
  EXPECT_NE(at(got, DONE_BSE), -1);
  EXPECT_EQ(got.back(), "all_done");
  EXPECT_FALSE(runs.called("NSE close"));
  EXPECT_EQ(log.with("run failed"), Strings{"ERROR NSE run failed\nstd::runtime_error: disk on fire"});
}

TEST_F(RunControl, NotesBeforeTheWork) {
  settings([](config::Settings& c) {
    c.download_speed = "Safe";
    c.exports["nt8"] = false;
    c.exports["amibroker"] = false;
  });
  const Strings formats{"corvtool", "metastock", "csv"};
  const auto now = util::local_now(clock.wall());
  runs.scripts["NSE"].pending = 7800;
  runs.scripts["BSE"].pending = 2;
  runs.scripts["BSE"].last = 20250103;
  runs.scripts["BSE"].restored = true;
  runs.scripts["BSE"].earlier = 1;  // the start date moved back by a day
  runs.scripts["BSE"].first = 20200102;
  runs.scripts["BSE"].in_files = 1800;
  w->start("all");
  Strings got = finish();
  EXPECT_NE(at(got, "say " + narrator::first_run("NSE", 7800, "Safe", formats, true, false)), -1);
  const auto restored = at(got, "log BSE: the database was damaged and has been restored from the latest backup.");
  ASSERT_NE(restored, -1);
  const narrator::Pending placed{{19900101}, {}, {99991231}};
  EXPECT_LT(restored, at(got, "say " + narrator::daily("BSE", placed, 20200102, 20250103, now)));
  // No stock in the files yet: the first download never reached its export, and the days before
  // its oldest are the rest of it, not days the user added.
  runs.scripts["BSE"].in_files = 0;
  w->start("all");
  got = finish();
  EXPECT_NE(at(got, "say " + narrator::daily("BSE", placed, 20200102, 20250103, now, true)), -1)
      << ::testing::PrintToString(got);
  // The database's own note decides over the files: a first download stopped and then followed
  // by a run that failed after its export is still open; a complete one had its start moved back.
  for (const bool open : {true, false}) {
    runs.scripts["BSE"].in_files = open ? 1800 : 0;
    runs.scripts["BSE"].first_open = open;
    w->start("all");
    got = finish();
    EXPECT_NE(at(got, "say " + narrator::daily("BSE", placed, 20200102, 20250103, now, open)), -1)
        << ::testing::PrintToString(got);
  }
  runs.scripts["BSE"].first_open.reset();

  // With one exchange ticked the first-run note does not speak of both.
  tick_exchanges(true, false);
  w->start("all");
  got = finish();
  EXPECT_NE(at(got, "say " + narrator::first_run("NSE", 7800, "Safe", formats, false, false)), -1);

  // BSE's first download speaks of its older history only when the start date leaves it some.
  runs.scripts["BSE"] = Script{};
  runs.scripts["BSE"].pending = 250;
  for (const auto& [start, older] : {std::pair{"1990-01-01", true}, std::pair{"2005-12-30", true},
                                     std::pair{"2006-01-01", false}, std::pair{"2024-01-01", false}}) {
    settings([start = start](config::Settings& c) {
      c.exchanges["NSE"] = false;
      c.exchanges["BSE"] = true;
      c.bse_start_date = start;
    });
    w->start("all");
    got = finish();
    EXPECT_NE(at(got, "say " + narrator::first_run("BSE", 250, "Safe", formats, false, older)), -1) << start;
  }
}

TEST_F(RunControl, ReExportForcesTheExportAndAsksNothingElse) {
  tick_exchanges(true, false);
  runs.scripts["NSE"].last = 20250103;
  runs.scripts["NSE"].in_files = 2345;
  w->start("export");
  const Strings got = finish();
  // The export has no day of its own: the result carries the newest stored day.
  EXPECT_EQ(got, (Strings{"log Started: export",
                          "say NSE: re-writing your files from the data already on this PC - nothing is downloaded.",
                          R"(done {"new_days":1,"exchange":"NSE","last_day":20250103,"in_files":2345})",
                          "x_done NSE", "all_done"}));
  EXPECT_EQ(runs.calls(), (Strings{"NSE make", "NSE export_(true)", "NSE last_ok_day", "NSE close"}));
}

TEST_F(RunControl, CrossCheckLineOnlyWhenPricesDiffer) {
  for (const std::int64_t n : {3, 0}) {
    SCOPED_TRACE(n);
    differ = n;
    w->start("all");
    const Strings got = finish();
    const std::string line =
        "log NSE/BSE cross-check: 3 price(s) differ by more than 2% - see review/cross_check_nse_bse.csv";
    EXPECT_EQ(at(got, line) != -1, n == 3);
    if (n == 3) {
      EXPECT_EQ(at(got, line), static_cast<std::ptrdiff_t>(got.size()) - 2);
    }
  }
}

// A background check that failed (the weekly backup's) is a problem of the job, told in the
// check's own line, as the run without a window logs it and ends with an error.
TEST_F(RunControl, AFailedBackgroundCheckIsAProblemOfTheJob) {
  tick_exchanges(true, false);
  const std::string line =
      "Database kestrix.sqlite failed its integrity check and no backup passes its check: the next update cannot "
      "restore it and ends with an error";
  std::atomic<int> waits{0};
  w->background_checks = [&] {
    ++waits;
    return std::vector<maintenance::CheckFailure>{{"kestrix.sqlite", line}};
  };
  w->start("all");
  wait_idle();
  w->poll();
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(var(w->status), "Finished with a problem");
  const std::string box = tk->call({w->logbox.c_str(), "get", "1.0", "end-1c"});
  const auto problem = box.find("Problem: " + line);
  EXPECT_NE(problem, std::string::npos) << box;
  EXPECT_NE(box.find(line, problem + 1), std::string::npos) << box;  // and the note
  EXPECT_NE(box.find("with a problem - see the notes above"), std::string::npos) << box;
  w->show_log_tab();
  update();
  tk->call({w->logbox.c_str(), "see", "end"});
  update();
  const fs::path png = fs::path(KESTRIX_BINARY_DIR) / "gui-run-check-failed.png";
  EXPECT_TRUE(testing::display().screenshot(png)) << "xwd or convert missing";

  // Nothing found: the job ends as before.
  w->background_checks = [] { return std::vector<maintenance::CheckFailure>{}; };
  w->start("all");
  wait_idle();
  w->poll();
  EXPECT_EQ(var(w->status), "Finished");
}

// Every kind of outcome ends alike at both ends: the run without a window exits 0 exactly when
// the window ends "Finished" with its bar full and "All finished"; any other status ends "Finished
// with a problem" with the bar at 0, a closing note that names the problem, and no "try again
// later" where trying again mends nothing.
TEST_F(RunControl, EveryOutcomeEndsAlikeWithAndWithoutTheWindow) {
  tick_exchanges(true, false);
  const fs::path data = dir / "data";
  fs::create_directories(data);
  using Body = std::function<Json()>;
  struct Case {
    const char* what;
    Body body;
    int status;            // of the run without a window
    bool try_later;        // the window's closing note says to try again later
    std::string named{};   // what the window's notes say of the problem
  };
  const Case cases[] = {
      {"done", [] { return Json{{"new_days", 1}}; }, 0, false},
      {"a backup made", [] { return Json{{"new_days", 1}, {"safety", "backed_up"}}; }, 0, false},
      {"the weekly backup not made", [] { return Json{{"new_days", 1}, {"safety", "backup_failed"}}; }, 1, false,
       "The weekly backup of your NSE database could not be made"},
      {"a damaged database no backup restored", [] { return Json{{"new_days", 1}, {"safety", "damaged"}}; }, 1, false,
       "move kestrix.sqlite out of the data folder"},
      {"files not written", [] { return Json{{"new_days", 1}, {"not_written", 2}}; }, 1, true,
       "they are written on the next run"},
      {"a pipe in a file's place", [] { return Json{{"new_days", 1}, {"not_written", 1}, {"refused", 1}}; }, 1, false,
       "the file is written once the pipe or device is removed"},
      {"an export folder on a read-only drive",
       [] { return Json{{"new_days", 1}, {"read_only_folders", {"/media/usb/CSV"}}}; }, 1, false,
       "/media/usb/CSV is on a drive mounted read-only"},
      {"files not saved to the disk", [] { return Json{{"new_days", 1}, {"not_saved", "/data/exports/NSE"}}; }, 1,
       true, "could not be saved to the disk"},
      {"refused by the exchange", []() -> Json { throw nse_client::Blocked("NSE is refusing downloads right now"); }, 2,
       true, "asked me to slow down"},
      {"days failed", []() -> Json { throw pipeline::DownloadFailed("NSE: 2 day(s) could not be downloaded"); }, 1,
       true, "did not get every day"},
      {"unreachable", []() -> Json { throw pipeline::Unreachable("NSE cannot be reached", "timeout", 3); }, 1, true,
       "couldn't reach NSE's website"},
      {"a trading day missing", []() -> Json { throw pipeline::TradingDayMissing("NSE has no file for 29-06-2020"); },
       1, true, "missing a day it traded on"},
      {"an export folder lost",
       [&]() -> Json { throw util::FolderLost(dir / "usb", "Export folder usb cannot be found; connect the drive"); },
       1, false, "Export folder usb cannot be found"},
      {"the data folder lost, and back by the job's end",
       [&]() -> Json { throw util::FolderLost(data, "Data folder cannot be found"); }, 1, false},
      {"another error", []() -> Json { throw std::runtime_error("disk on fire"); }, 1, true, "disk on fire"},
      {"a drive that refused a write as read-only",
       [&]() -> Json { throw store::StoreError(778, "disk I/O error", EROFS, data / "kestrix.sqlite"); }, 1, false,
       "is read-only: it refuses every write"},
      {"not an exception", []() -> Json { throw 7; }, 1, true, "unexpected error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    w->s.snapshot().save();
    const int status = headless::headless(false, [&](const config::Settings&, const std::string&, bool) {
      return c.body();
    });
    EXPECT_EQ(status, c.status);

    w->clear_log();
    runs.scripts["NSE"].body = [&](util::Event&, const RunProgress& p) {
      p("Downloading", 4, 4);
      return c.body();
    };
    w->start("all");
    wait_idle();
    w->poll();
    const bool done = c.status == 0;
    EXPECT_EQ(var(w->status), done ? "Finished" : "Finished with a problem");
    EXPECT_EQ(tk->call({w->pbar.c_str(), "cget", "-value"}), done ? "1000" : "0");
    const std::string box = tk->call({w->logbox.c_str(), "get", "1.0", "end-1c"});
    EXPECT_EQ(box.find("All finished") != std::string::npos, done) << box;
    EXPECT_EQ(box.find("with a problem - see the notes above") != std::string::npos, !done) << box;
    EXPECT_EQ(box.find("try again later") != std::string::npos, c.try_later) << box;
    if (!c.named.empty()) {
      EXPECT_NE(box.find(c.named), std::string::npos) << box;
    }
  }
}

TEST_F(RunControl, StopWithoutAJobOnlySetsTheFlags) {
  auto old = std::make_shared<util::Event>();
  w->run_events["NSE"] = old;
  w->stop_all();
  EXPECT_TRUE(w->stop.is_set());
  EXPECT_TRUE(old->is_set());
  EXPECT_TRUE(taken().empty());
  tick_exchanges(true, false);
  w->start("all");
  EXPECT_FALSE(w->stop.is_set());
  finish();
  std::lock_guard lock(w->run_events_mu);
  ASSERT_EQ(w->run_events.size(), 1u);
  EXPECT_NE(w->run_events.at("NSE"), old);
  EXPECT_FALSE(w->run_events.at("NSE")->is_set());
}

// ---- The pump's side -------------------------------------------------------------------------

TEST_F(RunControl, ProgressReportsDriveTheBarAndTheStatusLines) {
  const auto value = [&] { return std::stoi(tk->call({w->pbar.c_str(), "cget", "-value"})); };
  EXPECT_EQ(var(w->status), "Ready");
  w->progress("NSE: Downloaded 20 days", 20, 100);
  w->poll();
  EXPECT_EQ(value(), 200);
  EXPECT_EQ(var(w->status), "NSE: Downloaded 20 days");
  w->progress("BSE: Downloaded 1 days", 1, 4);
  w->progress("NSE: Downloaded 50 days", 50, 100);
  w->poll();
  EXPECT_EQ(value(), 375);
  EXPECT_EQ(var(w->status), "BSE: Downloaded 1 days\nNSE: Downloaded 50 days");
  w->progress("Preparing", 0, 0);
  w->progress("NSE: export\u2026", 0, 0);
  w->poll();
  EXPECT_EQ(value(), 250);
  EXPECT_EQ(var(w->status), "Preparing\nBSE: Downloaded 1 days\nNSE: export\u2026");
  EXPECT_EQ(tk->call({w->pbar.c_str(), "cget", "-maximum"}), "1000");
}

TEST_F(RunControl, TheRunningClockFromStartToFinish) {
  const std::string sep = "  \u00b7  ";
  w->tick();
  EXPECT_EQ(var(w->eta_text), "");  // no job: nothing changes
  w->eta.start_run();
  w->tick();
  EXPECT_EQ(var(w->eta_text), "Running for under a minute");
  w->progress("NSE: Downloaded 3 days", 3, 10);
  w->poll();
  clock.advance(20.5);
  w->tick();
  EXPECT_EQ(var(w->eta_text), "Running for under a minute" + sep + "NSE: same step for 20 s (see the log)");
  w->progress("NSE: Weekly database check and backup\u2026", 0, 0);
  w->progress("BSE: Downloaded 1 days", 1, 4);
  w->poll();
  clock.advance(45.9);
  w->tick();
  EXPECT_EQ(var(w->eta_text), "Running for 1 min" + sep +
                                  "BSE: same step for 45 s (see the log)" + sep +
                                  "NSE: weekly backup, 45 s (once a week, nothing is downloaded meanwhile)");
  EXPECT_TRUE(w->handle_run(msg::XDone{"BSE"}));
  EXPECT_TRUE(w->handle_run(msg::XDone{"NSE"}));
  EXPECT_TRUE(w->handle_run(msg::XDone{"XYZ"}));  // no entry: ignored
  w->tick();
  EXPECT_EQ(var(w->eta_text), "Running for 1 min");
  EXPECT_EQ(var(w->status), "BSE: Downloaded 1 days\nNSE: Weekly database check and backup\u2026");

  const Strings says = handled({msg::AllDone{}});
  EXPECT_EQ(var(w->status), "Finished");
  EXPECT_EQ(var(w->eta_text), "Finished in 1 min");
  // The closing note gives the clock line's duration.
  // No exchange reported new days: the hint speaks of the files, not of new days.
  EXPECT_EQ(says, (Strings{"say All finished in 1 min. The automatic daily update is off - turn it on in the Status "
                           "box and I'll update every weekday evening by myself.",
                           "say " + std::string(HEALTH_HINT_FILES)}));
  clock.advance(100);
  w->tick();
  EXPECT_EQ(var(w->eta_text), "Finished in 1 min");
  EXPECT_TRUE(handled({msg::AllDone{}}).empty());  // a second end says nothing more
}

TEST_F(RunControl, TheSummaryAndProblemsGoToTheLogTab) {
  Json res = {{"exchange", "NSE"}, {"new_days", 3}, {"symbols", 10}, {"last_day", 20250107}};
  const Strings got = handled({msg::Done{res}, msg::Err{"BSE: boom"}});
  EXPECT_EQ(got, (Strings{"log " + summary_lines(res)[0], "say " + narrator::finished("NSE", res),
                          "log Problem: BSE: boom"}));
}

// The progress line, the clock line and the closing note say how the job ended; only a job that
// finished says "All finished".
TEST_F(RunControl, TheEndOfAJobIsToldAsItHappened) {
  const Json stopped = {{"new_days", 0}, {"exchange", "NSE"}, {"stopped", true}, {"missing", 4}, {"last_day", 20250103}};
  const Json done = {{"new_days", 1}, {"symbols", 0}, {"in_files", 2345}, {"exchange", "BSE"}, {"last_day", 20250103}};
  struct Case {
    const char* what;
    std::vector<WindowMessage> before;
    bool window_stop;
    std::string status, clock;
    Strings notes;
    bool folder_lost = false;  // the data folder went during the run
  };
  const std::string off = " The automatic daily update is off - turn it on in the Status box and I'll update every "
                          "weekday evening by myself.";
  const std::string hint = "say " + std::string(HEALTH_HINT);
  const std::string files_hint = "say " + std::string(HEALTH_HINT_FILES);
  const Json nothing_new = {{"skipped", true}, {"new_days", 0}, {"exchange", "NSE"}, {"last_day", 20250103}};
  const Json exported = {{"symbols", 5}, {"exchange", "NSE"}, {"last_day", 20250103}};
  Json read_only = done;
  read_only["read_only_folders"] = {"/media/usb/nt8"};
  Json asked = done;
  asked["unknown_drive_folders"] = {"/media/fat/nt8"};
  Json waiting = done;
  waiting["days_waiting"] = {20250102};
  const std::vector<Case> cases = {
      {"finished", {msg::Done{done}}, false, "Finished", "Finished in under a minute",
       {"say BSE done: data up to 03-01-2025, 1 new day added, 2,345 stocks in your files.",
        "say All finished in under a minute." + off, hint}},
      // No new days to check: a run with nothing new, or a re-export.
      {"nothing new", {msg::Done{nothing_new}}, false, "Finished", "Finished in under a minute",
       {"say " + narrator::finished("NSE", nothing_new), "say All finished in under a minute." + off, files_hint}},
      {"re-export", {msg::Done{exported}}, false, "Finished", "Finished in under a minute",
       {"say " + narrator::finished("NSE", exported), "say All finished in under a minute." + off, files_hint}},
      {"new days on one exchange", {msg::Done{nothing_new}, msg::Done{done}}, false, "Finished",
       "Finished in under a minute",
       {"say " + narrator::finished("NSE", nothing_new),
        "say BSE done: data up to 03-01-2025, 1 new day added, 2,345 stocks in your files.",
        "say All finished in under a minute." + off, hint}},
      {"stopped", {msg::Done{stopped}, msg::Done{done}}, true, "Stopped", "Stopped after under a minute",
       {"say NSE stopped: data up to 03-01-2025; 4 missing day(s) are fetched on the next update.",
        "say BSE done: data up to 03-01-2025, 1 new day added, 2,345 stocks in your files.",
        "say Stopped after under a minute. Nothing stored so far is lost; click Download / Update now to carry on."}},
      {"stopped before any exchange ran", {}, true, "Stopped", "Stopped after under a minute",
       {"say Stopped after under a minute. Nothing stored so far is lost; click Download / Update now to carry on."}},
      {"failed", {msg::Err{"NSE: DownloadFailed: no answer"}, msg::Done{done}}, false, "Finished with a problem",
       "Finished in under a minute",
       {"say BSE done: data up to 03-01-2025, 1 new day added, 2,345 stocks in your files.",
        "say Ended after under a minute with a problem - see the notes above. Click Download / Update now to try "
        "again later."}},
      // A format left out or refused: the job did not do its whole work, and trying again later
      // does not mend a drive mounted read-only.
      {"a format's folder read-only", {msg::Done{read_only}}, false, "Finished with a problem",
       "Finished in under a minute",
       {"say " + narrator::finished("BSE", read_only),
        "say Ended after under a minute with a problem - see the notes above. Once it is put right, click "
        "Download / Update now to finish what is left."}},
      {"a format's folder to be made again", {msg::Done{asked}}, false, "Finished with a problem",
       "Finished in under a minute",
       {"say " + narrator::finished("BSE", asked),
        "say Ended after under a minute with a problem - see the notes above. Once it is put right, click "
        "Download / Update now to finish what is left."}},
      {"a day waiting", {msg::Done{waiting}}, false, "Finished", "Finished in under a minute",
       {"say " + narrator::finished("BSE", waiting),
        "say All finished in under a minute; Download / Update now asks again for the days that have no file yet." +
            off,
        hint}},
      // The drive went: its line (said by the job) is the only word on it, with no "try again later".
      {"the data folder lost", {msg::Err{"BSE: disk I/O error"}}, false, "Finished with a problem",
       "Finished in under a minute", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    w->job_failed = w->job_stopped = w->job_new_days = w->job_days_waiting = w->job_needs_you = false;
    w->stop.clear();
    if (c.window_stop) w->stop.set();
    w->eta.start_run();
    // A step a quarter done when the job ended.
    std::vector<WindowMessage> all{msg::Progress{"NSE: Downloading", 25, 100}};
    all.insert(all.end(), c.before.begin(), c.before.end());
    all.push_back(msg::AllDone{c.folder_lost});
    Strings notes;
    for (const auto& m : handled(all))
      if (m.starts_with("say ")) notes.push_back(m);
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(var(w->status), c.status);
    EXPECT_EQ(var(w->eta_text), c.clock);
    // Only a job that finished keeps its bar; a cut step's share means nothing any more.
    EXPECT_EQ(tk->call({w->pbar.c_str(), "cget", "-value"}), c.status == "Finished" ? "250" : "0");
  }
}

TEST_F(RunControl, TheRunButtonsAreOffWhileAJobRuns) {
  tick_exchanges(true, false);
  util::Event started;
  runs.scripts["NSE"].body = [&](util::Event& ev, const RunProgress&) {
    started.set();
    ev.wait(10s);
    return Json::object();
  };
  const auto off = [&](const std::string& b) { return tk->call({(w->act + b).c_str(), "instate", "disabled"}) == "1"; };
  EXPECT_FALSE(off(".update"));
  EXPECT_TRUE(off(".stop"));  // nothing to stop
  tk->call({(w->act + ".update").c_str(), "invoke"});
  ASSERT_TRUE(started.wait(10s));
  EXPECT_TRUE(off(".update"));
  EXPECT_TRUE(off(".export"));
  EXPECT_FALSE(off(".health"));  // it says why it waits
  EXPECT_FALSE(off(".stop"));
  w->poll();
  EXPECT_TRUE(off(".update"));  // still running
  w->stop_all();
  wait_idle();
  w->poll();
  EXPECT_FALSE(off(".update"));
  EXPECT_FALSE(off(".export"));
  EXPECT_TRUE(off(".stop"));
}

// ---- The main buttons ------------------------------------------------------------------------

TEST_F(RunControl, MainButtons) {
  const std::string act = w->act;
  const std::string slaves = tk->call({"pack", "slaves", act.c_str()});
  EXPECT_EQ(slaves, act + ".update " + w->hbtn + " " + act + ".export " + act + ".stop");
  const Strings texts{"Download / Update now", "Health status", "Re-export only", "Stop"};
  const Strings styles{"Big.TButton", "Health.TButton", "", ""};
  const Strings padx{"0", "6 0", "6", "0"};
  const Strings paths{act + ".update", w->hbtn, act + ".export", act + ".stop"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(tk->call({paths[i].c_str(), "cget", "-text"}), texts[i]);
    EXPECT_EQ(tk->call({paths[i].c_str(), "cget", "-style"}), styles[i]);
    EXPECT_EQ(tk->call({"dict", "get", tk->call({"pack", "info", paths[i].c_str()}), "-padx"}), padx[i]);
  }

  // The run buttons bring the Log page to the front; while the job runs they are off.
  tick_exchanges(true, false);
  util::Event started;
  runs.scripts["NSE"].body = [&](util::Event& ev, const RunProgress&) {
    started.set();
    ev.wait(10s);
    return Json::object();
  };
  tk->call({w->tabs.c_str(), "select", w->set_outer.c_str()});
  tk->call({(act + ".update").c_str(), "invoke"});
  EXPECT_EQ(tk->call({w->tabs.c_str(), "select"}), w->tab_log);
  ASSERT_TRUE(started.wait(10s));
  tk->call({w->tabs.c_str(), "select", w->set_outer.c_str()});
  tk->call({(act + ".export").c_str(), "invoke"});
  EXPECT_EQ(tk->call({w->tabs.c_str(), "select"}), w->set_outer);
  tk->call({(act + ".stop").c_str(), "invoke"});
  EXPECT_TRUE(w->stop.is_set());
  const Strings got = finish();
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& m) { return m.starts_with("log Started"); }), 1);

  // Ctrl+click on Health status switches the report kind and never presses the button.
  int health = 0, toggle = 0;
  tk->command("::kestrix_run_health", [&](const Args&) { return std::to_string(++health); });
  tk->command("::kestrix_toggle_full_health", [&](const Args&) { return std::to_string(++toggle); });
  update();
  tk->call({"event", "generate", w->hbtn.c_str(), "<Control-Button-1>", "-x", "5", "-y", "5", "-state", "4"});
  tk->call({"event", "generate", w->hbtn.c_str(), "<ButtonRelease-1>", "-x", "5", "-y", "5", "-state", "4"});
  update();
  EXPECT_EQ(toggle, 1);
  EXPECT_EQ(health, 0);
  EXPECT_EQ(tk->call({w->hbtn.c_str(), "instate", "pressed"}), "0");
  tk->call({w->hbtn.c_str(), "invoke"});
  EXPECT_EQ(health, 1);
}


TEST_F(RunControl, ScreenshotOfARunningJob) {
  w->eta.start_run();
  w->progress("NSE: Downloaded 120 days (05-Jan-2024)", 600, 1000);
  w->progress("BSE: Exporting RELIANCE", 200, 1000);
  w->poll();
  clock.advance(25);
  w->tick();
  update();
  call({"after", "100"});
  update();
  const fs::path png = fs::path(KESTRIX_BINARY_DIR) / "gui-run.png";
  ASSERT_TRUE(testing::display().screenshot(png)) << "xwd or convert missing";
  // The bar's filled part (400 of 1000) is green; its far end is the trough.
  const int x = std::stoi(call({"winfo", "rootx", w->pbar.c_str()}));
  const int y = std::stoi(call({"winfo", "rooty", w->pbar.c_str()})) +
                std::stoi(call({"winfo", "height", w->pbar.c_str()})) / 2;
  const int width = std::stoi(call({"winfo", "width", w->pbar.c_str()}));
  EXPECT_EQ(pixel(png, x + width / 5, y), "#2e8b57");
  EXPECT_EQ(pixel(png, x + width * 4 / 5, y), "#dde5ee");
}

}  // namespace
}  // namespace kestrix::gui
