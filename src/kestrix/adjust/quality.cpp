/*
 * Flags suspicious runs in one stock's daily bars, turns collected issues into a CSV report, and
 * compares two exchange databases' closes. The bar checks work on values in memory and hand their
 * issues back; the caller adds symbols and passes them to the report writer. The cross-check loads
 * recent closes from both databases through small SQLite wrappers, joins them on ISIN and date,
 * and lists the large differences. Both outputs are built completely in memory and pass through
 * one atomic write, so an exception while rows are being gathered leaves an existing file as it
 * was.
 */
#include "kestrix/adjust/quality.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <iterator>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include "kestrix/store/store.hpp"
#include "kestrix/util/csv.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::quality {

namespace {

void require_date(std::int64_t d) {
  if (!util::valid_ymd(d)) throw std::invalid_argument(fmt::format("not a valid YYYYMMDD date: {}", d));
}

// "2024-01-05" for 20240105. REQUIRES: require_date(d) passed.
std::string date_text(std::int64_t d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", d / 10000, d / 100 % 100, d % 100);
}

std::string lines(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& r : rows) out += util::csv_line(r, "\r\n");
  return out;
}

void write_whole(const std::filesystem::path& path, const std::string& text) {
  // A bare file name has an empty parent path, for which there is no folder to make.
  if (path.has_parent_path()) util::make_folders(path.parent_path());
  util::write_file_atomic(path, text);
}

}  // namespace

std::pair<BarFrame, std::vector<QualityIssue>> fix_range(const BarFrame& df) { return bars::fix_range(df); }

std::pair<BarFrame, std::vector<QualityIssue>> check(const BarFrame& df) {
  if (df.empty()) return {df, {}};
  auto [out, issues] = bars::fix_range(df);
  const std::size_t n = df.size();

  // A single bar has no predecessor to measure a gap from, so its date is not checked either.
  if (n >= 2) {
    for (std::size_t i = 0; i < n; ++i) require_date(df.d[i]);
    for (std::size_t i = 1; i < n; ++i) {
      // Both dates are valid: within one month the gap is the days' difference.
      const std::int64_t a = df.d[i - 1], b = df.d[i];
      // Subtraction holds only inside one month: 20240105 to 20240131 gives 26, but 20240131 to
      // 20240201 would give 70 instead of 1 day.
      const int gap = a / 100 == b / 100 ? static_cast<int>(b - a) : util::days_between(a, b);
      if (gap > GAP_DAYS) issues.push_back({df.d[i], "gap", fmt::format("no prices for {} days before this date", gap)});
    }
  }

  int repeats = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A bar without volume breaks the run even at an unchanged close, so days without trading are
    // left to the zero-volume rule.
    const bool repeat = i > 0 && df.c[i] == df.c[i - 1] && df.v[i] > 0;
    repeats = repeat ? repeats + 1 : 0;
    // Equality, not >=, reports a run once, on the bar where it reaches the limit. The first bar
    // of a run is not a repeat, so 10 repeats mean 11 equal closes, hence the + 1 in the text.
    if (repeats == STALE_DAYS)
      issues.push_back({df.d[i], "stale",
                        "same close " + util::fmt_g(df.c[i]) + " for " + std::to_string(STALE_DAYS + 1) +
                            " trading days"});
  }

  int zero = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Unlike repeats, this count includes the first bar of the run, so the message needs no + 1.
    zero = df.v[i] == 0 ? zero + 1 : 0;
    if (zero == ZERO_VOL_DAYS)
      issues.push_back({df.d[i], "zero_volume", "no volume for " + std::to_string(ZERO_VOL_DAYS) + " trading days"});
  }
  return {out, std::move(issues)};
}

IssueCounts write_report(const std::filesystem::path& path, const std::vector<ReportRow>& rows) {
  for (const ReportRow& r : rows) require_date(r.date);
  // Sorting positions instead of rows leaves the caller's vector untouched and copies no strings.
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Issue names and symbols in code-point order; the YYYY-MM-DD text sorts as the date does.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const ReportRow& x = rows[a];
    const ReportRow& y = rows[b];
    if (x.issue != y.issue) return x.issue < y.issue;
    if (x.symbol != y.symbol) return x.symbol < y.symbol;
    return x.date < y.date;
  });
  std::string text = lines({{"symbol", "date", "issue", "detail"}});
  // 64 bytes a row is only an estimate to save reallocations; longer rows still fit because the
  // string grows.
  text.reserve(text.size() + rows.size() * 64);
  // The map's name order matters later: it decides how issues with equal counts are listed.
  std::map<std::string, std::int64_t, std::less<>> counts;
  const auto field = [&](std::string_view f) { util::append_csv_field(text, f, ','); };
  for (std::size_t i : order) {
    const ReportRow& r = rows[i];
    field(r.symbol);
    text += ',';
    // Digits and dashes need no CSV quoting, so the date and its closing comma go straight into
    // the text.
    fmt::format_to(std::back_inserter(text), FMT_COMPILE("{:04d}-{:02d}-{:02d},"), r.date / 10000, r.date / 100 % 100,
                   r.date % 100);
    field(r.issue);
    text += ',';
    field(r.detail);
    text += "\r\n";
    if (auto it = counts.find(r.issue); it != counts.end()) ++it->second;
    else counts.emplace(r.issue, 1);
  }
  write_whole(path, text);
  IssueCounts result(counts.begin(), counts.end());
  // Stability keeps equal counts in name order: gap 3, stale 5, zero_volume 3 becomes stale, gap,
  // zero_volume.
  std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return result;
}

// ---- NSE/BSE close cross-check ----------------------------------------------------------

namespace {

// Owns one prepared statement but only borrows the connection. It must be destroyed before the
// connection is closed, since sqlite3_close refuses while statements are still open.
struct Stmt {
  sqlite3* con;
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* c, const char* sql) : con(c) {
    if (sqlite3_prepare_v2(con, sql, -1, &s, nullptr) != SQLITE_OK) fail();
  }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  [[noreturn]] void fail() const { throw std::runtime_error(std::string("database error: ") + sqlite3_errmsg(con)); }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the argument need not outlive this call.
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // True while a row is there; throws on a database error.
  bool step() {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail();
    return false;
  }
  std::string text(int i) const {
    // The text is fetched before its byte count because fetching may convert the value. NULL
    // becomes an empty string.
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }
  std::int64_t int64(int i) const { return sqlite3_column_int64(s, i); }
  // SQLite would read NULL as 0.0; NaN keeps a missing price distinct from a real zero.
  double real(int i) const { return sqlite3_column_type(s, i) == SQLITE_NULL ? NAN : sqlite3_column_double(s, i); }
};

// An ordinary connection to an existing database file, closed on every way out.
class Connection {
 public:
  explicit Connection(const std::filesystem::path& path) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
    const int rc = sqlite3_open_v2(path.c_str(), &con_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
      // The message belongs to the handle, so it is copied before the close. The destructor does
      // not run when a constructor throws, so the handle is closed here.
      std::string msg = con_ ? sqlite3_errmsg(con_) : sqlite3_errstr(rc);
      sqlite3_close(con_);
      throw std::runtime_error("cannot open " + path.string() + ": " + msg);
    }
    sqlite3_busy_timeout(con_, 10000);
  }
  ~Connection() { sqlite3_close(con_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* get() const { return con_; }

 private:
  sqlite3* con_ = nullptr;
};

// Code -> ticker of the BSE database's latest_info table; empty when there is no such table.
std::unordered_map<std::string, std::string> bse_tickers(sqlite3* con) {
  std::unordered_map<std::string, std::string> out;
  // Preparing a query on a missing table would throw, so the table is looked up first.
  Stmt has(con, "SELECT name FROM sqlite_master WHERE name='latest_info'");
  if (!has.step()) return out;
  Stmt q(con, "SELECT symbol, ticker FROM latest_info");
  while (q.step()) out[q.text(0)] = q.text(1);
  return out;
}

struct DayKey {
  std::string isin;
  std::int64_t date;
  bool operator==(const DayKey&) const = default;
};
struct DayKeyHash {
  std::size_t operator()(const DayKey& k) const {
    // The multiplication spreads the date over the high bits before mixing; colliding keys are
    // still told apart by operator==.
    return std::hash<std::string>()(k.isin) ^ (std::hash<std::int64_t>()(k.date) * 0x9e3779b97f4a7c15ULL);
  }
};

// The first row of every (isin, date), in the table's order.
std::vector<const RecentClose*> first_per_day(const std::vector<RecentClose>& rows) {
  // Only emplace's "was new" result is used. The returned pointers refer into rows, which must
  // stay alive and unresized while they are in use.
  std::unordered_map<DayKey, bool, DayKeyHash> seen;
  std::vector<const RecentClose*> out;
  for (const RecentClose& r : rows)
    if (seen.emplace(DayKey{r.isin, r.date}, true).second) out.push_back(&r);
  return out;
}

}  // namespace

// Finds the cutoff date first, then reads the bars from it on, either symbol by symbol through
// sym_range or with one query over bars.
std::vector<RecentClose> recent_closes(sqlite3* con, int days) {
  std::vector<RecentClose> out;
  std::int64_t lo = 0;
  bool any = false;
  {
    Stmt q(con, "SELECT date FROM days WHERE status='ok' ORDER BY date DESC LIMIT ?");
    q.bind(1, static_cast<std::int64_t>(days));
    while (q.step()) {
      lo = q.int64(0);  // descending: the last one read is the oldest
      any = true;
    }
  }
  // With no "ok" day the cutoff would still be 0 and match every date.
  if (!any) return out;

  bool fast = false;
  {
    Stmt q(con, "SELECT value FROM meta WHERE key='sym_range_ready'");
    // A missing row counts as not ready and selects the single query below.
    fast = q.step() && q.text(0) == "1";
  }
  if (fast) {
    // Symbols whose last date lies before the cutoff are skipped here. On this path the ISIN comes
    // from sym_range, not from each bar.
    Stmt ranges(con, "SELECT symbol, series, isin FROM sym_range WHERE last>=? AND isin LIKE 'INE%'");
    ranges.bind(1, lo);
    Stmt q(con, "SELECT date, close, open, high, low, volume FROM bars WHERE symbol=? AND series=? AND date>=?");
    while (ranges.step()) {
      const std::string symbol = ranges.text(0);
      const std::string series = ranges.text(1);
      const std::string isin = ranges.text(2);
      // SQLite rejects new bindings on a statement that has been stepped and not reset.
      sqlite3_reset(q.s);
      q.bind(1, symbol).bind(2, series).bind(3, lo);
      while (q.step())
        if (store::usable_bar(con, symbol, q.int64(0), q.real(2), q.real(3), q.real(4), q.real(1), q.int64(5)))
          out.push_back({isin, symbol, q.int64(0), q.real(1)});
    }
    return out;
  }
  Stmt q(con,
         "SELECT b.isin, b.symbol, b.date, b.close, b.open, b.high, b.low, b.volume FROM bars b "
         "WHERE b.isin LIKE 'INE%' AND b.date >= ?");
  q.bind(1, lo);
  while (q.step()) {
    std::string symbol = q.text(1);
    const std::int64_t date = q.int64(2);
    // The query returns close before open, high and low, so the column numbers are reordered to
    // suit the call.
    if (store::usable_bar(con, symbol, date, q.real(4), q.real(5), q.real(6), q.real(3), q.int64(7)))
      out.push_back({q.text(0), std::move(symbol), date, q.real(3)});
  }
  return out;
}

std::int64_t cross_check(const std::filesystem::path& nse_db, const std::filesystem::path& bse_db,
                         const std::filesystem::path& out, int days, double tolerance) {
  if (!std::filesystem::exists(nse_db) || !std::filesystem::exists(bse_db)) return 0;
  std::vector<RecentClose> nse, bse;
  std::unordered_map<std::string, std::string> tickers;
  {
    Connection n(nse_db);
    Connection b(bse_db);
    nse = recent_closes(n.get(), days);
    bse = recent_closes(b.get(), days);
    tickers = bse_tickers(b.get());
  }
  if (nse.empty() || bse.empty()) return 0;

  // Holds pointers into bse, which must not change from here on.
  std::unordered_map<DayKey, const RecentClose*, DayKeyHash> bse_by_day;
  for (const RecentClose* r : first_per_day(bse)) bse_by_day.emplace(DayKey{r->isin, r->date}, r);

  struct Pair {
    const RecentClose* n;
    const RecentClose* b;
    double diff;
  };
  std::vector<Pair> joined;
  for (const RecentClose* r : first_per_day(nse)) {
    auto it = bse_by_day.find(DayKey{r->isin, r->date});
    if (it == bse_by_day.end()) continue;
    // The NSE close is the base: 100 against 103 gives 3 percent.
    joined.push_back({r, it->second, std::fabs(it->second->close - r->close) / r->close * 100});
  }
  if (joined.empty()) return 0;

  // The default tolerance of 0.02 becomes a limit of 2 percent, and a difference exactly at the
  // limit is not listed.
  std::vector<Pair> listed;
  for (const Pair& p : joined)
    if (p.diff > tolerance * 100) listed.push_back(p);
  std::stable_sort(listed.begin(), listed.end(), [](const Pair& a, const Pair& b) { return a.diff > b.diff; });

  for (const Pair& p : listed) require_date(p.n->date);
  std::vector<std::vector<std::string>> rows{
      {"isin", "nse_symbol", "bse_ticker", "bse_code", "date", "close_nse", "close_bse", "diff_pct"}};
  for (const Pair& p : listed) {
    auto t = tickers.find(p.b->symbol);
    // A code with no ticker, or an empty one, is shown in the ticker column itself.
    const std::string ticker = t != tickers.end() && !t->second.empty() ? t->second : p.b->symbol;
    // Rounding affects only the printed value: 2.004 passes the limit of 2 and is then rounded to
    // 2.
    rows.push_back({p.n->isin, p.n->symbol, ticker, p.b->symbol, date_text(p.n->date), util::float_text(p.n->close),
                    util::float_text(p.b->close), util::float_text(util::round_half_even(p.diff, 2))});
  }
  // When days were compared but none exceeded the limit, the file is still rewritten with just its
  // header, replacing older findings.
  write_whole(out, lines(rows));
  return static_cast<std::int64_t>(listed.size());
}

}  // namespace kestrix::quality
