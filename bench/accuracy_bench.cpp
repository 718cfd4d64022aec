// Speed of the accuracy checks of one exchange over a synthetic store: 2,000 stocks of 5,000
// trading days, 3,000 split/bonus events (one in ten not borne out by the prices), the
// exchange's previous closes of the last 30 days and 200 symbol changes. Prints the seconds
// and the rows per second of the ex-date, previous-close and symbol-change checks.
//
// Options: "--stocks N" and "--days N" shrink the store.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/accuracy/accuracy.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"

using namespace kestrix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int EVENTS = 3000;
constexpr int CHANGES = 200;
constexpr int PREV_DAYS = 30;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<std::int64_t> trading_days(std::size_t n) {
  std::vector<std::int64_t> out;
  for (std::int64_t d = 20000103; out.size() < n; d = util::add_days(d, 1))
    if (util::weekday(d) < 5) out.push_back(d);
  return out;
}

void exec(sqlite3* con, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(con, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "");
    std::exit(1);
  }
}

sqlite3_stmt* prepare(sqlite3* con, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(con, sql, -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(con));
    std::exit(1);
  }
  return st;
}

void run(sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) {
    std::fprintf(stderr, "insert failed: %s\n", sqlite3_errmsg(sqlite3_db_handle(st)));
    std::exit(1);
  }
  sqlite3_reset(st);
}

void text(sqlite3_stmt* st, int i, const std::string& v) { sqlite3_bind_text(st, i, v.c_str(), -1, SQLITE_TRANSIENT); }

// Fills the store: prices follow each stock's events except every tenth event, which the
// prices ignore; stocks 0 to CHANGES-1 traded under "OLD<i>" before their change day.
void fill(store::Store& st, int stocks, const std::vector<std::int64_t>& days) {
  sqlite3* con = st.con();
  std::mt19937_64 gen(42);
  struct Event {
    double factor;
    bool in_prices;  // false for every tenth event: the prices ignore it
  };
  std::map<int, std::map<std::int64_t, Event>> events;  // stock -> ex-date -> event
  for (int i = 0; i < EVENTS; ++i) {
    const int s = static_cast<int>(gen() % stocks);
    const std::int64_t e = days[1 + gen() % (days.size() - 1)];
    events[s][e] = {i % 2 ? 0.5 : 0.2, i % 10 != 0};
  }
  std::vector<store::CorpAction> actions;
  for (const auto& [s, evs] : events)
    for (const auto& [e, ev] : evs)
      actions.push_back({"SYM" + std::to_string(s), e, "split", ev.factor, "Split notice"});

  exec(con, "BEGIN");
  sqlite3_stmt* bar = prepare(con, "INSERT INTO bars VALUES (?, 'EQ', ?, ?, ?, ?, ?, 1000, 'INE')");
  sqlite3_stmt* prev = prepare(con, "INSERT INTO prev_close VALUES (?, 'EQ', ?, ?)");
  for (int s = 0; s < stocks; ++s) {
    const std::string sym = "SYM" + std::to_string(s);
    const std::int64_t change = s < CHANGES ? days[days.size() / 2 + static_cast<std::size_t>(s)] : 0;
    const auto& evs = events[s];
    // The price of a day is 100 divided by the factors of the later events the prices follow.
    double scale = 1.0;
    for (const auto& [e, ev] : evs)
      if (ev.in_prices) scale *= ev.factor;
    auto next = evs.begin();
    double last_close = 0;
    for (std::size_t k = 0; k < days.size(); ++k) {
      const std::int64_t d = days[k];
      while (next != evs.end() && next->first <= d) {
        if (next->second.in_prices) scale /= next->second.factor;
        ++next;
      }
      const double close = 100.0 / scale;
      text(bar, 1, change && d < change ? "OLD" + std::to_string(s) : sym);
      sqlite3_bind_int64(bar, 2, d);
      for (int c = 3; c <= 6; ++c) sqlite3_bind_double(bar, c, close);
      run(bar);
      if (k + PREV_DAYS >= days.size()) {
        text(prev, 1, sym);
        sqlite3_bind_int64(prev, 2, d);
        sqlite3_bind_double(prev, 3, last_close);
        run(prev);
      }
      last_close = close;
    }
  }
  sqlite3_finalize(bar);
  sqlite3_finalize(prev);
  sqlite3_stmt* day = prepare(con, "INSERT INTO days (date, status, rows) VALUES (?, 'ok', ?)");
  for (auto d : days) {
    sqlite3_bind_int64(day, 1, d);
    sqlite3_bind_int64(day, 2, stocks);
    run(day);
  }
  sqlite3_finalize(day);
  exec(con, "COMMIT");
  st.add_corp_actions(actions);
  std::vector<corpactions::SymbolChange> changes;
  for (int s = 0; s < CHANGES && s < stocks; ++s)
    changes.push_back({"OLD" + std::to_string(s), "SYM" + std::to_string(s), days[days.size() / 2 + s]});
  st.set_symbol_changes(changes);
}

template <class F>
void timed(const char* what, double rows, F&& f) {
  const auto t0 = Clock::now();
  f();
  const double s = seconds_since(t0);
  std::printf("%-16s %8.3f s  %12.0f rows/s  (%.0f rows)\n", what, s, rows / s, rows);
}

}  // namespace

int main(int argc, char** argv) {
  int stocks = 2000;
  std::size_t n_days = 5000;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--stocks") stocks = std::atoi(argv[++i]);
    else if (a == "--days") n_days = static_cast<std::size_t>(std::atoll(argv[++i]));
  }
  const auto days = trading_days(n_days);
  const auto dir = util::make_private_temp_dir("accuracy_bench_");
  config::Settings s;
  s.data_dir = dir.string();
  {
    health::Report rep;
    health::Exchange ex(s, "NSE", rep, nlohmann::ordered_json::object(), std::chrono::system_clock::now(), health::SAMPLE,
                        1, false, nullptr, platform::real_clock());
    // Built through a store of its own: the checks only read.
    const auto t0 = Clock::now();
    {
      store::Store st(s.paths("NSE").db_path);
      fill(st, stocks, days);
    }
    std::printf("store: %d stocks x %zu days built in %.1f s\n", stocks, days.size(), seconds_since(t0));
    ex.open();
    ex.last = days.back();

    double engine = 0;
    {
      const auto t1 = Clock::now();
      ex._engine();
      engine = seconds_since(t1);
    }
    std::printf("%-16s %8.3f s\n", "engine", engine);
    accuracy::ExchangeAccuracy a(ex);
    std::size_t events = 0;
    for (const auto& [k, evs] : a.events) events += evs.size();
    timed("ex-date", static_cast<double>(events), [&] { a.check_ex_dates(); });
    timed("previous close", static_cast<double>(stocks) * PREV_DAYS, [&] { a.check_prev_close(); });
    timed("symbol changes", CHANGES, [&] { a.check_symbol_changes(); });
    for (const auto& f : rep.items()) std::printf("  %s %s\n", f.level.c_str(), f.title.c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
