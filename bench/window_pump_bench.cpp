// The window's message pump under a private X display: how many "logrec" lines a second it
// writes into the Log tab with Details on (the tab's trimming included), over 100,000 lines, both
// in one drain (where most lines are cut before they are shown) and in drains of 200 lines (as
// a first download brings them, every line shown), and how long one drain of 10,000 "p" progress
// reports takes. Target: at least 20,000 lines a second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "app/gui/gui.hpp"
#include "app/gui/tk.hpp"
#include "app/gui/window.hpp"
#include "support/files.hpp"
#include "support/xvfb.hpp"

using namespace kestrix;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  testing::Xvfb display;
  testing::TempDir home;
  ::setenv("APPDATA", home.path().c_str(), 1);
  config::Settings s;
  s.disclaimer_accepted = true;
  s.terms_version = 3;
  s.data_dir = (home / "data").string();
  s.show_log_details = true;
  gui::Tk tk;
  gui::MainWindow w(tk, s);
  if (!gui::open_window(w)) {
    std::fprintf(stderr, "the window did not open\n");
    return 1;
  }
  tk.call({"update"});

  constexpr int LINES = 100'000;
  const auto put_lines = [&](int from, int n) {
    for (int i = from; i < from + n; ++i)
      w.msgs->put(gui::msg::LogRec{20, fmt::format("19:30:{:02} [NSE] kestrix.pipeline: day {} stored, {} rows",
                                                   i % 60, 20240101 + i % 28, 1800 + i % 500)});
  };
  put_lines(0, LINES);
  auto t0 = Clock::now();
  w.poll();
  tk.call({"update", "idletasks"});
  double log_s = seconds_since(t0);
  std::printf("logrec, one drain: %d lines in %.3f s = %.0f lines/s (target 20000)\n", LINES, log_s, LINES / log_s);

  constexpr int PER_DRAIN = 200;
  double busy = 0;  // the drains and the window's redrawing after each, not the queueing
  for (int done = 0; done < LINES; done += PER_DRAIN) {
    put_lines(done, PER_DRAIN);
    t0 = Clock::now();
    w.poll();
    tk.call({"update", "idletasks"});
    busy += seconds_since(t0);
  }
  std::printf("logrec, drains of %d: %d lines in %.3f s = %.0f lines/s (target 20000)\n", PER_DRAIN, LINES, busy,
              LINES / busy);

  constexpr int REPORTS = 10'000;
  w.eta.start_run();
  for (int i = 0; i < REPORTS; ++i)
    w.progress(fmt::format("{}: Downloaded {} days", i % 2 ? "BSE" : "NSE", i / 2), i / 2, REPORTS / 2);
  t0 = Clock::now();
  w.poll();
  tk.call({"update", "idletasks"});
  std::printf("p: one drain of %d reports in %.3f s\n", REPORTS, seconds_since(t0));
  return 0;
}
