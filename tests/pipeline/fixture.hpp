// Shared set-up of the run pipeline's tests: a private data folder, settings pointing at it, a
// fake exchange on 127.0.0.1 and a fake clock that makes pacing free.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrix/config.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/maintenance.hpp"
#include "kestrix/pipeline.hpp"
#include "kestrix/util/fs.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"

// ThreadSanitizer reports two races outside this program's code, which these suppress:
// - glibc's tzset, which libzip reaches through mktime on every pool thread that unzips a daily
//   file, guards its state with an internal lock that ThreadSanitizer cannot see;
// - the test HTTP server library races inside itself between its worker threads.
// Each test program includes this header from exactly one source file.
extern "C" const char* __tsan_default_suppressions() {
  return "race:tzset_internal\n"
         "race:libcpp-httplib.so\n";
}

namespace kestrix::testing {

// Collects "LEVEL message" of every line of the loggers whose name starts with `prefix`.
class LogLines {
 public:
  explicit LogLines(std::string prefix = "kestrix") : prefix_(std::move(prefix)) {
    id_ = logging::add_handler([this](const logging::Record& r) {
      if (r.logger.substr(0, prefix_.size()) != prefix_) return;
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(logging::level_name(r.level)) + " " + std::string(r.message));
      tags_.push_back(r.exch);
    });
  }
  ~LogLines() { logging::remove_handler(id_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> tags() const {
    std::lock_guard lock(mu_);
    return tags_;
  }
  // Lines containing the text.
  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    tags_.clear();
  }

 private:
  std::string prefix_;
  int id_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> tags_;
};

// Records every progress call; safe from any thread.
struct ProgressLog {
  struct Call {
    std::string message;
    int i, n;
  };
  std::vector<Call> calls() const {
    std::lock_guard lock(mu);
    return calls_;
  }
  pipeline::Progress callback() {
    return [this](const std::string& m, int i, int n) {
      std::lock_guard lock(mu);
      calls_.push_back({m, i, n});
    };
  }
  mutable std::mutex mu;
  std::vector<Call> calls_;
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = util::make_private_temp_dir("kestrix-pipeline");
    settings.data_dir = dir.string();
    settings.download_speed = "Maximum";
    fx = std::make_unique<FakeExchange>();
    env = std::make_unique<ScopedExchangeEnv>(*fx);
  }
  void TearDown() override {
    maintenance::wait_for_checks();
    env.reset();
    fx.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::unique_ptr<pipeline::Runner> make_runner(std::string x = "NSE", pipeline::Progress progress = nullptr,
                                                std::shared_ptr<util::Event> stop = nullptr) {
    return std::make_unique<pipeline::Runner>(settings, nullptr, std::move(progress), std::move(stop), std::move(x),
                                              pipeline::RunnerOptions{&clock, nullptr});
  }

  // Small valid rows for one NSE day.
  static std::vector<BhavRow> rows(double close = 100) {
    return {{.symbol = "ABC", .open = close, .high = close + 1, .low = close - 1, .close = close, .volume = 10,
             .isin = "INE000A01011"},
            {.symbol = "XYZ", .open = 50, .high = 51, .low = 49, .close = 50, .volume = 20, .isin = "INE000B01012"}};
  }

  std::filesystem::path dir;
  config::Settings settings;
  std::unique_ptr<FakeExchange> fx;
  std::unique_ptr<ScopedExchangeEnv> env;
  FakeClock clock;
};

// India's time at a date and hour.
inline util::DateTime ist(std::int64_t date, int hour = 20, int minute = 0) { return {date, hour, minute, 0, 0}; }

}  // namespace kestrix::testing
