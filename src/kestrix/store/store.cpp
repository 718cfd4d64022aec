#include "kestrix/store/store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <tuple>
#include <unordered_set>
#include <type_traits>

#include "kestrix/logging.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::store {

namespace fs = std::filesystem;

const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS bars (
  symbol TEXT, series TEXT, date INTEGER,
  open REAL, high REAL, low REAL, close REAL,
  volume INTEGER, isin TEXT,
  PRIMARY KEY (symbol, series, date)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS days (
  date INTEGER PRIMARY KEY, status TEXT, rows INTEGER, fetched_at TEXT
);
CREATE TABLE IF NOT EXISTS names (
  symbol TEXT PRIMARY KEY, name TEXT, isin TEXT
);
CREATE TABLE IF NOT EXISTS corp_actions (
  symbol TEXT, ex_date INTEGER, kind TEXT, factor REAL, subject TEXT,
  PRIMARY KEY (symbol, ex_date, kind, factor)
);
CREATE TABLE IF NOT EXISTS ca_review (
  symbol TEXT, ex_date INTEGER, subject TEXT,
  PRIMARY KEY (symbol, ex_date, subject)
);
CREATE TABLE IF NOT EXISTS symbol_changes (
  old TEXT, new TEXT, date INTEGER,
  PRIMARY KEY (old, new, date)
);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY, value TEXT
);
CREATE TABLE IF NOT EXISTS export_state (
  symbol TEXT PRIMARY KEY, sig TEXT, last_date INTEGER
);
CREATE TABLE IF NOT EXISTS scrips (
  code TEXT PRIMARY KEY, ticker TEXT, name TEXT, status TEXT, grp TEXT, isin TEXT
);
CREATE TABLE IF NOT EXISTS backfill (
  code TEXT PRIMARY KEY, status TEXT, rows INTEGER, fetched_at TEXT
);
CREATE TABLE IF NOT EXISTS index_bars (
  name TEXT, date INTEGER,
  open REAL, high REAL, low REAL, close REAL, volume INTEGER,
  PRIMARY KEY (name, date)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS index_days (
  date INTEGER PRIMARY KEY, status TEXT
);
CREATE TABLE IF NOT EXISTS watchlists (
  list TEXT, symbol TEXT,
  PRIMARY KEY (list, symbol)
);
CREATE TABLE IF NOT EXISTS scrip_industry (
  code TEXT PRIMARY KEY, industry TEXT
);
CREATE TABLE IF NOT EXISTS sym_range (
  symbol TEXT, series TEXT, first INTEGER, last INTEGER, isin TEXT,
  PRIMARY KEY (symbol, series)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS sym_range_ins AFTER INSERT ON bars BEGIN
  INSERT INTO sym_range (symbol, series, first, last, isin)
  VALUES (new.symbol, new.series, new.date, new.date, COALESCE(new.isin, ''))
  ON CONFLICT (symbol, series) DO UPDATE SET
    first = MIN(first, excluded.first),
    last = MAX(last, excluded.last),
    isin = MAX(isin, excluded.isin);
END;
CREATE TRIGGER IF NOT EXISTS sym_range_del AFTER DELETE ON bars BEGIN
  UPDATE sym_range SET
    first = (SELECT MIN(date) FROM bars WHERE symbol = old.symbol AND series = old.series),
    last = (SELECT MAX(date) FROM bars WHERE symbol = old.symbol AND series = old.series)
  WHERE symbol = old.symbol AND series = old.series;
  DELETE FROM sym_range
  WHERE symbol = old.symbol AND series = old.series AND first IS NULL;
END;
CREATE TABLE IF NOT EXISTS export_notes (
  symbol TEXT, kind TEXT, date INTEGER, issue TEXT, detail TEXT
);
CREATE INDEX IF NOT EXISTS export_notes_sym ON export_notes (symbol);
CREATE TABLE IF NOT EXISTS prev_close (
  symbol TEXT, series TEXT, date INTEGER, prev REAL,
  PRIMARY KEY (symbol, series, date)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS latest_info (
  symbol TEXT PRIMARY KEY, ticker TEXT, name TEXT, date INTEGER
);
CREATE TABLE IF NOT EXISTS late_bars (
  symbol TEXT PRIMARY KEY, date INTEGER
);
)sql";

namespace {

const auto logger = logging::get("kestrix.store");

constexpr const char* RANGES_KEY = "sym_range_ready";
constexpr const char* MISSING_DAYS_KEY = "missing_days";

// Rows of one batch, written to the real tables with one statement per table. Besides being
// fast, this keeps the writer's savepoint cheap: row-by-row inserts inside a savepoint journal
// the same pages again for every row.
constexpr const char* STAGE_SCHEMA =
    "CREATE TEMP TABLE IF NOT EXISTS kestrix_stage ("
    " symbol TEXT, series TEXT, date INTEGER, open REAL, high REAL, low REAL, close REAL,"
    " volume INTEGER, isin TEXT, name TEXT, ticker TEXT, prev REAL);"
    "CREATE TEMP TABLE IF NOT EXISTS kestrix_held ("
    " symbol TEXT, series TEXT, date INTEGER, open REAL, high REAL, low REAL, close REAL,"
    " volume INTEGER, isin TEXT, prev REAL)";

// "?,?,?" for n parameters.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// Number of failed tries in an "error<N>" mark; "error" alone is one.
std::int64_t error_tries(std::string_view status) {
  std::string_view rest = status.substr(5);
  if (rest.empty()) return 1;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size())
    throw std::runtime_error(fmt::format("unreadable older-history mark \"{}\"", status));
  return n;
}

bool starts_with_error(std::string_view status) { return status.substr(0, 5) == "error"; }

// A connection to the file with extended result codes. A reader (the weekly copy, the other
// exchange's cross-check) may hold the file for a moment: the connection waits for it rather
// than fail at its first write. Throws StoreError naming the file.
sqlite3* open_connection(const fs::path& path, int flags) {
  // A named pipe, socket or device in the database's place is never opened: SQLite would wait on
  // a pipe for good. (A folder there is SQLite's to refuse, as it does at once.)
  if (const auto code = util::not_a_file(path); code && code->value() != 4)
    throw StoreError(SQLITE_CANTOPEN, fmt::format("Database {}: {}", path.filename().string(), code->message()));
  sqlite3* con = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &con, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string msg = con ? sqlite3_errmsg(con) : sqlite3_errstr(rc);
    const int sys = con ? sqlite3_system_errno(con) : 0;
    sqlite3_close_v2(con);
    throw StoreError(rc, fmt::format("cannot open database {}: {}", path.string(), msg), sys, path);
  }
  sqlite3_extended_result_codes(con, 1);
  sqlite3_busy_timeout(con, BUSY_TIMEOUT_MS);
  return con;
}

// Whether a first read of the schema fails for want of the WAL's shared-memory file (it cannot
// be made or opened: an I/O or read-only error), not because the file is busy or bad.
bool needs_shared_memory(sqlite3* con) {
  const int rc = sqlite3_exec(con, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) & 0xff;
  return rc == SQLITE_IOERR || rc == SQLITE_CANTOPEN || rc == SQLITE_READONLY;
}

// Whether the database's WAL journal is missing or empty.
bool journal_empty(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path.string() + "-wal", ec);
  return ec || size == 0;
}

}  // namespace

// A cached statement in use: binds by position (from 1), steps, reads columns, and resets
// itself when it goes out of scope so that no read stays open on the connection.
class Store::Stmt {
 public:
  Stmt(Store& store, std::string_view sql) : store_(store), st_(store.prepared(sql)) {}
  ~Stmt() { sqlite3_reset(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Text is bound without a copy: it must live until the next step() returns.
  Stmt& bind(int i, std::string_view v) {
    check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(st_, i, v));
    return *this;
  }
  Stmt& bind(int i, double v) {
    check(sqlite3_bind_double(st_, i, v));
    return *this;
  }
  Stmt& bind_null(int i) {
    check(sqlite3_bind_null(st_, i));
    return *this;
  }

  // True while a row is ready; false when done. Throws StoreError on failure.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    store_.fail(rc);
  }
  // Runs a write to its end and makes the statement ready for the next row.
  void run() {
    while (step()) {
    }
    reset();
  }
  // Ends the current pass; bindings stay until rebound.
  void reset() { sqlite3_reset(st_); }

  bool null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
  std::int64_t i64(int c) const { return sqlite3_column_int64(st_, c); }
  // A missing price reads as NaN, never as 0.
  double real(int c) const {
    return null(c) ? std::numeric_limits<double>::quiet_NaN() : sqlite3_column_double(st_, c);
  }
  std::string_view text_view(int c) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, c)))
             : std::string_view();
  }
  std::string text(int c) const { return std::string(text_view(c)); }
  std::optional<std::int64_t> opt_i64(int c) const {
    return null(c) ? std::nullopt : std::optional<std::int64_t>(i64(c));
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) store_.fail(rc);
  }
  Store& store_;
  sqlite3_stmt* st_;
};

// Makes one writer all-or-nothing inside the connection's open transaction: what the writer
// did is undone when it leaves without release(); earlier pending writes stay.
class Store::Savepoint {
 public:
  explicit Savepoint(Store& store) : store_(store) {
    store_.begin_write();
    store_.exec_cached("SAVEPOINT kestrix_write");
  }
  ~Savepoint() {
    if (released_ || !store_.con_) return;
    // Errors are ignored: SQLite may already have rolled the whole transaction back.
    sqlite3_exec(store_.con_, "ROLLBACK TO kestrix_write", nullptr, nullptr, nullptr);
    sqlite3_exec(store_.con_, "RELEASE kestrix_write", nullptr, nullptr, nullptr);
  }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  void release() {
    store_.exec_cached("RELEASE kestrix_write");
    released_ = true;
  }

 private:
  Store& store_;
  bool released_ = false;
};

// ---------------------------------------------------------------- connection and bookkeeping

Store::Store(const fs::path& path, Access access)
    : path_(path), read_only_(access == Access::read_only), clock_([] { return std::chrono::system_clock::now(); }) {
  if (read_only_) {
    con_ = open_read_only(path);
    try {
      set_lean_reads(false);
      exec("PRAGMA temp_store=MEMORY");
    } catch (...) {
      close();
      throw;
    }
    return;
  }
  if (path.has_parent_path()) util::make_folders(path.parent_path());
  con_ = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
  try {
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    set_lean_reads(false);
    exec("PRAGMA temp_store=MEMORY");
    exec(SCHEMA);
    exec(STAGE_SCHEMA);
    if (get_meta(RANGES_KEY) != "1") {
      Stmt any(*this, "SELECT 1 FROM bars LIMIT 1");
      if (!any.step()) set_meta(RANGES_KEY, "1");
    }
  } catch (...) {
    close();
    throw;
  }
}

Store::Store(Store&& other) noexcept
    : con_(std::exchange(other.con_, nullptr)),
      path_(std::move(other.path_)),
      read_only_(other.read_only_),
      stmts_(std::move(other.stmts_)),
      ranges_ready_(other.ranges_ready_),
      hold_bars_(other.hold_bars_),
      held_(std::exchange(other.held_, false)),
      background_checkpoint_(std::move(other.background_checkpoint_)),
      clock_(std::move(other.clock_)) {
  other.stmts_.clear();
}

Store::~Store() { close(); }

void Store::close() noexcept {
  try {
    wait_for_checkpoint();
  } catch (const std::exception& e) {  // the journal stays, and the next connection moves it
    logger.error("{}", e.what());
  }
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  stmts_.clear();
  if (con_) {
    // close_v2 defers the close until statements that other modules left open are finalized.
    sqlite3_close_v2(con_);
    con_ = nullptr;
  }
}

void Store::require_open() const {
  if (!con_) throw StoreError(SQLITE_MISUSE, fmt::format("database {} is closed", path_.string()));
}

[[noreturn]] void Store::fail(int rc) const {
  throw StoreError(rc, fmt::format("database {}: {}", path_.string(), con_ ? sqlite3_errmsg(con_) : sqlite3_errstr(rc)),
                   con_ ? sqlite3_system_errno(con_) : 0, path_);
}

sqlite3_stmt* Store::prepared(std::string_view sql) {
  require_open();
  auto it = stmts_.find(std::string(sql));
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(con_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  stmts_.emplace(std::string(sql), st);
  return st;
}

void Store::exec(const char* sql) {
  require_open();
  int rc = sqlite3_exec(con_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

// For the short statements run thousands of times (savepoints): parsed once.
void Store::exec_cached(std::string_view sql) {
  sqlite3_stmt* st = prepared(sql);
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(rc);
}

void Store::begin_write() {
  require_open();
  if (sqlite3_get_autocommit(con_)) exec_cached("BEGIN");
}

void Store::commit() {
  require_open();
  if (sqlite3_get_autocommit(con_)) return;
  if (held_) write_held();
  exec("COMMIT");
}

void Store::hold_bars(bool on) {
  require_open();
  if (!on && held_) commit();
  hold_bars_ = on;
}

// The held rows go in key order: each page of bars and prev_close is then visited once for
// all the days that touch it, instead of once per day. Of rows with one key, the last saved
// wins, as with one day at a time.
void Store::write_held() {
  Savepoint sp(*this);
  exec(
      "INSERT OR REPLACE INTO main.bars "
      "(symbol, series, date, open, high, low, close, volume, isin) "
      "SELECT symbol, series, date, open, high, low, close, volume, isin "
      "FROM temp.kestrix_held ORDER BY symbol, series, date, rowid");
  exec(
      "INSERT OR REPLACE INTO main.prev_close (symbol, series, date, prev) "
      "SELECT symbol, series, date, prev FROM temp.kestrix_held WHERE prev > 0 "
      "ORDER BY symbol, series, date, rowid");
  exec("DELETE FROM temp.kestrix_held");
  sp.release();
  held_ = false;
}

void Store::set_lean_reads(bool on) {
  require_open();
  // Cache in KiB (negative) and the size of the file mapped into memory.
  exec(on ? "PRAGMA cache_size=-4000" : "PRAGMA cache_size=-200000");
  exec(on ? "PRAGMA mmap_size=0" : "PRAGMA mmap_size=1073741824");
}

void Store::set_auto_checkpoint(bool on) {
  require_open();
  sqlite3_wal_autocheckpoint(con_, on ? 1000 : 0);  // 1000 pages: SQLite's default
}

namespace {
// Busy only means that a reader (or a checkpoint of another connection) holds some frames back;
// they move at the next checkpoint.
bool checkpoint_failed(int rc) {
  return rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED;
}
}  // namespace

void Store::checkpoint() {
  require_open();
  wait_for_checkpoint();
  if (const int rc = sqlite3_wal_checkpoint_v2(con_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      checkpoint_failed(rc))
    fail(rc);
}

void Store::checkpoint_in_background() {
  require_open();
  const auto earlier = std::make_shared<std::future<void>>(std::move(background_checkpoint_));
  try {
    background_checkpoint_ = std::async(std::launch::async, [path = path_, earlier] {
      if (earlier->valid()) earlier->get();  // one at a time; an error of that one is this one's
      logging::set_thread_name("checkpoint");
      sqlite3* con = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX);
      // The same syncs as the store's own checkpoint: the journal before the copy, the file after.
      int rc = sqlite3_exec(con, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_wal_checkpoint_v2(con, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (!checkpoint_failed(rc)) {
        sqlite3_close_v2(con);
        return;
      }
      StoreError error(rc, fmt::format("database {}: {}", path.string(), sqlite3_errmsg(con)),
                       sqlite3_system_errno(con), path);
      sqlite3_close_v2(con);
      throw error;
    });
  } catch (const std::system_error&) {  // no thread to spare
    if (earlier->valid()) earlier->get();
    checkpoint();
  }
}

void Store::wait_for_checkpoint() {
  if (!background_checkpoint_.valid()) return;
  std::future<void> done = std::move(background_checkpoint_);
  done.get();
}

std::string Store::now_stamp() const { return util::iso_stamp(util::local_now(clock_())); }

void Store::ensure_ranges() {
  if (ranges_ready_) return;
  if (get_meta(RANGES_KEY) == "1") {
    ranges_ready_ = true;
    return;
  }
  {
    Stmt any(*this, "SELECT 1 FROM bars LIMIT 1");
    if (any.step())
      logger.info("Building the per-stock summary (once, can take a few minutes on a large database)");
  }
  if (read_only_) {
    // Unqualified names find the temporary table first, so every reader of sym_range uses it.
    exec(
        "CREATE TEMP TABLE IF NOT EXISTS sym_range AS "
        "SELECT symbol, series, MIN(date) AS first, MAX(date) AS last, COALESCE(MAX(isin), '') AS isin "
        "FROM bars GROUP BY symbol, series");
    ranges_ready_ = true;
    return;
  }
  Savepoint sp(*this);
  exec("DELETE FROM sym_range");
  exec(
      "INSERT INTO sym_range (symbol, series, first, last, isin) "
      "SELECT symbol, series, MIN(date), MAX(date), COALESCE(MAX(isin), '') "
      "FROM bars GROUP BY symbol, series");
  Stmt(*this, "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)")
      .bind(1, std::string_view(RANGES_KEY))
      .bind(2, std::string_view("1"))
      .run();
  sp.release();
  commit();
  ranges_ready_ = true;
}

bool Store::ranges_complete() { return ranges_ready_ || get_meta(RANGES_KEY) == "1"; }

std::optional<std::string> Store::get_meta(std::string_view key, std::optional<std::string> def) {
  Stmt q(*this, "SELECT value FROM meta WHERE key = ?");
  q.bind(1, key);
  if (!q.step()) return def;
  if (q.null(0)) return std::nullopt;
  return q.text(0);
}

void Store::set_meta(std::string_view key, std::string_view value) {
  begin_write();
  Stmt(*this, "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)").bind(1, key).bind(2, value).run();
  commit();
}

std::map<std::int64_t, std::string> Store::day_status() {
  std::map<std::int64_t, std::string> out;
  Stmt q(*this, "SELECT date, status FROM days");
  while (q.step()) out.emplace(q.i64(0), q.text(1));
  return out;
}

void Store::mark_day(std::int64_t d, std::string_view status, std::int64_t rows, bool commit) {
  std::string stamp = now_stamp();
  begin_write();
  Stmt(*this, "INSERT OR REPLACE INTO days (date, status, rows, fetched_at) VALUES (?, ?, ?, ?)")
      .bind(1, d)
      .bind(2, status)
      .bind(3, rows)
      .bind(4, std::string_view(stamp))
      .run();
  if (commit) this->commit();
}

std::optional<std::int64_t> Store::last_ok_day() {
  Stmt q(*this, "SELECT MAX(date) FROM days WHERE status = 'ok'");
  q.step();
  return q.opt_i64(0);
}

std::optional<std::int64_t> Store::first_ok_day() {
  Stmt q(*this, "SELECT MIN(date) FROM days WHERE status = 'ok'");
  q.step();
  return q.opt_i64(0);
}

std::map<std::int64_t, std::string> Store::missing_days() {
  std::map<std::int64_t, std::string> out;
  const auto text = get_meta(MISSING_DAYS_KEY);
  if (!text) return out;
  const nlohmann::ordered_json j = util::parse_json(*text, false);
  if (!j.is_object()) return out;
  for (const auto& [key, why] : j.items()) {
    const auto day = util::parse_int(key);
    if (day && util::valid_ymd(*day) && why.is_string()) out.emplace(*day, why.get<std::string>());
  }
  return out;
}

void Store::set_missing_days(const std::map<std::int64_t, std::string>& days) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [day, why] : days) util::append_member(j, std::to_string(day), why);
  set_meta(MISSING_DAYS_KEY, util::dump(j));
}

void Store::unmark_holidays(std::optional<std::int64_t> before, const std::vector<std::int64_t>& dates) {
  Savepoint sp(*this);
  if (!dates.empty()) {
    Stmt del(*this, "DELETE FROM days WHERE date = ? AND status = 'holiday'");
    for (std::int64_t d : dates) {
      del.bind(1, d);
      del.run();
    }
  }
  if (before) Stmt(*this, "DELETE FROM days WHERE date < ? AND status = 'holiday'").bind(1, *before).run();
  sp.release();
  commit();
}

std::int64_t Store::recent_day(int n) {
  if (n < 1) throw std::invalid_argument("recent_day: n must be at least 1");
  Stmt q(*this, "SELECT date FROM days WHERE status = 'ok' ORDER BY date DESC LIMIT ?");
  q.bind(1, static_cast<std::int64_t>(n));
  int got = 0;
  std::int64_t last = 0;
  while (q.step()) {
    last = q.i64(0);
    ++got;
  }
  return got == n ? last : 0;
}

// ---------------------------------------------------------------- daily bars and stock queries

void Store::save_day(std::int64_t d, const bhavcopy::ParsedDay& df, bool commit) {
  Savepoint sp(*this);
  stage_rows(df.size(), [&](Stmt& ins, std::size_t i) {
    const auto& r = df[i];
    ins.bind(1, r.symbol).bind(2, r.series).bind(3, r.date);
    ins.bind(4, r.open).bind(5, r.high).bind(6, r.low).bind(7, r.close);
    ins.bind(8, r.volume).bind(9, r.isin).bind(10, r.name).bind(11, r.ticker);
    if (r.prev)
      ins.bind(12, *r.prev);
    else
      ins.bind_null(12);
  });
  // Bars and previous closes go through the held rows: written now, or at the next commit
  // while hold_bars is on.
  exec(
      "INSERT INTO temp.kestrix_held "
      "(symbol, series, date, open, high, low, close, volume, isin, prev) "
      "SELECT symbol, series, date, open, high, low, close, volume, isin, prev "
      "FROM temp.kestrix_stage ORDER BY rowid");
  held_ = true;
  if (!hold_bars_) write_held();
  // Of several rows of one symbol, the last in table order stays. The whole row is replaced;
  // a row that would not change is left unwritten, so a day that repeats the stored names
  // dirties no page of the table.
  exec(
      "INSERT INTO main.names (symbol, name, isin) "
      "SELECT symbol, name, isin FROM temp.kestrix_stage WHERE name <> '' ORDER BY rowid "
      "ON CONFLICT (symbol) DO UPDATE SET name = excluded.name, isin = excluded.isin "
      "WHERE names.name IS NOT excluded.name OR names.isin IS NOT excluded.isin");
  // A stored row of a later day wins; an empty text never erases a known one.
  exec(
      "INSERT INTO main.latest_info (symbol, ticker, name, date) "
      "SELECT symbol, ticker, name, date FROM temp.kestrix_stage "
      "WHERE ticker <> '' OR name <> '' ORDER BY rowid "
      "ON CONFLICT (symbol) DO UPDATE SET "
      "ticker = CASE WHEN excluded.ticker <> '' THEN excluded.ticker ELSE latest_info.ticker END, "
      "name = CASE WHEN excluded.name <> '' THEN excluded.name ELSE latest_info.name END, "
      "date = excluded.date "
      "WHERE latest_info.date <= excluded.date");
  if (exported()) {
    Stmt newer(*this, "SELECT 1 FROM days WHERE date >= ? AND status = 'ok' LIMIT 1");
    newer.bind(1, d);
    if (newer.step()) {
      newer.reset();
      exec_cached(
          "INSERT INTO main.late_bars (symbol, date) SELECT symbol, MIN(date) FROM temp.kestrix_stage "
          "GROUP BY symbol ON CONFLICT (symbol) DO UPDATE SET date = MIN(late_bars.date, excluded.date)");
    }
  }
  mark_day(d, "ok", static_cast<std::int64_t>(df.size()), false);
  sp.release();
  if (commit) this->commit();
}

void Store::stage_rows(std::size_t n, const std::function<void(Stmt&, std::size_t)>& bind_row) {
  exec("DELETE FROM temp.kestrix_stage");
  Stmt ins(*this,
           "INSERT INTO temp.kestrix_stage "
           "(symbol, series, date, open, high, low, close, volume, isin, name, ticker, prev) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (std::size_t i = 0; i < n; ++i) {
    bind_row(ins, i);
    ins.run();
  }
}

namespace {

// The bars of one raw symbol in one series over [from, to): one range seek of the primary key,
// rows in date order. The same text for any series list, so a connection prepares it once.
constexpr std::string_view BARS_SQL =
    "SELECT date, open, high, low, close, volume FROM bars "
    "WHERE symbol = ?1 AND series = ?2 AND date >= ?3 AND date < ?4";

// The bars being read, column by column, and where each (piece, series) run of them begins.
struct Reading {
  struct Run {
    std::size_t begin;  // first row of the run
    std::size_t rank;   // the series' place in the list
  };
  std::vector<std::int64_t> d, v;
  std::vector<double> o, h, l, c;
  std::vector<Run> runs;

  explicit Reading(std::size_t guess) {
    for (auto* col : {&d, &v}) col->reserve(guess);
    for (auto* col : {&o, &h, &l, &c}) col->reserve(guess);
  }
  // Strictly ascending dates over all runs: no date twice, nothing to merge.
  bool in_order() const {
    for (std::size_t i = 1; i < d.size(); ++i)
      if (d[i] <= d[i - 1]) return false;
    return true;
  }
  // One row per date in date order: on a date in several series the series ranked first, between
  // pieces the earlier piece (runs are in piece order).
  bars::BarFrame merged() && {
    if (in_order()) {
      // A short history read into columns sized for a long one gives the room back.
      if (d.capacity() > 2 * d.size() + 64) {
        for (auto* col : {&d, &v}) col->shrink_to_fit();
        for (auto* col : {&o, &h, &l, &c}) col->shrink_to_fit();
      }
      return bars::BarFrame{std::move(d), std::move(o), std::move(h), std::move(l), std::move(c), std::move(v)};
    }
    std::vector<std::size_t> rank(d.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const std::size_t end = r + 1 < runs.size() ? runs[r + 1].begin : d.size();
      for (std::size_t i = runs[r].begin; i < end; ++i) rank[i] = runs[r].rank;
    }
    std::vector<std::size_t> order(d.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return d[a] != d[b] ? d[a] < d[b] : rank[a] < rank[b]; });
    std::vector<std::size_t> pick;
    for (std::size_t k : order)
      if (pick.empty() || d[pick.back()] != d[k]) pick.push_back(k);
    const auto take = [&](const auto& col) {
      std::remove_cvref_t<decltype(col)> out;
      out.reserve(pick.size());
      for (std::size_t k : pick) out.push_back(col[k]);
      return out;
    };
    return bars::BarFrame{take(d), take(o), take(h), take(l), take(c), take(v)};
  }
};

// The bars left out so far: (database file, symbol, date).
std::mutex left_out_mu;
std::set<std::tuple<std::string, std::string, std::int64_t>> left_out;  // guarded by left_out_mu

// bars_for over a statement of BARS_SQL; fail raises the error of a result code. Each distinct
// series is read once, ranked by its last place in the list.
bars::BarFrame read_bars(sqlite3_stmt* q, const std::vector<corpactions::SymbolPiece>& pieces,
                         const std::vector<std::string>& series, const std::function<void(int)>& fail) {
  const auto check = [&](int rc) {
    if (rc != SQLITE_OK) fail(rc);
  };
  // sqlite3_column_double gives 0 for NULL: only a 0 needs the type asked. A missing price reads
  // as NaN, never as 0.
  const auto real = [&](int c) {
    const double x = sqlite3_column_double(q, c);
    return x == 0 && sqlite3_column_type(q, c) == SQLITE_NULL ? std::numeric_limits<double>::quiet_NaN() : x;
  };
  struct Reset {
    sqlite3_stmt* q;
    ~Reset() { sqlite3_reset(q); }
  } reset{q};
  // Columns sized for the longest history this thread read so far: grown once, not per stock.
  thread_local std::size_t longest = 0;
  Reading got(longest);
  for (const auto& p : pieces) {
    check(sqlite3_bind_text(q, 1, p.symbol.data(), static_cast<int>(p.symbol.size()), SQLITE_STATIC));
    check(sqlite3_bind_int64(q, 3, p.from));
    check(sqlite3_bind_int64(q, 4, p.to));
    for (std::size_t i = 0; i < series.size(); ++i) {
      if (std::find(series.begin() + static_cast<std::ptrdiff_t>(i) + 1, series.end(), series[i]) != series.end())
        continue;  // a code listed twice takes its later place
      check(sqlite3_bind_text(q, 2, series[i].data(), static_cast<int>(series[i].size()), SQLITE_STATIC));
      got.runs.push_back({got.d.size(), i});
      for (;;) {
        const int rc = sqlite3_step(q);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) fail(rc);
        const std::int64_t date = sqlite3_column_int64(q, 0);
        const double o = real(1), h = real(2), l = real(3), c = real(4);
        const std::int64_t v = sqlite3_column_int64(q, 5);
        if (!usable_bar(sqlite3_db_handle(q), p.symbol, date, o, h, l, c, v)) continue;
        got.d.push_back(date);
        got.o.push_back(o);
        got.h.push_back(h);
        got.l.push_back(l);
        got.c.push_back(c);
        got.v.push_back(v);
      }
      sqlite3_reset(q);
    }
  }
  longest = std::max(longest, got.d.size());
  return std::move(got).merged();
}

}  // namespace

namespace {

// A price a file can carry: present, not negative and no larger than a daily file may give. A
// close must be above 0, as the daily files' reader keeps only such rows; an open, high or low
// of 0 is what an exchange's file may give for a stock that opened no trade, and stays.
bool usable_price(double x, bool close) { return (close ? x > 0 : x >= 0) && x <= bhavcopy::MAX_PRICE; }

// What is wrong with a price that usable_price refuses.
const char* price_fault(double x) {
  if (std::isnan(x)) return "missing";
  if (x == 0) return "0";
  if (x < 0) return "negative";
  return std::isinf(x) ? "not finite" : "too large";
}

// Leaves the bar out, naming it the first time.
bool left_out_bar(sqlite3* con, std::string_view symbol, std::int64_t date, const std::string& why) {
  const char* file = sqlite3_db_filename(con, "main");
  bool first = false;
  {
    std::lock_guard lock(left_out_mu);
    first = left_out.emplace(file ? file : "", std::string(symbol), date).second;
  }
  if (first)
    logger.warning("{}: the stored bar dated {} is left out of the exports and checks: {} (the database is damaged)",
                   symbol, date, why);
  return false;
}

// Why a bar of this date cannot be used, or empty.
std::string unusable_date(std::int64_t date) {
  if (!util::valid_ymd(date)) return "that is not a calendar day";
  if (!util::handled_ymd(date))
    return fmt::format("that lies outside the years {} to {}", util::FIRST_YEAR, util::LAST_YEAR);
  return {};
}

}  // namespace

bool usable_bar(sqlite3* con, std::string_view symbol, std::int64_t date, double open, double high, double low,
                double close, std::int64_t volume) {
  const double prices[4] = {open, high, low, close};
  if (util::handled_ymd(date) && usable_price(open, false) && usable_price(high, false) &&
      usable_price(low, false) && usable_price(close, true) && volume >= 0)
    return true;
  if (std::string why = unusable_date(date); !why.empty()) return left_out_bar(con, symbol, date, why);
  static constexpr const char* NAMES[4] = {"open", "high", "low", "close"};
  for (int k = 0; k < 4; ++k) {
    const double x = prices[k];
    if (usable_price(x, k == 3)) continue;
    return left_out_bar(con, symbol, date, fmt::format("its {} is {}", NAMES[k], price_fault(x)));
  }
  if (volume < 0) return left_out_bar(con, symbol, date, "its volume is negative");
  return true;
}

bool usable_bar_date(sqlite3* con, std::string_view symbol, std::int64_t date) {
  if (util::handled_ymd(date)) return true;
  return left_out_bar(con, symbol, date, unusable_date(date));
}

bars::BarFrame Store::bars_for(const std::vector<corpactions::SymbolPiece>& pieces,
                               const std::vector<std::string>& series) {
  if (pieces.empty() || series.empty()) return {};
  return read_bars(prepared(BARS_SQL), pieces, series, [this](int rc) { fail(rc); });
}

sqlite3* open_read_only(const fs::path& path) {
  sqlite3* con = open_connection(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
  if (!needs_shared_memory(con) || !journal_empty(path)) return con;
  // A database in WAL mode needs room for its shared-memory file even to be read. On a full
  // drive, with nothing in the journal, the file alone holds every commit: it is read as it
  // stands, without that file (and without locks: the caller holds the data folder's job lock).
  sqlite3_close_v2(con);
  return open_connection("file:" + util::percent_encode(fs::absolute(path).string()) + "?immutable=1",
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI);
}

// ---------------------------------------------------------------- BarReader

BarReader::BarReader(const fs::path& path)
    : con_(open_connection(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)), path_(path) {
  const int rc = sqlite3_exec(con_, "PRAGMA cache_size=-1000; PRAGMA mmap_size=0", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    const StoreError err = error(rc);
    sqlite3_close_v2(con_);
    throw err;
  }
}

BarReader::~BarReader() {
  sqlite3_finalize(st_);
  sqlite3_close_v2(con_);
}

StoreError BarReader::error(int rc) const {
  return StoreError(rc, fmt::format("database {}: {}", path_.string(), sqlite3_errmsg(con_)),
                    sqlite3_system_errno(con_), path_);
}

bars::BarFrame BarReader::bars_for(const std::vector<corpactions::SymbolPiece>& pieces,
                                   const std::vector<std::string>& series) {
  if (pieces.empty() || series.empty()) return {};
  const auto fail = [this](int rc) { throw error(rc); };
  if (!st_) {
    const int rc = sqlite3_prepare_v3(con_, BARS_SQL.data(), static_cast<int>(BARS_SQL.size()),
                                      SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
    if (rc != SQLITE_OK) fail(rc);
  }
  return read_bars(st_, pieces, series, fail);
}

std::map<std::string, TickerName> Store::latest_info() {
  std::map<std::string, TickerName> out;
  Stmt q(*this, "SELECT symbol, ticker, name FROM latest_info");
  while (q.step()) out[q.text(0)] = TickerName{q.text(1), q.text(2)};
  return out;
}

std::string Store::name_of(std::string_view symbol) {
  for (const char* sql : {"SELECT name FROM latest_info WHERE symbol = ?", "SELECT name FROM names WHERE symbol = ?"}) {
    Stmt q(*this, sql);
    q.bind(1, symbol);
    if (q.step() && !q.text_view(0).empty()) return q.text(0);
  }
  return std::string(symbol);
}

std::map<std::string, std::string> Store::names_all() {
  std::map<std::string, std::string> out;
  // The names list first, so that the latest day's name replaces it.
  for (const char* sql : {"SELECT symbol, name FROM names", "SELECT symbol, name FROM latest_info"}) {
    Stmt q(*this, sql);
    while (q.step())
      if (!q.text_view(1).empty()) out[q.text(0)] = q.text(1);
  }
  return out;
}

std::vector<std::string> Store::raw_symbols(const std::vector<std::string>& series) {
  std::vector<std::string> out;
  if (series.empty()) return out;
  ensure_ranges();
  Stmt q(*this, fmt::format("SELECT DISTINCT symbol FROM sym_range WHERE series IN ({})",
                            placeholders(series.size())));
  for (std::size_t i = 0; i < series.size(); ++i) q.bind(static_cast<int>(i + 1), series[i]);
  while (q.step()) out.push_back(q.text(0));
  return out;
}

std::map<std::string, DateRange> Store::symbol_ranges(const std::vector<std::string>& series) {
  std::map<std::string, DateRange> out;
  if (series.empty()) return out;
  ensure_ranges();
  Stmt q(*this, fmt::format("SELECT symbol, MIN(first), MAX(last) FROM sym_range "
                            "WHERE series IN ({}) GROUP BY symbol",
                            placeholders(series.size())));
  for (std::size_t i = 0; i < series.size(); ++i) q.bind(static_cast<int>(i + 1), series[i]);
  while (q.step()) out.emplace(q.text(0), DateRange{q.i64(1), q.i64(2)});
  // A bar dated on no calendar day, or outside the years handled, is left out of the dates too:
  // a range ending on one would stand for a day after every bar the readers give (and no later
  // day would be appended). Such a symbol's dates are read again. A bar left out for its prices
  // still counts here: the summary knows no prices, and a later day is appended after it all
  // the same.
  const auto usable_range = [&](const std::string& sym) {
    Stmt d(*this,
           fmt::format("SELECT date FROM bars WHERE symbol = ? AND series IN ({})", placeholders(series.size())));
    d.bind(1, sym);
    for (std::size_t i = 0; i < series.size(); ++i) d.bind(static_cast<int>(i + 2), series[i]);
    std::optional<DateRange> range;
    while (d.step())
      if (const std::int64_t date = d.i64(0); usable_bar_date(con_, sym, date))
        range = range ? DateRange{std::min(range->first, date), std::max(range->last, date)} : DateRange{date, date};
    return range;
  };
  for (auto it = out.begin(); it != out.end();) {
    if (util::handled_ymd(it->second.first) && util::handled_ymd(it->second.last)) {
      ++it;
    } else if (const auto range = usable_range(it->first)) {
      it->second = *range;
      ++it;
    } else {
      it = out.erase(it);
    }
  }
  return out;
}

std::map<std::string, std::string> Store::isins() {
  ensure_ranges();
  std::map<std::string, std::string> out;
  Stmt q(*this, "SELECT symbol, MAX(isin) FROM sym_range WHERE isin <> '' GROUP BY symbol");
  while (q.step()) out.emplace(q.text(0), q.text(1));
  return out;
}

std::map<std::string, std::int64_t> Store::first_seen() {
  ensure_ranges();
  std::map<std::string, std::int64_t> out;
  Stmt q(*this, "SELECT symbol, MIN(first) FROM sym_range GROUP BY symbol");
  while (q.step()) out.emplace(q.text(0), q.i64(1));
  return out;
}

std::vector<DateClose> Store::closes(std::string_view symbol, std::int64_t lo, std::int64_t hi) {
  std::vector<DateClose> rows;
  Stmt q(*this,
         "SELECT date, close FROM bars WHERE symbol = ? AND date >= ? AND date <= ? "
         "ORDER BY series, date");
  q.bind(1, symbol).bind(2, lo).bind(3, hi);
  while (q.step()) rows.push_back({q.i64(0), q.real(1)});
  // Stable: of one date, the row of the series that sorts first stays.
  std::stable_sort(rows.begin(), rows.end(), [](const DateClose& a, const DateClose& b) { return a.date < b.date; });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const DateClose& a, const DateClose& b) { return a.date == b.date; }),
             rows.end());
  return rows;
}

std::pair<std::int64_t, std::int64_t> Store::closes_carried(std::int64_t earlier, std::int64_t later) {
  const ClosesAcross c = closes_across(earlier, later);
  return {c.listed, c.carried};
}

Store::ClosesAcross Store::closes_across(std::int64_t earlier, std::int64_t later) {
  ensure_ranges();
  // Driven by the per-stock summary, so that each day is read by key, not by a scan of bars.
  Stmt q(*this,
         "SELECT COUNT(*), COALESCE(SUM(p.prev IS NOT NULL), 0), "
         "COALESCE(SUM(p.prev IS NOT NULL AND ABS(p.prev - a.close) <= 0.005000001), 0) "
         "FROM sym_range r "
         "CROSS JOIN bars a ON a.symbol = r.symbol AND a.series = r.series AND a.date = ?1 "
         "CROSS JOIN bars b ON b.symbol = r.symbol AND b.series = r.series AND b.date = ?2 "
         "LEFT JOIN prev_close p ON p.symbol = r.symbol AND p.series = r.series AND p.date = ?2 "
         "WHERE r.first <= ?1 AND r.last >= ?2");
  q.bind(1, earlier).bind(2, later);
  if (!q.step()) return {};
  return {q.i64(0), q.i64(1), q.i64(2)};
}

// ------------------------------------ corporate actions, symbol changes, export notes and state

void Store::add_corp_actions(const std::vector<CorpAction>& rows) {
  Savepoint sp(*this);
  Stmt ins(*this,
           "INSERT OR IGNORE INTO corp_actions (symbol, ex_date, kind, factor, subject) "
           "VALUES (?, ?, ?, ?, ?)");
  for (const auto& r : rows) {
    ins.bind(1, r.symbol).bind(2, r.ex_date).bind(3, r.kind).bind(4, r.factor).bind(5, r.subject);
    ins.run();
  }
  sp.release();
  commit();
}

std::vector<ReviewItem> Store::add_review(const std::vector<ReviewItem>& rows) {
  std::vector<ReviewItem> added;
  Savepoint sp(*this);
  Stmt ins(*this, "INSERT OR IGNORE INTO ca_review (symbol, ex_date, subject) VALUES (?, ?, ?)");
  for (const auto& r : rows) {
    ins.bind(1, r.symbol).bind(2, r.ex_date).bind(3, r.subject);
    ins.run();
    if (sqlite3_changes(con_) > 0) added.push_back(r);
  }
  sp.release();
  commit();
  return added;
}

std::vector<CorpAction> Store::corp_actions() {
  std::vector<CorpAction> out;
  Stmt q(*this, "SELECT symbol, ex_date, kind, factor, subject FROM corp_actions");
  while (q.step()) out.push_back({q.text(0), q.i64(1), q.text(2), q.real(3), q.text(4)});
  return out;
}

std::vector<ReviewItem> Store::review_items() {
  std::vector<ReviewItem> out;
  Stmt q(*this, "SELECT symbol, ex_date, subject FROM ca_review ORDER BY ex_date DESC");
  while (q.step()) out.push_back({q.text(0), q.i64(1), q.text(2)});
  return out;
}

void Store::set_symbol_changes(const std::vector<SymbolChange>& rows) {
  Savepoint sp(*this);
  Stmt ins(*this, "INSERT OR IGNORE INTO symbol_changes (old, new, date) VALUES (?, ?, ?)");
  for (const auto& r : rows) {
    ins.bind(1, r.old).bind(2, r.new_).bind(3, r.date);
    ins.run();
  }
  sp.release();
  commit();
}

std::vector<SymbolChange> Store::symbol_changes() {
  std::vector<SymbolChange> out;
  Stmt q(*this, "SELECT old, new, date FROM symbol_changes ORDER BY date");
  while (q.step()) out.push_back({q.text(0), q.text(1), q.i64(2)});
  return out;
}

void Store::notes_add(std::string_view symbol, const std::vector<ExportNote>& rows) {
  if (rows.empty()) return;
  Savepoint sp(*this);
  Stmt ins(*this, "INSERT INTO export_notes (symbol, kind, date, issue, detail) VALUES (?, ?, ?, ?, ?)");
  for (const auto& r : rows) {
    ins.bind(1, symbol).bind(2, r.kind).bind(3, r.date).bind(4, r.issue).bind(5, r.detail);
    ins.run();
  }
  sp.release();
}

void Store::notes_replace(std::string_view symbol, const std::vector<ExportNote>& rows) {
  Savepoint sp(*this);
  Stmt(*this, "DELETE FROM export_notes WHERE symbol = ?").bind(1, symbol).run();
  notes_add(symbol, rows);
  sp.release();
}

void Store::notes_replace_after(std::string_view symbol, std::int64_t after, const std::vector<ExportNote>& rows) {
  Savepoint sp(*this);
  Stmt(*this, "DELETE FROM export_notes WHERE symbol = ? AND date > ?").bind(1, symbol).bind(2, after).run();
  notes_add(symbol, rows);
  sp.release();
}

void Store::notes_clear() {
  begin_write();
  exec("DELETE FROM export_notes");
}

std::vector<StoredNote> Store::notes_all(const std::set<std::string>& symbols) {
  std::vector<StoredNote> out;
  if (symbols.empty()) return out;
  {
    Stmt n(*this, "SELECT COUNT(*) FROM export_notes");
    if (n.step()) out.reserve(static_cast<std::size_t>(n.i64(0)));
  }
  each_note(symbols, [&](const NoteView& n) {
    out.push_back({std::string(n.symbol), std::string(n.kind), n.date, std::string(n.issue), std::string(n.detail)});
  });
  return out;
}

void Store::each_note(const std::set<std::string>& symbols, const std::function<void(const NoteView&)>& fn) {
  if (symbols.empty()) return;
  const std::unordered_set<std::string_view> wanted(symbols.begin(), symbols.end());
  Stmt q(*this, "SELECT symbol, kind, date, issue, detail FROM export_notes");
  while (q.step()) {
    // Filtered here so that the size of the set never reaches the SQL text.
    const std::string_view sym = q.text_view(0);
    if (wanted.contains(sym)) fn(NoteView{sym, q.text_view(1), q.i64(2), q.text_view(3), q.text_view(4)});
  }
}

bool Store::exported() {
  Stmt q(*this, "SELECT 1 FROM export_state LIMIT 1");
  return q.step();
}

std::map<std::string, std::int64_t> Store::late_bars() {
  std::map<std::string, std::int64_t> out;
  Stmt q(*this, "SELECT symbol, date FROM late_bars");
  while (q.step()) out.emplace(q.text(0), q.i64(1));
  return out;
}

void Store::clear_late_bars(const std::map<std::string, std::int64_t>& seen) {
  Savepoint sp(*this);
  Stmt del(*this, "DELETE FROM late_bars WHERE symbol = ? AND date >= ?");
  for (const auto& [symbol, date] : seen) {
    del.bind(1, symbol).bind(2, date);
    del.run();
  }
  sp.release();
  commit();
}

std::map<std::string, ExportState> Store::export_states() {
  std::map<std::string, ExportState> out;
  Stmt q(*this, "SELECT symbol, sig, last_date FROM export_state");
  while (q.step()) out[q.text(0)] = ExportState{q.text(1), q.i64(2)};
  return out;
}

void Store::save_export_states(const std::vector<ExportStateRow>& rows, bool replace_all) {
  Savepoint sp(*this);
  if (replace_all) exec("DELETE FROM export_state");
  Stmt ins(*this, "INSERT OR REPLACE INTO export_state (symbol, sig, last_date) VALUES (?, ?, ?)");
  for (const auto& r : rows) {
    ins.bind(1, r.symbol).bind(2, r.sig).bind(3, r.last_date);
    ins.run();
  }
  sp.release();
  commit();
}

// ---------------------------------------------- BSE scrip list, older-history marks, industries

void Store::save_scrips(const std::vector<ScripRow>& rows) {
  Savepoint sp(*this);
  {
    Stmt ins(*this,
             "INSERT OR REPLACE INTO scrips (code, ticker, name, status, grp, isin) "
             "VALUES (?, ?, ?, ?, ?, ?)");
    for (const auto& r : rows) {
      ins.bind(1, r.code).bind(2, r.ticker).bind(3, r.name).bind(4, r.status).bind(5, r.grp).bind(6, r.isin);
      ins.run();
    }
  }
  {
    // Date 0 lets the scrip's first daily-file row replace these values.
    Stmt ins(*this, "INSERT OR IGNORE INTO latest_info (symbol, ticker, name, date) VALUES (?, ?, ?, 0)");
    for (const auto& r : rows) {
      ins.bind(1, r.code).bind(2, r.ticker).bind(3, r.name);
      ins.run();
    }
  }
  {
    Stmt up(*this,
            "UPDATE latest_info SET ticker = ? "
            "WHERE symbol = ? AND (ticker IS NULL OR ticker = '')");
    for (const auto& r : rows) {
      if (r.ticker.empty()) continue;
      up.bind(1, r.ticker).bind(2, r.code);
      up.run();
    }
  }
  sp.release();
  commit();
}

std::vector<std::string> Store::scrip_codes() {
  std::vector<std::string> out;
  Stmt q(*this, "SELECT code FROM scrips");
  while (q.step()) out.push_back(q.text(0));
  return out;
}

std::map<std::string, std::string> Store::scrip_groups() {
  std::map<std::string, std::string> out;
  Stmt q(*this, "SELECT code, grp FROM scrips");
  while (q.step()) out.emplace(q.text(0), q.text(1));
  return out;
}

std::set<std::string> Store::backfill_done(int retry_days, int max_tries) {
  const std::string cutoff =
      util::iso_stamp(util::local_now(clock_() - std::chrono::hours(24) * retry_days));
  std::set<std::string> done;
  Stmt q(*this, "SELECT code, status, fetched_at FROM backfill");
  while (q.step()) {
    std::string_view status = q.text_view(1);
    bool is_done = false;
    if (status == "ok" || status == "none" || status == "mismatch") {
      is_done = true;
    } else if (starts_with_error(status)) {
      is_done = error_tries(status) >= max_tries || q.text_view(2) > std::string_view(cutoff);
    }
    if (is_done) done.insert(q.text(0));
  }
  return done;
}

void Store::mark_backfill(std::string_view code, std::string_view status, std::int64_t rows, bool commit) {
  std::string stamp = now_stamp();
  begin_write();
  Stmt(*this, "INSERT OR REPLACE INTO backfill (code, status, rows, fetched_at) VALUES (?, ?, ?, ?)")
      .bind(1, code)
      .bind(2, status)
      .bind(3, rows)
      .bind(4, std::string_view(stamp))
      .run();
  if (commit) this->commit();
}

void Store::backfill_error(std::string_view code, bool commit) {
  std::int64_t tries = 1;
  {
    Stmt q(*this, "SELECT status FROM backfill WHERE code = ?");
    q.bind(1, code);
    if (q.step() && starts_with_error(q.text_view(0))) tries = error_tries(q.text_view(0)) + 1;
  }
  mark_backfill(code, fmt::format("error{}", tries), 0, commit);
}

void Store::save_backfill(std::string_view code, std::string_view series, const bars::Bars& bars,
                          bool commit) {
  std::string isin;
  {
    Stmt q(*this, "SELECT isin FROM scrips WHERE code = ?");
    q.bind(1, code);
    if (q.step()) isin = q.text(0);
  }
  Savepoint sp(*this);
  stage_rows(bars.size(), [&](Stmt& ins, std::size_t i) {
    ins.bind(1, code).bind(2, series).bind(3, bars.d[i]);
    ins.bind(4, bars.o[i]).bind(5, bars.h[i]).bind(6, bars.l[i]).bind(7, bars.c[i]);
    ins.bind(8, bars.v[i]).bind(9, std::string_view(isin)).bind(10, std::string_view());
    ins.bind(11, std::string_view()).bind_null(12);
  });
  if (exported()) {
    Stmt newest(*this, "SELECT date FROM days WHERE status = 'ok' ORDER BY date DESC LIMIT 1");
    if (newest.step()) {
      const std::int64_t last = newest.i64(0);
      newest.reset();
      Stmt(*this,
           "INSERT INTO main.late_bars (symbol, date) SELECT symbol, MIN(date) FROM temp.kestrix_stage s "
           "WHERE date <= ? AND NOT EXISTS (SELECT 1 FROM main.bars b "
           "WHERE b.symbol = s.symbol AND b.series = s.series AND b.date = s.date) "
           "GROUP BY symbol ON CONFLICT (symbol) DO UPDATE SET date = MIN(late_bars.date, excluded.date)")
          .bind(1, last)
          .run();
    }
  }
  // A bar already stored (from the daily files or an earlier pass) always wins.
  exec(
      "INSERT OR IGNORE INTO main.bars "
      "(symbol, series, date, open, high, low, close, volume, isin) "
      "SELECT symbol, series, date, open, high, low, close, volume, isin "
      "FROM temp.kestrix_stage ORDER BY rowid");
  mark_backfill(code, "ok", static_cast<std::int64_t>(bars.size()), false);
  sp.release();
  if (commit) this->commit();
}

std::vector<std::string> Store::backfill_mismatches() {
  std::vector<std::string> out;
  Stmt q(*this, "SELECT code FROM backfill WHERE status = 'mismatch' ORDER BY code");
  while (q.step()) out.push_back(q.text(0));
  return out;
}

BackfillStats Store::backfill_stats() {
  Stmt q(*this, "SELECT COUNT(*), COALESCE(SUM(rows), 0) FROM backfill WHERE status = 'ok'");
  q.step();
  return {q.i64(0), q.i64(1)};
}

void Store::save_industries(const std::vector<IndustryRow>& rows) {
  Savepoint sp(*this);
  Stmt ins(*this, "INSERT OR REPLACE INTO scrip_industry (code, industry) VALUES (?, ?)");
  for (const auto& r : rows) {
    ins.bind(1, r.code).bind(2, r.industry);
    ins.run();
  }
  sp.release();
  commit();
}

std::map<std::string, std::vector<std::string>> Store::industries() {
  std::map<std::string, std::vector<std::string>> out;
  Stmt q(*this, "SELECT industry, code FROM scrip_industry WHERE industry IS NOT NULL AND industry <> ''");
  while (q.step()) out[q.text(0)].push_back(q.text(1));
  return out;
}

// ---------------------------------------------------- index values, index days and watchlists

std::set<std::int64_t> Store::index_days() {
  std::set<std::int64_t> out;
  Stmt q(*this, "SELECT date FROM index_days WHERE status IN ('ok', 'missing')");
  while (q.step()) out.insert(q.i64(0));
  return out;
}

void Store::mark_index_day(std::int64_t d, std::string_view status, bool commit) {
  begin_write();
  Stmt(*this, "INSERT OR REPLACE INTO index_days (date, status) VALUES (?, ?)").bind(1, d).bind(2, status).run();
  if (commit) this->commit();
}

std::optional<std::int64_t> Store::first_index_day() {
  Stmt q(*this, "SELECT MIN(date) FROM index_days WHERE status = 'ok'");
  q.step();
  return q.opt_i64(0);
}

std::optional<std::int64_t> Store::last_index_day() {
  Stmt q(*this, "SELECT MAX(date) FROM index_days WHERE status = 'ok'");
  q.step();
  return q.opt_i64(0);
}

void Store::unmark_index_days_before(std::int64_t d) {
  begin_write();
  Stmt(*this, "DELETE FROM index_days WHERE status = 'missing' AND date < ?").bind(1, d).run();
  commit();
}

void Store::save_index_rows(const std::vector<IndexRow>& rows, bool commit) {
  Savepoint sp(*this);
  Stmt ins(*this,
           "INSERT OR REPLACE INTO index_bars (name, date, open, high, low, close, volume) "
           "VALUES (?, ?, ?, ?, ?, ?, ?)");
  for (const auto& r : rows) {
    ins.bind(1, r.name).bind(2, r.date).bind(3, r.open).bind(4, r.high).bind(5, r.low).bind(6, r.close);
    ins.bind(7, r.volume);
    ins.run();
  }
  sp.release();
  if (commit) this->commit();
}

std::optional<std::int64_t> Store::last_index_date(std::string_view name) {
  Stmt q(*this, "SELECT MAX(date) FROM index_bars WHERE name = ?");
  q.bind(1, name);
  q.step();
  return q.opt_i64(0);
}

std::vector<std::string> Store::index_names() {
  std::vector<std::string> out;
  Stmt q(*this, "SELECT DISTINCT name FROM index_bars");
  while (q.step()) out.push_back(q.text(0));
  return out;
}

bars::Bars Store::index_frame(std::string_view name) {
  std::vector<std::int64_t> d, v;
  std::vector<double> o, h, l, c;
  Stmt q(*this, "SELECT date, open, high, low, close, volume FROM index_bars WHERE name = ? ORDER BY date");
  q.bind(1, name);
  while (q.step()) {
    d.push_back(q.i64(0));
    o.push_back(q.real(1));
    h.push_back(q.real(2));
    l.push_back(q.real(3));
    c.push_back(q.real(4));
    v.push_back(q.i64(5));
  }
  return bars::Bars{std::move(d), std::move(o), std::move(h), std::move(l), std::move(c), std::move(v)};
}

IndexStats Store::index_stats() {
  Stmt q(*this, "SELECT COUNT(*), MAX(date) FROM index_bars");
  q.step();
  return {q.i64(0), q.opt_i64(1)};
}

void Store::save_watchlist(std::string_view name, const std::vector<std::string>& symbols) {
  Savepoint sp(*this);
  Stmt(*this, "DELETE FROM watchlists WHERE list = ?").bind(1, name).run();
  Stmt ins(*this, "INSERT OR IGNORE INTO watchlists (list, symbol) VALUES (?, ?)");
  for (const auto& s : symbols) {
    ins.bind(1, name).bind(2, s);
    ins.run();
  }
  sp.release();
  commit();
}

std::map<std::string, std::vector<std::string>> Store::watchlists() {
  std::map<std::string, std::vector<std::string>> out;
  Stmt q(*this, "SELECT list, symbol FROM watchlists ORDER BY list, symbol");
  while (q.step()) out[q.text(0)].push_back(q.text(1));
  return out;
}

}  // namespace kestrix::store
