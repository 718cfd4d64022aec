// The Status box, the header's news bar and update banner, and the daily-task controls.
#include "app/gui/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <variant>

#include "app/gui/window.hpp"
#include "kestrix/run/narrator.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/product.hpp"
#include "kestrix/run/scheduler.hpp"
#include "kestrix/run/words.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::gui {

std::string status_day(const support::LastDay& day) {
  if (const auto* n = std::get_if<std::int64_t>(&day)) {
    const std::string d = std::to_string(*n);
    if (d.size() != 8) return d;
    return d.substr(6) + "-" + d.substr(4, 2) + "-" + d.substr(0, 4);
  }
  if (const auto* t = std::get_if<std::string>(&day); t && !t->empty()) return *t;
  return "-";
}

namespace {

// The last trading day, and where the export folders lag behind it, how far.
std::string day_and_files(const support::ExchangeStatus& st) {
  const std::string day = status_day(st.last_day);
  const auto* last = std::get_if<std::int64_t>(&st.last_day);
  if (!last) return day;
  std::string out = day;
  if (st.files_day == 0) out += " (not in your files yet)";
  else if (st.files_day > 0 && st.files_day < *last) out += " (your files up to " + status_day(st.files_day) + ")";
  // A day inside the history the exchange has not published yet: the files lack it.
  if (!st.days_waiting.empty()) {
    std::vector<std::string> days;
    for (const std::int64_t d : st.days_waiting) days.push_back(status_day(d));
    out += " (no file yet for " + util::join(days, ", ") + ")";
  }
  return out;
}

}  // namespace

std::string status_line(const std::string& code, const support::ExchangeStatus& st) {
  return fmt::format("{}:  last trading day {}    \u00b7  quality notes {}    \u00b7  to review {}", code,
                     day_and_files(st), st.quality_issues, st.to_review);
}

std::string status_box_text(const support::StatusSummary& summary, bool has_folder) {
  std::string text;
  for (const auto& [code, st] : summary) {
    if (!text.empty()) text += '\n';
    text += status_line(code, st);
  }
  if (!text.empty()) return text;
  return has_folder ? "No data yet" : "Choose a data folder to begin (Settings tab)";
}

FolderShown folder_state(const config::Settings& s) {
  if (s.data_folder_lost()) return FolderShown::lost;
  return s.data_folder_read_only() ? FolderShown::read_only : FolderShown::usable;
}

std::string read_only_folder_note(const config::Settings& s) {
  return config::read_only_data_folder_message(s.data_dir) + ".";
}

StatusFit status_fit(int inner_width, int buttons_width, int label_edges, int beside_least) {
  const int across = inner_width - label_edges;
  const int beside = across - buttons_width;
  if (beside >= beside_least) return {false, beside};
  return {true, std::max(beside_least / 2, across)};
}

// ---- Building ----------------------------------------------------------------------------------

void MainWindow::build_status() {
  // The news bar and the update banner, both hidden until there is something to show.
  build_banners();

  // The Status box.
  over = frm + ".over";
  act = over + ".act";
  health_line = over + ".health";
  tk.call({"set", status_text, ""});
  tk.call({"set", sched_text, ""});
  tk.call({"set", time_var, s.read([](const config::Settings& c) { return c.schedule_time; })});
  tk.call({"ttk::labelframe", over, "-text", "Status", "-padding", "10 6"});
  tk.call({"grid", over, "-row", "1", "-column", "0", "-sticky", "ew", "-padx", "10", "-pady", "8 0"});
  tk.call({"grid", "columnconfigure", over, "0", "-weight", "1"});
  // Until the box has a width of its own, its text wraps as in a window of the smallest size.
  tk.call({"ttk::label", over + ".text", "-textvariable", status_text, "-justify", "left", "-font", FONT_10,
           "-wraplength", std::to_string(px(400))});
  tk.call({"grid", over + ".text", "-row", "0", "-column", "0", "-sticky", "w"});
  tk.call({"ttk::frame", act});
  tk.call({"grid", act, "-row", "0", "-column", "1", "-rowspan", "2", "-sticky", "e"});
  tk.command("::kestrix_wrap_status", [this](const Args&) {
    wrap_status();
    return std::string();
  });
  tk.call({"bind", over, "<Configure>", "::kestrix_wrap_status"});
  tk.call({"bind", act, "<Configure>", "::kestrix_wrap_status"});
  tk.call({"label", health_line, "-text", "", "-bg", BG, "-fg", "#555555", "-font", FONT_10_BOLD, "-cursor",
           "hand2", "-anchor", "w", "-justify", "left"});
  tk.call({"grid", health_line, "-row", "2", "-column", "0", "-columnspan", "2", "-sticky", "w", "-pady", "6 0"});
  // Widget paths are our own names: safe to join into this small script.
  tk.call({"bind", health_line, "<Button-1>", tabs + " select " + tabs + ".health"});

  const std::string row = over + ".sched";
  tk.call({"ttk::frame", row});
  tk.call({"grid", row, "-row", "3", "-column", "0", "-columnspan", "2", "-sticky", "w", "-pady", "6 0"});
  tk.call({"ttk::label", row + ".state", "-textvariable", sched_text, "-foreground", "#555555"});
  tk.call({"pack", row + ".state", "-side", "left"});
  // Room for the longest state, so that the time field and the buttons never move with it.
  tk.call({row + ".state", "configure", "-width", std::to_string(state_width(row + ".state"))});
  tk.call({"ttk::label", row + ".at", "-text", "   at"});
  tk.call({"pack", row + ".at", "-side", "left"});
  tk.call({"ttk::entry", row + ".time", "-width", "6", "-textvariable", time_var});
  tk.call({"pack", row + ".time", "-side", "left", "-padx", "4"});
  tk.command("::kestrix_schedule", [this](const Args& a) {
    do_schedule(!a.empty() && a[0] == "1");
    return std::string();
  });
  tk.call({"ttk::button", row + ".on", "-text", "Turn on", "-width", "9", "-command", "::kestrix_schedule 1"});
  tk.call({"pack", row + ".on", "-side", "left", "-padx", "4 2"});
  tk.call({"ttk::button", row + ".off", "-text", "Turn off", "-width", "9", "-command", "::kestrix_schedule 0"});
  tk.call({"pack", row + ".off", "-side", "left"});
}

int MainWindow::state_width(const std::string& label) {
  std::string font = tk.call({label, "cget", "-font"});
  if (font.empty()) font = tk.call({"ttk::style", "lookup", "TLabel", "-font"});
  if (font.empty()) font = "TkDefaultFont";
  const std::string longest = SCHEDULE_PREFIX + std::string("on (next run 30-12-2025 19:30:00)");
  const double text = number(tk.call({"font", "measure", font, "-displayof", label, longest}));
  // A ttk label's width counts characters of the width of "0".
  const double zero = std::max(1.0, number(tk.call({"font", "measure", font, "-displayof", label, "0"})));
  return static_cast<int>(std::ceil(text / zero)) + 1;
}

// ---- Operations --------------------------------------------------------------------------------

void MainWindow::wrap_status() {
  const std::string label = over + ".text";
  if (tk.try_call({"winfo", "exists", label}) != "1") return;
  if (number(tk.call({"winfo", "width", over})) <= 1) return;  // not placed yet
  // The grid fills the box's inside (its first column stretches): its width less the box's
  // border and padding.
  const int inner = static_cast<int>(number(tk.call({"lindex", tk.call({"grid", "bbox", over}), "2"})));
  const int buttons = static_cast<int>(number(tk.call({"winfo", "reqwidth", act})));
  // Not arranged for this width yet: the box's next Configure comes once it is.
  if (inner <= buttons) return;
  if (status_edges < 0) {
    // The label's own border and padding: what it asks for beyond its text.
    const std::string probe = over + ".probe";
    tk.call({"ttk::label", probe, "-text", "0", "-font", FONT_10});
    status_edges = static_cast<int>(number(tk.call({"winfo", "reqwidth", probe})) -
                                    number(tk.call({"font", "measure", FONT_10, "-displayof", probe, "0"})));
    tk.call({"destroy", probe});
  }
  const StatusFit fit = status_fit(inner, buttons, status_edges, px(300));
  if (fit.below != status_below) {
    status_below = fit.below;
    if (fit.below) {
      tk.call({"grid", act, "-row", "0", "-column", "0", "-columnspan", "2", "-rowspan", "1", "-sticky", "e"});
      tk.call({"grid", label, "-row", "1", "-column", "0", "-columnspan", "2", "-sticky", "w", "-pady", "6 0"});
    } else {
      tk.call({"grid", act, "-row", "0", "-column", "1", "-columnspan", "1", "-rowspan", "2", "-sticky", "e"});
      tk.call({"grid", label, "-row", "0", "-column", "0", "-columnspan", "1", "-sticky", "w", "-pady", "0"});
    }
  }
  const std::string wrap = std::to_string(fit.wrap);
  // Only a change: setting the same length would ask the box for its size again.
  if (tk.call({label, "cget", "-wraplength"}) != wrap) tk.call({label, "configure", "-wraplength", wrap});
}

void MainWindow::refresh_status() {
  const config::Settings now = s.snapshot();
  // Said whatever else fails: it is what the user must act on.
  const FolderShown state = folder_state(now);
  folder_shown = state;
  if (state == FolderShown::lost) tk.call({"set", status_text, config::lost_folder_message(now)});
  if (state == FolderShown::read_only) tk.call({"set", status_text, read_only_folder_note(now)});
  show_folder_state(state);
  try {
    tk.call({"set", sched_text, SCHEDULE_PREFIX + scheduler::status(services().sys)});
    if (state == FolderShown::usable)
      tk.call({"set", status_text, status_box_text(support::status_summary(now), !now.data_dir.empty())});
    // What the drive still holds can be read: its days below the line that says why nothing is saved.
    if (state == FolderShown::read_only)
      tk.call({"set", status_text, read_only_folder_note(now) + "\n" + status_box_text(support::status_summary(now), true)});
  } catch (const std::exception& e) {
    if (state == FolderShown::usable) tk.call({"set", status_text, std::string("Status unavailable: ") + e.what()});
  }
}

void MainWindow::show_folder_state(FolderShown state) {
  const std::string line = tk.call({"set", status});
  if (state != FolderShown::usable) {
    const char* not_ready = state == FolderShown::lost ? NOT_READY_FOLDER_LOST : NOT_READY_READ_ONLY;
    const char* not_started = state == FolderShown::lost ? NOT_STARTED_FOLDER_LOST : NOT_STARTED_READ_ONLY;
    // How the last job or check ended ("Finished") no longer holds once its folder cannot be
    // found or saved to; a job still running, or one refused for this very reason, keeps its own line.
    if (line == not_ready || line == not_started || busy() || (!refusal.empty() && line == refusal)) return;
    tk.call({"set", status, not_ready});
    if (tk.try_call({"winfo", "exists", pbar}) == "1") tk.call({pbar, "configure", "-value", "0"});
    return;
  }
  // Only the lines that said the folder cannot be found or saved to, and never over a job's own:
  // what they said holds no longer.
  const bool of_the_folder = line == NOT_READY_FOLDER_LOST || line == NOT_STARTED_FOLDER_LOST ||
                             line == NOT_READY_READ_ONLY || line == NOT_STARTED_READ_ONLY;
  if (busy() || !of_the_folder) return;
  tk.call({"set", status, words::READY});
  if (line == NOT_STARTED_FOLDER_LOST || line == NOT_STARTED_READ_ONLY) tk.call({"set", eta_text, ""});
}

void MainWindow::watch_folder() {
  if (!folder_shown) return;  // the Status box has not been filled yet
  try {
    const FolderShown state = s.read([](const config::Settings& c) { return folder_state(c); });
    if (state != *folder_shown) refresh_status();
  } catch (const std::exception&) {
    // Runs every second: no error box for it; the next tick looks again.
  }
}

bool MainWindow::schedule_on() {
  try {
    return scheduler::status(services().sys).starts_with("on");
  } catch (...) {
    return false;
  }
}

void MainWindow::do_schedule(bool on) {
  const std::string typed = util::trim(tk.call({"set", time_var}));
  apply_settings();  // a time that is refused is not stored
  if (on && !typed.empty() && !scheduler::normal_time(typed)) {
    dialogs().message(Dialogs::Kind::error, std::string(APP_NAME), scheduler::invalid_time_message(typed));
    refresh_status();
    return;
  }
  const scheduler::Outcome r = on ? scheduler::install(s.read([](const config::Settings& c) { return c.schedule_time; }),
                                                       services().sys)
                                  : scheduler::remove(services().sys);
  // Turning off what is already off is no failure: the box only says so.
  dialogs().message(r.ok || r.absent ? Dialogs::Kind::info : Dialogs::Kind::error, std::string(APP_NAME),
                    r.text.empty() ? "Done" : r.text);
  refresh_status();
}

void MainWindow::greet() {
  const config::Settings now = s.snapshot();
  // Not a welcome to an empty folder: the user's data is elsewhere, most often on a drive that
  // is not connected.
  if (now.data_folder_lost()) {
    say(config::lost_folder_message(now));
    return;
  }
  if (now.data_folder_read_only()) {
    say(read_only_folder_note(now));
    return;
  }
  util::OrderedMap<std::string, std::optional<std::int64_t>> last_days;
  try {
    for (const auto& [code, st] : support::status_summary(now)) {
      const auto* day = std::get_if<std::int64_t>(&st.last_day);
      last_days.set(code, day ? std::optional<std::int64_t>(*day) : std::nullopt);
    }
  } catch (const std::exception&) {
    last_days = {};
  }
  say(narrator::welcome(!now.data_dir.empty(), last_days, schedule_on(), util::local_now(clock().wall())));
}

}  // namespace kestrix::gui
