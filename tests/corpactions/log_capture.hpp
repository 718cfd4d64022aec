// Collects the lines one logger writes while the capture lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kestrix/logging.hpp"

namespace kestrix::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string logger = "kestrix.corpactions") : logger_(std::move(logger)) {
    // The handler keeps a pointer to this object. That is why the class cannot be copied and why
    // the destructor must take the handler out before the members go.
    id_ = logging::add_handler([this](const logging::Record& r) {
      if (r.logger != logger_) return;
      // Lines may arrive from other threads, so every access to lines_ takes the lock, and lines()
      // hands out a copy.
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(logging::level_name(r.level)) + " " + std::string(r.message));
    });
  }
  ~LogCapture() { logging::remove_handler(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "LEVEL message" per line, oldest first.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::string logger_;
  int id_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kestrix::testing
