// A clock for tests: time moves only when someone sleeps on it or calls advance().
//
// Thread-safe. Every sleep moves the shared time forward by its length (or less, when the
// stop event is set by a hook), so pacing code that would wait minutes runs at once.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "kestrix/platform/clock.hpp"

namespace kestrix::testing {

class FakeClock final : public platform::Clock {
 public:
  // Monotonic time starts at `start` seconds; wall time at 2024-07-08 12:00:00 UTC.
  explicit FakeClock(double start = 1000.0);

  double monotonic() override;
  std::chrono::system_clock::time_point wall() override;
  // Records the sleep, calls the hook (if any) with the time before the sleep, then
  // advances the time by `seconds`. Returns false without advancing when `stop` is set
  // (before the sleep, or by the hook).
  bool sleep(double seconds, util::Event* stop = nullptr) override;

  void advance(double seconds);
  // Sets the wall time to t from now on (a PC whose clock is set to another date); the
  // monotonic time does not move.
  void set_wall(std::chrono::system_clock::time_point t);
  // Called on every sleep with (now, seconds) before time moves; may set events or
  // advance nothing. Runs without the clock's lock held.
  void on_sleep(std::function<void(double now, double seconds)> hook);

  // Every sleep asked for (only positive ones), in order.
  std::vector<double> sleeps() const;
  double slept() const;  // the sum of sleeps()

 private:
  mutable std::mutex mu_;
  double now_;                                // guarded by mu_
  std::chrono::system_clock::time_point wall0_;  // guarded by mu_
  double start_;
  std::vector<double> sleeps_;                // guarded by mu_
  std::function<void(double, double)> hook_;  // guarded by mu_
};

}  // namespace kestrix::testing
