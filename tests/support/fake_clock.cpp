/*
 * Both readings come from one number of seconds: wall time is a base instant plus the seconds
 * passed since the start. A sleep records its length, runs the hook and then moves that number,
 * without waiting.
 */
#include "support/fake_clock.hpp"

#include "kestrix/util/event.hpp"

namespace kestrix::testing {

FakeClock::FakeClock(double start)
    : now_(start),
      wall0_(std::chrono::system_clock::time_point(std::chrono::seconds(1720440000))),
      start_(start) {}

double FakeClock::monotonic() {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::wall() {
  std::lock_guard lock(mu_);
  auto d = std::chrono::duration<double>(now_ - start_);
  return wall0_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

bool FakeClock::sleep(double seconds, util::Event* stop) {
  if (stop != nullptr && stop->is_set()) return false;
  if (!(seconds > 0)) return true;
  std::function<void(double, double)> hook;
  double now;
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(seconds);
    // Copied so that it runs after the lock is released; the mutex is not recursive, and a hook
    // may call advance() or monotonic().
    hook = hook_;
    now = now_;
  }
  if (hook) hook(now, seconds);
  if (stop != nullptr && stop->is_set()) return false;
  advance(seconds);
  return true;
}

void FakeClock::advance(double seconds) {
  std::lock_guard lock(mu_);
  now_ += seconds;
}

void FakeClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  // Takes off the seconds already passed: with a start of 1000 and now 1030, the base becomes t
  // minus 30 s, so wall() gives t.
  wall0_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::duration<double>(now_ - start_));
}

void FakeClock::on_sleep(std::function<void(double, double)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<double> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

double FakeClock::slept() const {
  double sum = 0;
  for (double s : sleeps()) sum += s;
  return sum;
}

}  // namespace kestrix::testing
