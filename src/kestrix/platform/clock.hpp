// Time as the program sees it: a monotonic clock, the wall clock and a stoppable sleep.
//
// Components that pace, wait or stamp take a Clock& so that tests can hand in a fake
// (tests/support/fake_clock.hpp) and run hours of pacing in microseconds.
#pragma once

#include <chrono>

namespace kestrix::util {
class Event;
}

namespace kestrix::platform {

class Clock {
 public:
  virtual ~Clock() = default;

  // Seconds on a steady clock that never goes back and ignores changes of the PC's time;
  // only differences between two readings mean anything.
  virtual double monotonic() = 0;

  // The PC's wall-clock time.
  virtual std::chrono::system_clock::time_point wall() = 0;

  // Sleeps for `seconds` (returns at once for zero or less). When `stop` is given, returns
  // false as soon as it is set (at once when it already is); true when the full time passed.
  virtual bool sleep(double seconds, util::Event* stop = nullptr) = 0;
};

// The real clock of the process. Thread-safe; lives for the whole process.
Clock& real_clock();

}  // namespace kestrix::platform
