// Collects the messages one logger writes while the capture lives (tests of the net layer).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kestrix/logging.hpp"

namespace kestrix::net_test {

class NetLog {
 public:
  explicit NetLog(std::string logger = "kestrix.nse_client") : logger_(std::move(logger)) {
    id_ = logging::add_handler([this](const logging::Record& r) {
      if (r.logger != logger_) return;
      std::lock_guard lock(mu_);
      messages_.emplace_back(r.message);
    });
  }
  ~NetLog() { logging::remove_handler(id_); }
  NetLog(const NetLog&) = delete;
  NetLog& operator=(const NetLog&) = delete;

  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::string logger_;
  int id_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

}  // namespace kestrix::net_test
