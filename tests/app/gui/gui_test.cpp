// The Tk layer, the error hook, the theme, the tick-box images and the terms dialog, under a
// private X display.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/gui/terms.hpp"
#include "app/gui/theme.hpp"
#include "support/log_capture.hpp"
#include "app/gui/gui_window_support.hpp"

namespace kestrix::gui {
namespace {

namespace fs = std::filesystem;
using testing::FakeDialogs;
using testing::LogCapture;

using TkLayer = testing::WindowTest;

// The sample string holds Tcl's substitution characters and an unmatched brace. Each list element
// passed to call() has to reach Tcl as one literal word, so a variable, a widget option and a
// window title all give it back unchanged.
TEST_F(TkLayer, OutsideTextStaysText) {
  make();
  const std::string nasty = "a [exec touch pwn] $x {b";
  const auto cwd = fs::current_path();
  // If the brackets were ever evaluated, touch would create pwn in the current directory. Moving
  // into the test's own directory puts that file where the exists check looks for it.
  fs::current_path(dir.path());
  call({"set", "::kestrix_probe", nasty});
  call({"label", ".probe", "-text", nasty});
  call({"wm", "title", ".", nasty});
  EXPECT_EQ(call({"set", "::kestrix_probe"}), nasty);
  EXPECT_EQ(call({".probe", "cget", "-text"}), nasty);
  EXPECT_EQ(call({"wm", "title", "."}), nasty);
  // The test never creates this folder, so open_folder has to make it before handing the path to
  // the opener.
  w->open_folder(dir / nasty);
  update();
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_directory(dir / nasty));
  EXPECT_FALSE(fs::exists(dir / "pwn"));
  ASSERT_EQ(opener.opened().size(), 1u);
  EXPECT_EQ(opener.opened()[0], (dir / nasty).string());
}

TEST_F(TkLayer, ATclErrorReachesTheCallerAsAnException) {
  make();
  // The same failing command goes through both entry points: call() throws, while try_call()
  // swallows the error and returns an empty string.
  EXPECT_THROW(call({"no_such_command"}), TclError);
  EXPECT_EQ(tk->try_call({"no_such_command"}), "");
}

// Fixed part of the error box text for the disk full case. The test appends website() and a full
// stop. The middle paragraph is the exception's type without its namespace, then its message.
const char* const kBox =
    "Something went wrong:\n\nruntime_error: disk full\n\nClick 'Create support file' and send it to "
    "Corvantis LLP via ";

TEST_F(TkLayer, AThrowingCommandGivesOneLogLineAndOneBox) {
  make();
  LogCapture log("kestrix");
  tk->command("::throws", [](const Args&) -> std::string { throw std::runtime_error("disk full"); });
  call({"button", ".b", "-command", "::throws"});
  call({".b", "invoke"});  // a button command
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].kind, Dialogs::Kind::error);
  EXPECT_EQ(dialogs.boxes[0].title, "Corvantis Daybook");
  EXPECT_EQ(dialogs.boxes[0].text, std::string(kBox) + website() + ".");
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].level, logging::Level::error);
  EXPECT_EQ(log.entries()[0].message, "Unexpected error\nruntime_error: disk full");

  // "after 0" queues the command on the event loop. "after 20" then sleeps without handling
  // events, so the timer is due when update() runs it, and the box count goes from one to two.
  call({"after", "0", "::throws"});  // a timer
  call({"after", "20"});
  update();
  EXPECT_EQ(dialogs.boxes.size(), 2u);
  // The window carries on.
  call({"label", ".after", "-text", "still here"});
  EXPECT_EQ(call({"winfo", "exists", ".after"}), "1");
}

TEST_F(TkLayer, AnEmptyMessageAndATclErrorInABinding) {
  make();
  // With an empty message the type name, colon and space still appear, so the box never shows a
  // blank reason.
  tk->command("::empty", [](const Args&) -> std::string { throw std::logic_error(""); });
  // Called directly rather than by a widget, the exception still becomes a box and does not come
  // back through call(), unlike the unknown command in the earlier test.
  call({"::empty"});
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_NE(dialogs.boxes[0].text.find("\n\nlogic_error: \n\n"), std::string::npos);

  // Capturing starts after the first box, so the single entry expected below belongs to the
  // binding.
  LogCapture log("kestrix");
  // This error is raised by Tcl script, with no C++ exception behind it. It ends in the same box
  // and log format, under the type name TclError.
  call({"bind", ".", "<<Boom>>", "error {bad thing}"});
  update();  // events reach mapped windows only
  call({"event", "generate", ".", "<<Boom>>"});
  update();
  ASSERT_EQ(dialogs.boxes.size(), 2u);
  EXPECT_NE(dialogs.boxes[1].text.find("\n\nTclError: bad thing\n\n"), std::string::npos);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].message, "Unexpected error\nTclError: bad thing");
}

using Theme = testing::WindowTest;

TEST_F(Theme, EveryRowOfTheTable) {
  make();
  apply_theme(*tk, 96);
  EXPECT_EQ(call({"ttk::style", "theme", "use"}), "clam");
  EXPECT_EQ(call({".", "cget", "-bg"}), "#f4f7fb");
  // The second table reuses this struct with a widget state in the option field, and its loop
  // always looks up -background.
  struct Row {
    const char* style;
    const char* option;
    const char* value;
  };
  const Row rows[] = {
      {".", "-background", "#f4f7fb"},
      {".", "-font", "{Segoe UI} 10"},
      {"TFrame", "-background", "#f4f7fb"},
      {"TLabel", "-background", "#f4f7fb"},
      {"TCheckbutton", "-background", "#f4f7fb"},
      {"TLabelframe", "-bordercolor", "#c9d6e8"},
      {"TLabelframe.Label", "-foreground", "#0e3b6e"},
      {"TLabelframe.Label", "-font", "{Segoe UI} 10 bold"},
      {"TButton", "-padding", "10 4"},
      {"Big.TButton", "-font", "{Segoe UI} 11 bold"},
      {"Big.TButton", "-padding", "16 8"},
      {"Big.TButton", "-background", "#2e8b57"},
      {"Big.TButton", "-foreground", "white"},
      {"Big.TButton", "-bordercolor", "#246f45"},
      {"Head.TLabel", "-font", "{Segoe UI} 10 bold"},
      {"Head.TLabel", "-foreground", "#0e3b6e"},
      {"Health.TButton", "-padding", "14 8"},
      {"Health.TButton", "-background", "#0e3b6e"},
      {"Health.TButton", "-bordercolor", "#0a2c52"},
      {"TNotebook", "-borderwidth", "0"},
      {"TNotebook", "-tabmargins", "2 4 2 0"},
      {"TNotebook.Tab", "-padding", "22 10"},
      {"TNotebook.Tab", "-background", "#e3edf8"},
      {"TNotebook.Tab", "-bordercolor", "#c9d6e8"},
      {"Horizontal.TProgressbar", "-background", "#2e8b57"},
      {"Horizontal.TProgressbar", "-troughcolor", "#dde5ee"},
      {"Horizontal.TProgressbar", "-darkcolor", "#2e8b57"},
  };
  // "configure" with an option and no value returns what was set on that very style, so a value
  // merely inherited from "." would not satisfy a row.
  for (const auto& r : rows)
    EXPECT_EQ(call({"ttk::style", "configure", r.style, r.option}), r.value) << r.style << " " << r.option;

  const Row states[] = {
      {"Big.TButton", "disabled", "#b9cfc2"}, {"Big.TButton", "active", "#246f45"},
      {"Big.TButton", "pressed", "#246f45"},  {"Health.TButton", "active", "#0a2c52"},
      {"Health.TButton", "pressed", "#0a2c52"}, {"TNotebook.Tab", "selected", "#0e3b6e"},
      {"TNotebook.Tab", "active", "#cfdff2"},
  };
  // "lookup" resolves the state map as a widget in that state would, which "configure" does not
  // do.
  for (const auto& r : states)
    EXPECT_EQ(call({"ttk::style", "lookup", r.style, "-background", r.option}), r.value) << r.style << " " << r.option;
  EXPECT_EQ(call({"ttk::style", "lookup", "Big.TButton", "-foreground", "disabled"}), "#f2f6f3");
  EXPECT_EQ(call({"ttk::style", "lookup", "TNotebook.Tab", "-foreground", "selected"}), "white");
  // The selected padding equals the configured 22 10 and the expansion is zero, so a tab keeps its
  // size when it is selected.
  EXPECT_EQ(call({"ttk::style", "map", "TNotebook.Tab", "-padding"}), "selected {22 10}");
  EXPECT_EQ(call({"ttk::style", "map", "TNotebook.Tab", "-expand"}), "selected {0 0 0 0}");
  EXPECT_NE(call({"ttk::style", "layout", "TCheckbutton"}).find("cv.indicator"), std::string::npos);
}

TEST_F(Theme, TickImagesFromTk) {
  make();
  apply_theme(*tk, 96);
  for (const char* img : {"kestrix_tick_off", "kestrix_tick_on"}) {
    EXPECT_EQ(call({"image", "width", img}), "20");
    EXPECT_EQ(call({"image", "height", img}), "15");
  }
  // The three expected counts add up to the whole image: 79 + 196 + 25 = 300 = 20 x 15. A pixel of
  // any other colour, such as a blended edge, would therefore break at least one of them.
  int transparent = 0, green = 0, white = 0;
  for (int y = 0; y < 15; ++y)
    for (int x = 0; x < 20; ++x) {
      const auto xs = std::to_string(x), ys = std::to_string(y);
      if (call({"kestrix_tick_on", "transparency", "get", xs, ys}) == "1") {
        ++transparent;
        continue;
      }
      const auto rgb = call({"kestrix_tick_on", "get", xs, ys});
      green += rgb == "30 122 70";
      white += rgb == "255 255 255";
    }
  EXPECT_EQ(transparent, 79);
  EXPECT_EQ(green, 196);
  EXPECT_EQ(white, 25);
}

TEST_F(Theme, AnElementThatExistsLeavesTheThemesIndicator) {
  make();
  // Elements belong to the theme in use when they are created, so clam must be selected before its
  // cv.indicator name is taken.
  call({"ttk::style", "theme", "use", "clam"});
  call({"image", "create", "photo", "other", "-width", "4", "-height", "4"});
  call({"ttk::style", "element", "create", "cv.indicator", "image", "other"});
  const auto before = call({"ttk::style", "layout", "TCheckbutton"});
  // Creating an element under a name already taken is a Tcl error. apply_theme has to absorb it
  // and leave the tick-box layout as it was.
  apply_theme(*tk, 96);  // no exception, no box
  EXPECT_EQ(call({"ttk::style", "layout", "TCheckbutton"}), before);
  EXPECT_TRUE(dialogs.boxes.empty());
}

class Terms : public testing::WindowTest {
 protected:
  // The base set-up must run first. Hiding the main window afterwards means each dialog has to
  // show itself without a visible parent.
  void SetUp() override {
    WindowTest::SetUp();
    make();
    apply_theme(*tk, 96);
    call({"wm", "withdraw", "."});
  }
  bool enabled(const std::string& widget) { return call({widget.c_str(), "instate", "!disabled"}) == "1"; }
};

TEST_F(Terms, ScrollGateTickAndAccept) {
  TermsDialog d(*w);
  d.build();
  update();
  EXPECT_EQ(call({"wm", "geometry", d.win}), "920x780+500+130");
  EXPECT_EQ(call({"wm", "title", d.win}), "Corvantis Daybook - Terms of Use and Disclaimer");
  EXPECT_EQ(call({"winfo", "ismapped", d.win}), "1");  // shown although the main window is withdrawn
  EXPECT_FALSE(enabled(d.tick));
  EXPECT_FALSE(enabled(d.accept_button));
  EXPECT_EQ(call({"set", d.hint}), "Please scroll to the end of the terms to continue.");
  EXPECT_EQ(call({d.box.c_str(), "cget", "-state"}), "disabled");

  // The arguments are the top and bottom of the visible part as fractions of the text, in the form
  // Tk gives a scroll command. The bottom one decides: 0.994 keeps the gate shut and 0.995 opens
  // it.
  d.scrolled("0.5", "0.994");
  EXPECT_FALSE(enabled(d.tick));
  d.scrolled("0.6", "0.995");
  EXPECT_TRUE(enabled(d.tick));
  EXPECT_EQ(call({"set", d.hint}), "Thank you for reading. Tick the box to accept.");
  call({d.box.c_str(), "yview", "moveto", "0"});
  update();
  EXPECT_TRUE(enabled(d.tick));  // the gate stays open

  call({d.accept_button.c_str(), "invoke"});  // disabled: nothing
  // Calling accept() directly bypasses the disabled button, so this covers the method's own check
  // of the tick.
  d.accept();                                 // tick not set: nothing
  EXPECT_EQ(call({"winfo", "exists", d.win}), "1");
  // Three invokes set, clear and set the tick again, with the accept button following each time,
  // so the dialog is ready to accept at the end.
  call({d.tick.c_str(), "invoke"});
  EXPECT_TRUE(enabled(d.accept_button));
  call({d.tick.c_str(), "invoke"});
  EXPECT_FALSE(enabled(d.accept_button));
  call({d.tick.c_str(), "invoke"});
  call({d.accept_button.c_str(), "invoke"});
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(call({"winfo", "exists", d.win}), "0");
}

TEST_F(Terms, ScrollingToTheEndOpensTheGate) {
  TermsDialog d(*w);
  d.build();
  update();
  EXPECT_FALSE(enabled(d.tick));  // the real terms are longer than the box
  // Unlike the previous test, nothing calls scrolled() by hand here: moving the real text box must
  // reach it through the widget's own scroll callback.
  call({d.box.c_str(), "yview", "moveto", "1.0"});
  update();
  EXPECT_TRUE(enabled(d.tick));
  // The closing line: the copyright runs to the year the terms take effect.
  const std::string end = call({d.box.c_str(), "get", "end-2l linestart", "end-1c"});
  // Tk keeps an extra newline at the end of a text widget, and "end-1c" leaves it out. The newline
  // still expected here is the one inserted with the terms.
  EXPECT_EQ(end, "Copyright \u00a9 2019-2026 Corvantis LLP. Effective 25 October 2026.\n") << end;
  call({"after", "200"});
  update();
  EXPECT_TRUE(testing::display().screenshot(std::filesystem::path(KESTRIX_BINARY_DIR) / "gui-terms-end.png"));
}

TEST_F(Terms, ATextThatFitsOpensTheGateAtOnce) {
  // The second constructor argument supplies the text in place of the real terms. One short line
  // is wholly visible, so the bottom fraction is already 1 and the gate opens without any
  // scrolling.
  TermsDialog d(*w, [](MainWindow& mw, const std::string& box) { mw.tk.call({box, "insert", "end", "Short.\n"}); });
  d.build();
  update();
  EXPECT_TRUE(enabled(d.tick));
  EXPECT_EQ(call({"set", d.hint}), "Thank you for reading. Tick the box to accept.");
}

TEST_F(Terms, DeclineAndTheCloseBoxBothDecline) {
  // Each pass needs a new dialog, because declining destroys the window.
  for (const bool close_box : {false, true}) {
    TermsDialog d(*w);
    d.build();
    update();
    // "wm protocol" without a script returns the registered handler, which is then run as the
    // window manager would trigger it. It is passed as a single word, so this works while the
    // handler is a bare command name without arguments.
    if (close_box)
      tk->call(Args{call({"wm", "protocol", d.win, "WM_DELETE_WINDOW"})});
    else
      call({d.decline_button.c_str(), "invoke"});
    EXPECT_FALSE(d.ok());
    EXPECT_EQ(call({"winfo", "exists", d.win}), "0");
  }
}

TEST_F(Terms, TheBlockingDialogReturnsWhenClosed) {
  // The timer must be queued first, since terms_dialog() does not return until the window is gone.
  // It can fire only if the dialog keeps handling events while it waits, and a window destroyed
  // without acceptance counts as a refusal.
  call({"after", "100", "destroy .terms"});
  EXPECT_FALSE(terms_dialog(*w));
}

}  // namespace
}  // namespace kestrix::gui
