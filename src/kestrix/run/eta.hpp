// The time-left estimate of the window's progress line.
//
// A running job reports progress as (message, i, n): i of n units done. Eta turns that stream
// into "about 12 min left (done around 19:52)": each stage of a run (download, older history,
// indices, export ...) is timed on its own, and the time left is the stage's average pace so
// far times the units still to do. A stage is known by the first two words of its messages
// ("NSE: Downloaded"); its timing starts again when those words or the stage's size change, or
// when its count goes backwards.
//
// Both clocks are handed in, so tests drive an Eta with made-up times. Eta knows nothing of the
// window or of threads: every call must come from one thread (the window's), nothing is locked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrix/util/dates.hpp"

namespace kestrix::eta {

// Steps that must be done in the current stage before an estimate is given.
inline constexpr int MIN_STEPS = 2;
// Seconds that must have been spent in the current stage before an estimate is given.
inline constexpr double MIN_SECONDS = 5;

// A span in words: "under a minute", "12 min" (up to 89 min), "1 h 30 min", "2 h". The
// fraction of a second is dropped and a negative span counts as 0; the minutes are rounded to
// the nearest whole one, an exact half to the even one (150 s gives "2 min").
std::string fmt_duration(double sec);

// The first two words of a progress message joined by one blank ("NSE: Downloaded"); words
// are separated by runs of ASCII white space. One word gives that word, a blank message "".
std::string stage_key(std::string_view msg);

class Eta {
 public:
  // Monotonic seconds; only differences mean anything.
  using MonotonicFn = std::function<double()>;
  // The PC's local date and time, used only for the "done around" time.
  using WallFn = std::function<util::DateTime()>;

  // Both clocks read platform::real_clock().
  Eta();
  Eta(MonotonicFn clock, WallFn wall);

  // Marks the start of a job: run_start = now; the next update starts a new stage.
  void start_run();

  // fmt_duration of the time since run_start; "" while run_start is unset.
  std::string elapsed() const;

  // One progress report, i of n done. Returns "" when there is nothing to estimate (n of 0 or
  // 1, i at least n), "estimating time left…" until the stage has MIN_STEPS steps done in at
  // least MIN_SECONDS, else "about <fmt_duration> left (done around HH:MM)", or "less than a
  // minute left (done around HH:MM)" below 60 seconds. HH:MM is the local time of day at which
  // the stage should end.
  std::string update(std::string_view msg, int i, int n);

  MonotonicFn clock;
  WallFn wall;
  // The clock reading at the job's start; unset before start_run and after the window resets
  // it at the job's end. Other code reads it to know whether a job is running.
  std::optional<double> run_start;

 private:
  // The stage being timed; key_ unset at construction and after start_run.
  std::optional<std::string> key_;
  std::optional<int> n_;
  int last_i_ = 0;
  double t0_ = 0.0;  // clock reading at the stage's start
  int i0_ = 0;       // i at the stage's start
};

}  // namespace kestrix::eta
