// The Status box and the daily-task switch: texts from the status summary, the task's state
// through the fake crontab, Turn on / Turn off, the update banner's button, and a screenshot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/gui/gui.hpp"
#include "app/gui/status.hpp"
#include "app/gui/window.hpp"
#include "gui/status_tabs_support.hpp"
#include "kestrix/product.hpp"
#include "kestrix/run/scheduler.hpp"
#include "kestrix/store/store.hpp"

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
  EXPECT_EQ(var(w->status_text),
            "NSE:  last trading day 12-12-2025    \u00b7  quality notes 3    \u00b7  to review 0\n"
            "BSE:  last trading day database problem    \u00b7  quality notes 0    \u00b7  to review 0");
  EXPECT_EQ(state(), PREFIX + "off");
  EXPECT_EQ(var(w->time_var), "19:30");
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
// mount point of a drive that is not plugged in): the Status box and the note say so, the window
// neither welcomes the user to an empty folder nor makes anything there. Once the drive is back,
// the window's next look shows the data again.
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
    fs::rename(data(), dir / "away");
    if (mount_point_stays) fs::create_directory(data());
    st.data_dir_used = st.data_dir;
    open(st);
    const std::string line = config::lost_folder_message(st.data_dir);
    EXPECT_EQ(var(w->status_text), line);
    EXPECT_NE(call({(w->over + ".text").c_str(), "cget", "-wraplength"}), "0") << "wraps beside the buttons";
    const std::string notes = call({w->logbox.c_str(), "get", "1.0", "end-1c"});
    EXPECT_NE(notes.find(line), std::string::npos) << notes;
    EXPECT_EQ(notes.find("Your data folder is set"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("Welcome"), std::string::npos) << notes;
    if (mount_point_stays) EXPECT_TRUE(fs::is_empty(data()));
    else EXPECT_FALSE(fs::exists(data()));

    fs::remove(data());
    fs::rename(dir / "away", data());
    w->refresh_status();
    EXPECT_EQ(var(w->status_text), "NSE:  last trading day 12-12-2025    \u00b7  quality notes 0    \u00b7  to review 0");
    EXPECT_EQ(call({(w->over + ".text").c_str(), "cget", "-wraplength"}), "0");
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

  // An empty field keeps the stored time.
  w->s.change([](config::Settings& c) { c.schedule_time = "06:05"; });
  call({"set", w->time_var.c_str(), "  "});
  press("on");
  EXPECT_EQ(config::Settings::load().schedule_time, "06:05");
  EXPECT_NE(testing::read_file(table()).find("5 6 * * 1-5 "), std::string::npos);

  // A time the scheduler refuses: its text in an error box; the settings keep what was typed;
  // the line shows the task as it really is.
  dialogs.boxes.clear();
  call({"set", w->time_var.c_str(), "25:00"});
  press("on");
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].kind, Dialogs::Kind::error);
  EXPECT_EQ(dialogs.boxes[0].text, scheduler::invalid_time_message("25:00"));
  EXPECT_EQ(config::Settings::load().schedule_time, "25:00");
  EXPECT_TRUE(state().starts_with(PREFIX + "on (next run ")) << state();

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

TEST_F(StatusBox, Screenshot) {
  open(with_folder(true));
  call({"after", "300"});
  update();
  const fs::path png = fs::path(KESTRIX_BINARY_DIR) / "gui-status.png";
  ASSERT_TRUE(testing::display().screenshot(png)) << "xwd or convert missing";
}

}  // namespace
}  // namespace kestrix::gui
