// Collects what chosen loggers write while the capture lives, for assertions on log lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/logging.hpp"

namespace kestrix::testing {

class LogCapture {
 public:
  enum class Match { exact, prefix };

  struct Entry {
    logging::Level level;
    std::string message;
    std::string exch;  // the exchange tag of the record
  };

  // Records of the logger named `logger`, or with Match::prefix of every logger whose name
  // begins with it. Safe to log into from any thread.
  explicit LogCapture(std::string logger, Match match = Match::exact)
      : logger_(std::move(logger)), match_(match) {
    id_ = logging::add_handler([this](const logging::Record& r) {
      const std::string_view name = r.logger;
      if (match_ == Match::exact ? name != logger_ : !name.starts_with(logger_)) return;
      std::lock_guard lock(mu_);
      entries_.push_back({r.level, std::string(r.message), r.exch});
    });
  }
  ~LogCapture() { logging::remove_handler(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Oldest first.
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // "LEVEL message" per record.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(std::string(logging::level_name(e.level)) + " " + e.message);
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.message);
    return out;
  }
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.exch);
    return out;
  }
  // The lines that contain text.
  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // Whether any line begins with start.
  bool has(std::string_view start) const {
    for (const auto& l : lines())
      if (l.starts_with(start)) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  const std::string logger_;
  const Match match_;
  int id_ = 0;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace kestrix::testing
