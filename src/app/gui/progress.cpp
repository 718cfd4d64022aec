#include "app/gui/progress.hpp"

#include <algorithm>
#include <cmath>

#include "app/gui/tk.hpp"
#include "app/gui/window.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/util/dates.hpp"

namespace kestrix::gui {

std::string progress_key(const std::string& msg) {
  if (msg.starts_with("NSE:")) return "NSE";
  if (msg.starts_with("BSE:")) return "BSE";
  return "-";
}

std::string progress_status(const ProgressMap& per_x) {
  std::string out;
  for (const auto& [key, e] : per_x) {
    if (!out.empty()) out += '\n';
    out += e.msg;
  }
  return out;
}

int bar_value(const ProgressMap& per_x) {
  double sum = 0;
  int count = 0;
  for (const auto& [key, e] : per_x) {
    if (e.n <= 1) continue;
    sum += static_cast<double>(e.i) / static_cast<double>(e.n);
    ++count;
  }
  if (count == 0) return 0;
  return static_cast<int>(std::trunc(BAR_MAX * sum / count));
}

std::string clock_parts(const ProgressMap& per_x, double now) {
  std::string out;
  for (const auto& [key, e] : per_x) {
    if (e.done) continue;
    const double quiet = now - e.last;
    const long long secs = static_cast<long long>(std::trunc(quiet));
    std::string part;
    if (quiet > QUIET_SECONDS && e.msg.find(WEEKLY_CHECK) != std::string::npos)
      part = key + ": weekly backup, " + std::to_string(secs) + " s (once a week, nothing is downloaded meanwhile)";
    else if (quiet > QUIET_SECONDS)
      part = key + ": same step for " + std::to_string(secs) + " s (see the log)";
    else if (!e.left.empty())
      part = key + ": " + e.left;
    if (part.empty()) continue;
    if (!out.empty()) out += CLOCK_SEP;
    out += part;
  }
  return out;
}

eta::Eta clock_eta(platform::Clock& c) {
  return eta::Eta([&c] { return c.monotonic(); }, [&c] { return util::local_now(c.wall()); });
}

void MainWindow::build_progress() {
  eta = clock_eta(clock());
  tk.call({"set", eta_text, ""});
  tk.call({"ttk::progressbar", pbar, "-mode", "determinate", "-maximum", std::to_string(BAR_MAX), "-value", "0"});
  tk.call({"grid", pbar, "-row", "2", "-column", "0", "-sticky", "ew", "-padx", "10", "-pady", "8 2"});
  tk.call({"ttk::frame", line});
  tk.call({"grid", line, "-row", "3", "-column", "0", "-sticky", "ew", "-padx", "10"});
  tk.call({"grid", "columnconfigure", line, "0", "-weight", "1"});
  // A line naming a long path wraps at the window's width; until the area has a width of its
  // own, as in a window of the smallest size.
  const std::string wrap = std::to_string(px(800));
  tk.call({"ttk::label", line + ".status", "-textvariable", status, "-justify", "left", "-anchor", "w",
           "-wraplength", wrap});
  tk.call({"grid", line + ".status", "-row", "0", "-column", "0", "-sticky", "w"});
  tk.call({"ttk::label", line + ".eta", "-textvariable", eta_text, "-foreground", NAVY, "-anchor", "w", "-justify",
           "left", "-wraplength", wrap});
  tk.call({"grid", line + ".eta", "-row", "1", "-column", "0", "-sticky", "w"});
  tk.command("::kestrix_wrap_progress", [this](const Args&) {
    wrap_progress();
    return std::string();
  });
  tk.call({"bind", line, "<Configure>", "::kestrix_wrap_progress"});
  // The area keeps the height of its fullest state (a line per exchange, then the clock line),
  // so that the notebook below never moves when a job starts or ends.
  const std::string probe = line + ".probe";
  tk.call({"ttk::label", probe, "-text", std::string(PROGRESS_LINES - 1, '\n')});
  const std::string lines_px = tk.call({"winfo", "reqheight", probe});
  tk.call({probe, "configure", "-text", " "});
  const std::string line_px = tk.call({"winfo", "reqheight", probe});
  tk.call({"destroy", probe});
  tk.call({"grid", "rowconfigure", line, "0", "-minsize", lines_px});
  tk.call({"grid", "rowconfigure", line, "1", "-minsize", line_px});
  tk.command("::kestrix_tick", [this](const Args&) {
    tick();
    return std::string();
  });
  // A refusal that no longer holds goes at the next click as well as at the next tick.
  tk.command("::kestrix_end_refusal", [this](const Args&) {
    end_refusal();
    return std::string();
  });
  tk.call({"bind", root, "<ButtonPress>", "+::kestrix_end_refusal"});
}

void MainWindow::wrap_progress() {
  const int width = static_cast<int>(number(tk.call({"winfo", "width", line})));
  if (width <= 1) return;  // not placed yet
  // Less the label's own border and padding.
  const std::string wrap = std::to_string(std::max(px(120), width - 8));
  for (const char* name : {".status", ".eta"}) {
    const std::string label = line + name;
    // Only a change: setting the same length would ask the area for its size again.
    if (tk.call({label, "cget", "-wraplength"}) != wrap) tk.call({label, "configure", "-wraplength", wrap});
  }
}

void MainWindow::show_progress() {
  if (per_x.empty()) return;
  tk.call({"set", status, progress_status(per_x)});
  if (tk.call({"winfo", "exists", pbar}) != "1") return;
  tk.call({pbar, "configure", "-maximum", std::to_string(BAR_MAX), "-value", std::to_string(bar_value(per_x))});
}

void MainWindow::tick() {
  struct Rearm {
    MainWindow& w;
    ~Rearm() {
      if (w.tk.alive()) w.tk.try_call({"after", "1000", "::kestrix_tick"});
    }
  } rearm{*this};
  end_refusal();
  watch_folder();
  if (!eta.run_start) return;
  std::string text = "Running for " + eta.elapsed();
  const std::string parts = clock_parts(per_x, clock().monotonic());
  if (!parts.empty()) text += CLOCK_SEP + parts;
  tk.call({"set", eta_text, text});
}

}  // namespace kestrix::gui
