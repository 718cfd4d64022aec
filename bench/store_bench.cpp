// Speed of the exchange database: saving one 3,000-row day, reading one stock's 7,500 bars
// over 3 symbol pieces, and a first download: 7,500 days of 3,000 rows stored newest first
// into one growing file, as the download step stores them. Prints its figures.
//
// Options: "--growing-only" runs only the first download; "--days N" shortens it;
// "--auto-checkpoint" leaves SQLite's automatic checkpoint on during it (the store's default)
// instead of checkpointing once per chunk as the download step does; "--day-by-day" writes each
// day's bars when the day is saved instead of holding them until the commit as the download
// step does.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrix/store/store.hpp"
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

// The first download into one growing file: newest first, committed every 20 days and at the
// end of every chunk of 150, as the download step does. With chunk_checkpoint, the automatic
// checkpoint is off and the journal is moved into the file once per chunk, as the download
// step does.
void growing_download(const std::filesystem::path& db, std::size_t n_days, bool chunk_checkpoint, bool hold) {
  store::Store s(db);
  if (chunk_checkpoint) s.set_auto_checkpoint(false);
  s.hold_bars(hold);
  auto days = trading_days(n_days);
  std::reverse(days.begin(), days.end());
  const std::size_t kRows = 3000, kChunk = 150, kCommit = 20, kReport = 1000;
  const auto t_all = Clock::now();
  auto t_part = t_all;
  for (std::size_t i = 0; i < days.size(); ++i) {
    auto day = make_day(days[i], kRows);
    s.save_day(days[i], day, false);
    if ((i + 1) % kCommit == 0 || (i + 1) % kChunk == 0) s.commit();
    if (chunk_checkpoint && (i + 1) % kChunk == 0) s.checkpoint();
    if ((i + 1) % kReport == 0 || i + 1 == days.size()) {
      const std::size_t in_part = (i % kReport) + 1;
      std::printf("first download, days %zu-%zu: %.1f days/s\n", i + 2 - in_part, i + 1,
                  in_part / (ms_since(t_part) / 1000));
      std::fflush(stdout);
      t_part = Clock::now();
    }
  }
  s.commit();
  if (chunk_checkpoint) s.checkpoint();
  const double secs = ms_since(t_all) / 1000;
  std::error_code ec;
  std::printf("first download, %zu days of 3,000 rows newest first into one file, %s: %.1f days/s overall "
              "(%.0f s, %.0f MB)\n",
              days.size(), chunk_checkpoint ? "checkpoint per chunk" : "automatic checkpoint", days.size() / secs, secs,
              static_cast<double>(std::filesystem::file_size(db, ec)) / 1e6);
}

int main(int argc, char** argv) {
  bool growing_only = false;
  bool chunk_checkpoint = true;
  bool hold = true;
  std::size_t growing_days = 7500;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--growing-only") growing_only = true;
    if (a == "--auto-checkpoint") chunk_checkpoint = false;
    if (a == "--day-by-day") hold = false;
    if (a == "--days" && i + 1 < argc) growing_days = std::stoul(argv[++i]);
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "store_bench_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  if (growing_only) {
    growing_download(dir / "growing.sqlite", growing_days, chunk_checkpoint, hold);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
  }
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
  growing_download(dir / "growing.sqlite", growing_days, chunk_checkpoint, hold);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
