// An opener for tests: records every target instead of starting a program.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kestrix/platform/opener.hpp"

namespace kestrix::testing {

class FakeOpener final : public platform::Opener {
 public:
  void open(const std::string& target) override {
    std::lock_guard lock(mu_);
    opened_.push_back(target);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

}  // namespace kestrix::testing
