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

#include "kestrix/store/config.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/store/maintenance.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"
#include "support/log_capture.hpp"

namespace kestrix::testing {

// Collects what every logger whose name starts with `prefix` writes.
struct LogLines : LogCapture {
  explicit LogLines(std::string prefix = "kestrix") : LogCapture(std::move(prefix), Match::prefix) {}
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

// The member names of a run's record, in order.
inline std::vector<std::string> keys(const pipeline::Record& r) {
  std::vector<std::string> out;
  for (const auto& item : r.items()) out.push_back(item.key());
  return out;
}

// India's time at a date and hour.
inline util::DateTime ist(std::int64_t date, int hour = 20, int minute = 0) { return {date, hour, minute, 0, 0}; }

// The weekdays (Monday to Friday) from one YYYYMMDD date to another, both included.
inline std::vector<std::int64_t> weekdays(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t d = from; d <= to; d = util::add_days(d, 1))
    if (util::weekday(d) < 5) out.push_back(d);
  return out;
}

}  // namespace kestrix::testing
