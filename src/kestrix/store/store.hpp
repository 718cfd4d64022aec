// store/: what is kept. The settings and the data folder's places (config), one SQLite
// database per exchange (store) and its backups, restore and damage flag (maintenance). It
// stands on util/ and platform/; the run fills it, the export, the indices and the checks read it.
//
// One exchange's SQLite database: raw daily bars, trading-day marks, corporate actions,
// symbol changes, the BSE scrip list and older history, indices, watchlists and export
// bookkeeping.
//
// Prices are stored exactly as the exchange published them; adjustment happens only at export.
//
// Transactions: the connection opens a deferred transaction at the first write after a commit
// and keeps it open until the next commit. Writers that take `commit` (default true) let a
// caller batch many calls and call commit() once. set_meta, unmark_holidays and the list
// writers commit on every call; the export-note writers never commit. Every writer is
// all-or-nothing: when it fails, what it wrote is rolled back (earlier uncommitted writes of
// the connection stay pending) and the error propagates as StoreError.
//
// Threads: one connection, no lock of its own. Any thread may use a Store, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrix/adjust/bars.hpp"
#include "kestrix/exchange/bhavcopy.hpp"
#include "kestrix/exchange/corpactions.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrix::store {

// A failed database call: the SQLite result code and its message, with the system's error
// number of the file operation that failed (0 when none did) and the database file (empty when
// not known).
class StoreError : public std::runtime_error {
 public:
  StoreError(int code, const std::string& what, int sys_errno = 0, std::filesystem::path file = {})
      : std::runtime_error(what), code_(code), sys_errno_(sys_errno), file_(std::move(file)) {}
  int code() const { return code_; }
  int sys_errno() const { return sys_errno_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  int code_;
  int sys_errno_;
  std::filesystem::path file_;
};

// A split, bonus or consolidation event; factor multiplies every price before ex_date.
struct CorpAction {
  std::string symbol;
  std::int64_t ex_date = 0;
  std::string kind;
  double factor = 1.0;
  std::string subject;
  bool operator==(const CorpAction&) const = default;
};

// An announcement kept for the user's review.
struct ReviewItem {
  std::string symbol;
  std::int64_t ex_date = 0;
  std::string subject;
  bool operator==(const ReviewItem&) const = default;
};

using SymbolChange = corpactions::SymbolChange;

// A per-stock export note as the export passes it ("q": quality issue, "g": price jump).
struct ExportNote {
  std::string kind;
  std::int64_t date = 0;
  std::string issue;
  std::string detail;
  bool operator==(const ExportNote&) const = default;
};

// A stored export note with its stock.
struct StoredNote {
  std::string symbol;
  std::string kind;
  std::int64_t date = 0;
  std::string issue;
  std::string detail;
  bool operator==(const StoredNote&) const = default;
};

// The export's per-stock record; both fields are opaque to the store.
struct ExportState {
  std::string sig;
  std::int64_t last_date = 0;
  bool operator==(const ExportState&) const = default;
};

struct ExportStateRow {
  std::string symbol;
  std::string sig;
  std::int64_t last_date = 0;
};

// One row of BSE's scrip list.
struct ScripRow {
  std::string code;
  std::string ticker;
  std::string name;
  std::string status;
  std::string grp;
  std::string isin;
};

// A scrip's industry; "" means none is known.
struct IndustryRow {
  std::string code;
  std::string industry;
};

// One daily bar of one index.
struct IndexRow {
  std::string name;
  std::int64_t date = 0;
  double open = 0, high = 0, low = 0, close = 0;
  std::int64_t volume = 0;
};

// The newest known BSE ticker ("" for NSE symbols) and company name of a raw symbol.
struct TickerName {
  std::string ticker;
  std::string name;
  bool operator==(const TickerName&) const = default;
};

// Earliest and latest date of a raw symbol's bars.
struct DateRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool operator==(const DateRange&) const = default;
};

struct DateClose {
  std::int64_t date = 0;
  double close = 0;
  bool operator==(const DateClose&) const = default;
};

// Codes whose older history is stored ("ok") and the sum of their bar counts.
struct BackfillStats {
  std::int64_t codes = 0;
  std::int64_t rows = 0;
  bool operator==(const BackfillStats&) const = default;
};

// Rows of index_bars and the newest date among them (none when empty).
struct IndexStats {
  std::int64_t rows = 0;
  std::optional<std::int64_t> last;
  bool operator==(const IndexStats&) const = default;
};

// The database file as text: 19 tables, the two triggers that keep sym_range, one index.
// Every statement is "IF NOT EXISTS".
extern const char* const SCHEMA;

// The reasons of Store::missing_days.
inline constexpr std::string_view MISSING_TRADED = "traded";
inline constexpr std::string_view MISSING_UNFOUND = "unfound";

// The meta key of the trading days inside the history that had no file yet when the last
// download ended: a JSON list of YYYYMMDD numbers, oldest first.
inline constexpr std::string_view DAYS_WAITING_KEY = "days_waiting";
// The meta key of the oldest day (YYYYMMDD) from which a download left no day to fetch: empty
// from the start of a first download until it has reached its start date; missing in a
// database of a version that kept no such note.
inline constexpr std::string_view HISTORY_COMPLETE_KEY = "history_complete_from";

// How long the store's connection waits for another connection's lock before a call fails.
inline constexpr int BUSY_TIMEOUT_MS = 30000;

class Store {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // How a store opens its file.
  enum class Access {
    // Creates the parent folder, opens (or creates) the database, sets the PRAGMAs and runs
    // SCHEMA. A new or empty database is marked "sym_range_ready" at once.
    read_write,
    // Opens an existing file read-only, for checks that must change nothing: no folder or file
    // is made, the schema is taken as it is, and every writer fails with SQLITE_READONLY. A
    // per-stock summary that was never built is worked out for this connection only, in a
    // temporary table of the same name.
    read_only,
  };
  // Throws StoreError (database) or std::filesystem::filesystem_error (folder).
  explicit Store(const std::filesystem::path& path, Access access = Access::read_write);
  ~Store();  // closes; uncommitted changes are lost; never throws
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  Store(Store&& other) noexcept;
  Store& operator=(Store&&) = delete;

  // The open connection, for other modules' own SQL. Null after close().
  sqlite3* con() const { return con_; }
  const std::filesystem::path& path() const { return path_; }

  // Test seam: the clock behind the stamps of day and older-history marks.
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // ---- Connection and bookkeeping ----

  // Uncommitted changes are lost. Further calls throw StoreError.
  void close() noexcept;
  // Commits the open transaction, if any.
  void commit();
  // Whether commits move the journal into the database file by themselves (SQLite's automatic
  // checkpoint, on by default). A long series of writes turns it off and calls checkpoint()
  // at points of its own choosing; the journal grows in between.
  void set_auto_checkpoint(bool on);
  // With on, the connection keeps a small page cache (4 MB, not 200) and reads the file
  // instead of mapping it: for a long pass over many stocks (the export), whose memory then
  // stays small and whose scattered first reads cost no page faults. Leaves the file as it is.
  void set_lean_reads(bool on);
  // While on, save_day keeps each day's bars and previous closes aside and the next commit
  // writes all of them at once, in key order: far fewer page visits when many days are stored
  // between commits. Until that commit, bars_for and the other bar queries do not see them.
  // Turning it off commits what is held.
  void hold_bars(bool on);
  // Moves as much of the journal into the database file as no reader holds back; waits for
  // no one but a checkpoint begun in the background. Commits nothing: call it after commit().
  void checkpoint();
  // The same on a connection and a thread of its own, while this connection goes on reading
  // and writing: the pages a long series of writes left in the journal are copied into the file
  // and put on the disk meanwhile. One at a time: with one under way, the new one follows it
  // (and takes over its error). Without a thread to spare, done here and now.
  void checkpoint_in_background();
  // Waits for the checkpoint begun by checkpoint_in_background, if one is under way, and raises
  // the StoreError it met (a reader holding pages back is none).
  void wait_for_checkpoint();
  // Makes sure sym_range is complete (built once per database from bars; for a read-only
  // store, once per connection into temp.sym_range when the file's own one is not built).
  void ensure_ranges();
  bool read_only() const { return read_only_; }
  // Whether sym_range is complete (built, or kept by its triggers since the database was new),
  // without building it.
  bool ranges_complete();

  std::optional<std::string> get_meta(std::string_view key,
                                      std::optional<std::string> def = std::nullopt);
  // Commits at once (with whatever else is pending).
  void set_meta(std::string_view key, std::string_view value);

  std::map<std::int64_t, std::string> day_status();
  // Replaces the day's row whole, stamped with the local time.
  void mark_day(std::int64_t d, std::string_view status, std::int64_t rows = 0, bool commit = true);
  std::optional<std::int64_t> last_ok_day();
  std::optional<std::int64_t> first_ok_day();
  // Deletes "holiday" rows of the listed dates, then those before `before`; always commits.
  void unmark_holidays(std::optional<std::int64_t> before = std::nullopt,
                       const std::vector<std::int64_t>& dates = {});
  // The n-th most recent "ok" date (n = 1: newest), 0 when fewer than n. REQUIRES: n >= 1.
  std::int64_t recent_day(int n);
  // The days that the download last held for missing from the history, with why: date ->
  // MISSING_TRADED (a gap without files that the exchange's previous closes show was traded) or
  // MISSING_UNFOUND (below the oldest stored day, still without a file). Kept in meta
  // "missing_days" as a JSON object; a value that cannot be read gives none.
  std::map<std::int64_t, std::string> missing_days();
  // Replaces the record; commits at once.
  void set_missing_days(const std::map<std::int64_t, std::string>& days);

  // ---- Daily bars and stock queries ----

  // Stores bars, previous closes, names and latest info of one day and marks it "ok". A day
  // at or before the newest "ok" day goes into late_bars as well, once an export has stored
  // states (before that, every stock is written whole anyway).
  void save_day(std::int64_t d, const bhavcopy::ParsedDay& df, bool commit = true);
  // One row per date, ascending, over the pieces; on a date with several of the given series
  // the one listed first wins, between pieces the earlier piece wins. A bar a file cannot carry
  // (no calendar day, a year not handled, a price missing, negative or too large, a close of 0, a
  // negative volume) is left out (usable_bar).
  bars::BarFrame bars_for(const std::vector<corpactions::SymbolPiece>& pieces,
                          const std::vector<std::string>& series);
  std::map<std::string, TickerName> latest_info();
  // The latest_info name, else the names name, else the symbol itself.
  std::string name_of(std::string_view symbol);
  // name_of of every symbol that has a name (a symbol without one is its own name), in two reads.
  std::map<std::string, std::string> names_all();
  std::vector<std::string> raw_symbols(const std::vector<std::string>& series);
  // Each raw symbol's first and last stored date in the series: a bar dated on no calendar day,
  // or outside the years handled, does not count (usable_bar_date), and a symbol with no other
  // bar is absent.
  std::map<std::string, DateRange> symbol_ranges(const std::vector<std::string>& series);
  std::map<std::string, std::string> isins();
  std::map<std::string, std::int64_t> first_seen();
  // Raw closes with lo <= date <= hi, one per date in ascending order; on a date with several
  // series the series that sorts first wins.
  std::vector<DateClose> closes(std::string_view symbol, std::int64_t lo, std::int64_t hi);
  // The stocks (symbol and series) with a bar on both days (earlier < later), and how many of
  // them have a previous close stored on `later` within half a paisa of their close on
  // `earlier`: whether the exchange itself saw no session between the two.
  std::pair<std::int64_t, std::int64_t> closes_carried(std::int64_t earlier, std::int64_t later);
  // The same stocks counted three ways: listed on both days, with a previous close stored on
  // `later`, and carrying earlier's close as that previous close (as closes_carried).
  struct ClosesAcross {
    std::int64_t listed = 0, with_prev = 0, carried = 0;
  };
  ClosesAcross closes_across(std::int64_t earlier, std::int64_t later);

  // ---- Corporate actions, symbol changes, export notes and export state ----

  // Skips rows whose (symbol, ex_date, kind, factor) is stored. Commits.
  void add_corp_actions(const std::vector<CorpAction>& rows);
  // Skips rows already stored. Commits. Returns the rows it stored, in the given order.
  std::vector<ReviewItem> add_review(const std::vector<ReviewItem>& rows);
  std::vector<CorpAction> corp_actions();
  // Newest ex_date first.
  std::vector<ReviewItem> review_items();
  // Adds renames not yet stored; never deletes. Commits.
  void set_symbol_changes(const std::vector<SymbolChange>& rows);
  // Oldest date first.
  std::vector<SymbolChange> symbol_changes();
  // These three never commit.
  void notes_add(std::string_view symbol, const std::vector<ExportNote>& rows);
  void notes_replace(std::string_view symbol, const std::vector<ExportNote>& rows);
  // The symbol's notes dated after `after` replaced by rows, in one savepoint.
  void notes_replace_after(std::string_view symbol, std::int64_t after, const std::vector<ExportNote>& rows);
  void notes_clear();
  std::vector<StoredNote> notes_all(const std::set<std::string>& symbols);
  // The same notes handed to fn one at a time, as views valid during the call.
  struct NoteView {
    std::string_view symbol, kind;
    std::int64_t date;
    std::string_view issue, detail;
  };
  void each_note(const std::set<std::string>& symbols, const std::function<void(const NoteView&)>& fn);
  std::map<std::string, ExportState> export_states();
  // Bars stored below what may already be exported (a day at or before the newest "ok" day,
  // older history added): raw symbol -> the earliest date of such a bar. An export that
  // appends would never bring them, so it writes these stocks whole.
  std::map<std::string, std::int64_t> late_bars();
  // Removes the rows an export read (late_bars) that still hold the date it read or a later
  // one; a bar stored earlier meanwhile stays recorded. Commits.
  void clear_late_bars(const std::map<std::string, std::int64_t>& seen);
  // replace_all first empties export_state. Commits.
  void save_export_states(const std::vector<ExportStateRow>& rows, bool replace_all);

  // ---- BSE scrip list, older-history marks and industries ----

  // Replaces scrips code by code and fills gaps of latest_info. Commits.
  void save_scrips(const std::vector<ScripRow>& rows);
  std::vector<std::string> scrip_codes();
  std::map<std::string, std::string> scrip_groups();
  // Codes not to ask for again: final marks, too many failures, or a failure younger than
  // retry_days days.
  std::set<std::string> backfill_done(int retry_days = 7, int max_tries = 3);
  void mark_backfill(std::string_view code, std::string_view status, std::int64_t rows,
                     bool commit = true);
  // Marks "error<N>" with N one more than the stored error count (1 after any other mark).
  void backfill_error(std::string_view code, bool commit = true);
  // Adds bars only where (code, series, date) is not stored, then marks "ok" with the number of
  // bars offered. Bars added at or before the newest "ok" day go into late_bars, as for save_day.
  void save_backfill(std::string_view code, std::string_view series, const bars::Bars& bars,
                     bool commit = true);
  // Ascending byte order.
  std::vector<std::string> backfill_mismatches();
  BackfillStats backfill_stats();
  // Commits.
  void save_industries(const std::vector<IndustryRow>& rows);
  // Industries in ascending byte order; empty industries left out.
  std::map<std::string, std::vector<std::string>> industries();

  // ---- Index values, index days and watchlists ----

  // Dates marked "ok" or "missing".
  std::set<std::int64_t> index_days();
  void mark_index_day(std::int64_t d, std::string_view status, bool commit = true);
  std::optional<std::int64_t> first_index_day();
  // The newest date marked "ok".
  std::optional<std::int64_t> last_index_day();
  // Deletes "missing" marks before d. Commits.
  void unmark_index_days_before(std::int64_t d);
  // Each row replaces a stored bar of the same (name, date).
  void save_index_rows(const std::vector<IndexRow>& rows, bool commit = true);
  std::optional<std::int64_t> last_index_date(std::string_view name);
  std::vector<std::string> index_names();
  // Oldest date first; empty when the index has no bar.
  bars::Bars index_frame(std::string_view name);
  IndexStats index_stats();
  // The list afterwards holds exactly the given symbols (duplicates once). Commits.
  void save_watchlist(std::string_view name, const std::vector<std::string>& symbols);
  // List names, and symbols within each, in ascending byte order.
  std::map<std::string, std::vector<std::string>> watchlists();

 private:
  class Stmt;
  class Savepoint;

  sqlite3_stmt* prepared(std::string_view sql);
  void exec(const char* sql);
  void exec_cached(std::string_view sql);
  void begin_write();
  void write_held();
  [[noreturn]] void fail(int rc) const;
  std::string now_stamp() const;
  void require_open() const;
  // Whether an export has stored any state.
  bool exported();
  // Fills the connection's temporary staging table with n rows; bind_row binds row i's 12
  // columns (symbol, series, date, open, high, low, close, volume, isin, name, ticker, prev).
  void stage_rows(std::size_t n, const std::function<void(Stmt&, std::size_t)>& bind_row);

  sqlite3* con_ = nullptr;
  std::filesystem::path path_;
  bool read_only_ = false;
  // Statements prepared once and reused, keyed by their SQL text.
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
  bool ranges_ready_ = false;
  bool hold_bars_ = false;
  bool held_ = false;  // rows wait in temp.kestrix_held
  std::future<void> background_checkpoint_;
  Clock clock_;
};

// Whether a stored bar of the symbol, read on con, may be used. A damaged database may hold a
// bar whose date is no calendar day (20250230) or lies outside the years the program handles
// (util::handled_ymd), whose open, high, low or close is missing (read as NaN), negative, not
// finite or above what a daily file may give (bhavcopy::MAX_PRICE), whose close is 0, or whose
// volume is negative: no file can carry it and no check can be made of it, so every reader of
// stored bars leaves it out. The first time in the process that a bar of this database, symbol and date is
// left out, a warning names them with the reason. Any thread.
bool usable_bar(sqlite3* con, std::string_view symbol, std::int64_t date, double open, double high, double low,
                double close, std::int64_t volume);
// usable_bar for a reader of the date alone.
bool usable_bar_date(sqlite3* con, std::string_view symbol, std::int64_t date);

// A read-only connection to the database file, as Store::Access::read_only opens it: with
// extended result codes and the store's busy wait; when a full drive leaves no room for the WAL's
// shared-memory file and the journal is empty, the file is read as it stands (SQLite's
// "immutable" form, no locks: for callers that hold the data folder's job lock). Throws
// StoreError. The caller closes it.
sqlite3* open_read_only(const std::filesystem::path& path);

// A second, read-only connection to a store's file, for a long series of bar reads on a thread
// of its own beside the store's connection: no lock (one thread at a time), no memory map and a
// page cache of 1 MB. The pages are read again from the system's file cache rather than kept:
// filling a large cache with fresh memory costs more than the copies. It sees what the store
// has committed.
class BarReader {
 public:
  // Throws StoreError when the file cannot be opened.
  explicit BarReader(const std::filesystem::path& path);
  ~BarReader();
  BarReader(const BarReader&) = delete;
  BarReader& operator=(const BarReader&) = delete;

  // As Store::bars_for.
  bars::BarFrame bars_for(const std::vector<corpactions::SymbolPiece>& pieces,
                          const std::vector<std::string>& series);
  // The connection, for other modules' own reads on the reader's thread.
  sqlite3* con() const { return con_; }

 private:
  // The error of result code rc, with the connection's message.
  StoreError error(int rc) const;

  sqlite3* con_ = nullptr;
  std::filesystem::path path_;
  sqlite3_stmt* st_ = nullptr;  // the bar query, prepared at the first read
};

}  // namespace kestrix::store
