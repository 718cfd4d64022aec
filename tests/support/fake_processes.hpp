// A process runner that starts nothing: it records each argument vector and answers with the
// exit status chosen for the program, or as a program that cannot be started.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestrix/platform/process.hpp"

namespace kestrix::testing {

class FakeProcesses final : public platform::ProcessRunner {
 public:
  using Argv = std::vector<std::string>;

  // Exit status per program (argv[0]); nothing means the program cannot be started. A program
  // not listed exits with 0. Set before the runner is used.
  std::map<std::string, std::optional<int>> exit_codes;
  // Standard output per program; none for a program not listed. Set before the runner is used.
  std::map<std::string, std::string> outputs;

  platform::ProcessResult run(const Argv& argv, std::string_view /*input*/ = {}) override {
    std::optional<int> code = 0;
    std::string out;
    {
      // Recorded and signalled under the lock: a waiter may destroy this object as soon as it has
      // seen the call, and once the lock is released nothing here touches the object again.
      std::lock_guard lock(mu_);
      calls_.push_back(argv);
      if (auto it = exit_codes.find(argv.at(0)); it != exit_codes.end()) code = it->second;
      if (auto it = outputs.find(argv.at(0)); it != outputs.end()) out = it->second;
      cv_.notify_all();
    }
    if (!code) throw std::system_error(ENOENT, std::generic_category(), "cannot start " + argv[0]);
    return {*code, std::move(out), ""};
  }

  // Every call so far, oldest first. Any thread.
  std::vector<Argv> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // True once at least n calls were made; false when timeout passes first.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Argv> calls_;  // guarded by mu_
};

}  // namespace kestrix::testing
