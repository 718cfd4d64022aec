// A desktop that opens nothing: it records each e-mail hand-off and each file to show, and
// answers the hand-off as chosen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/platform/desktop.hpp"
#include "kestrix/util/event.hpp"

namespace kestrix::testing {

class RecordingDesktop final : public platform::Desktop {
 public:
  struct Mail {
    std::string to, subject, body;
    std::vector<std::filesystem::path> files;
  };

  // The answer of every send_mail; set before the desktop is used.
  std::optional<long> answer = platform::MAIL_TAKEN;
  // When set, show_file waits until this event is set before it records the file.
  util::Event* hold = nullptr;

  std::optional<long> send_mail(const std::string& to, const std::string& subject, const std::string& body,
                                const std::vector<std::filesystem::path>& files) override {
    std::lock_guard lock(mu_);
    mails_.push_back({to, subject, body, files});
    cv_.notify_all();
    return answer;
  }
  void show_file(const std::filesystem::path& path) override {
    if (hold != nullptr) hold->wait();
    // Recorded and signalled under the lock: once a waiter has seen the call it may destroy this
    // object, and after the lock is released nothing here touches it again.
    std::lock_guard lock(mu_);
    shown_.push_back(path);
    cv_.notify_all();
  }

  std::vector<Mail> mails() const {
    std::lock_guard lock(mu_);
    return mails_;
  }
  std::vector<std::filesystem::path> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  // True once at least n files were shown; false when timeout passes first.
  bool wait_for_shown(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return shown_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Mail> mails_;                   // guarded by mu_
  std::vector<std::filesystem::path> shown_;  // guarded by mu_
};

}  // namespace kestrix::testing
