#include "kestrix/adjust/bars.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "kestrix/logging.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::bars {

namespace {

logging::Logger log() { return logging::get("kestrix.bars"); }

// A factor scales prices and divides volumes: only a normal number above 0 can. Zero and
// below, NaN, infinities and subnormal numbers (whose inverse is infinite) are refused.
bool usable_factor(double f) { return std::isnormal(f) && f > 0; }

// The volume divided by the multiplier, to the nearest integer with ties to even; a
// quotient beyond the 64-bit range (a product of extreme factors) stops at its bound.
std::int64_t scaled_volume(std::int64_t v, double m) {
  const double q = std::rint(static_cast<double>(v) / m);
  if (std::isnan(q)) return 0;
  if (q >= 9223372036854775807.0) return INT64_MAX;
  if (q <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(q);
}

// Maximum and minimum that propagate NaN, as an array library's element-wise ones do
// (std::max/fmax would drop the NaN and report a clean bar).
double max4(double a, double b, double c, double d) {
  if (std::isnan(a) || std::isnan(b) || std::isnan(c) || std::isnan(d)) return NAN;
  return std::max(std::max(a, b), std::max(c, d));
}
double min4(double a, double b, double c, double d) {
  if (std::isnan(a) || std::isnan(b) || std::isnan(c) || std::isnan(d)) return NAN;
  return std::min(std::min(a, b), std::min(c, d));
}

// Price rounded to 4 places exactly as rint(x * 10000) / 10000.
double round4(double x) { return std::rint(x * 10000.0) / 10000.0; }

// Multiplier of every bar of `d`: the product of the selected factors dated after it, or an
// empty vector when no event is selected.
std::vector<double> multipliers(std::span<const std::int64_t> d, const ExDateFactors& events) {
  if (d.empty() || events.empty()) return {};
  const std::int64_t first = d.front();
  const std::int64_t last = d.back();
  std::vector<std::int64_t> ex;
  std::vector<double> f;
  for (const auto& [date, factor] : events) {  // a std::map iterates in ex-date order
    if (date > first && date <= last) {
      if (!usable_factor(factor)) {
        log().warning("Adjustment factor {} of {} skipped: not a number above 0", factor, date);
        continue;
      }
      ex.push_back(date);
      f.push_back(factor);
    }
  }
  if (ex.empty()) return {};
  // table[k] = f[k] * f[k+1] * ... * f[n-1], formed from the latest event backwards.
  const std::size_t n = ex.size();
  std::vector<double> table(n + 1);
  table[n] = 1.0;
  for (std::size_t k = n; k-- > 0;) table[k] = table[k + 1] * f[k];
  std::vector<double> m(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) {
    auto p = std::upper_bound(ex.begin(), ex.end(), d[i]) - ex.begin();
    m[i] = table[static_cast<std::size_t>(p)];
  }
  return m;
}

}  // namespace

Bars take(const Bars& b, std::size_t from, std::size_t n) {
  return Bars{b.d.slice(from, n), b.o.slice(from, n), b.h.slice(from, n),
              b.l.slice(from, n), b.c.slice(from, n), b.v.slice(from, n)};
}

Bars tail(const Bars& b, std::int64_t n) {
  if (n <= 0) return take(b, b.size(), 0);
  const std::size_t k = std::min(static_cast<std::size_t>(n), b.size());
  return take(b, b.size() - k, k);
}

Bars own_tail(const Bars& b, std::int64_t n) {
  const Bars t = tail(b, n);
  const std::size_t short_buffer = 4 * t.size() + 16;
  if (b.d.held() <= short_buffer && b.o.held() <= short_buffer && b.h.held() <= short_buffer &&
      b.l.held() <= short_buffer && b.c.held() <= short_buffer && b.v.held() <= short_buffer)
    return t;
  return Bars{t.d.to_vector(), t.o.to_vector(), t.h.to_vector(), t.l.to_vector(), t.c.to_vector(), t.v.to_vector()};
}

Bars after(const Bars& b, std::int64_t date) {
  const auto p = static_cast<std::size_t>(std::upper_bound(b.d.begin(), b.d.end(), date) - b.d.begin());
  return take(b, p, b.size() - p);
}

std::string fixed_range_detail(double high, double low) {
  return "high/low did not contain open/close (high " + util::fmt_g(high) + ", low " +
         util::fmt_g(low) + ")";
}

std::pair<Bars, std::vector<QualityIssue>> fix_range(const Bars& b) {
  const std::size_t n = b.size();
  if (n == 0) return {b, {}};
  std::vector<std::size_t> fixed;
  for (std::size_t i = 0; i < n; ++i) {
    // NaN never compares equal, so a bar with a missing price counts as fixed.
    if (!(max4(b.o[i], b.h[i], b.l[i], b.c[i]) == b.h[i]) || !(min4(b.o[i], b.h[i], b.l[i], b.c[i]) == b.l[i]))
      fixed.push_back(i);
  }
  if (fixed.empty()) return {b, {}};
  std::vector<double> nh(n), nl(n);
  for (std::size_t i = 0; i < n; ++i) {
    nh[i] = max4(b.o[i], b.h[i], b.l[i], b.c[i]);
    nl[i] = min4(b.o[i], b.h[i], b.l[i], b.c[i]);
  }
  std::vector<QualityIssue> issues;
  issues.reserve(fixed.size());
  for (std::size_t i : fixed) issues.push_back({b.d[i], "fixed_range", fixed_range_detail(b.h[i], b.l[i])});
  return {Bars{b.d, b.o, std::move(nh), std::move(nl), b.c, b.v}, std::move(issues)};
}

Bars adjust(const Bars& b, const ExDateFactors& events) {
  const std::vector<double> m = multipliers(b.d.span(), events);
  if (m.empty()) return b;
  const std::size_t n = b.size();
  auto scaled = [&](const Column<double>& col) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = round4(col[i] * m[i]);
    return out;
  };
  std::vector<std::int64_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = scaled_volume(b.v[i], m[i]);
  return Bars{b.d, scaled(b.o), scaled(b.h), scaled(b.l), scaled(b.c), std::move(v)};
}

// ---- RecentBars -------------------------------------------------------------------------

namespace {

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

[[noreturn]] void db_fail(sqlite3* con, const char* what) {
  throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(con));
}

double column_double(sqlite3_stmt* s, int i) {
  return sqlite3_column_type(s, i) == SQLITE_NULL ? NAN : sqlite3_column_double(s, i);
}

std::string column_text(sqlite3_stmt* s, int i) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

}  // namespace

namespace {

// "?2,?3,..." for the series bound after the date.
std::string series_params(std::size_t n) {
  std::string ph;
  for (std::size_t i = 0; i < n; ++i) ph += (i ? ",?" : "?") + std::to_string(i + 2);
  return ph;
}

void bind_series(sqlite3_stmt* s, const std::vector<std::string>& series) {
  for (std::size_t i = 0; i < series.size(); ++i)
    sqlite3_bind_text(s, static_cast<int>(i) + 2, series[i].data(), static_cast<int>(series[i].size()),
                      SQLITE_TRANSIENT);
}

// The rank of a series: its place in the list (a code listed twice takes its later place), or
// the list's length for a code not in it.
std::int64_t rank_of(const std::vector<std::string>& series, std::string_view code) {
  std::int64_t rank = static_cast<std::int64_t>(series.size());
  for (std::size_t i = 0; i < series.size(); ++i)
    if (series[i] == code) rank = static_cast<std::int64_t>(i);
  return rank;
}

std::string_view column_view(sqlite3_stmt* s, int i) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return t ? std::string_view(t, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string_view();
}

// The recent rows of the symbols in [lo, hi) (no bound for an empty text), by raw symbol, each
// symbol's rows in date order.
std::unordered_map<std::string, RecentBars::Group> read_recent(sqlite3* con, std::int64_t since,
                                                               const std::vector<std::string>& series,
                                                               const std::string& lo, const std::string& hi) {
  const int lo_at = static_cast<int>(series.size()) + 2, hi_at = lo_at + 1;
  // One range seek per symbol and series (sym_range lists them) instead of a pass over every
  // stored bar: the recent bars are a small part of a long history.
  std::string sql =
      "SELECT b.symbol, b.date, b.series, b.open, b.high, b.low, b.close, b.volume "
      "FROM sym_range AS r CROSS JOIN bars AS b "
      "WHERE r.series IN (" + series_params(series.size()) + ") AND b.symbol = r.symbol AND b.series = r.series "
      "AND b.date >= ?1";
  if (!lo.empty()) sql += " AND r.symbol >= ?" + std::to_string(lo_at);
  if (!hi.empty()) sql += " AND r.symbol < ?" + std::to_string(hi_at);
  Stmt st;
  if (sqlite3_prepare_v2(con, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) db_fail(con, "recent bars");
  sqlite3_bind_int64(st.s, 1, since);
  bind_series(st.s, series);
  if (!lo.empty()) sqlite3_bind_text(st.s, lo_at, lo.data(), static_cast<int>(lo.size()), SQLITE_TRANSIENT);
  if (!hi.empty()) sqlite3_bind_text(st.s, hi_at, hi.data(), static_cast<int>(hi.size()), SQLITE_TRANSIENT);
  std::unordered_map<std::string, RecentBars::Group> by;
  RecentBars::Group* g = nullptr;
  std::string current;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    const std::string_view sym = column_view(st.s, 0);
    const std::int64_t date = sqlite3_column_int64(st.s, 1);
    const RecentBars::Row row{column_double(st.s, 3), column_double(st.s, 4), column_double(st.s, 5),
                              column_double(st.s, 6), sqlite3_column_int64(st.s, 7)};
    if (!store::usable_bar(con, sym, date, row.open, row.high, row.low, row.close, row.volume)) continue;
    if (!g || sym != current) {
      current = sym;
      g = &by[current];
    }
    g->dates.push_back(date);
    g->ranks.push_back(rank_of(series, column_view(st.s, 2)));
    g->rows.push_back(row);
  }
  if (rc != SQLITE_DONE) db_fail(con, "recent bars");
  // The rows come symbol by symbol, each series in date order: a symbol traded in several
  // series gets its rows merged into date order here.
  for (auto& entry : by) {
    auto& grp = entry.second;  // a plain reference: lambdas may not capture structured bindings in clang 14
    if (std::is_sorted(grp.dates.begin(), grp.dates.end())) continue;
    std::vector<std::size_t> order(grp.dates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return grp.dates[a] < grp.dates[b]; });
    RecentBars::Group sorted;
    for (std::size_t k : order) {
      sorted.dates.push_back(grp.dates[k]);
      sorted.ranks.push_back(grp.ranks[k]);
      sorted.rows.push_back(grp.rows[k]);
    }
    grp = std::move(sorted);
  }
  return by;
}

}  // namespace

RecentBars::RecentBars(sqlite3* con, std::int64_t since, const std::vector<std::string>& series)
    : RecentBars(std::vector<sqlite3*>{con}, since, series) {}

RecentBars::RecentBars(const std::vector<sqlite3*>& cons, std::int64_t since, const std::vector<std::string>& series)
    : since_(since) {
  if (cons.size() <= 1) {
    by_ = read_recent(cons.at(0), since, series, "", "");
    return;
  }
  // The symbols in byte order, cut into one run per connection.
  std::vector<std::string> syms;
  {
    Stmt st;
    const std::string sql =
        "SELECT DISTINCT symbol FROM sym_range WHERE series IN (" + series_params(series.size()) + ") ORDER BY symbol";
    if (sqlite3_prepare_v2(cons[0], sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) db_fail(cons[0], "recent bars");
    bind_series(st.s, series);
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) syms.push_back(column_text(st.s, 0));
    if (rc != SQLITE_DONE) db_fail(cons[0], "recent bars");
  }
  const std::size_t k = std::max<std::size_t>(1, std::min(cons.size(), syms.size()));
  std::vector<std::string> cuts(k + 1);  // run i: [cuts[i], cuts[i + 1]), "" unbounded
  for (std::size_t i = 1; i < k; ++i) cuts[i] = syms[i * syms.size() / k];
  std::vector<std::unordered_map<std::string, Group>> parts(k);
  std::vector<std::exception_ptr> errors(k);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < k; ++i)
      threads.emplace_back([&, i] {
        try {
          parts[i] = read_recent(cons[i], since, series, cuts[i], cuts[i + 1]);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      });
    try {
      parts[0] = read_recent(cons[0], since, series, cuts[0], cuts[1]);
    } catch (...) {
      errors[0] = std::current_exception();
    }
  }
  for (const auto& err : errors)
    if (err) std::rethrow_exception(err);
  by_ = std::move(parts[0]);
  for (std::size_t i = 1; i < k; ++i) by_.merge(parts[i]);
}

std::optional<Bars> RecentBars::get(const std::vector<corpactions::SymbolPiece>& pieces,
                                    std::int64_t lo_read) const {
  if (lo_read < since_) return std::nullopt;
  struct Pick {
    std::int64_t date, rank;
    const Row* row;
  };
  std::vector<Pick> sel;
  for (const auto& piece : pieces) {
    auto it = by_.find(piece.symbol);
    if (it == by_.end()) continue;
    const Group& g = it->second;
    const std::int64_t start = std::max(piece.from, lo_read);
    auto a = std::lower_bound(g.dates.begin(), g.dates.end(), start) - g.dates.begin();
    auto z = std::lower_bound(g.dates.begin(), g.dates.end(), piece.to) - g.dates.begin();
    for (auto i = a; i < z; ++i) {
      const auto k = static_cast<std::size_t>(i);
      sel.push_back({g.dates[k], g.ranks[k], &g.rows[k]});
    }
  }
  if (sel.empty()) return Bars{};
  std::stable_sort(sel.begin(), sel.end(), [](const Pick& x, const Pick& y) {
    return x.date != y.date ? x.date < y.date : x.rank < y.rank;
  });
  std::vector<std::int64_t> d, v;
  std::vector<double> o, h, l, c;
  for (auto* col : {&d, &v}) col->reserve(sel.size());
  for (auto* col : {&o, &h, &l, &c}) col->reserve(sel.size());
  for (const Pick& p : sel) {
    if (!d.empty() && d.back() == p.date) continue;
    d.push_back(p.date);
    o.push_back(p.row->open);
    h.push_back(p.row->high);
    l.push_back(p.row->low);
    c.push_back(p.row->close);
    v.push_back(p.row->volume);
  }
  return Bars{std::move(d), std::move(o), std::move(h), std::move(l), std::move(c), std::move(v)};
}

}  // namespace kestrix::bars
