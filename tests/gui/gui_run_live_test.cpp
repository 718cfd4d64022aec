// Real updates from the window against the fake exchange: the button, the job's messages as the
// pump sees them, Stop during a slow download and closing the window during a run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/gui/gui.hpp"
#include "app/gui/window.hpp"
#include "gui/gui_run_support.hpp"
#include "gui/gui_window_support.hpp"
#include "kestrix/narrator.hpp"
#include "kestrix/store.hpp"
#include "support/fake_exchange.hpp"

namespace kestrix::gui {
namespace {

namespace fs = std::filesystem;
using testing::BhavRow;
using testing::FakeExchange;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Runs the window's real update jobs against a fake exchange that serves one NSE and one BSE row
// for each weekday of the last ten days. The fixture prepares the settings and answers, open()
// builds the window from them, and pump_until plays the window's message loop while recording what
// passes. The tests then compare the messages, the widgets and the databases on disk. Changes to
// the settings or the served answers must come before open() and the start of a job.
std::int64_t ymd(std::chrono::sys_days d) {
  const std::chrono::year_month_day x{d};
  return int(x.year()) * 10000 + unsigned(x.month()) * 100 + unsigned(x.day());
}

// Splits the number by division: 20250829 gives 2025, then 202508 % 100 = 8, then 29, padded to
// 2025-08-29.
std::string iso(std::chrono::sys_days d) {
  const auto n = ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", n / 10000, n / 100 % 100, n % 100);
}

// India is 5:30 ahead of UTC, so the shift comes before the cut to whole days: 20:00 UTC on the
// 28th is already the 29th there. The machine's own time zone plays no part.
std::chrono::sys_days india_today() {
  using namespace std::chrono;
  return floor<days>(system_clock::now() + hours(5) + minutes(30));
}

// c_encoding counts from Sunday as 0, so 0 and 6 are the weekend.
bool weekday(std::chrono::sys_days d) {
  const unsigned wd = std::chrono::weekday{d}.c_encoding();
  return wd != 0 && wd != 6;
}

const BhavRow NSE_ROW{.symbol = "ABC", .open = 10, .high = 11, .low = 9, .close = 10.5, .volume = 1000,
                      .isin = "INE000A01010", .name = "ABC LTD"};
const BhavRow BSE_ROW{.symbol = "500001", .series = "A", .open = 10, .high = 11, .low = 9, .close = 10.5,
                      .volume = 900, .isin = "INE000A01010", .name = "ABC LTD", .ticker = "ABC"};

class LiveRun : public testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    env_.emplace(fx_);
    s_ = accepted();
    s_.data_dir = (dir / "data").string();
    s_.exchanges["NSE"] = true;
    s_.exchanges["BSE"] = true;
    const auto today = india_today();
    // Nine days back plus today makes ten calendar days, which hold six to eight weekdays, so
    // days_ is not empty on any date.
    s_.start_date = iso(today - std::chrono::days(9));
    s_.bse_start_date = s_.start_date;
    s_.publish_hour_ist = 0;
    s_.download_speed = "Maximum";
    s_.indices = false;
    // The binding is a reference, so this writes into the settings: csv is switched on and every
    // other export off.
    for (auto& [key, on] : s_.exports) on = key == "csv";
    for (auto d = today - std::chrono::days(9); d <= today; d += std::chrono::days(1)) {
      if (!weekday(d)) continue;
      days_.push_back(ymd(d));
      fx_.serve_nse_day(ymd(d), {NSE_ROW});
      fx_.serve_bse_day(ymd(d), {BSE_ROW});
    }
  }
  // A job may still be using the window and the fake exchange, so it is stopped and given about 30
  // s to end before either is taken down. w is null when a test failed before making its window.
  void TearDown() override {
    if (w) {
      w->stop_all();
      for (int i = 0; i < 3000 && w->busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    WindowTest::TearDown();
    env_.reset();
  }
  // A failed assertion in here leaves only this helper, not the calling test.
  void open() {
    s_.usage_stats = false;
    ASSERT_TRUE(open_window(make(s_)));
    drop_startup_check();
  }
  // Pumps as the window does, recording every message, until `until` was handled or 60 s passed.
  Strings pump_until(const std::string& until) {
    // The search ends after a whole batch, so messages queued behind the awaited one are also
    // handled and recorded. The awaited text must match exactly. A timeout adds a failure but
    // still returns what was seen.
    Strings seen;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      bool found = false;
      for (const auto& m : w->msgs->take_all()) {
        seen.push_back(text(m));
        w->handle_run(m);
        found = found || seen.back() == until;
      }
      if (found) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no " << until;
    return seen;
  }
  // The last stored day of an exchange's database, checked whole.
  static std::optional<std::int64_t> last_day_checked(const fs::path& db) {
    // SQLite answers the check with a single "ok" row or with rows describing problems. The
    // callback joins them all, so the text equals "ok" only for a sound database.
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
    // Replaces the quick answers from SetUp under both the new and the old path, so neither
    // address offers a fast way round.
    for (const auto d : days_) {
      const std::string zip = testing::make_zip({{"x.csv", testing::nse_udiff_csv(d, {NSE_ROW})}});
      fx_.serve(FakeExchange::nse_udiff_path(d), testing::trickling_answer(zip, 16, 0.2));
      fx_.serve(FakeExchange::nse_old_path(d), testing::trickling_answer(zip, 16, 0.2));
    }
  }

  // Declared before env_, which was built from it, so env_ is destroyed first.
  FakeExchange fx_;
  std::optional<testing::ScopedExchangeEnv> env_;
  config::Settings s_;
  std::vector<std::int64_t> days_;
};

// Compares only the beginning, because many messages end in numbers or wording that vary from run
// to run.
bool has(const Strings& all, const std::string& start) {
  return std::any_of(all.begin(), all.end(), [&](const auto& m) { return m.starts_with(start); });
}

TEST_F(LiveRun, TheButtonUpdatesBothExchanges) {
  open();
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
  EXPECT_TRUE(has(all, "say All finished in under two minutes."));
  EXPECT_TRUE(has(all, "p NSE: "));
  EXPECT_EQ(tk->call({"set", w->status.c_str()}), "Finished");
  EXPECT_TRUE(tk->call({"set", w->eta_text.c_str()}).starts_with("Finished in "));
}

// After a real update the Health status button runs the real check; the next start of the window
// shows the same report again from the data folder.
TEST_F(LiveRun, TheHealthButtonChecksTheUpdatedDataAndTheNextStartShowsTheReport) {
  open();
  tk->call({(w->act + ".update").c_str(), "invoke"});
  pump_until("all_done");
  w->poll();
  tk->call({(w->act + ".health").c_str(), "invoke"});
  // Waits up to about 60 s without handling messages; the poll after it comes before last_report
  // is read.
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
  // The window goes before the interpreter it was using, and a fresh interpreter must exist before
  // open() builds the second window. The texts to compare were copied out beforehand.
  tk.reset();
  tk = std::make_unique<gui::Tk>();
  open();
  EXPECT_EQ(tk->call({w->hbox.c_str(), "get", "1.0", "end-1c"}), view);
  EXPECT_EQ(tk->call({w->health_line.c_str(), "cget", "-text"}), line);
}

TEST_F(LiveRun, StopEndsASlowDownloadAtOnce) {
  s_.exchanges["BSE"] = false;
  trickle_nse();
  open();
  w->start("all");
  // Wait until the download step is under way.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Waits until the newest day has been requested on either path, so that Stop meets a download in
  // progress.
  while (Clock::now() < deadline && fx_.count(FakeExchange::nse_udiff_path(days_.back())) +
                                            fx_.count(FakeExchange::nse_old_path(days_.back())) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Taken before stop_all, so the limit covers that call as well as the wait for the exchange to
  // end.
  const auto t0 = Clock::now();
  w->stop_all();
  const Strings seen = pump_until("x_done NSE");
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  // A single trickled file takes minutes; Stop ends the exchange at its next safe point.
  EXPECT_LT(took, 5.0);
  // Stopped, not failed: the result of what was done so far.
  EXPECT_TRUE(has(seen, "done {\"new_days\":0,")) << ::testing::PrintToString(seen);
  EXPECT_FALSE(has(seen, "err ")) << ::testing::PrintToString(seen);
  // all_done may have arrived in the same batch as x_done; waiting for it again would then run
  // into the timeout and fail.
  if (!has(seen, "all_done")) pump_until("all_done");
}

TEST_F(LiveRun, ClosingDuringARunStopsWaitsAndLeavesSoundDatabases) {
  trickle_nse();
  open();
  w->start("all");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Makes sure the close really meets a running job; otherwise the test would prove nothing about
  // stopping one.
  ASSERT_TRUE(w->busy());
  tk->call({"::kestrix_close"});
  EXPECT_TRUE(w->stop.is_set());
  // Keeps Tk's event loop turning for at least 30 s if needed, so the close can finish once the
  // job has stopped.
  for (int i = 0; i < 600 && tk->alive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tk->try_call({"update"});
  }
  EXPECT_FALSE(tk->alive());
  EXPECT_FALSE(w->busy());
  // The returned day is ignored, since a stopped run may have stored none; the integrity check
  // inside is what counts.
  last_day_checked(s_.paths("NSE").db_path);
  last_day_checked(s_.paths("BSE").db_path);
}

}  // namespace
}  // namespace kestrix::gui
