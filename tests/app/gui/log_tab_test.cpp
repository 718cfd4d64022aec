// The Log tab: notes and log records reaching the box through the queue, the Details tick, the
// box's trimming and scrolling, and the Copy / Open / Clear buttons.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "app/gui/log_tab.hpp"
#include "app/gui/window.hpp"
#include "app/gui/status_tabs_support.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::gui {
namespace {

namespace fs = std::filesystem;

class LogTab : public testing::StatusTabsTest {
 protected:
  void SetUp() override {
    StatusTabsTest::SetUp();
    logging::detail::reset_for_tests();
    st = accepted();
    st.data_dir = data();
    make(st);
    w->build_top();
    w->build_status();
    w->build_notebook();
    w->build_log_tab();
    update();
  }
  void TearDown() override {
    logging::detail::reset_for_tests();
    StatusTabsTest::TearDown();
  }
  std::string box() { return call({w->logbox.c_str(), "get", "1.0", "end-1c"}); }
  // Complete lines in the box.
  int lines() {
    const std::string end = call({w->logbox.c_str(), "index", "end-1c"});
    return std::stoi(end.substr(0, end.find('.'))) - 1;
  }
  std::string tags_of_line(int n) { return call({w->logbox.c_str(), "tag", "names", (std::to_string(n) + ".0").c_str()}); }
  void fill(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += "old " + std::to_string(i) + "\n";
    call({w->logbox.c_str(), "configure", "-state", "normal"});
    call({w->logbox.c_str(), "insert", "end", text.c_str()});
    call({w->logbox.c_str(), "configure", "-state", "disabled"});
  }
  fs::path log_path() const { return st.log_dir() / "kestrix.log"; }
  std::string today() { return util::format_date(util::local_now(clock.wall()).date, "%Y-%m-%d"); }
  void press(const char* name) { call({(w->tab_log + ".bar." + name).c_str(), "invoke"}); }
  std::string clipboard() { return call({"clipboard", "get"}); }

  config::Settings st;
};

TEST_F(LogTab, ANoteShowsOnceInTheBoxAndOnceInTheFile) {
  logging::setup_logging(st.log_dir(), {"prog"});
  w->poll();
  press("clear");
  w->say("Your data is up to date.");
  w->say("");  // nothing at all
  logging::get("kestrix.note").info("Note: written directly");
  w->poll();
  EXPECT_EQ(box(), "\u00bb Your data is up to date.\n");
  EXPECT_EQ(tags_of_line(1), "say");
  const std::string file = testing::read_file(log_path());
  const auto at = file.find(" INFO [-] kestrix.note: Note: Your data is up to date.\n");
  ASSERT_NE(at, std::string::npos) << file;
  EXPECT_EQ(file.find("Your data is up to date.", at + 40), std::string::npos);  // once
  EXPECT_NE(file.find("Note: written directly"), std::string::npos);
  EXPECT_EQ(file.find("Note: \n"), std::string::npos);
  EXPECT_EQ(call({w->logbox.c_str(), "tag", "cget", "say", "-foreground"}), "#0b4f8a");
}

TEST_F(LogTab, RecordsByLevelAndTheDetailsTick) {
  call({"set", w->details_var.c_str(), "1"});
  press("details");  // unticks and saves at once
  EXPECT_EQ(var(w->details_var), "0");
  EXPECT_FALSE(config::Settings::load().show_log_details);

  const auto log = logging::get("kestrix");
  log.info("info while off");
  log.warning("a warning");
  log.error("an error");
  log.critical("critical");
  w->msgs->put(msg::Log{"plain line"});
  w->poll();
  press("details");  // ticked again: the dropped record does not come back
  EXPECT_TRUE(config::Settings::load().show_log_details);
  log.info("info while on");
  w->poll();

  const std::string text = box();
  EXPECT_EQ(text.find("info while off"), std::string::npos);
  const std::regex line(R"(\d\d:\d\d:\d\d \[-\] (a warning|an error|critical|info while on))");
  const auto all = util::split_lines(text);
  ASSERT_EQ(all.size(), 5u) << text;
  for (int i : {0, 1, 2, 4}) EXPECT_TRUE(std::regex_match(all[i], line)) << all[i];
  EXPECT_EQ(all[3], "plain line");
  EXPECT_EQ(tags_of_line(1), "warn");
  EXPECT_EQ(tags_of_line(2), "err");
  EXPECT_EQ(tags_of_line(3), "err");
  EXPECT_EQ(tags_of_line(4), "");
  EXPECT_EQ(tags_of_line(5), "detail");
  EXPECT_EQ(call({w->logbox.c_str(), "tag", "cget", "warn", "-foreground"}), "#c46a00");
  EXPECT_EQ(call({w->logbox.c_str(), "tag", "cget", "err", "-foreground"}), "#c00000");
  EXPECT_EQ(call({w->logbox.c_str(), "tag", "cget", "detail", "-foreground"}), "#555555");
}

// While the window closes, records can still come after the box is gone: they are dropped,
// and the pump ends its drain instead of reporting an error that comes back as a record.
TEST_F(LogTab, RecordsAfterTheBoxIsGoneAreDropped) {
  call({"destroy", w->logbox.c_str()});
  logging::get("kestrix").error("late record");
  w->msgs->put(msg::Log{"late line"});
  w->poll();
  EXPECT_TRUE(w->msgs->take_all().empty());
}

TEST_F(LogTab, RecordsCarryTheWritingThreadsExchange) {
  logging::get("kestrix").warning("before any run");
  std::thread([] {
    logging::set_thread_name("bse-run");
    logging::get("kestrix.pipeline").warning("from the BSE thread");
  }).join();
  logging::set_current_exchange("NSE");
  logging::get("kestrix").warning("after a run");
  w->poll();
  const auto all = util::split_lines(box());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].ends_with(" [-] before any run")) << all[0];
  EXPECT_TRUE(all[1].ends_with(" [BSE] from the BSE thread")) << all[1];
  EXPECT_TRUE(all[2].ends_with(" [NSE] after a run")) << all[2];
  const logging::Record r{std::chrono::system_clock::time_point{}, logging::Level::info, "x", "text", "NSE"};
  EXPECT_TRUE(std::regex_match(window_line(r), std::regex(R"(\d\d:\d\d:\d\d \[NSE\] text)")));
}

TEST_F(LogTab, TheBoxKeepsFewerThan5000LinesAndShowsTheEnd) {
  struct Case {
    int before, added, after;
  } cases[] = {{4998, 1, 4999}, {4999, 1, 4001}, {4990, 20, 4011}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    w->clear_log();
    fill(c.before);
    call({w->logbox.c_str(), "yview", "moveto", "0"});
    std::string entry = "new 1";
    for (int i = 2; i <= c.added; ++i) entry += "\nnew " + std::to_string(i);
    w->log_line(entry);
    EXPECT_EQ(lines(), c.after);
    if (c.after < c.before) {
      EXPECT_EQ(call({w->logbox.c_str(), "get", "1.0", "1.end"}), "old 1000");
    }
    update();
    EXPECT_EQ(call({w->logbox.c_str(), "yview"}).substr(call({w->logbox.c_str(), "yview"}).find(' ') + 1), "1.0");
    EXPECT_EQ(call({w->logbox.c_str(), "cget", "-state"}), "disabled");
  }
}

// The lines of one drain go into the box at once: the same text, tags and cuts as one line at a
// time, also when the cuts reach into the drain's own lines or into an entry of several lines.
TEST_F(LogTab, ADrainWritesWhatLineByLineWouldWrite) {
  call({"set", w->details_var.c_str(), "1"});
  struct Entry {
    WindowMessage m;
    std::string text, tag;  // as the box shows it
  };
  // n entries of `each` lines, the one at long_at of long_lines.
  const auto entries = [](int n, int each, int long_at, int long_lines) {
    std::vector<Entry> out;
    for (int i = 0; i < n; ++i) {
      std::string text = "line " + std::to_string(i);
      for (int k = 1; k < (i == long_at ? long_lines : each); ++k) text += "\nmore " + std::to_string(k);
      switch (i % 5) {
        case 0: out.push_back({msg::LogRec{20, text}, text, "detail"}); break;
        case 1: out.push_back({msg::LogRec{30, text}, text, "warn"}); break;
        case 2: out.push_back({msg::LogRec{40, text}, text, "err"}); break;
        case 3: out.push_back({msg::Log{text}, text, ""}); break;
        default: out.push_back({msg::Say{text}, "\u00bb " + text, "say"}); break;
      }
    }
    return out;
  };
  const auto shown = [this] {
    std::string all = box();
    for (const char* tag : {"detail", "warn", "err", "say"})
      all += std::string("\n") + tag + ": " + call({w->logbox.c_str(), "tag", "ranges", tag});
    return all;
  };
  struct Case {
    int before, added, each, long_at, long_lines;
  } cases[] = {
      {0, 530, 10, -1, 0},   // the cut takes the drain's first lines and ends inside an entry
      {4990, 30, 1, 7, 3},   // the cut stays within the older lines
      {0, 1, 1, 0, 6000},    // one entry longer than a cut: one cut only, as one line would get
      {4900, 110, 10, -1, 0},  // two cuts, the drain's last entry making the second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const auto drain = entries(c.added, c.each, c.long_at, c.long_lines);
    w->clear_log();
    fill(c.before);
    for (const auto& e : drain) w->log_line(e.text, e.tag);
    const std::string want = shown();
    w->clear_log();
    fill(c.before);
    for (const auto& e : drain) w->msgs->put(e.m);
    w->poll();
    EXPECT_EQ(shown(), want);
    EXPECT_EQ(call({w->logbox.c_str(), "cget", "-state"}), "disabled");
  }
}

TEST_F(LogTab, CopyTodaysLog) {
  fs::create_directories(log_path().parent_path());
  std::ofstream(log_path(), std::ios::binary)
      << "2024-07-07 23:59:59,000 INFO [-] kestrix: yesterday\n"
      << today() << " 08:00:00,000 ERROR [NSE] kestrix: failed \xff here\n"
      << "Traceback line under the record\n"
      << today() << " 09:00:00,000 INFO [-] kestrix.note: Note: done\n";
  std::ofstream(log_path().string() + ".1", std::ios::binary) << today() << " 07:00:00,000 INFO [-] kestrix: rotated\n";
  w->log_line("in the box");
  press("copy");
  EXPECT_EQ(clipboard(), today() + " 08:00:00,000 ERROR [NSE] kestrix: failed \ufffd here\n" + today() +
                             " 09:00:00,000 INFO [-] kestrix.note: Note: done");
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].title, "Corvantis Daybook");
  EXPECT_EQ(dialogs.boxes[0].text,
            "Today's log (2 lines) is copied. Paste it (Ctrl+V) into your message to support.");

  // Only older days, or no file: the box's text, 0 lines; an empty box gives one line feed.
  std::ofstream(log_path(), std::ios::binary) << "2024-07-07 23:59:59,000 INFO [-] kestrix: yesterday\n";
  press("copy");
  EXPECT_EQ(clipboard(), "in the box\n\n");
  EXPECT_EQ(dialogs.boxes.back().text, "Today's log (0 lines) is copied. Paste it (Ctrl+V) into your message to support.");
  fs::remove(log_path());
  press("clear");
  press("copy");
  EXPECT_EQ(clipboard(), "\n");
  EXPECT_EQ(dialogs.boxes.back().text, "Today's log (0 lines) is copied. Paste it (Ctrl+V) into your message to support.");
}

TEST_F(LogTab, OpenAndClear) {
  press("open");
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].text, "No log file yet.");
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_TRUE(opener.opened().empty());

  logging::setup_logging(st.log_dir(), {"prog"});
  logging::get("kestrix").warning("kept in the file");
  w->poll();
  ASSERT_NE(box(), "");
  press("clear");
  EXPECT_EQ(box(), "");
  EXPECT_NE(testing::read_file(log_path()).find("kept in the file"), std::string::npos);
  press("open");
  ASSERT_EQ(opener.opened().size(), 1u);
  EXPECT_EQ(fs::path(opener.opened()[0]), log_path());
  // Later entries start again at the top.
  w->log_line("first again");
  EXPECT_EQ(box(), "first again\n");
}

}  // namespace
}  // namespace kestrix::gui
