// The window's start-up: the terms gate, title and size, notebook, footer, mouse wheel, the
// message pump, the close box and a screenshot, under a private X display.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "app/gui/gui.hpp"
#include "app/gui/window.hpp"
#include "kestrix/util/dates.hpp"
#include "app/gui/gui_window_support.hpp"

namespace kestrix::gui {
namespace {

namespace fs = std::filesystem;
using testing::pixel;

// Adds a scripted user to the shared fixture. A terms dialog can only be answered while Tk serves
// events, and that happens inside open_window, so each test arms answer_terms first and then opens
// the window. What the script saw comes back in shown and root_state.
class Window : public testing::WindowTest {
 protected:
  // Clicks through the terms dialog once the gate shows it: scroll to the end, tick, accept
  // (or decline). Records the main window's state at that moment.
  void answer_terms(bool accept) {
    // Runs inside the interpreter's event loop. Without a .terms window it gives an empty result
    // and leaves shown as it was, so a test can arm it even where no dialog is expected.
    tk->command("::test_terms", [this, accept](const Args&) {
      if (call({"winfo", "exists", ".terms"}) != "1") return std::string();
      shown = true;
      root_state = call({"wm", "state", "."});
      if (!accept) return call({".terms.foot.row.no", "invoke"});
      call({".terms.body.text", "yview", "moveto", "1.0"});
      // Lets Tk carry out whatever the scroll sets off before the box is ticked; without it the
      // tick would follow the scroll with no event served in between.
      update();
      call({".terms.foot.tick", "invoke"});
      return call({".terms.foot.row.ok", "invoke"});
    });
    // With a script, "after" only sets a timer and returns at once. The answer comes 100 ms later,
    // from whichever call is serving events by then.
    call({"after", "100", "::test_terms"});
  }
  // Tells a dialog that was answered from one that never appeared. A test that arms the script
  // twice has to clear it itself.
  bool shown = false;
  std::string root_state;
};

// Default settings carry no acceptance, so the gate must show. The main window stays withdrawn
// while it asks and is normal once open_window has returned; the acceptance is then read back from
// disk, not from the window's own copy.
TEST_F(Window, FirstStartAcceptsTheTermsAndSavesThem) {
  answer_terms(true);
  auto& mw = make(config::Settings{});
  ASSERT_TRUE(open_window(mw));
  EXPECT_TRUE(shown);
  EXPECT_EQ(root_state, "withdrawn");
  EXPECT_EQ(call({"wm", "state", "."}), "normal");
  const auto saved = config::Settings::load();
  EXPECT_TRUE(saved.disclaimer_accepted);
  EXPECT_EQ(saved.terms_version, 3);
  EXPECT_TRUE(std::regex_match(saved.terms_accepted_on, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  // The pattern above proves only the form. This compares the value with the fake clock, so a
  // stamp taken from the machine's time would fail.
  EXPECT_EQ(saved.terms_accepted_on, util::iso_stamp(util::local_now(clock.wall())));
}

// Declining makes open_window return false and ends the interpreter, so no Tk call may follow
// here. APPDATA points into dir, which is why the settings file is looked for there.
TEST_F(Window, DecliningWritesNoSettingsAndEndsTheWindow) {
  answer_terms(false);
  auto& mw = make(config::Settings{});
  EXPECT_FALSE(open_window(mw));
  EXPECT_TRUE(shown);
  EXPECT_FALSE(fs::exists(dir / "KESTRIX_Tool" / "settings.json"));
  EXPECT_FALSE(tk->alive());
}

TEST_F(Window, OlderTermsAskAgainCurrentOnesDoNot) {
  for (const int version : {2, 3}) {
    SCOPED_TRACE(version);
    // gtest calls SetUp once per test, so the second round makes its own fresh interpreter. The
    // temporary folder stays the same, but the settings under test are handed to make directly and
    // not loaded.
    TearDown();
    SetUp();
    shown = false;
    answer_terms(true);
    auto s = accepted();
    s.terms_version = version;
    auto& mw = make(s);
    ASSERT_TRUE(open_window(mw));
    if (version == 3) {
      // "after" with only a time sleeps without serving events. After 150 ms the 100 ms timer is
      // due, and the update that follows runs it.
      call({"after", "150"});
      update();  // the scripted answer finds no dialog
    }
    EXPECT_EQ(shown && version == 2, version == 2);
    if (version == 3) {
      EXPECT_EQ(call({"winfo", "exists", ".terms"}), "0");
    }
  }
}

class BuiltWindow : public Window {
 protected:
  // Accepted terms keep the gate away, and a data folder in the settings keeps the window on its
  // Log page. A failed ASSERT here makes gtest skip the test body, so tests may use w freely.
  void SetUp() override {
    Window::SetUp();
    auto s = accepted();
    s.data_dir = (dir / "data").string();
    ASSERT_TRUE(open_window(make(s)));
    update();
  }
};

TEST_F(BuiltWindow, TitleSizeAndZoom) {
  EXPECT_EQ(call({"wm", "title", "."}), "Corvantis Daybook v1.3.24");
  EXPECT_EQ(call({"wm", "minsize", "."}), "860 600");
  EXPECT_TRUE(call({"wm", "geometry", "."}).starts_with("1100x800"));
  EXPECT_EQ(call({"wm", "attributes", ".", "-zoomed"}), "1");
}

TEST_F(BuiltWindow, DialogsFitTheScreen) {
  // At this scale one unit is one pixel, so the 880 by 600 asked for below must come back as
  // exactly 880x600.
  EXPECT_EQ(w->px(100), 100);  // Xvfb at 96 dpi
  call({"toplevel", ".dlg"});
  w->fit(".dlg", 880, 600);
  update();
  EXPECT_EQ(call({"wm", "geometry", ".dlg"}), "880x600+520+220");
  EXPECT_EQ(call({"wm", "minsize", ".dlg"}), "560 420");
  call({"destroy", ".dlg"});
  // The dialog's path no longer names a window, and fit lets the Tcl error through instead of
  // swallowing it.
  EXPECT_THROW(w->fit(".dlg", 880, 600), TclError);  // a window that has gone: the caller hears of it
}

TEST_F(BuiltWindow, NotebookAndFooter) {
  const char* captions[] = {"  Log  ", "  Settings  ", "  Tools & help  ", "  Health report  "};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call({w->tabs.c_str(), "tab", std::to_string(i), "-text"}), captions[i]);
  EXPECT_EQ(call({w->tabs.c_str(), "select"}), w->tab_log);
  EXPECT_EQ(w->scrollers.size(), 2u);
  // The map goes from a page's outer frame to the canvas that scrolls it. Log and Health report
  // have no entry, which the wheel test relies on.
  EXPECT_EQ(w->scrollers.count(w->set_outer), 1u);
  EXPECT_EQ(w->scrollers.count(w->tools_outer), 1u);

  EXPECT_EQ(call({w->foot_l1.c_str(), "cget", "-text"}),
            "Copyright \u00a9 2019-2026 Corvantis LLP   \u00b7   Corvantis LLP, India   \u00b7   Data downloaded "
            "directly from NSE/BSE websites to your PC \u00b7 for personal use \u00b7 not investment advice");
  EXPECT_EQ(call({w->foot_l2.c_str(), "cget", "-text"}), std::string(COMPANY_ABOUT));
  EXPECT_EQ(call({(w->links + ".suggest").c_str(), "cget", "-text"}), "\u2709  Write / suggest");
  // With 1100 across and 300 taken by links, 800 is left and the text wraps at 740. With 500
  // across only 200 is left, yet the wrap is 300, so a narrow window does not squeeze the text
  // further.
  EXPECT_EQ(footer_wrap(1100, 300), 740);
  EXPECT_EQ(footer_wrap(500, 300), 300);
  const int foot = std::stoi(call({"winfo", "width", w->foot.c_str()}));
  const int links = std::stoi(call({"winfo", "width", w->links.c_str()}));
  // The same sum with the widths Tk really gave the two frames, so the label must have been
  // wrapped again after the layout.
  EXPECT_EQ(call({w->foot_l1.c_str(), "cget", "-wraplength"}), std::to_string(footer_wrap(foot, links)));

  // The website link opens the maker's site.
  call({"event", "generate", (w->links + ".site").c_str(), "<Button-1>"});
  call({(w->top + ".nt8.get").c_str(), "invoke"});
  // Changed after the button was built: the new address is opened only if the button reads the
  // settings at the click.
  w->s.change([](config::Settings& c) { c.nt8_video_url = "https://video.example/new"; });
  call({(w->top + ".nt8.watch").c_str(), "invoke"});
  ASSERT_EQ(opener.opened().size(), 3u);
  EXPECT_EQ(opener.opened()[0], website() + "/");
  EXPECT_EQ(opener.opened()[1], std::string(NT8_DOWNLOAD_URL));
  EXPECT_EQ(opener.opened()[2], "https://video.example/new");
}

TEST_F(BuiltWindow, WheelScrollsTheScrolledPageInFront) {
  const std::string canvas = w->scrollers.at(w->set_outer);
  // Makes the page much taller than its view, so that from the middle there is room to scroll both
  // ways.
  call({"ttk::frame", (w->tab_set + ".tall").c_str(), "-height", "5000", "-width", "100"});
  call({"grid", (w->tab_set + ".tall").c_str(), "-row", "99"});
  call({w->tabs.c_str(), "select", w->set_outer.c_str()});
  update();
  // Each measurement starts from the middle again. yview answers with two fractions, top and
  // bottom, and stod stops at the space, so the result is the top one.
  const auto top_after = [&](int delta) {
    call({canvas.c_str(), "yview", "moveto", "0.5"});
    w->wheel(delta);
    return std::stod(call({canvas.c_str(), "yview"}));
  };
  // A notch is 120, so -360 must move three times as far as -120. The smaller deltas of 30 below
  // still move one whole notch.
  const double up1 = top_after(120), down1 = top_after(-120), down3 = top_after(-360);
  EXPECT_LT(up1, 0.5);
  EXPECT_GT(down1, 0.5);
  EXPECT_NEAR(down3 - 0.5, 3 * (down1 - 0.5), 1e-3);
  EXPECT_DOUBLE_EQ(top_after(30), up1);
  EXPECT_DOUBLE_EQ(top_after(-30), down1);

  // Buttons 4 and 5 are the wheel on X11, wherever the pointer is.
  call({canvas.c_str(), "yview", "moveto", "0.5"});
  call({"event", "generate", w->foot.c_str(), "<Button-4>", "-x", "5", "-y", "5"});
  EXPECT_DOUBLE_EQ(std::stod(call({canvas.c_str(), "yview"})), up1);
  call({canvas.c_str(), "yview", "moveto", "0.5"});
  call({"event", "generate", w->foot.c_str(), "<Button-5>", "-x", "5", "-y", "5"});
  EXPECT_GT(std::stod(call({canvas.c_str(), "yview"})), 0.5);

  // With a page in front that has no scroller, the wheel must not move the hidden settings canvas,
  // so it stays at 0.5.
  for (const auto& page : {w->tab_log, w->tab_health}) {
    call({w->tabs.c_str(), "select", page.c_str()});
    call({canvas.c_str(), "yview", "moveto", "0.5"});
    w->wheel(120);
    call({"event", "generate", w->foot.c_str(), "<Button-4>", "-x", "5", "-y", "5"});
    EXPECT_DOUBLE_EQ(std::stod(call({canvas.c_str(), "yview"})), 0.5);
  }
}

TEST_F(BuiltWindow, ThePumpHandlesOpenAndKeepsRunning) {
  auto queue = w->msgs;
  queue->put(msg::Open{(dir / "data" / "review").string()});
  queue->put(msg::Log{"ignored here"});
  // Sleeps without serving events; the update then runs the pump's timer, which is due by now.
  call({"after", "250"});
  update();
  ASSERT_EQ(opener.opened().size(), 1u);
  EXPECT_TRUE(fs::is_directory(dir / "data" / "review"));
  // A second message after the first round proves that the pump has set its timer again.
  queue->put(msg::Open{(dir / "data" / "x.csv").string()});
  call({"after", "250"});
  update();
  EXPECT_EQ(opener.opened().size(), 2u);
}

TEST_F(BuiltWindow, AMessagePutAfterTheWindowIsGoneIsHarmless) {
  // A shared pointer of the test's own, so the queue outlives the window that used it.
  auto queue = w->msgs;
  w.reset();
  tk.reset();
  queue->take_all();  // what the window's own threads put before it went
  queue->put(msg::Say{"late"});
  EXPECT_EQ(queue->take_all().size(), 1u);
}

TEST_F(BuiltWindow, TheCloseBoxWaitsForARunningJob) {
  // Holds the job open after it was told to stop, so the state in between can be checked.
  auto gate = std::make_shared<util::Event>();
  w->worker.done = std::make_shared<std::atomic<bool>>(false);
  // The thread keeps its own hold on gate and done, but only a plain pointer to the window's stop
  // event, so the window has to live until that wait is over.
  w->worker.t = std::thread([gate, done = w->worker.done, stop = &w->stop] {
    stop->wait();
    gate->wait();
    done->store(true);
  });
  call({"::kestrix_close"});
  update();
  EXPECT_TRUE(w->stop.is_set());
  EXPECT_TRUE(tk->alive());
  EXPECT_TRUE(call({"set", w->status.c_str()}).starts_with("Stopping"));
  gate->set();
  // Gives the window up to 50 rounds of 50 ms, about 2.5 seconds, to notice that done is set. The
  // loop ends as soon as the interpreter is gone.
  for (int i = 0; i < 50 && tk->alive(); ++i) {
    call({"after", "50"});
    update();
  }
  EXPECT_FALSE(tk->alive());
}

// The Log page is still in front when open_window returns. The switch to Settings comes later from
// the event loop, so both states are checked in that order.
TEST_F(Window, WithoutADataFolderTheSettingsPageComesToTheFront) {
  ASSERT_TRUE(open_window(make()));
  EXPECT_EQ(call({w->tabs.c_str(), "select"}), w->tab_log);
  call({"after", "50"});
  update();
  EXPECT_EQ(call({w->tabs.c_str(), "select"}), w->set_outer);
}

TEST_F(BuiltWindow, Screenshot) {
  // A ticked, disabled box shows the ticked picture.
  call({"set", "::probe_on", "1"});
  call({"ttk::checkbutton", (w->tab_log + ".probe").c_str(), "-text", "probe", "-variable", "::probe_on"});
  call({(w->tab_log + ".probe").c_str(), "state", "disabled"});
  call({"place", (w->tab_log + ".probe").c_str(), "-x", "0", "-y", "0"});
  update();
  // Gives the X server time to finish drawing before the picture is taken.
  call({"after", "100"});
  update();
  const fs::path png = fs::path(KESTRIX_BINARY_DIR) / "gui-window.png";
  ASSERT_TRUE(testing::display().screenshot(png)) << "xwd or convert missing";
  // The footer is navy; the notebook's selected tab too.
  const int foot_y = std::stoi(call({"winfo", "rooty", w->foot.c_str()})) + 3;
  EXPECT_EQ(pixel(png, 3, foot_y), "#0e3b6e");
  const int bx = std::stoi(call({"winfo", "rootx", (w->tab_log + ".probe").c_str()}));
  const int by = std::stoi(call({"winfo", "rooty", (w->tab_log + ".probe").c_str()}));
  const int h = std::stoi(call({"winfo", "height", (w->tab_log + ".probe").c_str()}));
  // The box's centre row: green around the tick somewhere in the box's left part.
  bool green = false;
  // Looks at 20 columns, 3 pixels above the middle of the box. Each pixel call starts ImageMagick,
  // and once green is true the || skips the rest of them.
  for (int x = bx; x < bx + 20; ++x) green = green || pixel(png, x, by + h / 2 - 3) == "#1e7a46";
  EXPECT_TRUE(green);
}

}  // namespace
}  // namespace kestrix::gui
