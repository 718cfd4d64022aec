// A thread-safe flag that threads can wait on. Any thread may call any member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrix::util {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and wakes every waiter.
  void set();
  void clear();
  bool is_set() const;
  // True when the flag is set (at once when it already is); false after timeout.
  bool wait(std::chrono::nanoseconds timeout);
  // Blocks until the flag is set.
  void wait();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool flag_ = false;  // guarded by mu_
};

}  // namespace kestrix::util
