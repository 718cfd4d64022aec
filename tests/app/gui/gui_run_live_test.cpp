// Real updates from the window against the fake exchange: the button, the job's messages as the
// pump sees them, the notes after a stop, a failure and runs with nothing new, earlier days or a
// re-export, the log of a first start, controls that stay in place, Stop during a slow download
// and closing the window during a run or a health check.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/gui/gui.hpp"
#include "app/gui/window.hpp"
#include "app/gui/gui_run_support.hpp"
#include "app/gui/status_tabs_support.hpp"
#include "kestrix/accuracy/run.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/platform/job_lock.hpp"
#include "kestrix/run/narrator.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/run/scheduler.hpp"
#include "kestrix/store/maintenance.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/event.hpp"
#include "kestrix/util/text.hpp"
#include "support/india_days.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_website.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace kestrix::gui {
namespace {

namespace fs = std::filesystem;
using testing::BhavRow;
using testing::FakeExchange;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

using testing::india_today;
using testing::iso;
using testing::weekday;
using testing::ymd;

const BhavRow NSE_ROW_BASE{.symbol = "ABC", .open = 10, .high = 11, .low = 9, .close = 10.5, .volume = 1000,
                      .isin = "INE000A01010", .name = "ABC LTD"};
// Real time, except that a sleep passes at once: the client's pauses between tries cost nothing.
class QuickSleeps final : public platform::Clock {
 public:
  double monotonic() override {
    std::lock_guard lock(mu_);
    return platform::real_clock().monotonic() + skipped_;
  }
  std::chrono::system_clock::time_point wall() override { return platform::real_clock().wall(); }
  bool sleep(double seconds, util::Event* stop) override {
    if (stop && stop->is_set()) return false;
    std::lock_guard lock(mu_);
    if (seconds > 0) skipped_ += seconds;
    return true;
  }

 private:
  std::mutex mu_;
  double skipped_ = 0;  // guarded by mu_
};

BhavRow nse_row(const std::string& symbol, const std::string& isin) {
  BhavRow r = NSE_ROW_BASE;
  r.symbol = symbol;
  r.isin = isin;
  r.name = symbol + " LTD";
  return r;
}

const BhavRow NSE_ROW = NSE_ROW_BASE;
const BhavRow BSE_ROW{.symbol = "500001", .series = "A", .open = 10, .high = 11, .low = 9, .close = 10.5,
                      .volume = 900, .isin = "INE000A01010", .name = "ABC LTD", .ticker = "ABC"};

class LiveRun : public testing::StatusTabsTest {
 protected:
  void SetUp() override {
    StatusTabsTest::SetUp();
    services.clock = nullptr;  // the real clock: the notes and today's log lines use the date
    logging::detail::reset_for_tests();
    env_.emplace(fx_);
    s_ = accepted();
    s_.data_dir = (dir / "data").string();
    s_.exchanges["NSE"] = true;
    s_.exchanges["BSE"] = true;
    const auto today = india_today();
    s_.start_date = iso(today - std::chrono::days(9));
    s_.bse_start_date = s_.start_date;
    s_.publish_hour_ist = 0;
    s_.download_speed = "Maximum";
    s_.indices = false;
    for (auto& [key, on] : s_.exports) on = key == "csv";
    for (auto d = today - std::chrono::days(9); d <= today; d += std::chrono::days(1)) {
      if (!weekday(d)) continue;
      days_.push_back(ymd(d));
      fx_.serve_nse_day(ymd(d), {NSE_ROW});
      fx_.serve_bse_day(ymd(d), {BSE_ROW});
    }
  }
  void TearDown() override {
    if (w) {
      w->stop_all();
      for (int i = 0; i < 3000 && w->busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    StatusTabsTest::TearDown();
    env_.reset();
    logging::detail::reset_for_tests();
  }
  void open() {
    s_.usage_stats = false;
    ASSERT_TRUE(open_window(make(s_)));
    drop_startup_check();
  }
  // Pumps as the window does, recording every message, until `until` was handled or 60 s passed.
  Strings pump_until(const std::string& until) {
    Strings seen;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      bool found = false;
      for (auto& m : w->msgs->take_all()) {
        seen.push_back(text(m));
        if (!w->handle_run(m)) shown_.push_back(std::move(m));
        found = found || seen.back() == until;
      }
      if (found) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no " << until;
    return seen;
  }
  // Runs the job from its button to its end and returns every message, the closing notes
  // included.
  Strings run_job(const std::string& button) {
    tk->call({(w->act + button).c_str(), "invoke"});
    Strings all = pump_until("all_done");
    for (int i = 0; i < 3; ++i)
      for (auto& m : w->msgs->take_all()) {
        all.push_back(text(m));
        if (!w->handle_run(m)) shown_.push_back(std::move(m));
      }
    // The job's thread ends just after its last message; the next pump turns the buttons on and
    // shows the lines and notes in the Log tab.
    for (int i = 0; i < 3000 && w->busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& m : shown_) w->msgs->put(std::move(m));
    shown_.clear();
    w->poll();
    return all;
  }
  static Strings notes(const Strings& all) {
    Strings out;
    for (const auto& m : all)
      if (m.starts_with("say ")) out.push_back(m.substr(4));
    return out;
  }
  // The daily task on, so that a closing note could say there is nothing left to do.
  void schedule_on() { ASSERT_TRUE(scheduler::install("19:30", services.sys).ok); }
  // The last stored day of an exchange's database, checked whole.
  static std::optional<std::int64_t> last_day_checked(const fs::path& db) {
    store::Store st(db);
    std::string check;
    sqlite3_exec(
        st.con(), "PRAGMA integrity_check",
        [](void* out, int, char** v, char**) {
          *static_cast<std::string*>(out) += v[0] ? v[0] : "";
          return 0;
        },
        &check, nullptr);
    EXPECT_EQ(check, "ok") << db;
    return st.last_ok_day();
  }
  // Every NSE day answers slowly: a download that can only end by Stop.
  void trickle_nse() {
    for (const auto d : days_) {
      const std::string zip = testing::make_zip({{"x.csv", testing::nse_udiff_csv(d, {NSE_ROW})}});
      fx_.serve(FakeExchange::nse_udiff_path(d), testing::trickling_answer(zip, 16, 0.2));
      fx_.serve(FakeExchange::nse_old_path(d), testing::trickling_answer(zip, 16, 0.2));
    }
  }

  // A picture of the window as it is now.
  void screenshot(const std::string& name) {
    update();
    tk->call({"after", "150"});
    update();
    EXPECT_TRUE(testing::display().screenshot(fs::path(KESTRIX_BINARY_DIR) / name));
  }

  std::vector<WindowMessage> shown_;  // messages the pump shows in the Log tab, not run control's
  FakeExchange fx_;
  std::optional<testing::ScopedExchangeEnv> env_;
  config::Settings s_;
  std::vector<std::int64_t> days_;
};

bool has(const Strings& all, const std::string& start) {
  return std::any_of(all.begin(), all.end(), [&](const auto& m) { return m.starts_with(start); });
}
bool mentions(const Strings& all, const std::string& piece) {
  return std::any_of(all.begin(), all.end(), [&](const auto& m) { return m.find(piece) != std::string::npos; });
}

TEST_F(LiveRun, TheButtonUpdatesBothExchanges) {
  open();
  testing::LogCapture maintenance_log("kestrix.maintenance");
  tk->call({(w->act + ".update").c_str(), "invoke"});
  const Strings seen = pump_until("all_done");
  const Strings all = [&] {
    Strings out = seen;
    for (const auto& m : w->msgs->take_all()) out.push_back(text(m));  // what all_done said
    return out;
  }();
  EXPECT_EQ(all.front(), "log Started: download, adjust and export");
  for (const char* x : {"NSE", "BSE"}) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(has(all, fmt::format("say This is the first time you're downloading {}, ", x)));
    EXPECT_TRUE(has(all, fmt::format("log {} finished. New days: {}, symbols exported: 1", x, days_.size())));
    EXPECT_TRUE(has(all, fmt::format("x_done {}", x)));
    EXPECT_FALSE(has(all, "err ")) << ::testing::PrintToString(all);
    EXPECT_EQ(last_day_checked(s_.paths(x).db_path), days_.back());
    EXPECT_TRUE(fs::is_directory(s_.paths(x).export_dir("csv"))) << s_.paths(x).export_dir("csv");
  }
  EXPECT_TRUE(has(all, "say All finished in under a minute."));
  EXPECT_TRUE(has(all, "p NSE: "));
  EXPECT_EQ(tk->call({"set", w->status.c_str()}), "Finished");
  EXPECT_TRUE(tk->call({"set", w->eta_text.c_str()}).starts_with("Finished in "));
  // The two exchanges ran side by side: each weekly backup's lines, those of its check in the
  // background too, carry its own exchange. The first run began with nothing to back up: the
  // second makes the backups.
  maintenance::wait_for_checks();
  EXPECT_TRUE(maintenance::backups(s_.paths("NSE").db_path).empty());
  for (int i = 0; i < 3000 && w->busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  w->poll();
  run_job(".update");
  maintenance::wait_for_checks();
  int checked = 0;
  for (const auto& e : maintenance_log.entries()) {
    const bool nse = e.message.find("kestrix.sqlite") != std::string::npos;
    const bool bse = e.message.find("bse_eod.sqlite") != std::string::npos;
    if (nse || bse) {
      EXPECT_EQ(e.exch, nse ? "NSE" : "BSE") << e.message;
    }
    checked += e.message.find(" checked: OK") != std::string::npos;
  }
  EXPECT_EQ(checked, 2) << ::testing::PrintToString(maintenance_log.lines());
}

// After a real update the Health status button runs the real check; the next start of the window
// shows the same report again from the data folder.
TEST_F(LiveRun, TheHealthButtonChecksTheUpdatedDataAndTheNextStartShowsTheReport) {
  open();
  tk->call({(w->act + ".update").c_str(), "invoke"});
  pump_until("all_done");
  w->poll();
  tk->call({(w->act + ".health").c_str(), "invoke"});
  for (int i = 0; i < 6000 && w->busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(w->busy());
  w->poll();
  const auto rep = w->last_report["rep"];
  ASSERT_TRUE(rep.is_object());
  const std::string headline = rep["headline"].get<std::string>();
  const std::string file = rep["file"].get<std::string>();
  EXPECT_TRUE(fs::exists(file)) << file;
  const std::string log = tk->call({w->logbox.c_str(), "get", "1.0", "end-1c"});
  EXPECT_NE(log.find("Health status: " + headline + "  (report: " + file + ")"), std::string::npos) << log;
  const std::string view = tk->call({w->hbox.c_str(), "get", "1.0", "end-1c"});
  const std::string line = tk->call({w->health_line.c_str(), "cget", "-text"});

  // A new start of the window reads last.json.
  w.reset();
  tk.reset();
  tk = std::make_unique<gui::Tk>();
  open();
  EXPECT_EQ(tk->call({w->hbox.c_str(), "get", "1.0", "end-1c"}), view);
  EXPECT_EQ(tk->call({w->health_line.c_str(), "cget", "-text"}), line);
}

TEST_F(LiveRun, StopEndsASlowDownloadAtOnceAndSaysWhatIsLeft) {
  s_.exchanges["BSE"] = false;
  trickle_nse();
  open();
  schedule_on();
  w->start("all");
  // Wait until the download step is under way.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && fx_.count(FakeExchange::nse_udiff_path(days_.back())) +
                                            fx_.count(FakeExchange::nse_old_path(days_.back())) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto t0 = Clock::now();
  w->stop_all();
  Strings seen = pump_until("x_done NSE");
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  // A single trickled file takes minutes; Stop ends the exchange at its next safe point.
  EXPECT_LT(took, 5.0);
  // Stopped, not failed: the result of what was done so far.
  EXPECT_TRUE(has(seen, "done {\"new_days\":0,")) << ::testing::PrintToString(seen);
  EXPECT_FALSE(has(seen, "err ")) << ::testing::PrintToString(seen);
  if (!has(seen, "all_done")) seen = pump_until("all_done");
  for (const auto& m : w->msgs->take_all()) {
    seen.push_back(text(m));
    w->handle_run(m);
  }
  // Nothing was stored: every day is still missing, and the notes say so.
  EXPECT_TRUE(has(seen, "log NSE stopped. New days: 0,")) << ::testing::PrintToString(seen);
  const Strings said = notes(seen);
  EXPECT_TRUE(mentions(said, fmt::format("NSE stopped: no day stored yet; {} missing day(s) are fetched on the next "
                                         "update.",
                                         days_.size())))
      << ::testing::PrintToString(said);
  EXPECT_TRUE(mentions(said, "Stopped after under a minute. Nothing stored so far is lost; the automatic update at "
                             "19:30 on weekdays carries on"));
  EXPECT_FALSE(mentions(said, "All finished"));
  EXPECT_FALSE(mentions(said, "nothing for you to do"));
  EXPECT_EQ(tk->call({"set", w->status.c_str()}), "Stopped");
  EXPECT_EQ(tk->call({"set", w->eta_text.c_str()}), "Stopped after under a minute");
}

// Every address of NSE refuses connections; the client's pauses pass at once.
TEST_F(LiveRun, AnUnreachableExchangeEndsWithItsProblemAndWhatToDo) {
  s_.exchanges["BSE"] = false;
  for (const char* name : {"KESTRIX_URL_NSE_WWW", "KESTRIX_URL_NSE_ARCHIVES"}) {
    env.save(name);
    ::setenv(name, testing::closed_port_base().c_str(), 1);
  }
  QuickSleeps quick;
  open();
  w->make_run = real_runs(&quick);
  schedule_on();
  const Strings all = run_job(".update");
  EXPECT_TRUE(has(all, "err NSE: NSE cannot be reached (")) << ::testing::PrintToString(all);
  const Strings said = notes(all);
  EXPECT_TRUE(mentions(said, "I couldn't reach NSE's website at all (")) << ::testing::PrintToString(said);
  EXPECT_TRUE(mentions(said, "Is this PC connected to the internet?"));
  EXPECT_TRUE(mentions(said, "with a problem - see the notes above. The automatic update at 19:30 on weekdays tries "
                             "again"));
  EXPECT_FALSE(mentions(said, "All finished"));
  EXPECT_FALSE(mentions(said, "nothing for you to do"));
  EXPECT_EQ(tk->call({"set", w->status.c_str()}), "Finished with a problem");
  screenshot("gui-run-failed.png");
}

// A second update with nothing new still names the stocks in the export folders, and so does a
// re-export, with the newest stored day.
TEST_F(LiveRun, RunsWithNothingNewAndReExportsNameTheStocksAndTheStoredDay) {
  s_.exchanges["BSE"] = false;
  const std::vector<BhavRow> rows = {nse_row("ABC", "INE000A01010"), nse_row("DEF", "INE000A01020"),
                                     nse_row("GHI", "INE000A01030")};
  for (const auto d : days_) fx_.serve_nse_day(d, rows);
  open();
  // A first download of a few days takes seconds, and its days are new to the health check.
  const Strings first = notes(run_job(".update"));
  EXPECT_TRUE(mentions(first, "speed that takes under a minute. ")) << ::testing::PrintToString(first);
  EXPECT_TRUE(mentions(first, HEALTH_HINT)) << ::testing::PrintToString(first);
  const std::string last = narrator::d(days_.back());
  const Strings again = notes(run_job(".update"));
  EXPECT_TRUE(mentions(again, "NSE is already up to date to " + last + "; your files (3 stocks) didn't need any "
                              "change."))
      << ::testing::PrintToString(again);
  EXPECT_FALSE(mentions(again, " 0 stocks")) << ::testing::PrintToString(again);
  // Nothing new, then a re-export: no new days for the health check to look at.
  EXPECT_TRUE(mentions(again, HEALTH_HINT_FILES)) << ::testing::PrintToString(again);
  EXPECT_FALSE(mentions(again, "checks the new days")) << ::testing::PrintToString(again);
  const Strings re = run_job(".export");
  EXPECT_TRUE(mentions(notes(re), "NSE done: data up to " + last + ", 3 stocks in your files."))
      << ::testing::PrintToString(re);
  EXPECT_TRUE(mentions(notes(re), HEALTH_HINT_FILES)) << ::testing::PrintToString(re);
  EXPECT_FALSE(mentions(notes(re), "checks the new days")) << ::testing::PrintToString(re);
  EXPECT_TRUE(has(re, "log NSE finished. New days: 0, symbols exported: 3, price jumps to review: 0, last trading "
                      "day " + last))
      << ::testing::PrintToString(re);
  update();
  tk->call({w->logbox.c_str(), "see", "end"});
  screenshot("gui-run-reexport.png");
}

// Another program's MetaStock folder in the export folder is told in the closing notes the first
// time it is seen, and after that only in the log.
TEST_F(LiveRun, AnotherProgramsMetaStockFolderIsToldOnce) {
  const fs::path real = fs::path(KESTRIX_REALDATA) / "metastock" / "msdir_stooq";
  if (!fs::exists(real)) GTEST_SKIP() << "real MetaStock folders not found";
  s_.exchanges["BSE"] = false;
  s_.exports["metastock"] = true;
  const fs::path asx = fs::path(s_.data_dir) / "exports" / "NSE" / "Stocks" / "MetaStock" / "01_ASX";
  fs::create_directories(asx.parent_path());
  fs::copy(real, asx);
  open();
  const std::string told = "MetaStock folder 01_ASX was not made by this program and was left as it is.";
  const Strings first = notes(run_job(".update"));
  EXPECT_TRUE(mentions(first, told)) << ::testing::PrintToString(first);
  update();
  const std::string at = tk->call({w->logbox.c_str(), "search", "01_ASX", "1.0"});
  ASSERT_FALSE(at.empty());
  tk->call({w->logbox.c_str(), "yview", at});
  screenshot("gui-run-foreign-folder.png");
  const Strings again = notes(run_job(".export"));
  EXPECT_FALSE(mentions(again, "01_ASX")) << ::testing::PrintToString(again);
}

// "Download / Update now" while the scheduled update runs on the same data folder: the Log tab
// says why and nothing about a start, and the progress line says so in place of how the
// previous job ended.
TEST_F(LiveRun, AnUpdateRefusedForAnotherOneSaysSoOnTheProgressLine) {
  open();
  const Strings first = notes(run_job(".update"));
  // BSE from a start date of this month: no older history, and no hour for it.
  EXPECT_TRUE(mentions(first, "This is the first time you're downloading BSE")) << ::testing::PrintToString(first);
  EXPECT_FALSE(mentions(first, "older history")) << ::testing::PrintToString(first);
  update();
  const std::string note = tk->call({w->logbox.c_str(), "search", "This is the first time", "1.0"});
  ASSERT_FALSE(note.empty());
  tk->call({w->logbox.c_str(), "yview", note});
  screenshot("gui-run-first.png");
  tk->call({"set", w->status, "Finished with a problem"});  // as a failed job leaves it
  auto other = platform::JobLock::try_take(s_.data_dir);
  ASSERT_TRUE(other);
  const std::string before = tk->call({w->logbox.c_str(), "get", "1.0", "end-1c"});
  tk->call({(w->act + ".update").c_str(), "invoke"});
  const Strings got = pump_until("clock_off " + std::string(NOT_STARTED_BUSY));
  for (int i = 0; i < 3000 && w->busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto& m : shown_) w->msgs->put(std::move(m));
  shown_.clear();
  w->poll();
  const std::string added = tk->call({w->logbox.c_str(), "get", "1.0", "end-1c"}).substr(before.size());
  EXPECT_EQ(added.find("Started"), std::string::npos) << added;
  EXPECT_NE(added.find("Problem: " + platform::busy_message(s_.data_dir)), std::string::npos) << added;
  EXPECT_EQ(tk->call({"set", w->status}), NOT_STARTED_BUSY);
  EXPECT_EQ(tk->call({w->pbar.c_str(), "cget", "-value"}), "0");
  update();  // the window's layout after the job's lines, then the box's end in view
  tk->call({w->logbox.c_str(), "see", "end"});
  screenshot("gui-run-busy.png");
}

// The start date moved back after a first update: the note and the log speak of the days before
// the first stored day, not of days "since then".
TEST_F(LiveRun, AnEarlierStartDateIsToldAsDaysBefore) {
  s_.exchanges["BSE"] = false;
  const auto today = india_today();
  s_.start_date = iso(today - std::chrono::days(4));
  open();
  run_job(".update");
  const auto first = store::Store(s_.paths("NSE").db_path).first_ok_day();
  ASSERT_TRUE(first);
  const auto earlier = std::count_if(days_.begin(), days_.end(), [&](std::int64_t d) { return d < *first; });
  ASSERT_GT(earlier, 0);
  tk->call({"set", w->start_var.c_str(), iso(today - std::chrono::days(9))});
  testing::LogCapture log("kestrix");
  const Strings said = notes(run_job(".update"));
  EXPECT_TRUE(mentions(said, fmt::format("so I'm downloading the {} trading day{} before {} that you added", earlier,
                                         earlier == 1 ? "" : "s", narrator::d(*first))))
      << ::testing::PrintToString(said);
  EXPECT_FALSE(mentions(said, "since then"));
  // Their files were rewritten whole: for the days, not for a split or bonus.
  EXPECT_TRUE(mentions(said, "1 stock was rewritten in full because days were added to its history"))
      << ::testing::PrintToString(said);
  EXPECT_FALSE(mentions(said, "Split or bonus"));
  EXPECT_FALSE(log.with(fmt::format("Update: {} earlier trading day(s) added before {}", earlier, narrator::d(*first))).empty());
  update();
  const std::string line = tk->call({w->logbox.c_str(), "search", "earlier trading day(s) added before", "1.0"});
  ASSERT_FALSE(line.empty());
  tk->call({w->logbox.c_str(), "yview", line});
  screenshot("gui-run-earlier.png");
}

// A day published late reaches files that already hold the days after it: the note says the
// stocks were rewritten for the day, and calls nothing a split or bonus.
TEST_F(LiveRun, ADayPublishedLateIsToldAsADayAddedNotAsASplit) {
  s_.exchanges["BSE"] = false;
  ASSERT_GE(days_.size(), 3u);
  const std::int64_t late = days_[days_.size() - 2];  // at most three days old: not judged yet
  for (const auto& path : {FakeExchange::nse_old_path(late), FakeExchange::nse_udiff_path(late)}) fx_.remove(path);
  open();
  run_job(".update");
  ASSERT_EQ(store::Store(s_.paths("NSE").db_path).day_status().count(late), 0u);
  fx_.serve_nse_day(late, {NSE_ROW});
  const Strings said = notes(run_job(".update"));
  // The note before the run names the day as what it is: missing from the history, not new.
  EXPECT_TRUE(mentions(said, fmt::format("so I'm downloading the day {} missing from it, not everything "
                                         "again.",
                                         narrator::d(late))))
      << ::testing::PrintToString(said);
  EXPECT_FALSE(mentions(said, "since then")) << ::testing::PrintToString(said);
  EXPECT_TRUE(mentions(said, fmt::format("NSE done: data up to {}, 1 new day added, 1 stock in your files. 1 stock "
                                         "was rewritten in full because days were added to its history; re-import "
                                         "it in NinjaTrader (the REIMPORT folder) and AmiBroker - MetaStock is "
                                         "already updated.",
                                         narrator::d(days_.back()))))
      << ::testing::PrintToString(said);
  EXPECT_FALSE(mentions(said, "Split or bonus"));
  const std::string box = tk->call({w->logbox.c_str(), "get", "1.0", "end-1c"});
  EXPECT_NE(box.find("NSE stocks rewritten in full because days were added to their history (re-import these in "
                     "your charting software): ABC"),
            std::string::npos)
      << box;
  EXPECT_EQ(box.find("split/bonus since last export"), std::string::npos) << box;
  update();
  tk->call({w->logbox.c_str(), "see", "end"});
  screenshot("gui-run-late-day.png");
}

// Stop during a first download once its newest days are stored: the note says they are not in
// the files, and so does the Status box; the bar does not keep the cut step's share; the next
// update carries on with the first download instead of calling its older days added.
TEST_F(LiveRun, StopDuringAFirstDownloadSaysTheFilesDoNotHoldTheDaysYet) {
  s_.exchanges["BSE"] = false;
  s_.download_speed = "Safe";  // one request at a time: the newest days come first, then the slow ones
  ASSERT_GE(days_.size(), 5u);
  const std::size_t slow = days_.size() - 3;  // every day but the newest three answers slowly
  for (std::size_t i = 0; i < slow; ++i) {
    const std::string zip = testing::make_zip({{"x.csv", testing::nse_udiff_csv(days_[i], {NSE_ROW})}});
    fx_.serve(FakeExchange::nse_udiff_path(days_[i]), testing::trickling_answer(zip, 16, 0.2));
    fx_.serve(FakeExchange::nse_old_path(days_[i]), testing::trickling_answer(zip, 16, 0.2));
  }
  QuickSleeps quick;
  open();
  w->make_run = real_runs(&quick);
  tk->call({"wm", "geometry", ".", "1920x1080+0+0"});
  w->start("all");
  const std::int64_t newest_slow = days_[slow - 1];
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline &&
         fx_.count(FakeExchange::nse_udiff_path(newest_slow)) + fx_.count(FakeExchange::nse_old_path(newest_slow)) == 0) {
    w->poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  w->stop_all();
  Strings seen = pump_until("all_done");
  for (int i = 0; i < 3; ++i)
    for (auto& m : w->msgs->take_all()) {
      seen.push_back(text(m));
      if (!w->handle_run(m)) shown_.push_back(std::move(m));
    }
  for (int i = 0; i < 3000 && w->busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto& m : shown_) w->msgs->put(std::move(m));
  shown_.clear();
  w->poll();
  const auto stored = last_day_checked(s_.paths("NSE").db_path);
  ASSERT_TRUE(stored) << ::testing::PrintToString(seen);
  const Strings said = notes(seen);
  EXPECT_TRUE(mentions(said, fmt::format("data up to {}, none of it in your files yet; ", narrator::d(*stored))))
      << ::testing::PrintToString(said);
  EXPECT_TRUE(mentions(said, "are fetched on the next update, then your files are written."))
      << ::testing::PrintToString(said);
  const std::string box = tk->call({"set", w->status_text.c_str()});
  EXPECT_NE(box.find("last trading day " + narrator::d(*stored) + " (not in your files yet)"), std::string::npos)
      << box;
  EXPECT_EQ(tk->call({w->pbar.c_str(), "cget", "-value"}), "0");
  EXPECT_EQ(tk->call({"set", w->status.c_str()}), "Stopped");
  tk->call({w->logbox.c_str(), "see", "end"});
  screenshot("gui-stop-first-1920.png");
  tk->call({"wm", "geometry", ".", "1366x768+0+0"});
  screenshot("gui-stop-first-1366.png");

  // The next update: every day answers at once.
  for (std::size_t i = 0; i < slow; ++i) fx_.serve_nse_day(days_[i], {NSE_ROW});
  const auto first = store::Store(s_.paths("NSE").db_path).first_ok_day();
  ASSERT_TRUE(first);
  const Strings next = notes(run_job(".update"));
  EXPECT_TRUE(mentions(next, fmt::format("NSE: your first download was stopped before it was complete; you have the "
                                         "history from {} to {}",
                                         narrator::d(*first), narrator::d(*stored))))
      << ::testing::PrintToString(next);
  EXPECT_FALSE(mentions(next, "that you added")) << ::testing::PrintToString(next);
  const std::string after = tk->call({"set", w->status_text.c_str()});
  EXPECT_EQ(after.find("in your files"), std::string::npos) << after;
  tk->call({w->logbox.c_str(), "see", "end"});
  screenshot("gui-stop-first-next-1366.png");
}

TEST_F(LiveRun, ClosingDuringARunStopsWaitsAndLeavesSoundDatabases) {
  trickle_nse();
  open();
  w->start("all");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(w->busy());
  tk->call({"::kestrix_close"});
  EXPECT_TRUE(w->stop.is_set());
  for (int i = 0; i < 600 && tk->alive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tk->try_call({"update"});
  }
  EXPECT_FALSE(tk->alive());
  EXPECT_FALSE(w->busy());
  last_day_checked(s_.paths("NSE").db_path);
  last_day_checked(s_.paths("BSE").db_path);
}

// A first start without a data folder: the log begins in the settings folder; once the folder
// is chosen, the data folder's log holds every line since the window opened, and after a
// restart "Copy today's log" copies them all.
TEST_F(LiveRun, AFirstStartLeavesTheWholeLogInTheDataFolder) {
  s_.exchanges["BSE"] = false;
  s_.data_dir.clear();
  logging::setup_logging(s_.log_dir(), {"prog"});
  dialogs.folder = (dir / "data").string();
  open();
  tk->call({"::kestrix_browse"});
  run_job(".update");
  const fs::path data_log = dir / "data" / "logs" / "kestrix.log";
  const fs::path settings_log = dir / "KESTRIX_Tool" / "logs" / "kestrix.log";
  const std::string log = testing::read_file(data_log);
  for (const char* line : {"INFO [-] kestrix: Corvantis Daybook 1.3.24 started (window",
                           "kestrix.note: Note: Welcome! I download end-of-day prices",  // before the choice
                           "[NSE] kestrix: starting: download", "kestrix.note: Note: All finished in"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The settings folder's log kept only what came before the choice.
  const std::string before = testing::read_file(settings_log);
  EXPECT_NE(before.find("Note: Welcome! I download"), std::string::npos);
  EXPECT_EQ(before.find("starting: download"), std::string::npos);
  // "Open log file" finds it.
  tk->call({"::kestrix_open_log"});
  ASSERT_FALSE(opener.opened().empty());
  EXPECT_EQ(opener.opened().back(), data_log.string());

  // A restart: the settings name the data folder, so the log starts there.
  w.reset();
  tk.reset();
  logging::detail::reset_for_tests();
  s_ = config::Settings::load();
  ASSERT_EQ(s_.data_dir, (dir / "data").string());
  logging::setup_logging(s_.log_dir(), {"prog"});
  tk = std::make_unique<gui::Tk>();
  open();
  dialogs.boxes.clear();
  tk->call({"::kestrix_copy_log"});
  const std::string copied = tk->call({"clipboard", "get"});
  const auto today = util::format_date(util::local_now(platform::real_clock().wall()).date, "%Y-%m-%d");
  Strings today_lines;
  for (auto& line : util::split_lines(testing::read_file(data_log)))
    if (line.starts_with(today)) today_lines.push_back(line);
  EXPECT_GT(today_lines.size(), 20u);
  EXPECT_EQ(copied, util::join(today_lines, "\n"));
  EXPECT_NE(copied.find("Note: Welcome! I download end-of-day prices"), std::string::npos);
  EXPECT_NE(copied.find("Note: All finished in"), std::string::npos);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].text, fmt::format("Today's log ({} lines) is copied. Paste it (Ctrl+V) into your "
                                               "message to support.",
                                               today_lines.size()));
}

// Where a widget is on the screen: "x,y".
std::string at_screen(gui::Tk& tk, const std::string& w) {
  return tk.call({"winfo", "rootx", w}) + "," + tk.call({"winfo", "rooty", w});
}

// The notebook's tabs and the daily-update buttons stay where they are before, during and after a
// run and whatever the daily-update line says; the run buttons are off while it runs.
TEST_F(LiveRun, TheTabsAndTheDailyButtonsStayInPlace) {
  trickle_nse();
  open();
  // Maximised on a laptop's screen: each exchange's line has room beside the main buttons (in a
  // narrower window a line with its day wraps, and the box grows by a line).
  tk->call({"wm", "geometry", ".", "1366x768+0+0"});
  const std::string on = w->over + ".sched.on", off = w->over + ".sched.off";
  const auto places = [&](const std::string& shot) {
    w->poll();
    update();
    tk->call({"after", "150"});
    update();
    EXPECT_TRUE(testing::display().screenshot(fs::path(KESTRIX_BINARY_DIR) / shot));
    return Strings{at_screen(*tk, w->tabs), at_screen(*tk, on), at_screen(*tk, off)};
  };
  const auto disabled = [&](const char* b) { return tk->call({(w->act + b).c_str(), "instate", "disabled"}) == "1"; };
  const Strings before = places("gui-places-before.png");

  tk->call({(w->act + ".update").c_str(), "invoke"});
  // During: both exchanges report, NSE in its slow download.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline &&
         (w->per_x.count("NSE") == 0 || w->per_x.count("BSE") == 0 ||
          fx_.count(FakeExchange::nse_udiff_path(days_.back())) + fx_.count(FakeExchange::nse_old_path(days_.back())) == 0)) {
    w->poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  w->tick();
  const Strings during = places("gui-places-during.png");
  EXPECT_EQ(during, before);
  EXPECT_NE(tk->call({"set", w->status.c_str()}).find('\n'), std::string::npos);  // two exchange lines
  EXPECT_TRUE(disabled(".update"));
  EXPECT_TRUE(disabled(".export"));

  w->stop_all();
  for (int i = 0; i < 3000 && w->busy(); ++i) {
    w->poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Strings after = places("gui-places-after.png");
  EXPECT_EQ(after, before);
  EXPECT_FALSE(disabled(".update"));
  EXPECT_FALSE(disabled(".export"));

  // The daily task on: a longer line, the same places.
  const std::string off_text = tk->call({"set", w->sched_text.c_str()});
  tk->call({on.c_str(), "invoke"});
  ASSERT_NE(tk->call({"set", w->sched_text.c_str()}), off_text);
  EXPECT_EQ(places("gui-places-schedule-on.png"), before);
  std::printf("tabs at %s, Turn on at %s, Turn off at %s\n", before[0].c_str(), before[1].c_str(),
              before[2].c_str());
}

// The health check takes the window's stop: closing during it ends the window at the next
// check, well before the whole check would have ended.
TEST_F(LiveRun, ClosingDuringAHealthCheckEndsAtTheNextCheck) {
  open();
  run_job(".update");
  std::atomic<int> stages{0};
  // Each stage of the real check takes a third of a second more: the whole check over 4 s.
  w->health_run = [&stages](const config::Settings& settings, const health::RunOptions& o) {
    health::RunOptions slow = o;
    slow.progress = [&stages, report = o.progress](const std::string& text) {
      ++stages;
      if (report) report(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(330));
    };
    return health::run(settings, slow);
  };
  tk->call({(w->act + ".health").c_str(), "invoke"});
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && stages < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(w->busy());
  const auto t0 = Clock::now();
  tk->call({"::kestrix_close"});
  while (tk->alive() && Clock::now() - t0 < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tk->try_call({"update"});
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_FALSE(tk->alive());
  EXPECT_FALSE(w->busy());
  EXPECT_LT(took, 2.0);
  EXPECT_LT(stages.load(), 8);  // both exchanges have six stages each
  std::printf("window closed %.2f s after the close, %d stage(s) of the check ran\n", took, stages.load());
}

}  // namespace
}  // namespace kestrix::gui
