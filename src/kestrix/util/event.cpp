#include "kestrix/util/event.hpp"

namespace kestrix::util {

void Event::set() {
  {
    std::lock_guard lock(mu_);
    flag_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mu_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mu_);
  return flag_;
}

bool Event::wait(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  if (timeout <= std::chrono::nanoseconds::zero()) return flag_;
  // steady_clock deadline: immune to wall-clock changes. Very long timeouts are capped so
  // the deadline cannot overflow.
  const auto cap = std::chrono::hours(24 * 365 * 100);
  if (timeout > cap) timeout = cap;
  return cv_.wait_for(lock, timeout, [this] { return flag_; });
}

void Event::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return flag_; });
}

}  // namespace kestrix::util
