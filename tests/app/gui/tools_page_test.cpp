// The Tools & help page: its rows, the data tools (manual files, spot check, support file) and
// the help windows, user guide and About box, under a private X display.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/gui/dialogs.hpp"
#include "app/gui/window.hpp"
#include "kestrix/run/narrator.hpp"
#include "app/gui/gui_window_support.hpp"
#include "app/gui/gui.hpp"
#include "kestrix/exchange/corpactions.hpp"
#include "kestrix/online/guide.hpp"
#include "kestrix/platform/desktop.hpp"
#include "kestrix/product.hpp"

namespace kestrix::gui {
namespace {

namespace fs = std::filesystem;

// Tests drive the real widgets by sending Tcl commands through call() and compare the strings that
// come back. Links and folders the page opens are read from opener, message boxes from dialogs.
class ToolsPage : public testing::WindowTest {
 protected:
  MainWindow& build(config::Settings s) { return built(std::move(s)); }
  config::Settings with_data(std::vector<std::string> exchanges) {
    auto s = accepted();
    s.data_dir = (dir / "data").string();
    // Both exchanges are set explicitly, so one that is not listed is switched off whatever the
    // accepted settings say.
    for (const std::string x : {"NSE", "BSE"})
      s.exchanges.set(x, std::find(exchanges.begin(), exchanges.end(), x) != exchanges.end());
    return s;
  }
  // Button texts and notes of one box, top to bottom.
  std::vector<std::pair<std::string, std::string>> rows(const std::string& box) {
    std::vector<std::pair<std::string, std::string>> out;
    // The packing order is the order on screen, so comparing whole vectors also checks the
    // sequence of the rows. Each row frame must name its button .b and its note .l.
    for (const auto& row : split_list(call({"pack", "slaves", box}))) {
      out.emplace_back(call({row + ".b", "cget", "-text"}), call({row + ".l", "cget", "-text"}));
      EXPECT_EQ(call({row + ".b", "cget", "-width"}), "22");
    }
    return out;
  }
  // Tcl itself splits the list, so elements that are quoted with braces or hold blanks come out
  // right. An empty list has llength 0 and gives an empty vector.
  std::vector<std::string> split_list(const std::string& list) {
    std::vector<std::string> out;
    const std::string n = call({"llength", list});
    for (int i = 0; i < std::stoi(n); ++i) out.push_back(call({"lindex", list, std::to_string(i)}));
    return out;
  }
  // Text windows are known by the ".text" prefix of their path. The callers index the result in
  // the order in which the windows were opened.
  std::vector<std::string> text_windows() {
    std::vector<std::string> out;
    for (const auto& c : split_list(call({"winfo", "children", "."})))
      if (c.starts_with(".text")) out.push_back(c);
    return out;
  }
  std::vector<WindowMessage> drain_until_done(MainWindow& mw) {
    // Waits at most 600 x 20 ms = 12 seconds for the job. If it is still busy then, the test is
    // marked as failed but goes on with the messages posted so far.
    for (int i = 0; i < 600 && mw.busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(mw.busy());
    auto got = mw.msgs->take_all();
    return {got.begin(), got.end()};
  }
};

TEST_F(ToolsPage, RowsReadInOrderWithTheirNotes) {
  auto& mw = build(accepted());
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(rows(mw.tools_box), (std::vector<P>{
                                    {"Review list", "price jumps, unreadable corporate actions, quality report"},
                                    {"Manual adjustments", "add a split/bonus the exchange missed"},
                                    {"Spot-check sample", "compare 50 random stocks with your broker"},
                                    {"Create support file", "logs and settings to send to support"},
                                }));
  EXPECT_EQ(rows(mw.help_box),
            (std::vector<P>{
                {"Write / suggest", "send us an idea, a problem or a question (" + std::string(SUGGEST_EMAIL) + ")"},
                {"Questions & answers", "will it re-download? why prices differ? is my data sent anywhere? ..."},
                {"User guide", "full guide with pictures"},
                {"Daily use", "the one-minute routine for each program"},
                {"NinjaTrader 8 guide", "import, instrument lists, daily DAILY folder"},
                {"Messages", "news and update notices from Corvantis"},
                {"Check for updates", "is a newer version out?"},
                {"Terms of use", "the terms you accepted at installation"},
                {"About", "version, publisher and this PC's install ID"},
            }));
  // The buttons call Tcl commands by name, so a renamed command has to be changed in the button
  // and here together.
  EXPECT_EQ(call({mw.spot_btn, "cget", "-command"}), "::kestrix_spot_check");
  EXPECT_EQ(call({mw.support_btn, "cget", "-command"}), "::kestrix_make_support");
}

TEST_F(ToolsPage, TextWindowsOnlyTheNinjaTraderGuideHasItsButtons) {
  auto& mw = build(with_data({"NSE"}));
  const auto help = split_list(call({"pack", "slaves", mw.help_box}));
  // Row numbers count from 0 in the order that RowsReadInOrderWithTheirNotes pins down; moving a
  // row means changing the numbers here too. at() throws for a row that is not there.
  const auto click = [&](int row) { call({help.at(row) + ".b", "invoke"}); };
  click(1);  // Questions & answers
  click(3);  // Daily use
  click(3);  // twice: two windows
  click(7);  // Terms of use
  click(4);  // NinjaTrader 8 guide
  const auto wins = text_windows();
  // Must stop the test on failure, since wins[4] and bars[4] are indexed below.
  ASSERT_EQ(wins.size(), 5u);
  std::vector<std::string> titles, bars;
  for (const auto& w : wins) {
    titles.push_back(call({"wm", "title", w}));
    std::string texts;
    // The button texts are joined in packing order with a "|" after each, so one string checks
    // both the texts and their order.
    for (const auto& b : split_list(call({"pack", "slaves", w + ".bar"}))) texts += call({b, "cget", "-text"}) + "|";
    bars.push_back(texts);
    // A disabled text box takes no typing, yet its contents can still be read with "get".
    EXPECT_EQ(call({w + ".box", "cget", "-state"}), "disabled");
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Questions & answers", "Daily use", "Daily use",
                                              "Terms of Use and Disclaimer", "NinjaTrader 8 guide"}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bars[i], "Close|");
  EXPECT_EQ(bars[4], "Open NinjaTrader folder|Get NinjaTrader 8 FREE|\u25b6 Watch: How to download NinjaTrader 8|Close|");

  // The guide is the exported read-me, CR LF and all; the window shows its lines without the CR.
  ASSERT_NE(std::string(guide::NT8_GUIDE).find("\r\n"), std::string::npos);
  // Tk's text widget keeps a newline of its own at the very end; "end-1c" leaves it out so that
  // the text can be compared exactly.
  const std::string guide_shown = call({wins[4] + ".box", "get", "1.0", "end-1c"});
  EXPECT_EQ(guide_shown.find('\r'), std::string::npos);
  std::string lf_guide(guide::NT8_GUIDE);
  std::erase(lf_guide, '\r');
  EXPECT_EQ(guide_shown, lf_guide);

  // The NinjaTrader buttons read the settings at the click.
  const std::string nt = wins[4] + ".bar";
  call({nt + ".get", "invoke"});
  // The address changes while the guide window stays open: the click before must give the default
  // address and the click after the new one, which fails if the button keeps a copy from when the
  // window was built.
  mw.s.change([](config::Settings& c) { c.nt8_url = "https://moved.example/nt8"; });
  call({nt + ".get", "invoke"});
  call({nt + ".watch", "invoke"});
  call({nt + ".folder", "invoke"});
  const auto opened = opener.opened();
  // One entry for each of the four clicks, in click order: download, download from the new
  // address, video, folder.
  ASSERT_EQ(opened.size(), 4u);
  EXPECT_EQ(opened[0], std::string(NT8_DOWNLOAD_URL));
  EXPECT_EQ(opened[1], "https://moved.example/nt8");
  EXPECT_EQ(opened[2], std::string(NT8_VIDEO_URL));
  EXPECT_TRUE(fs::is_directory(opened[3])) << opened[3];  // made before it opened

  // Close takes away its own window alone: five were open, four remain.
  call({nt + ".close", "invoke"});
  EXPECT_EQ(text_windows().size(), 4u);
}

TEST_F(ToolsPage, UserGuideOpensTheShippedPageElseTheWebSite) {
  auto& mw = build(accepted());
  const fs::path page = resource("docs/UserGuide.html");
  // A build tree may or may not hold the guide, so the expected address is chosen by whether the
  // page is there. The path is made absolute because a file URI cannot hold a relative one.
  const bool shipped = fs::exists(page);
  mw.show_help();
  ASSERT_EQ(opener.opened().size(), 1u);
  EXPECT_EQ(opener.opened()[0], shipped ? platform::file_uri(fs::absolute(page)) : website());
}

TEST_F(ToolsPage, AboutShowsTheInstallIdToSelectAndCopy) {
  auto& mw = build(accepted());
  mw.about();
  mw.about();  // raises the open box
  // The first and the last place of ".about" in the list are the same when it occurs once. They
  // would also agree if it were absent, which is why the title is read next.
  EXPECT_EQ(call({"winfo", "children", "."}).find(".about"), call({"winfo", "children", "."}).rfind(".about"));
  EXPECT_EQ(call({"wm", "title", ".about"}), "About Corvantis Daybook");
  // Loaded afresh from the stored settings and not taken from the window, so the ID shown must be
  // the one that was saved.
  const std::string id = config::Settings::load().install_id;
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(call({".about.f.text", "cget", "-text"}),
            "Corvantis Daybook\nVersion 1.3.24\n\n" + std::string(COPYRIGHT) + "\n" + std::string(COMPANY_ADDRESS) +
                "\n\n" + std::string(COMPANY_ABOUT) + "\n\n" + website() + "/\nWrite / suggest: " +
                std::string(SUGGEST_EMAIL));
  EXPECT_EQ(call({".about.f.tag", "cget", "-text"}),
            "Free software that downloads end-of-day files published by NSE and BSE to your PC and converts them "
            "for MetaStock, AmiBroker, NinjaTrader and more. Not affiliated with NSE or BSE. Corvantis LLP does not "
            "supply or redistribute market data.");
  // The ID sits in a read-only field: it can be selected, not changed; Copy puts it on the clipboard.
  const std::string e = ".about.f.id.e";
  EXPECT_EQ(call({e, "get"}), id);
  EXPECT_EQ(call({e, "instate", "readonly"}), "1");
  // Selecting in the field hands the text to the X selection, which "selection get" reads. The
  // clipboard is a separate place, filled by the Copy button and read with "clipboard get".
  call({e, "selection", "range", "0", "end"});
  EXPECT_EQ(call({"selection", "get"}), id);
  call({".about.f.id.copy", "invoke"});
  EXPECT_EQ(call({"clipboard", "get"}), id);
  // Copying is silent: no message box may appear.
  EXPECT_TRUE(dialogs.boxes.empty());
  call({".about.f.ok", "invoke"});
  EXPECT_EQ(call({"winfo", "exists", ".about"}), "0");
}

TEST_F(ToolsPage, ManualFilesOfTheTickedExchangesNseFirst) {
  struct Case {
    std::vector<std::string> ticked;
    std::vector<std::string> files;
  };
  // With nothing ticked the NSE file is opened all the same; with both ticked NSE comes before
  // BSE.
  for (const Case& c : {Case{{}, {"manual_corporate_actions.csv"}},
                        Case{{"NSE", "BSE"}, {"manual_corporate_actions.csv", "manual_corporate_actions_bse.csv"}}}) {
    SCOPED_TRACE(c.ticked.size());
    // googletest has already run SetUp for this test, so each case first takes that state down and
    // then sets up its own. This keeps the calls paired, with the last TearDown left to
    // googletest.
    TearDown();
    SetUp();
    auto& mw = build(with_data(c.ticked));
    // Counts what was opened before the call, so that the comparison covers just the files
    // open_manual adds.
    const std::size_t before = opener.opened().size();
    mw.open_manual();
    const auto all = opener.opened();
    const std::vector<std::string> opened(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(opened.size(), c.files.size());
    for (std::size_t i = 0; i < opened.size(); ++i) {
      EXPECT_EQ(fs::path(opened[i]).filename(), c.files[i]);
      // The file must exist with its header line by the time it is opened, although nothing in the
      // test creates it.
      EXPECT_NE(testing::read_file(opened[i]).find(std::string(corpactions::MANUAL_HEADER)), std::string::npos);
    }
  }
}

TEST_F(ToolsPage, SpotCheckGoesOnAfterAnExchangeFails) {
  auto s = with_data({"NSE", "BSE"});
  // NSE's database cannot be opened: a folder stands where the file should be.
  fs::create_directories(s.paths("NSE").db_path);
  auto& mw = build(s);
  mw.do_spot_check();
  // A quick job may be over before this line runs, so a finished thread that has not been joined
  // counts as started too.
  EXPECT_TRUE(mw.busy() || mw.worker.t.joinable());
  const auto got = drain_until_done(mw);
  // The order is fixed: the NSE error first, then the log line and the open request for the BSE
  // sheet, which shows that the job went on after the failure.
  ASSERT_EQ(got.size(), 3u);
  const auto* err = std::get_if<msg::Err>(&got[0]);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->text.starts_with("NSE spot-check: ")) << err->text;
  const auto* log = std::get_if<msg::Log>(&got[1]);
  const auto* open = std::get_if<msg::Open>(&got[2]);
  ASSERT_TRUE(log && open);
  // The log line and the open request must name the same sheet.
  EXPECT_EQ(log->text, "BSE spot-check sheet: " + open->path);
  EXPECT_TRUE(fs::exists(open->path));
}

TEST_F(ToolsPage, SpotCheckDoesNothingWithoutTickedExchangesOrWhileAJobRuns) {
  auto& mw = build(with_data({}));
  // With no exchange ticked nothing is posted, but the slot must still hold a joinable thread,
  // since the join below would throw without one.
  mw.do_spot_check();
  EXPECT_TRUE(drain_until_done(mw).empty());

  // A job in the slot that has not finished: the spot check does not start.
  mw.worker.t.join();
  // The flag is shared by the slot and the thread, and the thread's lambda holds its own
  // reference, so the flag lives as long as either needs it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  mw.worker.done = done;
  mw.worker.t = std::thread([done] {
    while (!done->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // NSE is ticked now, so an empty queue at the end can be put down to the running job and not to
  // a lack of exchanges.
  mw.s.change([](config::Settings& c) { c.exchanges.set("NSE", true); });
  mw.do_spot_check();
  // The flag has to be raised before the join, as the thread loops until it sees it and the join
  // would otherwise never return.
  done->store(true);
  mw.worker.t.join();
  EXPECT_TRUE(mw.msgs->take_all().empty());
}

TEST_F(ToolsPage, SupportFileBoxThenItsFolderAndTheErrorBox) {
  testing::EnvGuard env;
  // HOME is saved before it is changed, so the guard holds the value from outside the test.
  env.save("HOME");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  fs::create_directories(dir / "home" / "Desktop");
  fs::create_directories(dir / "data");
  auto& mw = build(with_data({"NSE"}));
  mw.make_support();
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  // This reference is read only before the second make_support adds another box to the list.
  const std::string& text = dialogs.boxes[0].text;
  // The file name goes on with a part that differs from run to run, so the text is checked by its
  // beginning and its end.
  ASSERT_TRUE(text.starts_with("Support file created:\n\n" + (dir / "home" / "Desktop").string() +
                               "/Corvantis_EOD_support_"))
      << text;
  EXPECT_TRUE(text.ends_with(".zip\n\nIt contains logs, settings and review lists only (no price data). Send it to "
                             "Corvantis LLP via " +
                             website() + "."))
      << text;
  // The folder that holds the zip is opened, not the zip itself.
  ASSERT_EQ(opener.opened().size(), 1u);
  EXPECT_EQ(opener.opened()[0], (dir / "home" / "Desktop").string());

  // A Desktop that is a file and a home that cannot take a file: the error box.
  ::setenv("HOME", (dir / "no" / "such" / "home").c_str(), 1);
  mw.make_support();
  ASSERT_EQ(dialogs.boxes.size(), 2u);
  EXPECT_EQ(dialogs.boxes[1].kind, Dialogs::Kind::error);
  EXPECT_TRUE(dialogs.boxes[1].text.starts_with("Could not create the support file: ")) << dialogs.boxes[1].text;
}

// The data folder's drive is not connected: the box says so in the program's words, and no zip
// is left on the Desktop and nothing is made at the folder's path.
TEST_F(ToolsPage, SupportFileOfALostDataFolderSaysWhyNot) {
  testing::EnvGuard env;
  env.save("HOME");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  fs::create_directories(dir / "home" / "Desktop");
  auto s = with_data({"NSE"});
  // Both settings name a folder under "usb", which is never created, as when a drive has been
  // unplugged.
  s.data_dir = s.data_dir_used = (dir / "usb" / "Daybook").string();
  auto& mw = build(s);
  mw.make_support();
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].kind, Dialogs::Kind::error);
  EXPECT_EQ(dialogs.boxes[0].text, "Could not create the support file: " + config::lost_folder_message(s.data_dir));
  EXPECT_TRUE(fs::is_empty(dir / "home" / "Desktop"));
  EXPECT_TRUE(opener.opened().empty());
  // Checks the parent "usb" and not just the data folder, so that a partly created path is noticed
  // as well.
  EXPECT_FALSE(fs::exists(dir / "usb"));
}

// A picture of the page with the news bar and the update banner showing, for a person to look at.
TEST_F(ToolsPage, Screenshot) {
  auto s = with_data({"NSE"});
  auto& mw = make(s);
  ASSERT_TRUE(open_window(mw));
  // Let the start-up check (to a closed port) hand in its answers first.
  for (int i = 0; i < 10; ++i) {
    // "after" with a number alone sleeps without handling events, so each pause is followed by
    // update() to let the window catch up. Ten rounds give the check about 600 ms.
    call({"after", "60"});
    update();
  }
  mw.msgs->put(msg::Update{updater::UpdateInfo{"1.3.25", "https://get.example/a", "Faster exports"}, false, true});
  news::NewsMessage m;
  m.id = "a";
  m.title = "NSE changes its file names on 1 January";
  m.level = "info";
  mw.msgs->put(msg::News{{m}});
  // The messages put above sit in the queue until a poll; calling it here shows them before the
  // picture is taken.
  mw.poll();
  call({mw.tabs, "select", mw.tools_outer});
  update();
  call({"after", "150"});
  update();
  const fs::path png = fs::path(KESTRIX_BINARY_DIR) / "gui-tools.png";
  ASSERT_TRUE(testing::display().screenshot(png)) << "xwd or convert missing";
  mw.show_text("Daily use", std::string(guide::DAILY_USE));
  update();
  call({"after", "150"});
  update();
  ASSERT_TRUE(testing::display().screenshot(fs::path(KESTRIX_BINARY_DIR) / "gui-text-window.png"));
  // The questions and answers at the weekly backup, whose restore needs a good backup.
  mw.show_text("Questions & answers", std::string(narrator::FAQ));
  // Finds the newest text window. A dictionary sort compares the numbers within names as numbers,
  // so .text10 comes after .text9, and the last name is the one just opened.
  const std::string faq =
      call({"lindex", call({"lsort", "-dictionary", call({"lsearch", "-all", "-inline", call({"winfo", "children", "."}),
                                                          ".text*"})}),
            "end"}) + ".box";
  // The search gives the position of the heading, and going 12 lines further brings the text
  // beneath it into view. The heading must be in the text: an empty search result would leave no
  // valid position to scroll to.
  call({faq, "see", call({faq, "search", "Weekly database check and backup", "1.0"}) + " + 12 lines"});
  update();
  call({"after", "150"});
  update();
  ASSERT_TRUE(testing::display().screenshot(fs::path(KESTRIX_BINARY_DIR) / "gui-faq-backup.png"));
  mw.show_text("NinjaTrader 8 guide", std::string(guide::NT8_GUIDE), s.export_dir("nt8"));
  update();
  call({"after", "150"});
  update();
  ASSERT_TRUE(testing::display().screenshot(fs::path(KESTRIX_BINARY_DIR) / "gui-nt8-guide.png"));
  mw.about();
  update();
  call({"after", "150"});
  update();
  ASSERT_TRUE(testing::display().screenshot(fs::path(KESTRIX_BINARY_DIR) / "gui-about.png"));
}

// Tk's own message box with a long file name: the name is not broken in the middle. The box is
// looked at, measured and closed from inside its own wait.
TEST_F(ToolsPage, AMessageBoxKeepsALongFileNameWhole) {
  auto& mw = make(with_data({"NSE"}));
  mw.build_top();
  // These are the real Tk boxes, not the recorded ones in dialogs, so message() does not return
  // until its box is closed.
  const auto boxes = tk_dialogs(*tk);
  const std::string name = "/home/asha/Documents/Market data/Corvantis/support/Corvantis_EOD_support_20251218_193102.zip";
  std::string wrap, width;
  // Runs from a timer while message() waits: it lets the box draw itself, measures it, then
  // presses ok to end the wait. An argument asks for a picture as well, and the first call alone
  // passes one.
  tk->command("::test_look", [&](const Args& a) {
    update();
    width = call({"font", "measure", "TkCaptionFont", "-displayof", ".__tk__messagebox", name});
    // The wrap length may be given in a unit such as inches, so Tk turns it into pixels to compare
    // it with the measured name.
    wrap = call({"winfo", "pixels", ".__tk__messagebox", call({".__tk__messagebox.msg", "cget", "-wraplength"})});
    if (!a.empty()) testing::display().screenshot(fs::path(KESTRIX_BINARY_DIR) / "gui-message-box.png");
    call({".__tk__messagebox.ok", "invoke"});
    return std::string();
  });
  // Has to be scheduled before message() is called, because no line after that call runs while the
  // box is open.
  call({"after", "300", "::test_look shot"});
  EXPECT_EQ(boxes->message(Dialogs::Kind::info, "Corvantis Daybook", "Support file created:\n\n" + name + "\n\nSend it."),
            "ok");
  // An empty string would mean that the timer command never ran.
  ASSERT_FALSE(wrap.empty());
  // The name fits on one line when the wrap length is at least its width in the caption font.
  EXPECT_GE(std::stoi(wrap), std::stoi(width));
  // A short text keeps Tk's own 3 inches.
  call({"after", "300", "::test_look"});
  boxes->message(Dialogs::Kind::info, "Corvantis Daybook", "Done");
  EXPECT_EQ(wrap, call({"winfo", "pixels", ".", "3i"}));
}

}  // namespace
}  // namespace kestrix::gui
