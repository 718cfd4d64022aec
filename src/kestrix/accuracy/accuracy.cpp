/*
 * Finds single stored bars straight from SQLite, measures the price move across an ex-date from
 * them, and keeps the per-exchange JSON list of stocks to rebuild. A lookup goes through
 * Bars::best, which walks the symbol pieces with one prepared statement; move_around takes one bar
 * from each side of the ex-date and divides out the event factors. The rebuild list is independent
 * of the bars: reading and clearing share one tolerant reader, and the file itself is the only
 * state between calls.
 */
#include "kestrix/accuracy/accuracy.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>
#include <system_error>

#include "kestrix/store/config.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::accuracy {

namespace {

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// With the connection's result code, so that callers can tell a damaged file from a busy one.
[[noreturn]] void db_fail(sqlite3* con) {
  throw store::StoreError(sqlite3_extended_errcode(con), std::string("database error: ") + sqlite3_errmsg(con));
}

// SQLite converts a NULL column to 0.0 when read as a double, so the type is tested first to keep
// a missing price apart from a stored zero.
double real(sqlite3_stmt* s, int i) {
  return sqlite3_column_type(s, i) == SQLITE_NULL ? NAN : sqlite3_column_double(s, i);
}

}  // namespace

Bars::Bars(sqlite3* con, std::vector<std::string> series) : con_(con), series_(std::move(series)) {
  std::string ph;
  // One placeholder per series code; best() binds in the same order: symbol, series codes, piece
  // start, piece end, bound.
  for (std::size_t i = 0; i < series_.size(); ++i) ph += i ? ",?" : "?";
  // The two upper limits on date are the piece's end and the lookup's own bound. The bound stays
  // the last parameter so that best() can move it alone.
  before_sql_ = "SELECT date, open, close, high, low, volume FROM bars WHERE symbol=? AND series IN (" + ph +
                ") AND date>=? AND date<? AND date<? ORDER BY date DESC LIMIT 1";
  after_sql_ = "SELECT date, open, close, high, low, volume FROM bars WHERE symbol=? AND series IN (" + ph +
               ") AND date>=? AND date<? AND date>=? ORDER BY date LIMIT 1";
}

std::optional<Bar> Bars::best(const std::string& sql, const Pieces& pieces, std::int64_t d, bool latest) const {
  Stmt st;
  if (sqlite3_prepare_v2(con_, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) db_fail(con_);
  std::optional<Bar> best;
  for (const auto& piece : pieces) {
    sqlite3_reset(st.s);
    int i = 1;
    sqlite3_bind_text(st.s, i++, piece.symbol.data(), static_cast<int>(piece.symbol.size()), SQLITE_TRANSIENT);
    for (const auto& s : series_)
      sqlite3_bind_text(st.s, i++, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st.s, i++, piece.from);
    sqlite3_bind_int64(st.s, i++, piece.to);
    // A bar the files cannot carry is passed over: the lookup goes on beyond it.
    std::optional<Bar> found;
    // Each pass fetches the nearest bar within the bound. With latest and d = 20240610, an
    // unusable bar on 20240607 makes the bound 20240607, and the strict comparison then skips it.
    // Going forward, the bound becomes date + 1; 20240132 is no calendar date but still sorts
    // before 20240201, so nothing is missed.
    for (std::int64_t bound = d; !found;) {
      // A statement that has been stepped refuses new bindings until it is reset. The reset keeps
      // the symbol, series and piece bindings, so only the bound is set again.
      sqlite3_reset(st.s);
      sqlite3_bind_int64(st.s, i, bound);
      const int rc = sqlite3_step(st.s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) db_fail(con_);
      const std::int64_t date = sqlite3_column_int64(st.s, 0);
      const double open = real(st.s, 1), close = real(st.s, 2);
      if (store::usable_bar(con_, piece.symbol, date, open, real(st.s, 3), real(st.s, 4), close,
                            sqlite3_column_int64(st.s, 5)))
        found = Bar{date, open, close};
      else
        bound = latest ? date : date + 1;
    }
    if (!found) continue;
    const Bar& bar = *found;
    // An equal date keeps the bar of the earlier piece.
    if (!best || (latest ? bar.date > best->date : bar.date < best->date)) best = bar;
  }
  return best;
}

std::optional<Bar> Bars::before(const Pieces& pieces, std::int64_t d) const {
  return best(before_sql_, pieces, d, true);
}

std::optional<Bar> Bars::on_or_after(const Pieces& pieces, std::int64_t d) const {
  return best(after_sql_, pieces, d, false);
}

std::string _pct(double r) { return fmt::format("{:+.0f}%", (r - 1.0) * 100.0); }

// Both ratios must be out: a close ratio of 0.5 with an open ratio of 0.98 is not suspect. A NaN
// ratio compares false on both sides and so is never suspect.
bool _suspect(double rc, double ro) {
  const auto [lo, hi] = health::JUMP;
  return (rc < lo || rc > hi) && (ro < lo || ro > hi);
}

std::chrono::year_month_day dt(std::int64_t d) {
  // Years 1 to 9999 only: a year 0 is no calendar date either.
  if (!util::valid_ymd(d)) throw std::invalid_argument(fmt::format("not a valid date: {}", d));
  return std::chrono::year_month_day{std::chrono::year(static_cast<int>(d / 10000)),
                                     std::chrono::month(static_cast<unsigned>(d / 100 % 100)),
                                     std::chrono::day(static_cast<unsigned>(d % 100))};
}

// Goes through real dates because YYYYMMDD integers cannot be subtracted: 20240131 to 20240201 is
// 1 day, not 70.
std::int64_t days_apart(std::int64_t a, std::int64_t b) {
  const auto n = (std::chrono::sys_days(dt(b)) - std::chrono::sys_days(dt(a))).count();
  return n < 0 ? -n : n;
}

std::optional<Move> move_around(const Bars& bars, const Pieces& pieces, std::int64_t ex,
                                const bars::ExDateFactors& events) {
  const std::optional<Bar> pre = bars.before(pieces, ex);
  const std::optional<Bar> post = bars.on_or_after(pieces, ex);
  if (!pre || !post) return std::nullopt;
  if (pre->close == 0 || std::isnan(pre->close)) return std::nullopt;
  if (days_apart(pre->date, post->date) > MAX_GAP_DAYS) return std::nullopt;
  double f = 1.0;
  // The first bar may come days after the ex-date, so every event up to its date counts. With a
  // pre close of 100 and a factor of 0.5, the base is 50, and a post close of 51 gives the ratio
  // 1.02.
  for (const auto& [date, factor] : events)
    if (date > pre->date && date <= post->date && factor > 0) f *= factor;
  const double base = pre->close * f;
  // With the close standing in, both ratios are equal and _suspect rests on the close alone.
  const double post_open = post->open == 0 || std::isnan(post->open) ? post->close : post->open;
  return Move{pre->date, post->date, post->close / base, post_open / base};
}

namespace {

// The list's elements in file order (texts only), or nothing when the file cannot be read or is
// not a JSON array of UTF-8 text.
std::optional<std::vector<std::string>> read_rebuild(const std::filesystem::path& path) {
  try {
    const std::string text = util::read_file(path);
    if (util::first_invalid_utf8(text) != std::string::npos) return std::nullopt;
    const auto j = util::parse_json(text);
    if (!j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : j)
      if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::filesystem::path rebuild_file(const config::Settings& s) { return std::filesystem::path(s.data_dir) / "health"; }

std::filesystem::path rebuild_path(const config::Settings& s, std::string_view x) {
  return rebuild_file(s) / ("rebuild_" + std::string(x) + ".json");
}

// An unreadable list and an empty one look the same to the caller; duplicate entries collapse in
// the set.
std::set<std::string> pending_rebuild(const config::Settings& s, std::string_view x) {
  const auto items = read_rebuild(rebuild_path(s, x));
  if (!items) return {};
  return {items->begin(), items->end()};
}

void clear_rebuild(const config::Settings& s, std::string_view x, const std::set<std::string>& done) {
  const auto path = rebuild_path(s, x);
  nlohmann::ordered_json left = nlohmann::ordered_json::array();
  if (const auto items = read_rebuild(path)) {
    // With A, B and C in the file and A and B done, only C is kept. Remaining entries keep their
    // file order, and "*" is compared like any other text, so it goes only when done holds it.
    for (const auto& e : *items)
      if (!done.contains(e)) left.push_back(e);
  }
  try {
    if (left.empty()) {
      std::error_code ec;
      util::remove_path(path, ec);
    } else {
      util::write_file_atomic(path, util::dump(left));
    }
  } catch (const std::exception&) {
    // The list stays as it was; the next export reads it again.
  }
}

}  // namespace kestrix::accuracy
