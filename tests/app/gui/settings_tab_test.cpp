// The Settings tab: first values from the record, what applying makes of it, the data-folder
// chooser and its guard, the format folder buttons, and the start-up prompt.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/gui/gui.hpp"
#include "app/gui/settings_tab.hpp"
#include "app/gui/window.hpp"
#include "app/gui/status_tabs_support.hpp"

namespace kestrix::gui {
namespace {

namespace fs = std::filesystem;

// Settings are followed from the record to the tab and back to the settings file. normalise_folder
// is checked as plain text first; the other tests build a real window from a record, write to the
// variables behind its fields or press its buttons, and then read the saved file, the recorded
// dialogs and the folders opened. The window, the Tk interpreter, the dialogs and the temporary
// folder are shared through the fixture, so a test that needs a second clean start calls TearDown
// and then SetUp itself. A window has to be built before a field is set or read, since the names
// of the variables come from it.
TEST(NormaliseFolder, PosixRules) {
  // Repeated slashes, "." parts and a slash at the end go, but a path of nothing else keeps "." or
  // "/". ".." stays as typed: behind a symbolic link, "data/.." need not be the folder that "data"
  // stands in. Backslashes are ordinary characters under POSIX, so a Windows path comes through
  // whole. Empty text stays empty and does not become ".".
  struct Case {
    const char* typed;
    const char* kept;
  } cases[] = {
      {"/home/me/market/", "/home/me/market"},
      {"/home//me///market", "/home/me/market"},
      {"/home/./me/.", "/home/me"},
      {"market", "market"},
      {"market/2024/", "market/2024"},
      {"./market", "market"},
      {".", "."},
      {"./", "."},
      {"../data/../x", "../data/../x"},
      {"/", "/"},
      {"//", "/"},
      {"C:\\Data\\Market", "C:\\Data\\Market"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_folder(c.typed), c.kept) << c.typed;
}

class SettingsTab : public testing::StatusTabsTest {
 protected:
  // A window with its header, Status box, notebook, Log tab and Settings tab.
  MainWindow& build(config::Settings st) {
    // make has to come first, because the steps after it all go through w. The notebook comes
    // before the two tabs, since a Tk widget can only be made once its parent exists.
    make(std::move(st));
    w->build_top();
    w->build_status();
    w->build_notebook();
    w->build_log_tab();
    w->build_settings_tab();
    update();
    return *w;
  }
  // name is the name of a Tcl variable, such as the text in w->speed_var, not the value of the
  // setting. Writing the variable stands for typing in the field or ticking the box tied to it.
  void set(const std::string& name, const std::string& value) { call({"set", name.c_str(), value.c_str()}); }
  std::string fmt_var(const std::string& key) {
    for (const auto& [k, v] : w->fmt_vars)
      if (k == key) return v;
    // Reached when the tab has no tick for the key; the caller then gets an empty variable name.
    return {};
  }
  fs::path settings_file() const { return dir / "KESTRIX_Tool" / "settings.json"; }
};

// Each case runs one full round: change the record, build the window, check what it shows, edit,
// apply, and check what was saved.
TEST_F(SettingsTab, FirstValuesAndWhatApplyingMakesOfThem) {
  using Settings = config::Settings;
  // The rows give edit before shown, but the loop runs shown first. shown therefore sees the
  // values that came from the record, never the edits of its own row.
  struct Case {
    const char* name;
    std::function<void(Settings&)> stored;
    std::function<void()> edit;  // with the window built
    std::function<void()> shown;
    std::function<void(const Settings&)> saved;
  };
  const std::vector<std::string> mainboard{"EQ", "BE", "BZ"};
  // A row without an edit or a check still needs something to call: calling an empty std::function
  // throws.
  const auto nothing = [] {};
  // The functions that capture this look up w when they are called, not when the table is made.
  // That is why one table can serve the new window of each case.
  const Case cases[] = {
      {"unknown speed", [](Settings& s) { s.download_speed = "Turbo"; }, nothing,
       [this] { EXPECT_EQ(var(w->speed_var), "Fast"); },
       [](const Settings& s) { EXPECT_EQ(s.download_speed, "Fast"); }},
      {"chosen speed", [](Settings&) {}, [this] { set(w->speed_var, "Maximum"); }, nothing,
       [](const Settings& s) { EXPECT_EQ(s.download_speed, "Maximum"); }},
      {"one SME code ticks SME", [](Settings& s) { s.series = {"EQ", "ST"}; }, nothing,
       [this] { EXPECT_EQ(var(w->sme_var), "1"); },
       [](const Settings& s) {
         // ST alone ticks the box, and the one tick stands for all three SME codes: SM and SZ are
         // saved too, behind the three mainboard codes, although the record held just EQ and ST.
         EXPECT_EQ(s.series, (std::vector<std::string>{"EQ", "BE", "BZ", "SM", "ST", "SZ"}));
       }},
      {"other codes dropped", [](Settings& s) { s.series = {"EQ", "BL", "IL"}; }, nothing,
       [this] { EXPECT_EQ(var(w->sme_var), "0"); },
       [mainboard](const Settings& s) { EXPECT_EQ(s.series, mainboard); }},
      {"blank from-dates keep the stored ones",
       [](Settings& s) {
         s.start_date = "2000-01-03";
         s.bse_start_date = "2001-02-05";
       },
       [this] {
         set(w->start_var, "   ");
         set(w->bse_start_var, "");
       },
       [this] { EXPECT_EQ(var(w->start_var), "2000-01-03"); },
       [](const Settings& s) {
         // Three blanks and an empty field are treated alike: neither replaces the stored date.
         EXPECT_EQ(s.start_date, "2000-01-03");
         EXPECT_EQ(s.bse_start_date, "2001-02-05");
       }},
      {"dates trimmed, other forms as typed", [](Settings&) {},
       [this] {
         set(w->start_var, " 2005-06-07 ");
         set(w->bse_start_var, "07/06/2005");
       },
       nothing,
       [](const Settings& s) {
         EXPECT_EQ(s.start_date, "2005-06-07");
         // Only the blanks around a date are removed. This one is not turned into the year-first
         // form, and applying does not refuse it.
         EXPECT_EQ(s.bse_start_date, "07/06/2005");
       }},
      {"empty folder keeps data_dir", [](Settings& s) { s.data_dir = "/srv/market"; },
       [this] { set(w->data_var, "  "); }, [this] { EXPECT_EQ(var(w->data_var), "/srv/market"); },
       [](const Settings& s) { EXPECT_EQ(s.data_dir, "/srv/market"); }},
      {"typed folder normalised", [](Settings&) {}, [this] { set(w->data_var, " /srv//market/./ "); },
       nothing, [](const Settings& s) { EXPECT_EQ(s.data_dir, "/srv/market"); }},
      {"bare folder stays relative", [](Settings&) {}, [this] { set(w->data_var, "market/"); }, nothing,
       [](const Settings& s) { EXPECT_EQ(s.data_dir, "market"); }},
      {"third exchange dropped", [](Settings& s) { s.exchanges = {{"MCX", true}, {"BSE", true}, {"NSE", false}}; },
       nothing,
       [this] {
         EXPECT_EQ(var(w->nse_var), "0");
         EXPECT_EQ(var(w->bse_var), "1");
       },
       [](const Settings& s) {
         // ASSERT ends the check here if the size is wrong, before begin() is read from a map that
         // could be empty.
         ASSERT_EQ(s.exchanges.size(), 2u);
         // The record had BSE before NSE. The order is checked by itself, so it holds whatever the
         // comparison of two maps makes of order.
         EXPECT_EQ(s.exchanges.begin()->first, "NSE");
         EXPECT_EQ(s.exchanges, (config::TextMap<bool>{{"NSE", false}, {"BSE", true}}));
       }},
      {"absent exchanges: NSE ticked, BSE not", [](Settings& s) { s.exchanges = {}; }, nothing,
       [this] {
         EXPECT_EQ(var(w->nse_var), "1");
         EXPECT_EQ(var(w->bse_var), "0");
       },
       [](const Settings& s) { EXPECT_EQ(s.exchanges, (config::TextMap<bool>{{"NSE", true}, {"BSE", false}})); }},
      {"absent format shown ticked and stored",
       [](Settings& s) { s.exports = {{"csv", false}, {"metastock", false}, {"zzz", true}}; }, nothing,
       [this] {
         // corvtool is missing from the record and shows as ticked, while metastock is stored as
         // false and stays unticked: missing and switched off are different things.
         EXPECT_EQ(var(fmt_var("corvtool")), "1");
         EXPECT_EQ(var(fmt_var("metastock")), "0");
       },
       [](const Settings& s) {
         std::vector<std::string> keys;
         for (const auto& [k, on] : s.exports) keys.push_back(k);
         // The saved order is the tab's own: csv was first in the record and ends up last, and the
         // unknown key zzz is gone.
         EXPECT_EQ(keys, (std::vector<std::string>{"corvtool", "nt8", "metastock", "amibroker", "csv"}));
         EXPECT_EQ(s.exports, (config::TextMap<bool>{{"corvtool", true}, {"nt8", true}, {"metastock", false},
                                                     {"amibroker", true}, {"csv", false}}));
       }},
      {"blank time keeps the stored one", [](Settings& s) { s.schedule_time = "18:00"; },
       [this] { set(w->time_var, " "); }, nothing,
       [](const Settings& s) { EXPECT_EQ(s.schedule_time, "18:00"); }},
      {"ticks", [](Settings& s) { s.indices = false; },
       [this] {
         set(w->idx_var, "1");
         set(w->par_var, "0");
         set(w->usage_var, "0");
       },
       [this] { EXPECT_EQ(var(w->idx_var), "0"); },
       [](const Settings& s) {
         EXPECT_TRUE(s.indices);
         EXPECT_FALSE(s.run_parallel);
         EXPECT_FALSE(s.usage_stats);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest calls SetUp before the test and TearDown after it. This pair fits in between: the
    // first TearDown ends that first SetUp, and the last SetUp is ended by GoogleTest. Each case
    // so gets its own window and no settings from the one before.
    TearDown();
    SetUp();
    Settings stored = accepted();
    c.stored(stored);
    build(stored);
    c.shown();
    c.edit();
    w->apply_settings();
    const Settings saved = Settings::load();
    // The file and the record in memory must agree after applying; a value that reached only one
    // of them would come back different at the next start.
    EXPECT_EQ(saved, w->s.snapshot());
    c.saved(saved);
  }
}

TEST_F(SettingsTab, TheSavedFileAfterOneApply) {
  auto st = accepted();
  st.data_dir = data();
  build(st);
  set(w->bse_var, "1");
  set(w->sme_var, "1");
  set(fmt_var("amibroker"), "0");
  set(w->speed_var, "Safe");
  w->apply_settings();
  // The bytes are kept now, because the same file is removed and written again below for the
  // comparison.
  const std::string bytes = testing::read_file(settings_file());

  // st is the test's own copy and knows nothing of the edits in the window. It is brought by hand
  // to what they should lead to, and saved as the pattern.
  st.exchanges = {{"NSE", true}, {"BSE", true}};
  st.series = {"EQ", "BE", "BZ", "SM", "ST", "SZ"};
  st.exports = {{"corvtool", true}, {"nt8", true}, {"metastock", true}, {"amibroker", false}, {"csv", true}};
  st.download_speed = "Safe";
  // With the old file gone, the second read can only find what st.save() wrote.
  fs::remove(settings_file());
  st.save();
  EXPECT_EQ(bytes, testing::read_file(settings_file()));
  // Both files come from the same writer, so a change of layout would pass the comparison above.
  // This fixes it: two blanks of indent and one code on each line.
  EXPECT_NE(bytes.find("\"series\": [\n    \"EQ\",\n    \"BE\",\n    \"BZ\",\n    \"SM\",\n    \"ST\",\n    \"SZ\"\n  ]"),
            std::string::npos)
      << bytes;
}

// Edits not yet applied when the window closes are kept, as a job's start would keep them.
TEST_F(SettingsTab, ClosingTheWindowSavesTheTab) {
  auto st = accepted();
  st.data_dir = data();
  ASSERT_TRUE(open_window(make(st)));
  set(w->speed_var, "Safe");
  set(w->start_var, "2001-02-03");
  set(fmt_var("amibroker"), "0");
  call({"::kestrix_close"});
  // The interpreter is gone from here on, so the edits can be found only in the file.
  EXPECT_FALSE(tk->alive());
  const config::Settings saved = config::Settings::load();
  EXPECT_EQ(saved.download_speed, "Safe");
  EXPECT_EQ(saved.start_date, "2001-02-03");
  EXPECT_FALSE(*saved.exports.find("amibroker"));
}

TEST_F(SettingsTab, BrowseCancelledOrChosen) {
  // No folder anywhere, cancelled: false, nothing saved.
  build(accepted());
  // dialogs.folder has not been set, which stands for a cancelled chooser.
  EXPECT_FALSE(w->choose_folder());
  EXPECT_FALSE(fs::exists(settings_file()));
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].title, "Choose the folder for your market data");

  // A folder set, cancelled: true, nothing changes.
  TearDown();
  SetUp();
  auto st = accepted();
  st.data_dir = data();
  build(st);
  // The answer tells whether a folder is known, not whether one was picked: cancelling still gives
  // true here.
  EXPECT_TRUE(w->choose_folder());
  EXPECT_FALSE(fs::exists(settings_file()));

  // Chosen after unticking BSE on the tab: only the folder is saved; the folder is made, the Log
  // tab says so and the Status box follows.
  TearDown();
  SetUp();
  st = accepted();
  st.exchanges = {{"NSE", true}, {"BSE", true}};
  build(st);
  set(w->bse_var, "0");
  // The doubled slash and the one at the end are there on purpose: the field, the record and the
  // log line must all show market/2024.
  dialogs.folder = (dir / "market//2024/").string();
  call({(w->tab_set + ".browse").c_str(), "invoke"});
  const std::string chosen = (dir / "market/2024").string();
  EXPECT_EQ(var(w->data_var), chosen);
  const auto saved = config::Settings::load();
  EXPECT_EQ(saved.data_dir, chosen);
  EXPECT_EQ(saved.exchanges, (config::TextMap<bool>{{"NSE", true}, {"BSE", true}}));
  EXPECT_TRUE(fs::is_directory(chosen));
  // A Tk text widget always ends with a newline of its own; "end-1c" leaves it out, so the "\n"
  // expected here belongs to the log line.
  EXPECT_EQ(call({w->logbox.c_str(), "get", "1.0", "end-1c"}),
            "Data folder saved: " + chosen + ". It is remembered for next time and for the daily update.\n");
  EXPECT_TRUE(var(w->status_text).starts_with("NSE:  last trading day -")) << var(w->status_text);
}

TEST_F(SettingsTab, NeedFolderAndTheFormatFolderButtons) {
  build(accepted());
  // A button's name is made of format and exchange, so "nt8" and "NSE" press the button nt8_NSE.
  const auto press = [&](const std::string& key, const std::string& x) {
    call({(w->tab_set + ".box." + key + "_" + x).c_str(), "invoke"});
  };
  // No folder anywhere: the Settings page, the box, then the chooser; cancelling opens nothing.
  press("nt8", "NSE");
  EXPECT_EQ(call({w->tabs.c_str(), "select"}), w->set_outer);
  // ASSERT, because the lines below read both boxes by index.
  ASSERT_EQ(dialogs.boxes.size(), 2u);
  EXPECT_EQ(dialogs.boxes[0].title, "Corvantis Daybook");
  EXPECT_EQ(dialogs.boxes[0].text,
            "First choose the folder where your market data should be saved.\n\nYou choose it once; the program "
            "remembers it, including for the daily automatic update.");
  EXPECT_EQ(dialogs.boxes[1].text, "<folder chooser>");
  EXPECT_TRUE(opener.opened().empty());

  // A typed folder counts as known; the folder opened lies below it and nothing is saved.
  dialogs.boxes.clear();
  set(w->data_var, " " + data() + "/ ");
  EXPECT_TRUE(w->need_folder());
  EXPECT_TRUE(dialogs.boxes.empty());
  press("metastock", "BSE");
  ASSERT_EQ(opener.opened().size(), 1u);
  const fs::path ms = fs::path(data()) / "exports/BSE/Stocks/MetaStock";
  EXPECT_EQ(fs::path(opener.opened()[0]), ms);
  EXPECT_TRUE(fs::is_directory(ms));
  EXPECT_FALSE(fs::exists(settings_file()));

  // The record's folder, and a custom export folder (a dot in its name) is the one made and opened.
  w->s.change([&](config::Settings& c) {
    c.data_dir = data();
    // The key joins exchange and format, so this folder counts for BSE alone; the csv button of
    // NSE still opens the usual place under the data folder.
    c.export_dirs = {{"BSE:csv", (dir / "charts.csv").string()}};
  });
  press("csv", "BSE");
  press("csv", "NSE");
  // The opener's list was not cleared: entry 0 is the MetaStock folder from before, and the two
  // csv folders follow it.
  ASSERT_EQ(opener.opened().size(), 3u);
  EXPECT_EQ(fs::path(opener.opened()[1]), dir / "charts.csv");
  EXPECT_TRUE(fs::is_directory(dir / "charts.csv"));
  EXPECT_EQ(fs::path(opener.opened()[2]), fs::path(data()) / "exports/NSE/Stocks/CSV");
}

TEST_F(SettingsTab, WithoutAFolderTheWindowAsksSoonAfterStart) {
  ASSERT_TRUE(open_window(make(accepted())));
  // "after" with only a time sleeps without handling events. The start-up prompt, due by then,
  // runs in the update that follows.
  call({"after", "500"});
  update();
  EXPECT_EQ(call({w->tabs.c_str(), "select"}), w->set_outer);
  ASSERT_EQ(dialogs.boxes.size(), 2u);
  EXPECT_TRUE(dialogs.boxes[0].text.starts_with("First choose the folder"));
  EXPECT_EQ(dialogs.boxes[1].text, "<folder chooser>");
  // The greeting for a missing folder is in the Log tab.
  EXPECT_TRUE(call({w->logbox.c_str(), "get", "1.0", "end-1c"}).starts_with("\u00bb "));
}

TEST_F(SettingsTab, Screenshot) {
  auto st = accepted();
  // With a data folder set, the start-up prompt stays away and cannot cover the page in the
  // picture.
  st.data_dir = data();
  ASSERT_TRUE(open_window(make(st)));
  call({w->tabs.c_str(), "select", w->set_outer.c_str()});
  update();
  call({"after", "300"});
  update();
  // Only the making of the picture is checked; what it shows is for a person to look at.
  ASSERT_TRUE(testing::display().screenshot(fs::path(KESTRIX_BINARY_DIR) / "gui-settings.png"));
}

}  // namespace
}  // namespace kestrix::gui
