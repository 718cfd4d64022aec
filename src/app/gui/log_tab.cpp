// The Log tab: the live view of the log, the notes for the user, and the buttons that copy,
// open and clear it.
#include "app/gui/log_tab.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/gui/window.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/product.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::gui {

namespace fs = std::filesystem;

// localtime_r fills the caller's own tm, so two threads that make a line at once do not share a
// buffer, as they would with localtime.
std::string window_line(const logging::Record& r) {
  const std::time_t t = std::chrono::system_clock::to_time_t(r.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02} [{}] {}", tm.tm_hour, tm.tm_min, tm.tm_sec, r.exch, r.message);
}

// Only the start of a line counts: with "2024-03-09", a line that has the date further on, or a
// continuation line with no date, is left out. An empty `today` would match every line.
std::vector<std::string> lines_of_day(std::string_view file_text, std::string_view today) {
  std::vector<std::string> kept;
  for (auto& line : util::split_lines(file_text))
    if (line.starts_with(today)) kept.push_back(std::move(line));
  return kept;
}

int attach_window_log(const std::shared_ptr<MessageQueue>& queue) {
  // The handler can outlive the window, so it holds the queue weakly: a strong pointer here would
  // keep the queue alive for as long as the handler is attached.
  return logging::add_handler([q = std::weak_ptr<MessageQueue>(queue)](const logging::Record& r) {
    // Notes are skipped because say() puts its own message on the queue; without this test each
    // note would show twice.
    if (r.logger == NOTE_LOGGER || r.level < logging::Level::info) return;
    try {
      if (auto live = q.lock()) live->put(msg::LogRec{static_cast<int>(r.level), window_line(r)});
    } catch (...) {
      // The record is missing from the window only; the log file has it.
    }
  });
}

// ---- Building ----------------------------------------------------------------------------------

void MainWindow::build_log_tab() {
  const std::string bar = tab_log + ".bar";
  logbox = tab_log + ".box";
  const std::string scroll = tab_log + ".scroll";
  // Set before the checkbutton is made, so that the button starts in the state kept in the
  // settings.
  tk.call({"set", details_var, s.read([](const config::Settings& c) { return c.show_log_details; }) ? "1" : "0"});
  tk.command("::kestrix_details", [this](const Args&) {
    // Tk changes the variable before it runs a checkbutton's command, so this reads the new state.
    // The choice holds for records taken from now on; lines already in the box stay as they are.
    const bool on = tk.call({"set", details_var}) == "1";
    s.change([on](config::Settings& c) { c.show_log_details = on; });
    return std::string();
  });
  tk.command("::kestrix_copy_log", [this](const Args&) {
    copy_log();
    return std::string();
  });
  tk.command("::kestrix_open_log", [this](const Args&) {
    open_log();
    return std::string();
  });
  tk.command("::kestrix_clear_log", [this](const Args&) {
    clear_log();
    return std::string();
  });

  tk.call({"ttk::frame", bar});
  tk.call({"grid", bar, "-row", "0", "-column", "0", "-columnspan", "2", "-sticky", "ew", "-pady", "0 4"});
  tk.call({"ttk::checkbutton", bar + ".details", "-text", "Details (every log line, live)", "-variable", details_var,
           "-command", "::kestrix_details"});
  tk.call({"pack", bar + ".details", "-side", "left"});
  // A disabled text widget ignores inserts and deletes from the program too, not only typing.
  // log_lines and clear_log therefore enable it for the length of their change.
  tk.call({"text", logbox, "-height", "18", "-state", "disabled", "-wrap", "word", "-font", "Consolas 10", "-padx",
           "6", "-pady", "4"});
  tk.call({"grid", logbox, "-row", "1", "-column", "0", "-sticky", "nsew"});
  tk.call({"ttk::scrollbar", scroll, "-orient", "vertical", "-command", logbox + " yview"});
  tk.call({"grid", scroll, "-row", "1", "-column", "1", "-sticky", "ns"});
  tk.call({logbox, "configure", "-yscrollcommand", scroll + " set"});
  // With "-side right" the button packed first stands furthest right: copy, then open to its left,
  // then clear.
  tk.call({"ttk::button", bar + ".copy", "-text", "Copy today's log", "-command", "::kestrix_copy_log"});
  tk.call({"pack", bar + ".copy", "-side", "right"});
  tk.call({"ttk::button", bar + ".open", "-text", "Open log file", "-command", "::kestrix_open_log"});
  tk.call({"pack", bar + ".open", "-side", "right", "-padx", "6"});
  tk.call({"ttk::button", bar + ".clear", "-text", "Clear window", "-command", "::kestrix_clear_log"});
  tk.call({"pack", bar + ".clear", "-side", "right"});
  tk.call({"grid", "columnconfigure", tab_log, "0", "-weight", "1"});
  tk.call({"grid", "rowconfigure", tab_log, "1", "-weight", "1"});

  tk.call({logbox, "tag", "configure", "warn", "-foreground", "#c46a00"});
  tk.call({logbox, "tag", "configure", "err", "-foreground", "#c00000"});
  tk.call({logbox, "tag", "configure", "detail", "-foreground", "#555555"});
  tk.call({logbox, "tag", "configure", "say", "-foreground", "#0b4f8a", "-font", FONT_10_BOLD, "-lmargin1", "4",
           "-lmargin2", "22", "-spacing1", "6", "-spacing3", "6"});

  // The handler's id is not kept and nothing here takes the handler off again, so this runs once
  // per window: a second call would show each record twice.
  attach_window_log(msgs);
}

// ---- Operations --------------------------------------------------------------------------------

void MainWindow::log_line(const std::string& text, const std::string& tag) { log_lines({{text, tag}}); }

namespace {

// Line feeds of an entry in the box: its own and the one after it.
int line_feeds(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1; }

// The entry without its first n lines. REQUIRES: n < line_feeds(e.text).
MainWindow::LogEntry without_lines(MainWindow::LogEntry e, int n) {
  // Each step moves `at` past one more line feed: "a\nb\nc" with n = 2 gives 2, then 4, and leaves
  // "c". With a larger n than the precondition allows, find would give npos and the + 1 would wrap
  // round to 0.
  std::size_t at = 0;
  for (; n > 0; --n) at = e.text.find('\n', at) + 1;
  e.text.erase(0, at);
  return e;
}

}  // namespace

// Works out the whole batch's cuts first and then makes one delete and one insert, which costs far
// fewer Tk calls than appending entry by entry.
void MainWindow::log_lines(std::vector<LogEntry> entries) {
  // A line that comes while the window closes finds no box (or no application at all): it is
  // in the log file, and failing here would log an error that comes back as one more line.
  if (entries.empty() || tk.try_call({"winfo", "exists", logbox}) != "1") return;
  // One entry at a time, the box would lose its oldest 999 lines whenever the line of "end-1c"
  // passed LOG_BOX_LINES: count those cuts, then drop the same lines at once.
  constexpr int CUT = 999;
  // Tk ends a text widget with a line feed of its own, and "end-1c" stands just before it. An
  // empty box gives "1.0", so `had` is 0; 20 complete lines give "21.0", so `had` is 20.
  const std::string end = tk.call({logbox, "index", "end-1c"});
  const int had = std::stoi(end.substr(0, end.find('.'))) - 1;  // complete lines in the box
  // With 4990 lines in the box and 12 one-line entries, `line` starts at 4991, reaches 5001 at the
  // tenth entry, falls to 4002 with `cut` at 999, and ends at 4004.
  int line = had + 1, cut = 0;
  for (const auto& e : entries) {
    line += line_feeds(e.text);
    if (line > LOG_BOX_LINES) {
      line -= CUT;
      cut += CUT;
    }
  }
  Args words = {logbox, "insert", "end"};
  words.reserve(3 + 2 * entries.size());
  // Zero or negative when the cuts end within the box's old lines; then each entry goes in whole.
  // With an empty box and 6000 one-line entries, `cut` is 1998 and the first 1998 entries are
  // passed over.
  int skip = cut - had;  // lines of the entries themselves that the cuts reach
  for (auto& e : entries) {
    const int n = line_feeds(e.text);
    if (skip >= n) {
      skip -= n;
      continue;
    }
    // At most one entry is cut in part. Setting `skip` to 0 here lets the entries after it through
    // whole.
    if (skip > 0) e = without_lines(std::move(e), std::exchange(skip, 0));
    words.push_back(std::move(e.text) + "\n");
    words.push_back(std::move(e.tag));
  }
  tk.call({logbox, "configure", "-state", "normal"});
  if (cut >= had) {
    if (had > 0) tk.call({logbox, "delete", "1.0", "end"});
  } else if (cut > 0) {
    // Tk counts lines from 1, so a cut of 999 deletes from "1.0" up to, but not including,
    // "1000.0".
    tk.call({logbox, "delete", "1.0", std::to_string(cut + 1) + ".0"});
  }
  if (words.size() > 3) tk.call(words);
  tk.call({logbox, "see", "end"});
  tk.call({logbox, "configure", "-state", "disabled"});
}

// Sorts one record by level as take_log_entry does, but writes it at once instead of adding it to
// a batch.
void MainWindow::log_record(int level, const std::string& text) {
  if (level >= static_cast<int>(logging::Level::error)) return log_line(text, "err");
  if (level >= static_cast<int>(logging::Level::warning)) return log_line(text, "warn");
  if (tk.call({"set", details_var}) == "1") log_line(text, "detail");
}

// False means the message is of another kind and `lines` is untouched. A record held back because
// details are off still gives true, since it has been dealt with.
bool MainWindow::take_log_entry(const WindowMessage& m, std::vector<LogEntry>& lines, std::optional<bool>& details) {
  if (const auto* l = std::get_if<msg::Log>(&m)) {
    lines.push_back({l->text, ""});
  } else if (const auto* n = std::get_if<msg::Say>(&m)) {
    lines.push_back({"\u00bb " + n->text, "say"});
  } else if (const auto* r = std::get_if<msg::LogRec>(&m)) {
    if (r->level >= static_cast<int>(logging::Level::error)) {
      lines.push_back({r->text, "err"});
    } else if (r->level >= static_cast<int>(logging::Level::warning)) {
      lines.push_back({r->text, "warn"});
    } else {
      // Asked at the first record that needs it and kept in `details`, so a caller that passes the
      // same optional for a whole batch makes one Tk call, not one per record.
      if (!details) details = tk.call({"set", details_var}) == "1";
      if (*details) lines.push_back({r->text, "detail"});
    }
  } else {
    return false;
  }
  return true;
}

void MainWindow::say(const std::string& text) {
  if (text.empty()) return;
  // The text goes in as an argument, not as the format string, so braces in it are printed as they
  // are.
  logging::get(NOTE_LOGGER).info("Note: {}", text);
  msgs->put(msg::Say{text});
}

fs::path MainWindow::log_file() const {
  return s.read([](const config::Settings& c) { return c.log_dir(); }) / "kestrix.log";
}

void MainWindow::open_log() {
  const fs::path path = log_file();
  if (fs::exists(path)) return open(path);
  dialogs().message(Dialogs::Kind::info, std::string(APP_NAME), "No log file yet.");
}

void MainWindow::copy_log() {
  const fs::path path = log_file();
  const std::string today = util::format_date(util::local_now(clock().wall()).date, "%Y-%m-%d");
  std::vector<std::string> kept;
  try {
    // `kept` is assigned only when the reading and the splitting have both succeeded, so a failure
    // leaves it empty.
    if (fs::exists(path)) kept = lines_of_day(util::read_file(path), today);
  } catch (const std::exception&) {
    // An unreadable log counts as one without today's lines: the box's text is copied instead.
  }
  std::string text = util::join(kept, "\n");
  if (text.empty()) text = tk.call({logbox, "get", "1.0", "end"});
  tk.call({"clipboard", "clear", "-displayof", root});
  // "clipboard append" adds to what is there, hence the clear before it. The "--" ends the
  // options, so a text that begins with a hyphen is not read as one.
  tk.call({"clipboard", "append", "-displayof", root, "--", text});
  dialogs().message(Dialogs::Kind::info, std::string(APP_NAME),
                    fmt::format("Today's log ({} lines) is copied. Paste it (Ctrl+V) into your message to support.",
                                kept.size()));
}

// Empties the box only; the log file keeps its lines, and copy_log still finds them there.
void MainWindow::clear_log() {
  tk.call({logbox, "configure", "-state", "normal"});
  tk.call({logbox, "delete", "1.0", "end"});
  tk.call({logbox, "configure", "-state", "disabled"});
}

}  // namespace kestrix::gui
