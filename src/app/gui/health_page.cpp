/*
 * Turns a health report, a JSON record, into tagged pieces of text, shows them on the health tab
 * and runs the check that makes the record. run_health starts a worker thread that only puts
 * messages into msgs; handle_health takes them and changes the widgets. A finished report goes
 * through show_health, which renders it, keeps it in last_report["rep"] for copying and sending,
 * and sets the health line. build_health_page has to run before a report is shown, because it
 * creates the text widget and sets hbox. Unknown levels, results or times throw while rendering,
 * before the page is touched.
 */
#include "app/gui/health_page.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <regex>
#include <stdexcept>

#include "app/gui/theme.hpp"
#include "app/gui/window.hpp"
#include "kestrix/accuracy/run.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/product.hpp"

namespace kestrix::gui {

namespace {

using health::HealthFinding;
using health::HealthReport;

// FAIL, WARN, INFO, OK.
int rank(std::string_view level) {
  // Lower numbers sort first, and needs_attention takes 0 and 1. A new level needs its place here,
  // or a report that holds it cannot be rendered.
  if (level == health::FAIL) return 0;
  if (level == health::WARN) return 1;
  if (level == health::INFO) return 2;
  if (level == health::OK) return 3;
  throw std::invalid_argument("unknown finding level: " + std::string(level));
}

// Looks the level up in SYMBOL, so a level must be known both there and in rank.
std::string mark(std::string_view level) {
  for (const auto& [l, m] : SYMBOL)
    if (l == level) return std::string(m);
  throw std::invalid_argument("unknown finding level: " + std::string(level));
}

// Ranks 0 and 1, so FAIL and WARN. An unknown level throws here too, through rank.
bool needs_attention(const HealthFinding& f) { return rank(f.level) <= 1; }

// Works on its own copy, so the caller's list keeps its order. The sort is stable: WARN a, OK b,
// FAIL c, WARN d becomes c, a, d, b, with equal levels in the report's order.
std::vector<HealthFinding> ranked(std::vector<HealthFinding> items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const HealthFinding& a, const HealthFinding& b) { return rank(a.level) < rank(b.level); });
  return items;
}

// The result's banner icon, health line prefix and colour.
struct ResultLook {
  std::string_view result, icon, prefix, colour;
};
// The result names also end the tag names res_ok, res_warn and res_fail in TAGS, so a new result
// needs an entry in both tables.
constexpr std::array<ResultLook, 3> LOOKS{{
    {"ok", "\u2714  ", "\u2714 Health: ", "#1e7a46"},
    {"warn", "!  ", "! Health: ", "#a05f00"},
    {"fail", "\u2716  ", "\u2716 Health: ", "#c00000"},
}};

// The reference points into the constant table LOOKS and stays valid as long as the program runs.
const ResultLook& look(std::string_view result) {
  for (const auto& l : LOOKS)
    if (l.result == result) return l;
  throw std::invalid_argument("unknown report result: " + std::string(result));
}

// "   -   data up to …; days checked …" for an exchange with data; "" otherwise.
std::string days_of(const HealthReport& rep, const std::string& section) {
  // Sections that are not exchanges are not found under "exchanges" and get no addition to their
  // heading.
  const auto ex = rep.find("exchanges");
  if (ex == rep.end() || !ex->is_object()) return {};
  const auto info = ex->find(section);
  // A missing or null last_day both mean that the exchange has no data yet.
  if (info == ex->end() || !info->is_object() || !info->contains("last_day") || info->at("last_day").is_null())
    return {};
  const auto last = info->at("last_day").get<std::int64_t>();
  const auto days = info->value("new_days", std::vector<std::int64_t>{});
  // A last day with no checked days contradicts itself; the throw stops the rendering, and it also
  // keeps front() below from reading an empty list.
  if (days.empty()) throw std::invalid_argument("a last day without new days: " + section);
  // The first and last entries are taken as the range, so new_days must be in date order. Three
  // days give "first to third (3)"; a single day stands alone without a count.
  std::string checked = health::_d(days.front());
  if (days.size() > 1)
    checked += " to " + health::_d(days.back()) + " (" + std::to_string(days.size()) + ")";
  return "   -   data up to " + health::_d(last) + "; days checked " + checked;
}

}  // namespace

// Turns "2024-01-05T19:30:00" into "05-01-2024 19:30"; the seconds must be there but are dropped.
// The whole text has to match, so a fraction or a time zone at the end throws. Only digits are
// checked, not the ranges of month or hour.
std::string checked_when(std::string_view created) {
  static const std::regex iso(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d))");
  // The matches point into the caller's text, so the parts are copied out with str() before
  // returning.
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(created.begin(), created.end(), m, iso))
    throw std::invalid_argument("not a report time: " + std::string(created));
  return m[3].str() + "-" + m[2].str() + "-" + m[1].str() + " " + m[4].str() + ":" + m[5].str();
}

// Builds the page as a list of text and tag pairs without touching a widget. The fields read with
// at() are required and throw when missing; those read with value() have a default. full_health is
// the user's setting, while rep's "full" says how this report was made.
std::vector<Piece> render_health(const HealthReport& rep, bool full_health) {
  const std::string when = checked_when(rep.at("created").get<std::string>());
  const std::string result = rep.at("result").get<std::string>();
  const std::string headline = rep.at("headline").get<std::string>();
  const auto items = rep.at("items").get<std::vector<HealthFinding>>();
  const bool full = rep.value("full", false);

  std::vector<Piece> out;
  const auto put = [&](std::string text, std::string_view tag) { out.push_back({std::move(text), std::string(tag)}); };
  // The heading names the full report only when the report is full and the setting is still on.
  put(std::string("Health status") +
          (full && full_health ? "  -  FULL REPORT (Ctrl+click Health status for the normal one)" : "") + "\n",
      "title");
  put("Checked " + when + "   \u00b7   data folder " + rep.value("data_dir", std::string()) + "\n", "sub");
  put(" " + std::string(look(result).icon) + headline + " \n", "res_" + result);

  // Sections keep the order in which the findings first name them; this order is used for the
  // headings further down.
  std::vector<std::string> sections;
  for (const auto& f : items)
    if (std::find(sections.begin(), sections.end(), f.section) == sections.end()) sections.push_back(f.section);

  std::vector<HealthFinding> attention;
  for (const auto& f : items)
    if (needs_attention(f)) attention.push_back(f);
  attention = ranked(std::move(attention));
  if (!attention.empty()) {
    put("Needs attention\n", "sec");
    for (const auto& f : attention) {
      // A title that begins with its section's name already names it: said once.
      const bool named = f.title.starts_with(f.section + ":");
      // In section "NSE" the title "NSE: 2 days missing" stays as it is, while "2 days missing"
      // becomes "NSE:  2 days missing". The level itself serves as the tag name.
      put(mark(f.level) + "   " + (named ? f.title : f.section + ":  " + f.title) + "\n", f.level);
      if (!f.detail.empty()) put(f.detail + "\n", "detail");
      if (!f.fix.empty()) put("What to do: " + f.fix + "\n", "fix");
    }
  }

  // Second pass over the same findings, now by section. Those already listed under "Needs
  // attention" appear as one line that points up, so their detail and fix are not repeated.
  for (const auto& section : sections) {
    put(section + days_of(rep, section) + "\n", "sec");
    std::vector<HealthFinding> own;
    for (const auto& f : items)
      if (f.section == section) own.push_back(f);
    for (const auto& f : ranked(std::move(own))) {
      if (needs_attention(f)) {
        put(mark(f.level) + "   " + f.title + "  (see above)\n", f.level);
        continue;
      }
      put(mark(f.level) + "   " + f.title + "\n", f.level);
      // Only an INFO finding shows its fix here, as a plain remark without "What to do:".
      if (f.level == health::INFO && !f.fix.empty()) put(f.fix + "\n", "fix");
    }
  }
  // A report without its file was not saved (no data folder to save it in, a full disk).
  const auto file = rep.find("file");
  // The type is tested before get_ref, which throws when the value is not a string. A missing,
  // non-string or empty "file" counts as not saved.
  const bool saved = file != rep.end() && file->is_string() && !file->get_ref<const std::string&>().empty();
  put(std::string(saved ? "\nThe full report is saved in the health folder."
                        : "\nThis report could not be saved in the health folder.") +
          " 'Send report' e-mails it to Corvantis; or paste it (Copy report) into a chat with your support person.\n",
      "sub");
  return out;
}

// A null or empty record gives the "not checked yet" text; a record with content must have result,
// headline and created, or this throws.
HealthLine health_line(const HealthReport& rep) {
  if (rep.is_null() || rep.empty()) return {"Health: not checked yet - click Health status", "#555555"};
  const auto& l = look(rep.at("result").get<std::string>());
  return {std::string(l.prefix) + rep.at("headline").get<std::string>() + "   (checked " +
              checked_when(rep.at("created").get<std::string>()) + " - click for details)",
          std::string(l.colour)};
}

// ---- The page -------------------------------------------------------------------------------

namespace {

constexpr const char* EXPLANATION =
    "Click Health status (next to Download / Update now) to check everything up to the last downloaded day: "
    "missed days, every program's folder, prices in the files against the exchange's, the accuracy of every split "
    "and bonus (also NSE against BSE), the log, disk space and the database. Nothing is changed. Takes a minute or "
    "two.";

// The report view's tags: name, then option and value pairs.
const std::vector<Args> TAGS = {
    {"title", "-font", "{Segoe UI} 13 bold", "-foreground", NAVY, "-spacing3", "2"},
    {"sub", "-foreground", "#555555", "-spacing3", "6"},
    {"res_ok", "-font", "{Segoe UI} 12 bold", "-foreground", "#1e7a46", "-background", "#e6f4ec", "-spacing1", "4",
     "-spacing3", "8", "-lmargin1", "6"},
    {"res_warn", "-font", "{Segoe UI} 12 bold", "-foreground", "#8a5200", "-background", "#fff3dc", "-spacing1", "4",
     "-spacing3", "8", "-lmargin1", "6"},
    {"res_fail", "-font", "{Segoe UI} 12 bold", "-foreground", "#a00000", "-background", "#fde4e4", "-spacing1", "4",
     "-spacing3", "8", "-lmargin1", "6"},
    {"sec", "-font", "{Segoe UI} 11 bold", "-foreground", NAVY, "-spacing1", "10", "-spacing3", "4"},
    {"ok", "-foreground", "#1e7a46", "-lmargin1", "14", "-lmargin2", "40"},
    {"info", "-foreground", "#0b4f8a", "-lmargin1", "14", "-lmargin2", "40"},
    {"warn", "-font", "{Segoe UI} 10 bold", "-foreground", "#a05f00", "-lmargin1", "14", "-lmargin2", "40"},
    {"fail", "-font", "{Segoe UI} 10 bold", "-foreground", "#c00000", "-lmargin1", "14", "-lmargin2", "40"},
    {"detail", "-font", "{Consolas} 9", "-foreground", "#444444", "-lmargin1", "40", "-lmargin2", "40"},
    {"fix", "-foreground", "#0b4f8a", "-spacing3", "4", "-lmargin1", "40", "-lmargin2", "40"},
};

const char* NO_REPORT = "Run the health check first.";

}  // namespace

void MainWindow::build_health_page() {
  const std::string hbar = tab_health + ".hbar", hbtns = hbar + ".btns";
  tk.call({"grid", "columnconfigure", tab_health, "0", "-weight", "1"});
  // Only row 2, the report text, takes up extra height; the buttons and the note keep theirs.
  tk.call({"grid", "rowconfigure", tab_health, "2", "-weight", "1"});
  tk.call({"ttk::frame", hbar});
  tk.call({"grid", hbar, "-row", "0", "-column", "0", "-columnspan", "2", "-sticky", "ew"});
  tk.call({"ttk::label", hbar + ".head", "-text", "Latest health report", "-style", "Head.TLabel", "-font",
           "{Segoe UI} 12 bold"});
  tk.call({"pack", hbar + ".head", "-side", "left"});
  tk.call({"ttk::frame", hbtns});
  tk.call({"pack", hbtns, "-side", "right"});
  // Registers a Tcl command that calls the given method, then makes the button that runs it. The
  // command holds this, so the window must exist as long as the button can be pressed.
  const auto button = [&](const std::string& name, const char* text, const char* cmd, auto fn) {
    tk.command(cmd, [this, fn](const Args&) {
      (this->*fn)();
      return std::string();
    });
    tk.call({"ttk::button", hbtns + "." + name, "-text", text, "-command", cmd});
  };
  button("send", "Send report to Corvantis", "::kestrix_health_send", &MainWindow::send_health);
  button("open", "Open reports folder", "::kestrix_health_open", &MainWindow::open_reports);
  button("copy", "Copy report", "::kestrix_health_copy", &MainWindow::copy_health);
  // With -side right the first one packed stands at the far right, so the row reads Copy, Open,
  // Send from left to right.
  tk.call({"pack", hbtns + ".send", "-side", "right"});
  tk.call({"pack", hbtns + ".open", "-side", "right", "-padx", "6"});
  tk.call({"pack", hbtns + ".copy", "-side", "right"});

  tk.call({"ttk::label", tab_health + ".note", "-text", EXPLANATION, "-foreground", "#555555", "-justify", "left",
           "-wraplength", std::to_string(px(900))});
  tk.call({"grid", tab_health + ".note", "-row", "1", "-column", "0", "-columnspan", "2", "-sticky", "w", "-pady",
           "6"});

  hbox = tab_health + ".box";
  const std::string bar = tab_health + ".scroll";
  // A disabled text widget ignores inserts and deletes from the program as well as from the user,
  // so each writer sets it to normal first and back afterwards.
  tk.call({"text", hbox, "-state", "disabled", "-wrap", "word", "-font", FONT_10, "-padx", "10", "-pady", "8",
           "-background", "white"});
  tk.call({"ttk::scrollbar", bar, "-orient", "vertical", "-command", hbox + " yview"});
  tk.call({hbox, "configure", "-yscrollcommand", bar + " set"});
  tk.call({"grid", hbox, "-row", "2", "-column", "0", "-sticky", "nsew"});
  tk.call({"grid", bar, "-row", "2", "-column", "1", "-sticky", "ns"});
  for (const auto& tag : TAGS) {
    // Puts the widget command before the tag's name and options. A tag name that TAGS lacks raises
    // no error on insert; its text is just shown without a style.
    Args words{hbox, "tag", "configure"};
    words.insert(words.end(), tag.begin(), tag.end());
    tk.call(words);
  }
}

void MainWindow::set_health_line(const nlohmann::ordered_json& rep) {
  // gui:: is needed because the member health_line, the label's widget path, hides the function of
  // that name here. The line is worked out before the path is tested, so a bad record throws even
  // without a label.
  const HealthLine line = gui::health_line(rep);
  if (health_line.empty()) return;
  tk.call({health_line, "configure", "-text", line.text, "-foreground", line.colour});
}

void MainWindow::show_health(const nlohmann::ordered_json& rep) {
  // Rendered first: a record that cannot be shown changes nothing (the health line reads the
  // same fields, so it cannot fail after this).
  const auto pieces = render_health(rep, s.read([](const config::Settings& c) { return c.full_health; }));
  // From here on copy_health and send_health work with this record.
  last_report["rep"] = rep;
  set_health_line(rep);
  tk.call({hbox, "configure", "-state", "normal"});
  tk.call({hbox, "delete", "1.0", "end"});
  for (const auto& p : pieces) tk.call({hbox, "insert", "end", p.text, p.tag});
  tk.call({hbox, "configure", "-state", "disabled"});
}

// Shows the last report kept in the data folder. Without a folder or a usable record, or after a
// failure, which is only logged so that start-up goes on, the health line says that nothing was
// checked yet.
void MainWindow::show_previous_health() {
  const auto settings = s.snapshot();
  try {
    if (!settings.data_dir.empty()) {
      auto rep = health::previous(settings);
      if (rep.is_object() && rep.contains("created")) {
        rep["text"] = health::to_text(rep);
        // Without "file" render_health would end the page by saying that the report could not be
        // saved.
        rep["file"] = health::report_file(settings, rep).string();  // it was read from there
        return show_health(rep);
      }
    }
  } catch (const std::exception& e) {
    logging::get("kestrix").warning("The last health report could not be shown: {}", e.what());
  }
  set_health_line();
}

// Copies the text that health::full_text makes of the record, not the text on the page.
void MainWindow::copy_health() {
  const auto& rep = last_report["rep"];
  if (rep.is_null() || rep.empty()) {
    dialogs_->message(Dialogs::Kind::info, std::string(APP_NAME), NO_REPORT);
    return;
  }
  // The clear is needed because append adds to what the clipboard already holds. The "--" ends the
  // options, so a report that begins with a dash is still taken as text.
  tk.call({"clipboard", "clear", "-displayof", root});
  tk.call({"clipboard", "append", "-displayof", root, "--", health::full_text(rep)});
  dialogs_->message(Dialogs::Kind::info, std::string(APP_NAME),
                    "The health report is copied. Paste it (Ctrl+V) into an e-mail or chat.");
}

void MainWindow::send_health() {
  const auto rep = last_report["rep"];
  if (rep.is_null() || rep.empty()) {
    dialogs_->message(Dialogs::Kind::info, std::string(APP_NAME), NO_REPORT);
    return;
  }
  const std::string text = health::full_text(rep);
  tk.call({"clipboard", "clear", "-displayof", root});
  tk.call({"clipboard", "append", "-displayof", root, "--", text});
  // The clipboard is filled before this call, so the report can be pasted whatever becomes of the
  // suggestion.
  suggest(text, "Health report");
}

void MainWindow::open_reports() {
  if (!need_folder()) return;
  open_folder(health::reports_dir(s.snapshot()));
}

// ---- The check -------------------------------------------------------------------------------

void MainWindow::run_health() {
  // The tests come before anything is changed: a refused click leaves the page, the status and the
  // settings as they were.
  if (busy()) {
    dialogs().message(Dialogs::Kind::info, std::string(APP_NAME),
                      "Please wait until the current update has finished, then click Health status.");
    return;
  }
  if (!need_folder()) return;
  // Has to come before the snapshot taken for the thread, so that the check works with the
  // settings as applied.
  apply_settings();
  tk.call({tabs, "select", tab_health});
  // Only the page is cleared; last_report keeps the earlier record, so handle_health can bring it
  // back when the check is refused.
  tk.call({hbox, "configure", "-state", "normal"});
  tk.call({hbox, "delete", "1.0", "end"});
  tk.call({hbox, "insert", "end", "Checking... this takes a minute or two.\n", "title"});
  tk.call({hbox, "configure", "-state", "disabled"});
  tk.call({"set", status, "Health check running\u2026"});
  // The length of the check is not known, so the bar just moves until handle_health gets a closing
  // message and stops it.
  tk.call({pbar, "configure", "-mode", "indeterminate"});
  tk.call({pbar, "start", "12"});

  // Assigning to a std::thread that is still joinable ends the program, so the earlier one must be
  // joined first.
  if (worker.t.joinable()) worker.t.join();  // a finished job
  auto done = std::make_shared<std::atomic<bool>>(false);
  worker.done = done;
  // A function set in health_run takes the place of the real check.
  const auto run = health_run ? health_run : HealthRun(health::run);
  // A new event for each check, so a stop asked of an earlier one does not end this one.
  check_stop = std::make_shared<util::Event>();
  // Everything is captured by value and this is not among it: the thread works on its own copy of
  // the settings and reaches the window only through the queue.
  worker.t = std::thread([settings = s.snapshot(), q = msgs, done, run, stop = check_stop] {
    logging::set_thread_name("health");
    try {
      health::RunOptions o;
      o.progress = [q](const std::string& text) { q->put(msg::HealthStatus{text}); };
      o.stop = stop;
      // Each outcome, here and in the handlers below, puts one closing message, Health or
      // HealthErr, and handle_health needs it to stop the bar.
      q->put(msg::Health{run(settings, o)});
    } catch (const health::Busy& e) {
      q->put(msg::HealthErr{e.what(), true});  // nothing was checked: not a failure of the check
    } catch (const nse_client::Cancelled&) {
      // The values are text, busy and stopped, the fields by which handle_health picks its branch.
      q->put(msg::HealthErr{"", false, true});
    } catch (const std::exception& e) {
      logging::get("kestrix").error("Health check failed\n{}: {}", short_type_name(e), e.what());
      q->put(msg::HealthErr{short_type_name(e) + ": " + e.what()});
    } catch (...) {
      // An exception that leaves a thread's function ends the whole program, so the unknown ones
      // are caught too.
      logging::get("kestrix").error("Health check failed\nunknown error");
      q->put(msg::HealthErr{"unknown error"});
    }
    // Set after the closing message is queued, so whoever sees true can rely on the message being
    // there.
    done->store(true);
  });
  set_run_buttons(false);
}

std::string MainWindow::toggle_full_health() {
  const bool on = !s.read([](const config::Settings& c) { return c.full_health; });
  const std::string question = on ? FULL_REPORT_QUESTION : NORMAL_REPORT_QUESTION;
  if (dialogs().message(Dialogs::Kind::yesno, std::string(APP_NAME), question) == "yes") {
    // Changed before run_health, whose snapshot must already hold the new value. Any answer but
    // "yes" leaves the setting alone and starts no check.
    s.change([on](config::Settings& c) { c.full_health = on; });
    run_health();
  }
  // As the result of a Tk binding, "break" keeps the later bindings of the same event from
  // running, such as the button's ordinary click.
  return "break";
}

// Returns true when the message belonged to the health check and was dealt with, false for any
// other kind. A HealthStatus only changes the status text and leaves the bar moving; the other two
// kinds end the check.
bool MainWindow::handle_health(const WindowMessage& m) {
  if (const auto* st = std::get_if<msg::HealthStatus>(&m)) {
    tk.call({"set", status, "Health check: " + st->text + "\u2026"});
    return true;
  }
  const auto* done = std::get_if<msg::Health>(&m);
  const auto* err = std::get_if<msg::HealthErr>(&m);
  if (!done && !err) return false;
  tk.call({pbar, "stop"});
  // Undoes the moving mode set by run_health, so the bar is empty and ready to show real progress
  // again.
  tk.call({pbar, "configure", "-mode", "determinate", "-maximum", "1000", "-value", "0"});
  if (done) {
    show_health(done->report);
    const std::string headline = done->report.value("headline", "");
    tk.call({"set", status, "Health check finished: " + headline});
    std::string line = "Health status: " + headline;
    const std::string file = done->report.value("file", "");
    if (!file.empty()) line += "  (report: " + file + ")";
    log_line(line);
  } else if (err->busy) {
    // Nothing was checked: the last real report takes the page again and the health line keeps
    // its result; why this check did not run is a note of its own.
    const auto shown = last_report["rep"];
    // Without a report shown in this session the one in the data folder is tried.
    if (shown.is_object() && !shown.empty()) show_health(shown);
    else show_previous_health();
    // Still no report, so the page would go on saying "Checking..."; the reason for the refusal
    // takes its place.
    if (last_report["rep"].is_null() || last_report["rep"].empty()) {
      tk.call({hbox, "configure", "-state", "normal"});
      tk.call({hbox, "delete", "1.0", "end"});
      tk.call({hbox, "insert", "end", err->text + "\n", "title"});
      tk.call({hbox, "configure", "-state", "disabled"});
    }
    show_refusal(HEALTH_NOT_STARTED_BUSY, err->text);
    log_line(err->text);
    set_run_buttons(true);  // nothing runs: no Stop beside the box
    // The box is modal and waits for the user, so it comes last, when the page, the log and the
    // buttons are already in order.
    dialogs().message(Dialogs::Kind::info, std::string(APP_NAME), err->text);
  } else if (err->stopped) {
    tk.call({"set", status, "Health check stopped"});
    log_line("Health check stopped; nothing was saved.");
  } else {
    tk.call({"set", status, "Health check could not finish"});
    log_line("Health check could not finish: " + err->text, "err");
  }
  return true;
}

}  // namespace kestrix::gui
