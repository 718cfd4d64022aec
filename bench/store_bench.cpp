// Speed of the exchange database: saving one 3,000-row day, and reading one stock's
// 7,500 bars over 3 symbol pieces. Prints its figures.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrix/store.hpp"
#include "kestrix/util/dates.hpp"

using namespace kestrix;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Weekdays from 1995-01-02 on.
std::vector<std::int64_t> trading_days(std::size_t n) {
  std::vector<std::int64_t> out;
  for (std::int64_t d = 19950102; out.size() < n; d = util::add_days(d, 1))
    if (util::weekday(d) < 5) out.push_back(d);
  return out;
}

bhavcopy::ParsedDay make_day(std::int64_t date, std::size_t n) {
  bhavcopy::ParsedDay day(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& r = day[i];
    r.symbol = "SYM" + std::to_string(i);
    r.series = i % 10 == 0 ? "BE" : "EQ";
    r.date = date;
    r.open = 100.05 + static_cast<double>(i);
    r.high = r.open + 3.5;
    r.low = r.open - 2.25;
    r.close = r.open + 1.1;
    r.volume = 1000 + static_cast<std::int64_t>(i);
    r.isin = "INE" + std::to_string(100000 + i) + "01";
    r.name = "Company " + std::to_string(i) + " Limited";
    r.prev = r.open - 0.5;
  }
  return day;
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "store_bench_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  {
    store::Store s(dir / "bench.sqlite");
    const std::size_t kDays = 30, kRows = 3000;
    auto days = trading_days(kDays);

    std::vector<double> each;
    for (std::size_t i = 0; i < kDays / 2; ++i) {
      auto day = make_day(days[i], kRows);
      auto t0 = Clock::now();
      s.save_day(days[i], day);
      each.push_back(ms_since(t0));
    }
    std::vector<double> batched;
    for (std::size_t i = kDays / 2; i < kDays; ++i) {
      auto day = make_day(days[i], kRows);
      auto t0 = Clock::now();
      s.save_day(days[i], day, false);
      batched.push_back(ms_since(t0));
    }
    auto t0 = Clock::now();
    s.commit();
    double commit_ms = ms_since(t0);
    std::printf("save_day, 3,000 rows, committed per day: median %.2f ms, max %.2f ms\n", median(each),
                *std::max_element(each.begin(), each.end()));
    std::printf("save_day, 3,000 rows, batched: median %.2f ms per day, batch commit %.2f ms\n",
                median(batched), commit_ms);

  }
  {
    // The first download: many days into a growing database, committed in batches of 20.
    store::Store s(dir / "batches.sqlite");
    const std::size_t kDays = 300, kRows = 3000, kBatch = 20;
    auto days = trading_days(kDays);
    std::vector<bhavcopy::ParsedDay> tables;
    for (auto d : days) tables.push_back(make_day(d, kRows));
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < kDays; ++i) {
      s.save_day(days[i], tables[i], false);
      if (i % kBatch == kBatch - 1) s.commit();
    }
    s.commit();
    double secs = ms_since(t0) / 1000;
    std::printf("save_day, %zu days of 3,000 rows, commit every %zu: %.0f days/s (%.2f ms per day)\n", kDays,
                kBatch, kDays / secs, secs * 1000 / kDays);
  }
  {
    store::Store s(dir / "bench.sqlite");
    auto long_days = trading_days(7500);

    // One stock of 7,500 bars under three raw symbols (a stock renamed twice).
    const std::int64_t c1 = long_days[2500], c2 = long_days[5000];
    for (std::size_t i = 0; i < long_days.size(); ++i) {
      const char* sym = long_days[i] < c1 ? "OLDNAME" : long_days[i] < c2 ? "MIDNAME" : "NEWNAME";
      bhavcopy::DayRow r;
      r.symbol = sym;
      r.series = "EQ";
      r.date = long_days[i];
      r.open = r.high = r.low = r.close = 10.0 + static_cast<double>(i % 97);
      r.volume = 5000;
      s.save_day(long_days[i], {r}, false);
    }
    s.commit();
    const std::vector<corpactions::SymbolPiece> pieces = {
        {"OLDNAME", 0, c1}, {"MIDNAME", c1, c2}, {"NEWNAME", c2, corpactions::OPEN_END}};
    const std::vector<std::string> series = {"EQ", "BE", "BZ"};
    std::vector<double> reads;
    std::size_t got = 0;
    for (int i = 0; i < 200; ++i) {
      auto t1 = Clock::now();
      got = s.bars_for(pieces, series).size();
      reads.push_back(ms_since(t1));
    }
    std::printf("bars_for, %zu bars over 3 pieces: median %.3f ms, max %.3f ms\n", got, median(reads),
                *std::max_element(reads.begin(), reads.end()));

    // Whole histories written in one call: a scrip's older history and an index's values.
    std::vector<double> o(long_days.size(), 12.5);
    std::vector<std::int64_t> vol(long_days.size(), 700);
    bars::Bars history{long_days, o, o, o, o, vol};
    auto t2 = Clock::now();
    s.save_backfill("500001", "EQ", history);
    std::printf("save_backfill, %zu bars: %.2f ms\n", history.size(), ms_since(t2));
    std::vector<store::IndexRow> index_rows;
    for (auto d : long_days) index_rows.push_back({"NIFTY 50", d, 1, 2, 0.5, 1.5, 1000});
    auto t3 = Clock::now();
    s.save_index_rows(index_rows);
    std::printf("save_index_rows, %zu rows: %.2f ms\n", index_rows.size(), ms_since(t3));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
