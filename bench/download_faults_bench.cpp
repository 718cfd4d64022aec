// Memory of the download under a hostile exchange: eight download threads, each day answered
// with a well-formed daily file of 100 MB sent chunked (no size declared). Every day ends as an
// error day; the bodies in flight share the run's budget. Prints the process's peak resident
// memory before and after, the budget's peak and the time taken. Pacing is free (fake clock).
//
//   bench_download_faults [MB per body, default 100]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrix/store/config.hpp"
#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"

using namespace kestrix;

namespace {

long peak_rss_mb() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  testing::FakeExchange fx;
  testing::ScopedExchangeEnv env(fx);

  std::vector<std::int64_t> days;
  for (std::int64_t d = 20240506; days.size() < 8; d = util::add_days(d, 1))
    if (util::weekday(d) < 5) days.push_back(d);
  // Each day's answer is a file of that day, as the reader checks.
  for (auto d : days) {
    const std::string csv = testing::nse_old_csv(d, {{.symbol = "ABC", .open = 1, .high = 1, .low = 1, .close = 1}});
    const std::string header = csv.substr(0, csv.find('\n') + 1);
    const std::string row = csv.substr(header.size());
    fx.serve(testing::FakeExchange::nse_old_path(d), testing::oversized_answer(header, row, mb * 1000000));
  }

  const auto dir = util::make_private_temp_dir("kestrix-download-faults-bench");
  config::Settings s;
  s.data_dir = dir.string();
  s.download_speed = "Maximum";
  s.start_date = util::format_date(days.front(), "%Y-%m-%d");
  testing::FakeClock clock;
  pipeline::RunnerOptions o{&clock, nullptr};
  o.limits.budget = std::make_shared<nse_client::BodyBudget>(nse_client::RUN_BODY_BYTES);
  std::printf("download under a hostile exchange: %zu days, each a %zu MB chunked body\n", days.size(), mb);
  std::printf("  peak resident memory before: %ld MB\n", peak_rss_mb());
  int stored = 0;
  int threads = 0;
  const auto t0 = std::chrono::steady_clock::now();
  {
    pipeline::Runner r(s, nullptr, nullptr, nullptr, "NSE", o);
    threads = r.threads;
    stored = r.download(util::DateTime{util::add_days(days.back(), 14), 20, 0, 0, 0});
    r.close();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("  %d threads, %d days stored, %.1f s\n", threads, stored, secs);
  std::printf("  bodies in flight at most: %.1f MiB of a %zu MiB budget\n", o.limits.budget->peak() / 1048576.0,
              o.limits.budget->limit() >> 20);
  std::printf("  peak resident memory after: %ld MB\n", peak_rss_mb());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
