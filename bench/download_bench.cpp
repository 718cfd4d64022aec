// Speed of the download step: days stored per second from the fake exchange on 127.0.0.1 with
// pacing at zero (a clock whose waits take no time), 3,000 rows a day, the fastest speed
// setting. Covers the whole path: request, unzip, read, store. Prints its figures.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrix/exchange/bhavcopy.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/run/pool.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"

using namespace kestrix;

namespace {

constexpr int DAYS = 300;
constexpr int ROWS = 3000;

std::vector<testing::BhavRow> day_rows(std::int64_t d) {
  std::vector<testing::BhavRow> rows(ROWS);
  for (int i = 0; i < ROWS; ++i) {
    double c = 100 + (i % 97) + (d % 13) * 0.05;
    rows[i] = {.symbol = "SYM" + std::to_string(i), .open = c, .high = c + 1, .low = c - 1, .close = c,
               .volume = 1000 + i, .isin = "INE" + std::to_string(100000 + i) + "A01", .prev = c - 0.5};
  }
  return rows;
}

}  // namespace

int main() {
  testing::FakeExchange fx;
  testing::ScopedExchangeEnv env(fx);

  std::vector<std::int64_t> days;
  for (std::int64_t d = 20220103; static_cast<int>(days.size()) < DAYS; d = util::add_days(d, 1))
    if (util::weekday(d) < 5) days.push_back(d);
  for (auto d : days) fx.serve_nse_day(d, day_rows(d));

  const auto dir = util::make_private_temp_dir("kestrix-download-bench");
  std::printf("download: %d days of %d rows from the fake exchange, pacing zero\n", DAYS, ROWS);
  for (int run = 0; run < 2; ++run) {
    config::Settings s;
    s.data_dir = (dir / std::to_string(run)).string();
    s.download_speed = "Maximum";
    s.start_date = util::format_date(days.front(), "%Y-%m-%d");
    testing::FakeClock clock;
    pipeline::Runner r(s, nullptr, nullptr, nullptr, "NSE", pipeline::RunnerOptions{&clock, nullptr});
    auto t0 = std::chrono::steady_clock::now();
    int stored = r.download(util::DateTime{days.back(), 20, 0, 0, 0});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.close();
    std::printf("  run %d: %d days stored in %.2f s: %.0f days/s (%d threads, %.0f rows/s)\n", run + 1, stored,
                secs, stored / secs, r.threads, stored * double(ROWS) / secs);
  }

  // The two halves the step overlaps: fetching and reading on the pool, storing on one thread.
  {
    testing::FakeClock clock;
    auto gate = std::make_shared<nse_client::RateGate>(0.05, nullptr, clock);
    pipeline::CompletionPool<bhavcopy::ParsedDay> pool(8, "nse-dl");
    std::vector<bhavcopy::ParsedDay> parsed;
    auto t0 = std::chrono::steady_clock::now();
    for (auto d : days) {
      pool.submit([d, gate] {
        thread_local nse_client::NSEClient client(1.5, 30, gate);
        auto got = client.get(nse_client::bhavcopy_urls(d).front());
        return bhavcopy::parse(*got.body, d, "NSE");
      });
    }
    for (std::size_t i = 0; i < days.size(); ++i) parsed.push_back(std::move(*pool.next().value));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pool.shutdown();
    std::printf("  fetch and read alone (8 threads): %.0f days/s\n", DAYS / secs);

    // As the download step stores them (bars held until each commit), then one day at a time.
    for (bool hold : {true, false}) {
      store::Store st(dir / (hold ? "store-held.sqlite" : "store-each.sqlite"));
      st.hold_bars(hold);
      t0 = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < parsed.size(); ++i) {
        st.save_day(parsed[i].front().date, parsed[i], false);
        if (i % 20 == 19) st.commit();
      }
      st.commit();
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("  Store::save_day alone (one thread, commit every 20, %s): %.0f days/s\n",
                  hold ? "bars held until the commit" : "each day's bars at once", DAYS / secs);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
