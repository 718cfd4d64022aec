// The Health report page under a private X display: its widgets and tags, the report view and
// the health line, Copy / Send, the reports folder and the previous report at start-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/gui/health_page.hpp"
#include "app/gui/suggest.hpp"
#include "app/gui/theme.hpp"
#include "app/gui/window.hpp"
#include "app/gui/gui_window_support.hpp"
#include "kestrix/accuracy/run.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/platform/job_lock.hpp"
#include "support/log_capture.hpp"

namespace kestrix::gui {
namespace {

namespace fs = std::filesystem;
using health::HealthFinding;
using health::HealthReport;
using Json = nlohmann::ordered_json;

// A simple-view record as a health run leaves it: the review finding only in all_items.
HealthReport record(std::string created = "2026-12-17T19:45:09") {
  // Every field but "file" is filled by hand, and "text" comes last because to_text builds it from
  // the others. The headlines match the lists: items holds one ok and one warning, all_items one
  // warning more.
  HealthReport r = Json::object();
  r["app"] = "Corvantis Daybook";
  r["version"] = "1.3.24";
  r["created"] = std::move(created);
  r["data_dir"] = "/data";
  r["result"] = "warn";
  r["headline"] = "1 warning  \u00b7  1 check passed";
  r["exchanges"] = Json::object();
  r["exchanges"]["NSE"] = {{"last_day", 20261217}, {"new_days", {20261217}}, {"rebuild_checked", ""}};
  const HealthFinding ok{"NSE", "ok", "Days complete", "", ""};
  const HealthFinding warn{"General", "warn", "Disk getting full", "3 GB free", "Free some space"};
  r["items"] = Json::array({ok, warn});
  r["full"] = false;
  r["all_items"] = Json::array({ok, warn, HealthFinding{"NSE vs BSE", "warn", "Ex-date check: 2 records", "", ""}});
  r["full_result"] = "warn";
  r["full_headline"] = "2 warnings  \u00b7  1 check passed";
  r["text"] = health::to_text(r);
  return r;
}

// Fixture for the page's tests. The window is put together by built, without open_window, and a
// test drives a check in two steps: start it, then call finish, which waits for the job thread and
// handles its messages on the test's own thread. The small readers return what the widgets show at
// that moment.
class HealthPage : public testing::WindowTest {
 protected:
  // The data folder is only named here, not created, so tests that need files in it make them. The
  // theme is applied before any part is built.
  MainWindow& window() {
    auto s = accepted();
    s.data_dir = (dir / "data").string();
    apply_theme(*tk, 96);
    return built(s);
  }
  // Waits for the job thread to end, then lets the pump handle what it put.
  void finish() {
    // Waits at most 500 times 10 ms, about 5 seconds. No Tk events are served meanwhile, so what
    // the job sent stays queued until poll. If the job is still busy, the ASSERT leaves only this
    // helper and the test itself goes on.
    for (int i = 0; i < 500 && w->busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(w->busy());
    w->poll();
  }
  // A Tk text widget always ends with a newline of its own; end-1c leaves it out.
  std::string log_text() { return call({w->logbox, "get", "1.0", "end-1c"}); }
  std::string view() { return call({w->hbox, "get", "1.0", "end-1c"}); }
  std::string line() { return call({w->health_line, "cget", "-text"}); }
  std::string line_colour() { return call({w->health_line, "cget", "-foreground"}); }
};

TEST_F(HealthPage, WidgetsAndTags) {
  window();
  const std::string t = w->tab_health;
  // winfo children follows the order of creation, which is also the order the Tab key takes. It is
  // checked apart from the packing order because either could change alone.
  EXPECT_EQ(call({"winfo", "children", t + ".hbar.btns"}),
            t + ".hbar.btns.send " + t + ".hbar.btns.open " + t + ".hbar.btns.copy");
  // Packed from the right: on screen they read Copy, Open, Send.
  EXPECT_EQ(call({"pack", "slaves", t + ".hbar.btns"}),
            t + ".hbar.btns.send " + t + ".hbar.btns.open " + t + ".hbar.btns.copy");
  EXPECT_EQ(call({t + ".hbar.head", "cget", "-text"}), "Latest health report");
  EXPECT_EQ(call({t + ".note", "cget", "-wraplength"}), std::to_string(w->px(900)));
  EXPECT_EQ(call({w->hbox, "cget", "-state"}), "disabled");
  // Tk lists tags from lowest to highest priority, so this pins down which tag wins where two
  // overlap, as well as the names.
  EXPECT_EQ(call({w->hbox, "tag", "names"}),
            "sel title sub res_ok res_warn res_fail sec ok info warn fail detail fix");
  EXPECT_EQ(call({w->hbox, "tag", "cget", "warn", "-foreground"}), "#a05f00");
  EXPECT_EQ(call({w->hbox, "tag", "cget", "detail", "-lmargin2"}), "40");
  EXPECT_EQ(call({w->hbox, "tag", "cget", "res_fail", "-background"}), "#fde4e4");
}

// Nothing has been saved in the fresh folder, so there is no earlier report to load. Both buttons
// must then answer with the same box, and Send must not open a form.
TEST_F(HealthPage, WithoutAReportCopyAndSendAskForACheckFirst) {
  window();
  w->show_previous_health();
  EXPECT_EQ(line(), "Health: not checked yet - click Health status");
  EXPECT_EQ(line_colour(), "#555555");
  call({w->tab_health + ".hbar.btns.copy", "invoke"});
  call({w->tab_health + ".hbar.btns.send", "invoke"});
  ASSERT_EQ(dialogs.boxes.size(), 2u);
  for (const auto& b : dialogs.boxes) EXPECT_EQ(b.text, "Run the health check first.");
  EXPECT_TRUE(w->suggest_forms.empty());
}

TEST_F(HealthPage, ShowingAReportFillsTheViewTheLineAndLastReport) {
  window();
  const auto rep = record();
  w->show_health(rep);
  // The view has to be exactly the rendered parts in a row, so the expected text is joined from
  // the same function and not typed out again.
  std::string expected;
  for (const auto& p : render_health(rep, false)) expected += p.text;
  EXPECT_EQ(view(), expected);
  EXPECT_EQ(call({w->hbox, "cget", "-state"}), "disabled");
  // Text lines count from 1 and columns from 0, so this is the whole third line, and 3.2 below is
  // a place inside the result banner.
  EXPECT_EQ(call({w->hbox, "get", "3.0", "3.end"}), " !  1 warning  \u00b7  1 check passed ");
  EXPECT_EQ(call({w->hbox, "tag", "names", "3.2"}), "res_warn");
  // The stamp 2026-12-17T19:45:09 is shown day first and without its seconds, as 17-12-2026 19:45.
  EXPECT_EQ(line(), "! Health: 1 warning  \u00b7  1 check passed   (checked 17-12-2026 19:45 - click for details)");
  EXPECT_EQ(line_colour(), "#a05f00");
  EXPECT_EQ(w->last_report["rep"], rep);

  // A record that cannot be shown changes nothing.
  EXPECT_THROW(w->show_health(record("yesterday")), std::invalid_argument);
  EXPECT_EQ(w->last_report["rep"], rep);
  EXPECT_EQ(view(), expected);

  // Starts from another tab, so the Health page can only be in front afterwards because of the
  // click. The update lays the window out before the click is generated.
  call({w->tabs, "select", w->tabs + ".log"});
  update();
  call({"event", "generate", w->health_line, "<Button-1>", "-x", "2", "-y", "2"});
  update();
  EXPECT_EQ(call({w->tabs, "select"}), w->tab_health);
}

TEST_F(HealthPage, CopyAndSendHandOnTheFullView) {
  window();
  const auto rep = record();
  w->show_health(rep);
  const std::string full = health::full_text(rep);
  // Guards the test itself: if both texts were equal, the checks below could not tell which one
  // was handed on.
  ASSERT_NE(full, health::to_text(rep));
  call({w->tab_health + ".hbar.btns.copy", "invoke"});
  EXPECT_EQ(call({"clipboard", "get"}), full);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].text, "The health report is copied. Paste it (Ctrl+V) into an e-mail or chat.");

  // Empties the clipboard so that the text found next must have come from Send and not from the
  // earlier Copy.
  call({"clipboard", "clear"});
  call({w->tab_health + ".hbar.btns.send", "invoke"});
  EXPECT_EQ(call({"clipboard", "get"}), full);
  // Still the one box from Copy: Send opens its form without a message.
  EXPECT_EQ(dialogs.boxes.size(), 1u);
  ASSERT_EQ(w->suggest_forms.size(), 1u);
  const auto& form = *w->suggest_forms.begin()->second;
  EXPECT_EQ(call({"set", form.var("kind")}), "Health report");
  EXPECT_EQ(call({form.message_box(), "get", "1.0", "end-1c"}), prefilled_message(full));
}

TEST_F(HealthPage, TheReportsFolderIsMadeWhenMissingAndOpened) {
  window();
  call({w->tab_health + ".hbar.btns.open", "invoke"});
  EXPECT_TRUE(fs::is_directory(dir / "data/health"));
  // Compares the whole list, so the folder must have been opened exactly once.
  EXPECT_EQ(opener.opened(), std::vector<std::string>{(dir / "data/health").string()});
}

TEST_F(HealthPage, TheLastSavedReportIsShownAtStartUp) {
  window();
  auto rep = record();
  // Writes the record to the data folder. What the page shows afterwards has therefore been
  // through the disk, and it carries the path of the saved report under "file".
  const auto file = health::_save(w->s.snapshot(), rep);
  w->show_previous_health();
  EXPECT_EQ(line(), "! Health: 1 warning  \u00b7  1 check passed   (checked 17-12-2026 19:45 - click for details)");
  ASSERT_TRUE(w->last_report["rep"].is_object());
  EXPECT_EQ(w->last_report["rep"]["text"], health::to_text(rep));
  EXPECT_EQ(w->last_report["rep"]["file"], file.string());
  EXPECT_NE(view().find("Disk getting full"), std::string::npos);
  EXPECT_TRUE(view().ends_with("The full report is saved in the health folder. 'Send report' e-mails it to "
                               "Corvantis; or paste it (Copy report) into a chat with your support person.\n"))
      << view();

  // An unreadable time in the saved record: the not-checked line, nothing shown.
  TearDown();
  // A fresh window over the same temporary folder. The report saved above is still there, so
  // last.json is overwritten with the damaged record.
  SetUp();
  window();
  // Only the T between date and time is missing, yet that makes the stamp unreadable. At start-up
  // this must not throw; the page stays as if no check had been made.
  rep["created"] = "2026-12-17 19:45";
  fs::create_directories(dir / "data/health");
  std::ofstream(dir / "data/health/last.json") << rep.dump();
  w->show_previous_health();
  EXPECT_EQ(line(), "Health: not checked yet - click Health status");
  EXPECT_TRUE(w->last_report["rep"].is_null());
  EXPECT_EQ(view(), "");
}

// Follows one check from the button to the finished report. health_run is replaced, so the test
// decides the result and can look at the options the window passes.
TEST_F(HealthPage, TheButtonChecksOnTheJobThreadAndShowsTheReport) {
  window();
  std::vector<std::string> progress_seen;
  auto rep = record();
  rep["file"] = "/data/health/health_20261217_194509.txt";
  // Runs on the job thread and uses the test's locals by reference, so finish has to be reached
  // before they go out of scope.
  w->health_run = [&](const config::Settings& s, const health::RunOptions& o) {
    EXPECT_EQ(s.data_dir, (dir / "data").string());
    EXPECT_TRUE(o.save && o.deep && !o.full && o.sample == health::SAMPLE);
    o.progress("NSE: data");
    return rep;
  };
  call({w->act + ".health", "invoke"});
  EXPECT_EQ(call({w->tabs, "select"}), w->tab_health);
  // Can be checked without a race: even if the job has already ended, its result waits in the
  // queue until finish calls poll.
  EXPECT_EQ(view(), "Checking... this takes a minute or two.\n");
  EXPECT_EQ(call({w->pbar, "cget", "-mode"}), "indeterminate");
  // Hands a progress message straight to its handler, so the status text does not depend on when
  // the job's own message arrives.
  w->handle_health(msg::HealthStatus{"NSE: export folders"});
  EXPECT_EQ(call({"set", w->status}), "Health check: NSE: export folders\u2026");
  finish();
  EXPECT_EQ(w->last_report["rep"], rep);
  EXPECT_EQ(call({"set", w->status}), "Health check finished: 1 warning  \u00b7  1 check passed");
  EXPECT_NE(log_text().find("Health status: 1 warning  \u00b7  1 check passed  (report: "
                            "/data/health/health_20261217_194509.txt)"),
            std::string::npos)
      << log_text();
  // The bar ran without a known end during the check; afterwards it must be back in its normal
  // mode and empty.
  EXPECT_EQ(call({w->pbar, "cget", "-mode"}), "determinate");
  EXPECT_EQ(call({w->pbar, "cget", "-value"}), "0");
}

TEST_F(HealthPage, AFailedCheckIsReportedAndTheWindowGoesOn) {
  window();
  testing::LogCapture log("kestrix");
  // The return type is spelled out because a lambda that only throws would otherwise be deduced to
  // return void.
  w->health_run = [](const config::Settings&, const health::RunOptions&) -> nlohmann::ordered_json {
    throw std::runtime_error("disk on fire");
  };
  w->run_health();
  finish();
  EXPECT_EQ(call({"set", w->status}), "Health check could not finish");
  EXPECT_NE(log_text().find("Health check could not finish: runtime_error: disk on fire"), std::string::npos);
  // end-1c is the newline Tk adds and end-2c the one that closes the last logged line, so this
  // reads the tag of the failure line.
  EXPECT_EQ(call({w->logbox, "tag", "names", "end-2c"}), "err");
  EXPECT_TRUE(log.has("ERROR Health check failed\nruntime_error: disk on fire"));
  // The failed check leaves no report behind, so last_report is still null.
  EXPECT_EQ(w->last_report["rep"], nullptr);
}

// The data folder's drive is not connected: the check says so, and its page does not send the
// user to a health folder that nothing could be saved in.
TEST_F(HealthPage, ACheckOfALostDataFolderSaysItsReportIsNotSaved) {
  auto s = accepted();
  // Both settings name the same folder, and it does not exist: one that was in use and has gone.
  // health_run is left alone here, so the real check runs.
  s.data_dir = s.data_dir_used = (dir / "usb" / "Daybook").string();
  apply_theme(*tk, 96);
  built(s);
  w->run_health();
  finish();
  EXPECT_NE(view().find("Data folder " + s.data_dir + " cannot be found"), std::string::npos) << view();
  EXPECT_TRUE(view().ends_with("This report could not be saved in the health folder. 'Send report' e-mails it to "
                               "Corvantis; or paste it (Copy report) into a chat with your support person.\n"))
      << view();
  // Without a saved file there is no path in the report, and the check must not create the missing
  // folder just to have somewhere to write.
  EXPECT_FALSE(w->last_report["rep"].contains("file"));
  EXPECT_FALSE(fs::exists(dir / "usb"));
}

// An update of the daily task holds the data folder: nothing is checked, the busy text is a
// box and a note of its own, and the health line keeps the last real result throughout. The
// progress and clock lines say why in place of the last job's end until the update has ended.
TEST_F(HealthPage, AFolderInUseByAnUpdateIsANoteAndTheHealthLineKeepsTheLastResult) {
  window();
  testing::LogCapture log("kestrix");
  const std::string busy = "An update is running on /d; check again when it has finished.";
  // Read by the job thread, so it is changed only after finish, when no check is running.
  bool in_use = true;
  // Has another time than record() gives by default, so the health line shows which of the two
  // reports it came from.
  const HealthReport later = record("2026-12-18T20:01:02");
  w->health_run = [&](const config::Settings&, const health::RunOptions&) -> nlohmann::ordered_json {
    if (in_use) throw health::Busy(busy);
    return later;
  };

  // A real lock, although the refusal itself comes from the replaced health_run. It is what tick
  // looks at to decide whether the update still runs.
  auto update_lock = platform::JobLock::try_take(w->s.snapshot().data_dir);
  ASSERT_TRUE(update_lock);
  // Leftovers of an earlier job, so the checks below prove that the refusal replaces both lines.
  call({"set", w->status, "Finished"});  // how the last job ended
  call({"set", w->eta_text, "Finished in under a minute"});

  // While the refusal's box is up nothing runs: Stop is off and the run buttons are on.
  std::vector<std::string> stop_off, run_on;
  // Called from inside the box, while finish is handling the refusal. The states are collected
  // here and compared at the end, one entry per box.
  dialogs.on_message = [&](const testing::FakeDialogs::Box&) {
    stop_off.push_back(call({w->act + ".stop", "instate", "disabled"}));
    run_on.push_back(call({w->act + ".update", "instate", "!disabled"}));
  };

  // No report yet: the page says why, the line still says nothing was checked.
  w->run_health();
  EXPECT_EQ(call({w->act + ".stop", "instate", "disabled"}), "0");  // the check may be stopped
  finish();
  EXPECT_EQ(line(), "Health: not checked yet - click Health status");
  EXPECT_EQ(view(), busy + "\n");
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].text, busy);
  EXPECT_EQ(call({"set", w->status}), HEALTH_NOT_STARTED_BUSY);
  EXPECT_EQ(call({"set", w->eta_text}), busy);
  EXPECT_NE(log_text().find(busy), std::string::npos) << log_text();
  // A refusal is no failure: unlike the runtime_error in the test before, it must not reach the
  // log as an error.
  EXPECT_FALSE(log.has("ERROR Health check failed\nBusy: " + busy));

  // With a report shown: the page and the line keep it.
  const HealthReport shown = record();
  w->show_health(shown);
  // Taken before the refused check, to compare the page, the line and its colour with afterwards.
  const std::string shown_view = view(), shown_line = line(), shown_colour = line_colour();
  w->run_health();
  EXPECT_EQ(line(), shown_line);  // while the check waits for its answer
  finish();
  EXPECT_EQ(line(), shown_line);
  EXPECT_EQ(line_colour(), shown_colour);
  EXPECT_EQ(view(), shown_view);
  EXPECT_EQ(w->last_report["rep"], shown);
  EXPECT_EQ(dialogs.boxes.size(), 2u);
  EXPECT_EQ(stop_off, (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(run_on, (std::vector<std::string>{"1", "1"}));
  // With the lock still held, a tick must leave both texts alone.
  w->tick();  // the update still runs
  EXPECT_EQ(call({"set", w->status}), HEALTH_NOT_STARTED_BUSY);
  EXPECT_EQ(call({"set", w->eta_text}), busy);
  update();
  EXPECT_TRUE(testing::display().screenshot(fs::path(KESTRIX_BINARY_DIR) / "gui-health-busy.png"));
  // Gives the lock back, as the end of the update would. The next tick finds the folder free, says
  // Ready and clears the clock line.
  update_lock.reset();
  w->tick();
  EXPECT_EQ(call({"set", w->status}), "Ready");
  EXPECT_EQ(call({"set", w->eta_text}), "");

  // Once the update has finished, the next check shows its own result.
  in_use = false;
  w->run_health();
  finish();
  EXPECT_EQ(line(), health_line(later).text);
  EXPECT_EQ(w->last_report["rep"], later);
  // Still the two boxes of the two refusals; a check that succeeds opens none.
  EXPECT_EQ(dialogs.boxes.size(), 2u);
}

TEST_F(HealthPage, ABusyWindowRefusesAndCtrlClickAsksFirst) {
  window();
  int runs = 0;
  w->health_run = [&](const config::Settings&, const health::RunOptions&) {
    ++runs;
    return record();
  };
  // A job in the slot that has not finished.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The window takes a job as running until this flag is true, so a thread that only waits for it
  // is enough to fill the slot.
  w->worker.done = done;
  w->worker.t = std::thread([done] {
    while (!done->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  w->run_health();
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].text, "Please wait until the current update has finished, then click Health status.");
  // The thread ends only after the flag is set, so the join has to come second. It leaves the slot
  // free for the check that "yes" starts below.
  done->store(true);
  w->worker.t.join();

  // Each entry answers one box, in order. With none left the fake says "no" to a question, so each
  // toggle gets its answer set beforehand.
  dialogs.answers = {"no"};
  EXPECT_EQ(call({"::kestrix_toggle_full_health"}), "break");
  // The question is for the user, and tells that the choice is kept across starts.
  const std::string full_question = dialogs.boxes.back().text;
  EXPECT_TRUE(full_question.starts_with("Show the FULL health report?\n\n")) << full_question;
  EXPECT_EQ(full_question.find("do not need"), std::string::npos) << full_question;
  EXPECT_NE(full_question.find("also after the program is started again"), std::string::npos) << full_question;
  EXPECT_FALSE(w->s.snapshot().full_health);
  // "yes" does two things: it saves the choice, read back from disk below, and starts a check at
  // once, hence the finish.
  dialogs.answers = {"yes"};
  EXPECT_EQ(call({"::kestrix_toggle_full_health"}), "break");
  finish();
  EXPECT_TRUE(config::Settings::load().full_health);
  // Just the check started by "yes": neither the refused one nor the one after "no" reached
  // health_run.
  EXPECT_EQ(runs, 1);
  dialogs.answers = {"no"};
  call({"::kestrix_toggle_full_health"});
  // The setting is now on, so the same command asks the opposite question.
  EXPECT_TRUE(dialogs.boxes.back().text.starts_with("Go back to the normal health report?"));
  EXPECT_NE(dialogs.boxes.back().text.find("also after the program is started again"), std::string::npos);
}

TEST_F(HealthPage, Screenshot) {
  window();
  // A fixed size and place, so the pictures of different runs can be compared.
  call({"wm", "geometry", ".", "1100x760+0+0"});
  call({w->tabs, "select", w->tab_health});
  w->show_health(record());
  update();
  // Sleeps so that the X server can finish drawing, with an update on each side to serve the
  // events from before and after.
  call({"after", "300"});
  update();
  ASSERT_TRUE(testing::display().screenshot(fs::path(KESTRIX_BINARY_DIR) / "health-page.png"))
      << "xwd or convert missing";
}

}  // namespace
}  // namespace kestrix::gui
