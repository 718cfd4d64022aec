// The Settings tab: data folder, exchanges and history, speed, the optional parts of a run, the
// export formats with their folders, and where the daily task is set.
#include "app/gui/settings_tab.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/gui/window.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/platform/system.hpp"
#include "kestrix/product.hpp"
#include "kestrix/run/scheduler.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::gui {

namespace fs = std::filesystem;

// Cuts the text at "/" and joins what is left, without asking the disk: "/data//nse/./" loses its
// empty and "." parts and comes back as "/data/nse".
std::string normalise_folder(std::string_view folder) {
  if (folder.empty()) return {};
  // Looked at before the split, because the leading "/" leaves no part behind that could tell an
  // absolute path from a relative one. front() needs the check for empty text above.
  const bool absolute = folder.front() == '/';
  std::vector<std::string> parts;
  for (auto& part : util::split(folder, "/"))
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
  const std::string joined = util::join(parts, "/");
  if (absolute) return "/" + joined;
  // Only a relative path can end up with nothing here, as "./" does; "/" alone has already gone
  // back as "/".
  return joined.empty() ? "." : joined;
}

// Reads the record the opposite way to apply_tab. Defaults filled in here for missing entries are
// stored as real values the next time the tab is applied.
TabValues tab_values(const config::Settings& s) {
  TabValues v;
  v.data_dir = s.data_dir;
  v.start_date = s.start_date;
  v.bse_start_date = s.bse_start_date;
  v.schedule_time = s.schedule_time;
  const bool* nse = s.exchanges.find("NSE");
  const bool* bse = s.exchanges.find("BSE");
  v.nse = nse ? *nse : true;
  v.bse = bse ? *bse : false;
  v.speed = "Fast";
  for (const auto& sp : config::SPEEDS)
    if (sp.name == s.download_speed) v.speed = s.download_speed;
  // One SME code is enough for the tick, but apply_tab then writes the whole of SME_SERIES: a
  // record that held a single SME code holds them all after the tab is applied.
  v.sme = std::any_of(s.series.begin(), s.series.end(), [](const std::string& code) {
    return std::find(config::SME_SERIES.begin(), config::SME_SERIES.end(), code) != config::SME_SERIES.end();
  });
  v.indices = s.indices;
  v.parallel = s.run_parallel;
  v.usage = s.usage_stats;
  // Goes by FORMATS, not by the stored map, so the rows keep the table's order. A stored key that
  // FORMATS lacks does not reach the tab, and apply_tab drops it from the record.
  for (const auto& [key, name] : FORMATS) {
    const bool* on = s.exports.find(std::string(key));
    v.formats.emplace_back(std::string(key), on ? *on : true);
  }
  return v;
}

void apply_tab(config::Settings& s, const TabValues& v) {
  // Trimmed before normalise_folder, which takes a space as part of a name: " /data" would
  // otherwise lose its leading "/" test and be kept as a relative path.
  const std::string folder = util::trim(v.data_dir);
  if (!folder.empty()) s.data_dir = normalise_folder(folder);
  // Stored as typed apart from the trim; a malformed date is not caught here.
  if (auto d = util::trim(v.start_date); !d.empty()) s.start_date = d;
  if (auto d = util::trim(v.bse_start_date); !d.empty()) s.bse_start_date = d;
  s.exchanges = config::TextMap<bool>{{"NSE", v.nse}, {"BSE", v.bse}};
  // Built from the two code lists alone, so a stored series code found in neither of them is gone
  // after this.
  std::vector<std::string> series(config::MAINBOARD_SERIES.begin(), config::MAINBOARD_SERIES.end());
  if (v.sme) series.insert(series.end(), config::SME_SERIES.begin(), config::SME_SERIES.end());
  s.series = std::move(series);
  config::TextMap<bool> exports;
  for (const auto& [key, on] : v.formats) exports.set(key, on);
  s.exports = std::move(exports);
  // A time the daily task would refuse is never stored; "6:05" is stored as "06:05".
  if (auto t = scheduler::normal_time(v.schedule_time)) s.schedule_time = *t;
  s.download_speed = v.speed;
  s.indices = v.indices;
  s.run_parallel = v.parallel;
  s.usage_stats = v.usage;
}

// ---- Building ----------------------------------------------------------------------------------

namespace {
// "1" and "0" are the values a Tk checkbutton writes by default, and tab_now compares with "1"
// when it reads the ticks back.
const char* flag(bool on) { return on ? "1" : "0"; }
}  // namespace

// Sets the linked Tcl variables, and the widgets follow by themselves. The schedule time is left
// out: its field is in the Status box, and build_status fills it.
void MainWindow::show_settings() {
  const TabValues v = tab_values(s.snapshot());
  tk.call({"set", data_var, v.data_dir});
  tk.call({"set", nse_var, flag(v.nse)});
  tk.call({"set", bse_var, flag(v.bse)});
  tk.call({"set", start_var, v.start_date});
  tk.call({"set", bse_start_var, v.bse_start_date});
  tk.call({"set", speed_var, v.speed});
  tk.call({"set", sme_var, flag(v.sme)});
  tk.call({"set", idx_var, flag(v.indices)});
  tk.call({"set", usage_var, flag(v.usage)});
  tk.call({"set", par_var, flag(v.parallel)});
  for (const auto& fv : fmt_vars) {
    const std::string& key = fv.first;
    const auto on = std::find_if(v.formats.begin(), v.formats.end(), [&](const auto& f) { return f.first == key; });
    // A key with no entry in the values shows as ticked, the same default tab_values uses.
    tk.call({"set", fv.second, flag(on == v.formats.end() || on->second)});
  }
}

void MainWindow::build_settings_tab() {
  const TabValues v = tab_values(s.snapshot());
  // With the list empty, show_settings passes over the format ticks; the loop over FORMATS below
  // sets their variables as it makes them.
  fmt_vars.clear();
  // Comes before the widgets are made: a ttk checkbutton whose variable does not exist yet shows
  // the in-between state, neither ticked nor unticked.
  show_settings();

  // This command and the two below keep a pointer to the window, so the window must outlive their
  // use by the interpreter.
  tk.command("::kestrix_browse", [this](const Args&) {
    choose_folder();
    return std::string();
  });
  tk.command("::kestrix_need_folder", [this](const Args&) {
    need_folder();
    return std::string();
  });
  // Expects the format key and the exchange code, in that order, as the folder buttons below pass
  // them; any other number of words does nothing.
  tk.command("::kestrix_format_folder", [this](const Args& a) {
    if (a.size() == 2) open_format_folder(a[0], a[1]);
    return std::string();
  });

  const std::string& t = tab_set;
  // Column 1 takes the spare width, so the folder entry grows with the window while its label and
  // button keep their size.
  tk.call({"grid", "columnconfigure", t, "1", "-weight", "1"});
  tk.call({"ttk::label", t + ".dlabel", "-text", "Data folder", "-style", "Head.TLabel"});
  tk.call({"grid", t + ".dlabel", "-row", "0", "-column", "0", "-sticky", "w"});
  tk.call({"ttk::entry", t + ".data", "-textvariable", data_var});
  tk.call({"grid", t + ".data", "-row", "0", "-column", "1", "-sticky", "ew", "-padx", "6"});
  tk.call({"ttk::button", t + ".browse", "-text", "Browse\u2026", "-command", "::kestrix_browse"});
  tk.call({"grid", t + ".browse", "-row", "0", "-column", "2"});

  // Makes a titled box across the tab's three columns and returns its widget path, under which the
  // caller creates the contents. Row 0 holds the data folder, so the boxes start at row 1.
  const auto group = [&](const std::string& name, const std::string& text, int row) {
    const std::string g = t + "." + name;
    tk.call({"ttk::labelframe", g, "-text", text, "-padding", "8"});
    tk.call({"grid", g, "-row", std::to_string(row), "-column", "0", "-columnspan", "3", "-sticky", "ew", "-pady",
             "10 0"});
    return g;
  };
  const auto tick = [&](const std::string& w, const std::string& text, const std::string& var) {
    tk.call({"ttk::checkbutton", w, "-text", text, "-variable", var});
  };

  const std::string exch = group("exch", "Exchanges and history", 1);
  tick(exch + ".nse", "NSE   from", nse_var);
  tk.call({"grid", exch + ".nse", "-row", "0", "-column", "0", "-sticky", "w"});
  tk.call({"ttk::entry", exch + ".start", "-width", "11", "-textvariable", start_var});
  tk.call({"grid", exch + ".start", "-row", "0", "-column", "1", "-padx", "2 20"});
  tick(exch + ".bse", "BSE   from", bse_var);
  tk.call({"grid", exch + ".bse", "-row", "0", "-column", "2", "-sticky", "w"});
  tk.call({"ttk::entry", exch + ".bse_start", "-width", "11", "-textvariable", bse_start_var});
  tk.call({"grid", exch + ".bse_start", "-row", "0", "-column", "3", "-padx", "2 20"});
  tk.call({"ttk::label", exch + ".speed_label", "-text", "Download speed"});
  tk.call({"grid", exch + ".speed_label", "-row", "0", "-column", "4", "-padx", "10 4"});
  // Tcl's own list command builds the choices, so a speed name with a space in it would stay one
  // entry of the box.
  Args names{"list"};
  for (const auto& sp : config::SPEEDS) names.emplace_back(sp.name);
  tk.call({"ttk::combobox", exch + ".speed", "-state", "readonly", "-width", "10", "-textvariable", speed_var,
           "-values", tk.call(names)});
  tk.call({"grid", exch + ".speed", "-row", "0", "-column", "5"});
  tick(exch + ".sme", "Include SME stocks (NSE SM / ST / SZ series, BSE M / MT groups)", sme_var);
  tk.call({"grid", exch + ".sme", "-row", "1", "-column", "0", "-columnspan", "4", "-sticky", "w", "-pady", "6 0"});
  tick(exch + ".idx", "Indices & watchlists", idx_var);
  tk.call({"grid", exch + ".idx", "-row", "1", "-column", "4", "-columnspan", "2", "-sticky", "w", "-pady", "6 0",
           "-padx", "16 0"});
  tick(exch + ".par", "Run NSE and BSE at the same time (faster; untick if the data folder is on a slow USB hard disk)",
       par_var);
  tk.call({"grid", exch + ".par", "-row", "2", "-column", "0", "-columnspan", "6", "-sticky", "w", "-pady", "6 0"});
  tick(exch + ".usage",
       "Count this PC in Corvantis's anonymous user count (install ID, program and operating-system version; "
       "no personal data)",
       usage_var);
  tk.call({"grid", exch + ".usage", "-row", "3", "-column", "0", "-columnspan", "6", "-sticky", "w", "-pady", "6 0"});

  const std::string box = group("box", "Output formats (split & bonus adjusted) and their folders", 2);
  int row = 0;
  fmt_vars.clear();
  for (const auto& [key, name] : FORMATS) {
    const std::string k(key), r = std::to_string(row);
    // Each format has its own element of the Tcl array, for example ::kestrix_set(fmt_csv).
    // Keeping key and variable together in fmt_vars lets show_settings and tab_now work without
    // knowing the widgets.
    const std::string var = "::kestrix_set(fmt_" + k + ")";
    fmt_vars.emplace_back(k, var);
    const auto on = std::find_if(v.formats.begin(), v.formats.end(), [&](const auto& f) { return f.first == k; });
    tk.call({"set", var, flag(on == v.formats.end() || on->second)});
    tick(box + "." + k, std::string(name), var);
    tk.call({"grid", box + "." + k, "-row", r, "-column", "0", "-sticky", "w"});
    int column = 1;
    for (const std::string x : {"NSE", "BSE"}) {
      // The format key goes first, as in "csv_NSE": Tk refuses a window name that begins with a
      // capital letter, so "NSE_csv" would fail.
      const std::string b = box + "." + k + "_" + x;
      // Format keys and exchange codes are our own constants: safe in the command's words.
      tk.call({"ttk::button", b, "-text", x + " folder", "-width", "11", "-command",
               "::kestrix_format_folder " + k + " " + x});
      tk.call({"grid", b, "-row", r, "-column", std::to_string(column), "-padx", column == 1 ? "8 0" : "2 0"});
      ++column;
    }
    ++row;
  }
  tk.call({"ttk::label", box + ".tip", "-foreground", "#0b4f8a", "-text",
           "Tip: tick only the programs you use - fewer formats means faster updates and less disk space."});
  // After the loop, row is the first free one: five formats fill rows 0 to 4 and the tip goes in
  // row 5.
  tk.call({"grid", box + ".tip", "-row", std::to_string(row), "-column", "0", "-columnspan", "3", "-sticky", "w",
           "-pady", "6 0"});

  const std::string sch = group("sch", "Automatic daily update (Mon\u2013Fri)", 3);
  tk.call({"ttk::label", sch + ".where", "-text",
           "Turn it on or off, and set the time (24-hour, e.g. 19:30), in the Status box at the top."});
  tk.call({"grid", sch + ".where", "-row", "0", "-column", "0", "-sticky", "w"});
  tk.call({"ttk::label", sch + ".pc", "-foreground", "#555555", "-text",
           "The PC must be on at that time; missed days are caught up on the next run."});
  tk.call({"grid", sch + ".pc", "-row", "1", "-column", "0", "-columnspan", "4", "-sticky", "w", "-pady", "6 0"});
}

// ---- Operations --------------------------------------------------------------------------------

TabValues MainWindow::tab_now() {
  // Tcl's "set" with a name and no value returns what the variable holds.
  const auto text = [&](const std::string& var) { return tk.call({"set", var}); };
  const auto on = [&](const std::string& var) { return text(var) == "1"; };
  TabValues v;
  v.data_dir = text(data_var);
  v.start_date = text(start_var);
  v.bse_start_date = text(bse_start_var);
  v.speed = text(speed_var);
  // Read from the Status box's field, so applying the settings takes in a changed time as well.
  v.schedule_time = text(time_var);
  v.nse = on(nse_var);
  v.bse = on(bse_var);
  v.sme = on(sme_var);
  v.indices = on(idx_var);
  v.parallel = on(par_var);
  v.usage = on(usage_var);
  // Follows fmt_vars, which was filled in FORMATS order.
  for (const auto& [key, var] : fmt_vars) v.formats.emplace_back(key, on(var));
  return v;
}

// Reads the widgets first and changes the record afterwards, so the change itself makes no Tcl
// calls. do_schedule relies on this running before it reads the stored time for the daily task.
void MainWindow::apply_settings() {
  const TabValues v = tab_now();
  s.change([&v](config::Settings& c) { apply_tab(c, v); });
  // The time field shows the time as it was taken ("06:05" for "6:05"); a refused one stays as
  // typed, for the user to mend.
  if (const auto t = scheduler::normal_time(v.schedule_time); t && *t != v.schedule_time)
    tk.call({"set", time_var, *t});
  // Must follow the change: the log's place is worked out from the folder now in the record.
  follow_data_folder();
}

void MainWindow::follow_data_folder() {
  logging::move_log(s.read([](const config::Settings& c) { return c.log_dir(); }));
}

// Returns whether a data folder is set afterwards, not whether a new one was picked. Passes only
// the folder to the record; other edits in the tab wait for apply_settings.
bool MainWindow::choose_folder() {
  // The dialog starts at the folder in the field, even one not applied yet, and at the home folder
  // when the field is empty.
  std::string initial = tk.call({"set", data_var});
  if (initial.empty()) initial = platform::home_dir().string();
  const std::string answer = dialogs().choose_folder(CHOOSE_FOLDER_TITLE, initial);
  // An empty answer means no choice was made. Field and record stay as they are, and a folder
  // stored earlier still counts, so need_folder can let its caller go on.
  if (answer.empty()) return !s.read([](const config::Settings& c) { return c.data_dir.empty(); });
  const std::string folder = normalise_folder(answer);
  tk.call({"set", data_var, folder});
  s.change([&folder](config::Settings& c) { c.choose_data_folder(folder); });
  std::error_code ec;
  util::make_folders(folder, ec);  // a folder that cannot be made yet stays chosen
  follow_data_folder();
  // The log box may not be built yet or may be gone already, and Tk raises an error for a command
  // on a window that does not exist. The Status box is tested the same way.
  if (!logbox.empty() && tk.call({"winfo", "exists", logbox}) == "1") {
    log_line("Data folder saved: " + folder + ". It is remembered for next time and for the daily update.");
    if (!over.empty() && tk.call({"winfo", "exists", over}) == "1") refresh_status();
  }
  return true;
}

// Lets an action go on when a folder is typed or stored, and asks for one only when both are
// empty. False means the user still has none, and the caller must stop.
bool MainWindow::need_folder() {
  if (!util::trim(tk.call({"set", data_var})).empty()) return true;
  // A cleared field does not clear the stored folder, just as apply_tab keeps it, so there is
  // nothing to ask.
  if (!s.read([](const config::Settings& c) { return c.data_dir.empty(); })) return true;
  // Brought to the front before the message, so that the folder field is in view when the choice
  // is filled in.
  tk.call({tabs, "select", set_outer});
  dialogs().message(Dialogs::Kind::info, std::string(APP_NAME),
                    "First choose the folder where your market data should be saved.\n\n"
                    "You choose it once; the program remembers it, including for the daily automatic update.");
  return choose_folder();
}

void MainWindow::open_format_folder(const std::string& format_key, const std::string& exchange) {
  if (!need_folder()) return;
  // A copy of its own: the typed folder put into it below does not reach the stored settings. When
  // a folder is stored, it is used even if the field shows another one not applied yet.
  config::Settings now = s.snapshot();
  // A folder typed but not applied yet: open below it, saving nothing, rather than below the
  // working folder.
  if (now.data_dir.empty()) now.data_dir = normalise_folder(util::trim(tk.call({"set", data_var})));
  open_folder(now.paths(exchange).export_dir(format_key));
}

}  // namespace kestrix::gui
