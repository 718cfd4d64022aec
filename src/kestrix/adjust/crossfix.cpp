/*
 * Finds price-changing events that the other exchange lists and this one lacks, and keeps those
 * that this exchange's own prices bear out. refresh() is the entry point for a run: it compares a
 * short signature of both databases with the stored one, and only when that differs or the file is
 * gone does it call compute() and rewrite the CSV. compute() joins the two exchanges by ISIN and
 * tests each foreign event against the raw price move. load() reads the CSV back as overrides,
 * independently of the databases. All SQL written here goes through Query, which turns SQLite
 * errors into StoreError, and ReadOnlyStore holds the other database only as long as it is being
 * read.
 */
#include "kestrix/adjust/crossfix.hpp"

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kestrix/adjust/moves.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/csv.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::crossfix {

namespace fs = std::filesystem;

namespace {

const auto logger = logging::get("kestrix.crossfix");

// Events whose factor lies this close to 1 change nothing.
constexpr double UNIT_EPS = 0.000001;
// Own factors within this relative distance of the other exchange's count as listed.
constexpr double SAME_FACTOR = 0.01;
// A factor of 1/3 is therefore kept as 0.33333333.
constexpr int FACTOR_DECIMALS = 8;
constexpr int LOCK_WAIT_MS = 30000;
// Part of every stored signature, so changing this text makes all of them differ and forces each
// exchange to compare again.
constexpr std::string_view SIG_MARK = "v2";

// Everything the file gives until a read fails; "" when it cannot be opened. Something that is
// no file in its place (a named pipe, a device) is never opened: it holds no event.
std::string read_what_we_can(const fs::path& p) {
  // The descriptor closes itself on every return path.
  util::UniqueFd fd;
  try {
    fd = util::open_file(p, O_RDONLY, 0, "cannot read");
  } catch (const std::system_error&) {
    return {};
  }
  std::string text;
  char buf[65536];
  // Both end of file (0) and a read error (negative) end the loop, so text read before an error is
  // still returned.
  for (ssize_t n; fd.get() >= 0 && (n = util::disk().read(fd.get(), buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// A finished prepared statement, finalized on every way out.
class Query {
 public:
  Query(sqlite3* con, const char* sql) : con_(con) {
    if (con == nullptr) throw store::StoreError(SQLITE_MISUSE, "database connection is closed");
    // When this fails the constructor throws and the destructor does not run; nothing leaks,
    // because SQLite leaves the statement null on a failed prepare.
    const int rc = sqlite3_prepare_v2(con, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(rc);
  }
  ~Query() { sqlite3_finalize(stmt_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // True while there is a row and false at the end. Any other result throws, so a loop over step()
  // cannot take a failed read for the end of the data.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(rc);
  }
  std::string text(int i) const {
    // The text must be fetched before its byte count, since fetching may convert the value and
    // change its length. The result is copied because SQLite's pointer lasts only until the next
    // step or finalize. NULL becomes an empty string.
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }
  std::int64_t int64(int i) const { return sqlite3_column_int64(stmt_, i); }
  // NULL becomes NaN instead of SQLite's 0.0, so a missing factor stays distinct from a stored
  // zero.
  double real(int i) const {
    return sqlite3_column_type(stmt_, i) == SQLITE_NULL ? NAN : sqlite3_column_double(stmt_, i);
  }

 private:
  // Must be called straight after the failing SQLite call, because the message describes the
  // connection's latest error.
  [[noreturn]] void fail(int rc) const { throw store::StoreError(rc, sqlite3_errmsg(con_)); }

  sqlite3* con_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Gives 0 for no row and also for NULL, which is what MAX returns over an empty table.
std::int64_t scalar_on(sqlite3* con, const char* sql) {
  Query q(con, sql);
  return q.step() ? q.int64(0) : 0;
}

std::string other_exchange(std::string_view x) { return x == "NSE" ? "BSE" : "NSE"; }

bool both_ticked(const config::Settings& s) {
  return s.exchanges.value_or("NSE", false) && s.exchanges.value_or("BSE", false);
}

// "+.0f" of the raw close move in percent, then the own factor when one was listed near.
std::string price_move(double rc, const std::optional<double>& mine_f) {
  // A close ratio of 0.2 gives (0.2 - 1) * 100 = -80, written as "-80% raw close on this
  // exchange".
  std::string text = util::cformat("%+.0f", (rc - 1) * 100) + "% raw close on this exchange";
  if (mine_f) text += "; this exchange listed " + util::fmt_g(*mine_f);
  return text;
}

// Own events of one stock that change prices.
std::vector<std::pair<std::int64_t, double>> own_events(const corpactions::EventMap& mine,
                                                        const std::string& k) {
  // Stays empty for a stock without events, which compute() then treats as having nothing near any
  // date.
  std::vector<std::pair<std::int64_t, double>> own;
  if (const auto* events = mine.find(k)) {
    for (const auto& [d, f] : *events) {
      if (f > 0 && std::abs(f - 1) > UNIT_EPS) own.emplace_back(d, f);
    }
  }
  return own;
}

}  // namespace

// ---- The confirmed-event file ------------------------------------------------------------

fs::path path(const config::Settings& settings, std::string_view x) {
  return settings.paths(x).review_dir / FILE_NAME;
}

corpactions::EventOverrides load(const config::Settings& settings, std::string_view x) {
  corpactions::EventOverrides out;
  try {
    const fs::path p = path(settings, x);
    std::string text = read_what_we_can(p);
    // With "a", a line feed, "b" and then a bad byte, the fault is at offset 3, the last line end
    // before it at offset 1, and the text is cut to its first 2 bytes. Without an earlier line end
    // nothing is kept.
    if (const std::size_t valid = util::first_invalid_utf8(text); valid != std::string::npos) {
      // Only the whole lines before the first bad byte count.
      const std::size_t eol = text.find_last_of("\r\n", valid == 0 ? 0 : valid - 1);
      text.resize(eol == std::string::npos || valid == 0 ? 0 : eol + 1);
    }

    util::ReadOptions opt;
    opt.strip_bom = false;  // a header beginning with a BOM names no "symbol" column
    const util::CsvTable table = util::read_table(text, opt);
    const int cs = table.col("symbol"), ce = table.col("ex_date"), cf = table.col("factor");
    // Columns are found by name, so their order is free, but a file lacking one of the three gives
    // no overrides at all.
    if (cs < 0 || ce < 0 || cf < 0) return out;

    const auto max_col = static_cast<std::size_t>(std::max({cs, ce, cf}));
    for (const util::Record row : table.rows()) {
      // A short row must be passed over before it is indexed; the check covers the rightmost of
      // the three columns.
      if (row.size() <= max_col) continue;
      const std::string_view sym = row[static_cast<std::size_t>(cs)];
      const std::string_view ed = row[static_cast<std::size_t>(ce)];
      const std::string_view fa = row[static_cast<std::size_t>(cf)];
      if (sym.empty() || ed.empty() || fa.empty()) continue;
      const auto date = util::parse_int(ed);
      const auto factor = util::parse_double(fa);
      // "nan" is no number either: as an override it would clear the stored events near its
      // date and then be dropped by the adjustment, losing a real split.
      if (!date || !factor || std::isnan(*factor)) continue;
      // A factor no split or bonus can have (0 wipes prices, 1e300 cannot be exported) would
      // replace the stock's real events near its date.
      if (!corpactions::plausible_factor(*factor)) {
        logger.warning("Ignoring the confirmed event of {} on {} in {}: factor {} is not a split or bonus factor", sym,
                       *date, FILE_NAME, fa);
        continue;
      }
      out.set({std::string(sym), *date}, *factor);
    }
  } catch (const std::exception& e) {
    // Rows already placed in the result before the exception are still returned.
    logger.warning("Could not read the confirmed-event file: {}", e.what());
  }
  return out;
}

// With no events the text is the header alone. refresh() writes that too, so the file exists and
// the next unchanged run can stop early.
std::string file_text(const std::vector<ConfirmedEvent>& rows) {
  std::string text = util::csv_line({HEADER.begin(), HEADER.end()});
  for (const auto& r : rows) {
    text += util::csv_line({r.symbol, std::to_string(r.ex_date), util::float_text(r.factor), r.confirmed_by,
                            r.other_symbol, r.price_move});
  }
  return text;
}

// ---- Read-only view of the other database -------------------------------------------------

ReadOnlyStore::ReadOnlyStore(const fs::path& db) : path_(db) {
  // First: while the file is being replaced it may not even be there.
  reading_ = std::make_unique<readers::Reading>(db);
  if (!*reading_) {
    reading_.reset();
    throw store::StoreError(SQLITE_BUSY, fmt::format("{} is being restored from its backup", db.filename().string()));
  }
  std::error_code ec;
  // Resolves symbolic links, and fails here with a clear message when the file is missing.
  const fs::path real = fs::canonical(db, ec);
  if (ec) {
    reading_.reset();
    throw store::StoreError(SQLITE_CANTOPEN, fmt::format("cannot open {}: {}", db.string(), ec.message()));
  }
  path_ = real;
  const int rc = sqlite3_open_v2(real.c_str(), &con_, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied before close(), since it belongs to the connection. SQLite may hand
    // back a handle even when opening fails, and the destructor does not run for a constructor
    // that throws, so close() is called by hand.
    std::string msg = con_ ? sqlite3_errmsg(con_) : sqlite3_errstr(rc);
    close();
    throw store::StoreError(rc, fmt::format("cannot open {}: {}", real.string(), msg));
  }
  sqlite3_busy_timeout(con_, LOCK_WAIT_MS);
}

ReadOnlyStore::~ReadOnlyStore() { close(); }

// Can be called repeatedly, as the pointer is cleared. Later queries on this object then throw
// StoreError from Query's null check.
void ReadOnlyStore::close() noexcept {
  if (con_ != nullptr) sqlite3_close_v2(con_);
  con_ = nullptr;
  reading_.reset();  // after the connection: a restore may replace the file now
}

std::vector<store::CorpAction> ReadOnlyStore::corp_actions() {
  std::vector<store::CorpAction> out;
  Query q(con_, "SELECT symbol, ex_date, kind, factor, subject FROM corp_actions");
  while (q.step()) out.push_back({q.text(0), q.int64(1), q.text(2), q.real(3), q.text(4)});
  return out;
}

std::vector<corpactions::SymbolChange> ReadOnlyStore::symbol_changes() {
  std::vector<corpactions::SymbolChange> out;
  Query q(con_, "SELECT old, new, date FROM symbol_changes ORDER BY date");
  while (q.step()) out.push_back({q.text(0), q.text(1), q.int64(2)});
  return out;
}

std::map<std::string, std::string> ReadOnlyStore::isins() {
  std::map<std::string, std::string> out;
  // The filter drops NULL as well as empty ISINs, so a symbol with neither is absent from the map.
  Query q(con_, "SELECT symbol, MAX(isin) FROM sym_range WHERE isin<>'' GROUP BY symbol");
  while (q.step()) out[q.text(0)] = q.text(1);
  return out;
}

std::int64_t ReadOnlyStore::scalar(const char* sql) { return scalar_on(con_, sql); }

// ---- The comparison ----------------------------------------------------------------------

std::map<std::string, std::string> by_isin(const std::map<std::string, std::string>& isins,
                                           const corpactions::SymbolMap& smap) {
  std::map<std::string, std::string> out;
  for (const auto& [raw, isin] : isins) {
    if (isin.size() != 12 || !util::starts_with(isin, "IN")) continue;
    // Raw symbols from before and after a rename resolve to the same current symbol, so it does
    // not matter which of them sets the value.
    out[isin] = smap.resolve(raw, 0);
  }
  return out;
}

// Builds both event maps under current symbols, joins them by ISIN and tests each foreign event in
// turn. An event is accepted only if it is not already listed here, the prices on both sides of
// its date exist, and the move fits the foreign factor but not the own one.
std::vector<ConfirmedEvent> compute(RunContext& run, std::string_view other_x) {
  const config::Settings& s = run.settings();
  store::Store& st = run.store();
  const fs::path other_db = s.paths(other_x).db_path;
  if (!fs::exists(other_db)) return {};

  // This exchange's side; the confirmed file takes no part in the comparison.
  const corpactions::SymbolMap smap(st.symbol_changes());
  std::vector<std::string> raws;
  for (const auto& [sym, range] : st.symbol_ranges(s.series)) raws.push_back(sym);
  const corpactions::PieceMap pieces = smap.pieces(raws);
  std::vector<std::string> keys;
  keys.reserve(pieces.size());
  for (const auto& [k, p] : pieces) keys.push_back(k);
  // The user's manual events count as this exchange's own, so an event entered by hand with the
  // same factor is not confirmed a second time.
  const corpactions::EventOverrides manual = run.manual(run.display_symbols(keys));
  const corpactions::EventMap mine = corpactions::events_by_symbol(st, smap, manual);
  const auto me = by_isin(st.isins(), smap);

  // The other exchange's stored list alone: none of its manual or confirmed events.
  corpactions::EventMap theirs;
  std::map<std::string, std::string> them;
  {
    // The enclosing block closes this connection before the price lookups begin, so a restore of
    // the other database need not wait for them.
    ReadOnlyStore ro(other_db);
    const corpactions::SymbolMap osmap(ro.symbol_changes());
    theirs = corpactions::events_by_symbol(ro, osmap, corpactions::EventOverrides{});
    them = by_isin(ro.isins(), osmap);
  }

  const accuracy::Bars bars(st.con(), s.series);
  std::vector<ConfirmedEvent> rows;
  for (const auto& [isin, k] : me) {
    const auto other = them.find(isin);
    if (other == them.end()) continue;
    const std::string& ok_ = other->second;
    const auto* stock_pieces = pieces.find(k);
    // An ISIN can belong to a symbol with no bars in the configured series; there are then no
    // prices to test against.
    if (stock_pieces == nullptr) continue;
    const auto* their_events = theirs.find(ok_);
    if (their_events == nullptr) continue;
    const auto own = own_events(mine, k);

    for (const auto& [e, f] : *their_events) {
      if (f <= 0 || std::abs(f - 1) < UNIT_EPS) continue;
      bool near = false;
      // Own factors near the date are multiplied together because one exchange may list as a
      // single event what the other lists as two. Own events of 0.2 and 0.5 give 0.1, which
      // matches a foreign 0.1 and is skipped below.
      double mine_f = 1.0;
      for (const auto& [d, g] : own) {
        if (accuracy::days_apart(d, e) <= NEAR_DAYS) {
          near = true;
          mine_f *= g;
        }
      }
      if (near && std::abs(mine_f / f - 1) <= SAME_FACTOR) continue;  // already listed here

      // No events are passed, so the ratios are the raw moves with no factor taken out.
      const auto mv = accuracy::move_around(bars, *stock_pieces, e, {});
      if (!mv) continue;
      const double rc = mv->close_ratio, rop = mv->open_ratio;
      // For a factor of 0.5, a close going from 200 to 104 gives a ratio of 0.52, which is 4% off
      // and passes. Any NaN makes these comparisons false, so it never confirms an event.
      const bool fits_theirs = std::abs(rc / f - 1) < CLOSE_TOL && std::abs(rop / f - 1) < OPEN_TOL;
      // A nearby own factor that explains the close is kept. With 0.55 listed here, 0.5 there and
      // a close ratio of 0.52, both fit and the foreign event is dropped.
      const bool fits_mine = near && std::abs(rc / mine_f - 1) < CLOSE_TOL;
      if (!fits_theirs || fits_mine) continue;
      rows.push_back({k, e, util::round_decimal(f, FACTOR_DECIMALS), std::string(other_x), ok_,
                      price_move(rc, near ? std::optional<double>(mine_f) : std::nullopt)});
    }
  }
  return rows;
}

// Dividing by 100 cuts the day from the date, so 20240315 enters as 202403. A new trading day
// alone does not change the signature, but a new month does.
std::string signature(std::int64_t other_actions, std::int64_t other_last_ok, std::int64_t own_actions,
                      std::int64_t own_changes) {
  return fmt::format("['{}', {}, {}, {}, {}]", SIG_MARK, other_actions, other_last_ok / 100, own_actions,
                     own_changes);
}

int refresh(RunContext& run) {
  const config::Settings& s = run.settings();
  if (!both_ticked(s)) return 0;
  const std::string x = run.exchange();
  const std::string other_x = other_exchange(x);
  std::error_code ec;
  const fs::path other_db = s.paths(other_x).db_path;
  // The overload with an error code is used because this line stands outside the try block; a file
  // system error counts as no database.
  if (!fs::exists(other_db, ec)) return 0;

  try {
    std::int64_t other_actions = 0, other_last = 0;
    {
      // Closed again before compute() opens its own connection, so an unchanged signature costs
      // only two short queries there.
      ReadOnlyStore ro(other_db);
      other_actions = ro.scalar("SELECT COUNT(*) FROM corp_actions");
      other_last = ro.scalar("SELECT MAX(date) FROM days WHERE status='ok'");
    }
    store::Store& st = run.store();
    const std::string sig = signature(other_actions, other_last,
                                      scalar_on(st.con(), "SELECT COUNT(*) FROM corp_actions"),
                                      scalar_on(st.con(), "SELECT COUNT(*) FROM symbol_changes"));

    const fs::path p = path(s, x);
    // The file is checked too, so deleting it is enough to have it rebuilt.
    if (st.get_meta(SIG_KEY) == sig && fs::exists(p)) return -1;

    const std::vector<ConfirmedEvent> rows = compute(run, other_x);
    util::make_folders(p.parent_path());
    // Replaced whole, so a failure never leaves part of the new rows to be applied.
    util::write_file_atomic(p, file_text(rows));
    // Stored last: if computing or writing throws, the old signature remains and the next run
    // tries again.
    st.set_meta(SIG_KEY, sig);

    if (!rows.empty()) {
      fs::path shown = p.lexically_relative(s.data_dir);
      // The relative path is empty when none can be formed, for example across different roots;
      // the full path is then logged.
      if (shown.empty()) shown = p;
      logger.info("{}: {} split/bonus event(s) missing from {}'s list were confirmed by {} and are applied ({})",
                  x, rows.size(), x, other_x, shown.string());
    }
    return static_cast<int>(rows.size());
  } catch (const std::exception& e) {
    logger.warning("{}: NSE/BSE event comparison skipped: {}", x, e.what());
    return 0;
  }
}

}  // namespace kestrix::crossfix
