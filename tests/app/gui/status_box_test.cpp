// The Status box and the daily-task switch: texts from the status summary, the task's state
// through the fake crontab, Turn on / Turn off, the update banner's button, and a screenshot.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/gui/gui.hpp"
#include "app/gui/status.hpp"
#include "app/gui/window.hpp"
#include "app/gui/status_tabs_support.hpp"
#include "kestrix/platform/job_lock.hpp"
#include "kestrix/product.hpp"
#include "kestrix/run/scheduler.hpp"
#include "kestrix/store/store.hpp"
#include "support/fault_disk.hpp"

namespace kestrix::gui {
namespace {

namespace fs = std::filesystem;
using support::ExchangeStatus;
using support::LastDay;

const std::string PREFIX = "Automatic daily update (Mon\u2013Fri): ";

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(StatusText, LinesOfTheSummary) {
  struct Case {
    LastDay day;
    const char* shown;
  } cases[] = {
      {std::int64_t{20251212}, "12-12-2025"},
      {std::int64_t{20240105}, "05-01-2024"},
      {std::string("database problem"), "database problem"},
      {std::string(), "-"},
      {LastDay{}, "-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_line("NSE", ExchangeStatus{c.day, 3, 0}),
              std::string("NSE:  last trading day ") + c.shown + "    \u00b7  quality notes 3    \u00b7  to review 0");
  }
  // The export folders behind the stored days: how far, or that they hold nothing yet.
  const struct {
    std::int64_t files_day;
    const char* shown;
  } files[] = {
      {-1, "12-12-2025"},
      {20251212, "12-12-2025"},
      {20251210, "12-12-2025 (your files up to 10-12-2025)"},
      {0, "12-12-2025 (not in your files yet)"},
  };
  for (const auto& f : files) {
    ExchangeStatus st{std::int64_t{20251212}, 0, 0};
    st.files_day = f.files_day;
    EXPECT_EQ(status_line("NSE", st),
              std::string("NSE:  last trading day ") + f.shown + "    \u00b7  quality notes 0    \u00b7  to review 0");
  }
  // A day inside the history without a file yet is marked, beside the files' own mark.
  {
    ExchangeStatus st{std::int64_t{20261223}, 0, 0};
    st.days_waiting = {20261222};
    EXPECT_EQ(status_line("NSE", st), "NSE:  last trading day 23-12-2026 (no file yet for 22-12-2026)    \u00b7  "
                                      "quality notes 0    \u00b7  to review 0");
    st.files_day = 20261219;
    st.days_waiting = {20261218, 20261222};
    EXPECT_EQ(status_line("NSE", st),
              "NSE:  last trading day 23-12-2026 (your files up to 19-12-2026) (no file yet for 18-12-2026, "
              "22-12-2026)    \u00b7  quality notes 0    \u00b7  to review 0");
  }
  support::StatusSummary two;
  two.set("NSE", ExchangeStatus{std::int64_t{20251212}, 1, 2});
  two.set("BSE", ExchangeStatus{LastDay{}, 0, 0});
  EXPECT_EQ(status_box_text(two, true),
            "NSE:  last trading day 12-12-2025    \u00b7  quality notes 1    \u00b7  to review 2\n"
            "BSE:  last trading day -    \u00b7  quality notes 0    \u00b7  to review 0");
  EXPECT_EQ(status_box_text({}, true), "No data yet");
  EXPECT_EQ(status_box_text({}, false), "Choose a data folder to begin (Settings tab)");
}

class StatusBox : public testing::StatusTabsTest {
 protected:
  MainWindow& open(config::Settings st) {
    EXPECT_TRUE(open_window(make(std::move(st))));
    update();
    return *w;
  }
  config::Settings with_folder(bool both = false) {
    auto st = accepted();
    st.data_dir = data();
    st.exchanges = {{"NSE", true}, {"BSE", both}};
    return st;
  }
  void press(const std::string& button) { call({(w->over + ".sched." + button).c_str(), "invoke"}); }
  std::string state() { return var(w->sched_text); }
};

TEST_F(StatusBox, ExchangeLinesFromTheDatabasesAndReviewFolders) {
  auto st = with_folder(true);
  {
    store::Store db(st.paths("NSE").db_path);
    db.mark_day(20251211, "ok");
    db.mark_day(20251212, "ok");
    db.mark_day(20251215, "error");
  }
  write(st.paths("NSE").review_dir / "quality_report.csv", "symbol,date,issue\nA,1,x\nB,2,y\nC,3,z\n");
  write(st.paths("BSE").db_path, std::string(4096, 'x'));  // not a database
  open(st);
  // Days stored, no export yet (a first download stopped before it): the day is not in the files.
  EXPECT_EQ(var(w->status_text),
            "NSE:  last trading day 12-12-2025 (not in your files yet)    \u00b7  quality notes 3    \u00b7  to review 0\n"
            "BSE:  last trading day database problem    \u00b7  quality notes 0    \u00b7  to review 0");
  {
    store::Store db(st.paths("NSE").db_path);
    db.save_export_states({{"ABC", "sig", 20251211}, {"DEF", "sig", 20251212}}, true);
  }
  w->refresh_status();
  EXPECT_EQ(var(w->status_text),
            "NSE:  last trading day 12-12-2025    \u00b7  quality notes 3    \u00b7  to review 0\n"
            "BSE:  last trading day database problem    \u00b7  quality notes 0    \u00b7  to review 0");
  EXPECT_EQ(state(), PREFIX + "off");
  EXPECT_EQ(var(w->time_var), "19:30");
  // The last download left a day inside the history without a file.
  {
    store::Store db(st.paths("NSE").db_path);
    db.set_meta(store::DAYS_WAITING_KEY, "[20251210]");
  }
  w->refresh_status();
  EXPECT_EQ(var(w->status_text),
            "NSE:  last trading day 12-12-2025 (no file yet for 10-12-2025)    \u00b7  quality notes 3    \u00b7  to "
            "review 0\n"
            "BSE:  last trading day database problem    \u00b7  quality notes 0    \u00b7  to review 0");
}

// A desktop mounts a drive read-only when its file system is damaged: the window says so in the
// Status box, the note and the progress line, where the days it still holds are read and a
// database it keeps shut is never called a database problem. A Download refused meanwhile says
// why, and the progress line follows the drive once it can be written: "Ready".
TEST_F(StatusBox, ADataFolderOnAReadOnlyDriveIsSaid) {
  auto st = with_folder(true);
  {
    store::Store db(st.paths("NSE").db_path);
    db.mark_day(20251212, "ok");
  }
  write(st.paths("BSE").db_path, std::string(4096, 'x'));  // cannot be read on that drive
  const std::string line = config::read_only_data_folder_message(st.data_dir) + ".";
  const std::string bse_shut = "BSE:  last trading day " + std::string(support::READ_ONLY_DRIVE) +
                               "    \u00b7  quality notes 0    \u00b7  to review 0";
  {
    testing::FaultDisk disk;
    disk.fault = [](std::string_view op, const fs::path&) { return op == "access" ? EROFS : 0; };
    open(st);
    EXPECT_EQ(var(w->status_text), line + "\n" +
                                       "NSE:  last trading day 12-12-2025 (not in your files yet)    \u00b7  quality "
                                       "notes 0    \u00b7  to review 0\n" +
                                       bse_shut);
    EXPECT_EQ(var(w->status), NOT_READY_READ_ONLY);
    const std::string notes = call({w->logbox.c_str(), "get", "1.0", "end-1c"});
    EXPECT_NE(notes.find(line), std::string::npos) << notes;
    EXPECT_EQ(notes.find("Welcome"), std::string::npos) << notes;
    EXPECT_EQ(st.log_dir(), config::settings_dir() / "logs");
    w->wait_online();  // the window's online checks save settings through this disk

    w->start("all");
    for (int i = 0; i < 500 && w->busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    w->poll();
    EXPECT_EQ(var(w->status), NOT_STARTED_READ_ONLY);
    w->tick();
    EXPECT_EQ(var(w->status), NOT_STARTED_READ_ONLY);  // the drive is still read-only
  }
  w->tick();
  EXPECT_EQ(var(w->status_text),
            "NSE:  last trading day 12-12-2025 (not in your files yet)    \u00b7  quality notes 0    \u00b7  to review "
            "0\n"
            "BSE:  last trading day database problem    \u00b7  quality notes 0    \u00b7  to review 0");
  EXPECT_EQ(var(w->status), "Ready");
  EXPECT_EQ(var(w->eta_text), "");
}

TEST_F(StatusBox, NoDataYetAndNoFolder) {
  auto st = with_folder();
  open(st);
  EXPECT_EQ(var(w->status_text), "NSE:  last trading day -    \u00b7  quality notes 0    \u00b7  to review 0");
  w->s.change([](config::Settings& c) { c.exchanges = {{"NSE", false}, {"BSE", false}}; });
  w->refresh_status();
  EXPECT_EQ(var(w->status_text), "NSE:  last trading day -    \u00b7  quality notes 0    \u00b7  to review 0");

  TearDown();
  SetUp();
  open(accepted());
  EXPECT_EQ(var(w->status_text), "Choose a data folder to begin (Settings tab)");
  EXPECT_EQ(state(), PREFIX + "off");
}

// The folder that held the data is missing at start, or an empty folder stands at its path (the
// mount point of a drive that is not plugged in): the Status box, the progress line and the note
// say so, the window neither welcomes the user to an empty folder nor makes anything there. The
// next tick of the clock follows the folder coming back, and going away again.
TEST_F(StatusBox, AMissingFolderThatHeldTheDataIsNamedAndNotMade) {
  for (const bool mount_point_stays : {false, true}) {
    SCOPED_TRACE(mount_point_stays ? "an empty folder in its place" : "the folder gone");
    TearDown();
    SetUp();
    auto st = with_folder();
    {
      store::Store db(st.paths("NSE").db_path);
      db.mark_day(20251212, "ok");
    }
    const auto away = [&] {
      fs::rename(data(), dir / "away");
      if (mount_point_stays) fs::create_directory(data());
    };
    const auto back = [&] {
      fs::remove(data());
      fs::rename(dir / "away", data());
    };
    away();
    st.data_dir_used = st.data_dir;
    open(st);
    const std::string line = config::lost_folder_message(st.data_dir);
    EXPECT_EQ(var(w->status_text), line);
    EXPECT_EQ(var(w->status), NOT_READY_FOLDER_LOST);
    const std::string notes = call({w->logbox.c_str(), "get", "1.0", "end-1c"});
    EXPECT_NE(notes.find(line), std::string::npos) << notes;
    EXPECT_EQ(notes.find("Your data folder is set"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("Welcome"), std::string::npos) << notes;
    if (mount_point_stays)
      EXPECT_TRUE(fs::is_empty(data()));
    else
      EXPECT_FALSE(fs::exists(data()));

    const std::string day =
        "NSE:  last trading day 12-12-2025 (not in your files yet)    \u00b7  quality notes 0    \u00b7  to review 0";
    back();
    w->tick();
    EXPECT_EQ(var(w->status_text), day);
    EXPECT_EQ(var(w->status), "Ready");

    away();
    w->tick();
    EXPECT_EQ(var(w->status_text), line);
    EXPECT_EQ(var(w->status), NOT_READY_FOLDER_LOST);
    // A job refused meanwhile: its line goes too once the folder is back.
    call({"set", w->status.c_str(), NOT_STARTED_FOLDER_LOST});
    back();
    w->tick();
    EXPECT_EQ(var(w->status_text), day);
    EXPECT_EQ(var(w->status), "Ready");
    // How the last job ended gives way to the lost folder too, and "Ready" follows its return.
    call({"set", w->status.c_str(), "Finished"});
    call({w->pbar.c_str(), "configure", "-value", "1000"});
    away();
    w->tick();
    EXPECT_EQ(var(w->status_text), line);
    EXPECT_EQ(var(w->status), NOT_READY_FOLDER_LOST);
    EXPECT_EQ(call({w->pbar.c_str(), "cget", "-value"}), "0");
    if (mount_point_stays) {
      for (const char* size : {"1920x1080", "1366x768"}) {
        call({"wm", "geometry", ".", std::string(size) + "+0+0"});
        update();
        call({"after", "200"});
        update();
        EXPECT_TRUE(testing::display().screenshot(fs::path(KESTRIX_BINARY_DIR) /
                                                  ("gui-folder-lost-after-run-" + std::string(size) + ".png")));
      }
    }
    back();
    w->tick();
    EXPECT_EQ(var(w->status), "Ready");
  }
}

// A folder that held the data before the settings could note it is noted at start.
TEST_F(StatusBox, AFolderHoldingADatabaseIsNotedAtStart) {
  auto st = with_folder();
  { store::Store db(st.paths("NSE").db_path); }
  open(st);
  EXPECT_EQ(w->s.snapshot().data_dir_used, st.data_dir);
  EXPECT_EQ(config::Settings::load().data_dir_used, st.data_dir);
}

TEST_F(StatusBox, WithoutCrontabTheStatusIsUnavailableAndTheTaskCountsAsOff) {
  open(with_folder());
  ASSERT_EQ(state(), PREFIX + "off");
  ::setenv("PATH", (dir / "nothing").c_str(), 1);
  w->refresh_status();
  EXPECT_TRUE(var(w->status_text).starts_with("Status unavailable: ")) << var(w->status_text);
  EXPECT_GT(var(w->status_text).size(), std::string("Status unavailable: ").size());
  EXPECT_EQ(state(), PREFIX + "off");  // the last known state stays
  EXPECT_FALSE(w->schedule_on());
}

TEST_F(StatusBox, TurnOnAndOffThroughTheCrontab) {
  open(with_folder());

  // Blanks around the time are dropped: the settings file and the task get 20:15.
  call({"set", w->time_var.c_str(), " 20:15 "});
  press("on");
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].kind, Dialogs::Kind::info) << dialogs.boxes[0].text;
  EXPECT_EQ(dialogs.boxes[0].title, "Corvantis Daybook");
  EXPECT_EQ(config::Settings::load().schedule_time, "20:15");
  EXPECT_NE(testing::read_file(table()).find("15 20 * * 1-5 "), std::string::npos);
  EXPECT_TRUE(state().starts_with(PREFIX + "on (next run ")) << state();
  EXPECT_TRUE(state().ends_with(" 20:15:00)")) << state();
  EXPECT_TRUE(w->schedule_on());

  // An hour of one digit is taken as it is meant: "6:05" is 06:05, in the field, the file and
  // the task alike.
  call({"set", w->time_var.c_str(), "6:05"});
  press("on");
  EXPECT_EQ(dialogs.boxes.back().kind, Dialogs::Kind::info) << dialogs.boxes.back().text;
  EXPECT_EQ(config::Settings::load().schedule_time, "06:05");
  EXPECT_EQ(var(w->time_var), "06:05");
  EXPECT_NE(testing::read_file(table()).find("5 6 * * 1-5 "), std::string::npos);
  EXPECT_TRUE(state().ends_with(" 06:05:00)")) << state();

  // An empty field keeps the stored time.
  call({"set", w->time_var.c_str(), "  "});
  press("on");
  EXPECT_EQ(config::Settings::load().schedule_time, "06:05");
  EXPECT_NE(testing::read_file(table()).find("5 6 * * 1-5 "), std::string::npos);

  // A time the daily task refuses: its text in an error box; nothing of it is stored, also not by
  // a job started or the window closed afterwards; the task stays as it was, and so does the line.
  for (const char* refused : {"25:00", "6.05", "19:3"}) {
    SCOPED_TRACE(refused);
    dialogs.boxes.clear();
    call({"set", w->time_var.c_str(), refused});
    press("on");
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, Dialogs::Kind::error);
    EXPECT_EQ(dialogs.boxes[0].text, scheduler::invalid_time_message(refused));
    EXPECT_EQ(config::Settings::load().schedule_time, "06:05");
    EXPECT_NE(testing::read_file(table()).find("5 6 * * 1-5 "), std::string::npos);
    EXPECT_TRUE(state().ends_with(" 06:05:00)")) << state();
    w->apply_settings();
    EXPECT_EQ(config::Settings::load().schedule_time, "06:05");
  }

  press("off");
  EXPECT_EQ(dialogs.boxes.back().kind, Dialogs::Kind::info);
  EXPECT_EQ(state(), PREFIX + "off");
  EXPECT_FALSE(w->schedule_on());

  // Turn off without a task: information that it is already off, "off" stays.
  dialogs.boxes.clear();
  press("off");
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].kind, Dialogs::Kind::info);
  EXPECT_EQ(dialogs.boxes[0].text, "The daily update is already off.");
  EXPECT_EQ(state(), PREFIX + "off");
}

TEST_F(StatusBox, TheSwitchAppliesTheWholeSettingsTab) {
  open(with_folder());
  call({"set", w->bse_var.c_str(), "1"});
  call({"set", w->start_var.c_str(), " 2001-01-01 "});
  press("on");
  const auto saved = config::Settings::load();
  EXPECT_EQ(saved.exchanges, (config::TextMap<bool>{{"NSE", true}, {"BSE", true}}));
  EXPECT_EQ(saved.start_date, "2001-01-01");
}

TEST_F(StatusBox, HeaderBarsAreBuiltHiddenAndTheBannerOpensTheWebsite) {
  open(with_folder());
  EXPECT_EQ(call({"winfo", "manager", w->newsbar.c_str()}), "");
  EXPECT_EQ(call({"winfo", "manager", w->banner.c_str()}), "");
  EXPECT_EQ(var(w->news_text), "");
  EXPECT_EQ(var(w->banner_text), "");
  call({(w->banner + ".download").c_str(), "invoke"});
  w->banner_url["url"] = "https://example.org/new";
  call({(w->banner + ".download").c_str(), "invoke"});
  ASSERT_EQ(opener.opened().size(), 2u);
  EXPECT_EQ(opener.opened()[0], website());
  EXPECT_EQ(opener.opened()[1], "https://example.org/new");
  // The health line brings the Health report page to the front.
  call({"event", "generate", w->health_line.c_str(), "<Button-1>"});
  EXPECT_EQ(call({w->tabs.c_str(), "select"}), w->tab_health);
}

// A lost folder with a 200-character path: the Status box wraps the whole sentence beside the
// buttons (below them in the window's smallest size), and the clock line wraps a refusal naming
// the path, on a laptop's screen and a desktop's. Pictures gui-lost-folder-<size>.png.
TEST_F(StatusBox, ALongLostPathIsShownWholeAndNeverUnderTheButtons) {
  std::string folder = (dir / "usb").string() + "/";
  while (folder.size() < 180) folder += "VeryLongFolderName";
  folder += "/Market Data Daybook";
  ASSERT_GE(folder.size(), 200u);
  auto st = with_folder();
  st.data_dir = st.data_dir_used = folder;
  struct Size {
    int w, h;
    bool own_screen;  // a screen of this size; else the window in the test display's screen
  };
  for (const Size size : {Size{1366, 768, true}, Size{1920, 1080, false}, Size{860, 600, false}}) {
    const std::string name = std::to_string(size.w) + "x" + std::to_string(size.h);
    SCOPED_TRACE(name);
    // Tk keeps its connection to a display until the process ends: the laptop's screen lives as
    // long as the test display does.
    const testing::Xvfb* screen = nullptr;
    if (size.own_screen) {
      w.reset();
      tk.reset();
      static testing::Xvfb laptop(name + "x24");
      ::setenv("DISPLAY", laptop.display().c_str(), 1);
      screen = &laptop;
      tk = std::make_unique<Tk>();
    }
    open(st);
    call({"wm", "geometry", ".", name + "+0+0"});
    call({"set", w->eta_text.c_str(), platform::busy_message(folder)});
    update();
    call({"after", "200"});
    update();
    const auto num = [&](const std::string& what, const std::string& widget) {
      return std::stoi(call({"winfo", what.c_str(), widget.c_str()}));
    };
    const std::string text = w->over + ".text", act = w->act, clock = w->line + ".eta";
    EXPECT_EQ(var(w->status_text), config::lost_folder_message(folder));
    // The whole text has room, left of the buttons or below them, which stay whole in the box.
    EXPECT_LE(num("reqwidth", text), num("width", text));
    EXPECT_LE(num("reqheight", text), num("height", text));
    const bool beside = num("x", text) + num("width", text) <= num("x", act);
    const bool below = num("y", text) >= num("y", act) + num("height", act);
    EXPECT_TRUE(beside != below);
    EXPECT_EQ(below, size.w < 1000);
    EXPECT_LE(num("x", act) + num("reqwidth", act), num("width", w->over));
    EXPECT_GE(num("width", act), num("reqwidth", act));
    // The clock line too, inside the window.
    EXPECT_LE(num("reqwidth", clock), num("width", clock));
    EXPECT_LE(num("rootx", clock) + num("width", clock), size.w);
    EXPECT_GT(num("height", clock), num("reqheight", w->line + ".status")) << "wrapped";
    const fs::path png = fs::path(KESTRIX_BINARY_DIR) / ("gui-lost-folder-" + name + ".png");
    EXPECT_TRUE(screen ? screen->screenshot(png) : testing::display().screenshot(png));
    w.reset();
    tk.reset();
    ::setenv("DISPLAY", testing::display().display().c_str(), 1);
    tk = std::make_unique<Tk>();
  }
}

TEST_F(StatusBox, Screenshot) {
  open(with_folder(true));
  call({"after", "300"});
  update();
  const fs::path png = fs::path(KESTRIX_BINARY_DIR) / "gui-status.png";
  ASSERT_TRUE(testing::display().screenshot(png)) << "xwd or convert missing";
}

}  // namespace
}  // namespace kestrix::gui
