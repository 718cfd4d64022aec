// Speed of the health report's export checks: building the adjustment engine on a database of
// 5,000 stocks and 250 days, and the sample-stock price check per file read over CSV files of
// 7,500 rows and of 250 rows. The ratio of the two per-read times shows that files are read from
// their end: it must stay below 2. Each per-read time is the best of its rounds (a busy machine
// only adds time), so that the ratio does not fail for the load of others.
//
// With --data FOLDER it times instead, on the NSE database of that data folder as it stands (for
// example the one bench_export leaves), the check of the export state, which asks for the stocks
// traded on the last day: best and median of its rounds.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrix/adjust/bars.hpp"
#include "kestrix/exporters/ascii.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"

using namespace kestrix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t STOCKS = 5000;
constexpr std::size_t DAYS = 250;
constexpr int SAMPLED = 25;
constexpr int ROUNDS = 9;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// n weekdays ending with last.
std::vector<std::int64_t> weekdays_to(std::int64_t last, std::size_t n) {
  std::vector<std::int64_t> out;
  for (std::int64_t d = last; out.size() < n; d = util::add_days(d, -1))
    if (util::weekday(d) < 5) out.push_back(d);
  std::reverse(out.begin(), out.end());
  return out;
}

void exec(sqlite3* con, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(con, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "");
    std::exit(1);
  }
}

std::string sym_of(std::size_t i) { return fmt::format("SYM{:04}", i); }
double close_of(std::size_t stock, std::size_t day) { return 100.0 + static_cast<double>((stock * 7 + day) % 500) / 4; }

// 5,000 stocks with a bar on each of the 250 days, one split in every tenth stock, every day ok.
// The bench's database, made through a store (the health check only reads) and filled on a
// connection of its own.
void fill(const fs::path& db, const std::vector<std::int64_t>& days) {
  { store::Store made(db); }
  sqlite3* con = nullptr;
  if (sqlite3_open(db.c_str(), &con) != SQLITE_OK) throw std::runtime_error("cannot open " + db.string());
  struct Close {
    sqlite3* c;
    ~Close() { sqlite3_close(c); }
  } close{con};
  exec(con, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(con,
                     "INSERT INTO bars (symbol, series, date, open, high, low, close, volume) VALUES (?, 'EQ', ?, ?, ?, "
                     "?, ?, 1000)",
                     -1, &st, nullptr);
  for (std::size_t i = 0; i < STOCKS; ++i) {
    const std::string sym = sym_of(i);
    for (std::size_t j = 0; j < days.size(); ++j) {
      const double c = close_of(i, j);
      sqlite3_bind_text(st, 1, sym.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, days[j]);
      for (int k = 3; k <= 6; ++k) sqlite3_bind_double(st, k, c);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  for (const auto d : days) exec(con, fmt::format("INSERT INTO days (date, status, rows) VALUES ({}, 'ok', {})", d, STOCKS).c_str());
  for (std::size_t i = 0; i < STOCKS; i += 10)
    exec(con, fmt::format("INSERT INTO corp_actions (symbol, ex_date, kind, factor, subject) VALUES ('{}', {}, "
                             "'split', 0.5, '')",
                             sym_of(i), days[DAYS / 3])
                     .c_str());
  exec(con, "COMMIT");
}

// The CSV file of every sampled stock with `rows` rows; the newest 250 carry the database's
// adjusted closes (no event falls in the checked day), the older ones any price.
void write_files(health::Exchange& ex, const std::vector<std::int64_t>& days, std::size_t rows) {
  const fs::path out = ex.p.export_dir("csv");
  fs::create_directories(out);
  const auto all = weekdays_to(days.back(), rows);
  for (int i = 0; i < SAMPLED; ++i) {
    std::vector<std::int64_t> d(all);
    std::vector<double> c;
    std::vector<std::int64_t> v(all.size(), 1000);
    for (std::size_t j = 0; j < all.size(); ++j) {
      const std::size_t from_end = all.size() - 1 - j;
      c.push_back(from_end < DAYS ? close_of(static_cast<std::size_t>(i) * 10 + 1, DAYS - 1 - from_end) : 50.0);
    }
    exporters::ascii::write_csv(out, sym_of(static_cast<std::size_t>(i) * 10 + 1), bars::Bars{d, c, c, c, c, v});
  }
}

}  // namespace

// The export-state check on the NSE database of an existing data folder.
int on_data(const fs::path& data) {
  config::Settings s;
  s.data_dir = data.string();
  health::Report rep;
  health::Exchange ex(s, "NSE", rep, nlohmann::ordered_json::object(), std::chrono::system_clock::now(), SAMPLED, 7,
                      false, nullptr, platform::real_clock());
  ex.open();
  const auto last = ex.store->last_ok_day();
  if (!last) {
    std::fprintf(stderr, "no ok day in %s\n", ex.p.db_path.c_str());
    return 1;
  }
  ex.last = *last;
  ex.display = ex._display();
  std::vector<double> times;
  for (int r = 0; r < ROUNDS; ++r) {
    rep = health::Report();
    const auto t0 = Clock::now();
    ex.check_export_state();
    times.push_back(ms_since(t0));
  }
  std::printf("check_export_state on %s, last day %lld, %zu exported stocks: best %.1f ms, median %.1f ms\n",
              ex.p.db_path.c_str(), static_cast<long long>(*last), ex.display.size(), best(times), median(times));
  for (const auto& item : rep.items()) std::printf("  %s %s\n", item.level.c_str(), item.title.c_str());
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--data") return on_data(argv[2]);
  if (argc != 1) {
    std::fprintf(stderr, "usage: bench_health [--data FOLDER]\n");
    return 2;
  }
  const fs::path tmp = util::make_private_temp_dir("kestrix-health-bench-");
  config::Settings s;
  s.data_dir = tmp.string();
  health::Report rep;
  const auto days = weekdays_to(20251212, DAYS);

  auto make = [&] {
    auto ex = std::make_unique<health::Exchange>(s, "NSE", rep, nlohmann::ordered_json::object(),
                                                 std::chrono::system_clock::now(), SAMPLED, 7, false, nullptr,
                                                 platform::real_clock());
    ex->open();
    ex->last = days.back();
    ex->new_days = {days.back()};
    for (int i = 0; i < SAMPLED; ++i) ex->display.set(sym_of(static_cast<std::size_t>(i) * 10 + 1),
                                                      sym_of(static_cast<std::size_t>(i) * 10 + 1));
    return ex;
  };

  fill(s.paths("NSE").db_path, days);
  std::vector<double> engine;
  for (int r = 0; r < ROUNDS; ++r) {
    auto ex = make();
    const auto t0 = Clock::now();
    ex->_engine();
    engine.push_back(ms_since(t0));
  }
  std::printf("_engine, %zu stocks x %zu days: %.1f ms (median of %d)\n", STOCKS, DAYS, median(engine), ROUNDS);

  double per_read[2] = {0, 0};
  double file_read[2] = {0, 0};
  const std::size_t sizes[2] = {7500, 250};
  for (int k = 0; k < 2; ++k) {
    write_files(*make(), days, sizes[k]);
    std::vector<double> times;
    for (int r = 0; r < ROUNDS; ++r) {
      auto ex = make();
      ex->_engine();  // built once per exchange check; timed above
      rep = health::Report();
      const auto t0 = Clock::now();
      ex->check_samples({"csv"});
      times.push_back(ms_since(t0) / SAMPLED);
      if (rep.items().empty() || rep.items().back().level != health::OK) {
        std::fprintf(stderr, "sample check did not pass: %s\n",
                     rep.items().empty() ? "no finding" : (rep.items().back().title + " " + rep.items().back().detail).c_str());
        return 1;
      }
    }
    per_read[k] = best(times);
    std::printf("check_samples per file read, files of %zu rows: %.3f ms (best; median %.3f)\n", sizes[k],
                per_read[k], median(times));

    // The read-back alone, without the candidate query and the bars reads that dominate above.
    auto ex = make();
    std::vector<double> reads;
    for (int r = 0; r < ROUNDS * 20; ++r) {
      const auto t0 = Clock::now();
      for (int i = 0; i < SAMPLED; ++i)
        ex->_file_rows("csv", sym_of(static_cast<std::size_t>(i) * 10 + 1), 4, nullptr, nullptr);
      reads.push_back(ms_since(t0) / SAMPLED);
    }
    file_read[k] = best(reads);
    std::printf("_file_rows alone, files of %zu rows: %.4f ms (best; median %.4f)\n", sizes[k], file_read[k],
                median(reads));
  }
  const double ratio = per_read[0] / per_read[1];
  const double read_ratio = file_read[0] / file_read[1];
  std::printf("ratio 7,500 / 250 rows: check_samples %.2f, _file_rows %.2f (both must stay below 2)\n", ratio,
              read_ratio);
  fs::remove_all(tmp);
  return ratio < 2 && read_ratio < 2 ? 0 : 1;
}
