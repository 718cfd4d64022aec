// run/: one run of one exchange. The run object and its steps (pipeline, download, history,
// symbols, actions), the run without a window (headless), the daily task (scheduler), the
// progress estimate (eta) and the plain-language notes (narrator). It drives exchange/ and
// store/; its index step and its export are defined above it, in indices/ and export/.
//
// One exchange's run: the run object, its steps and the trading-day calendar.
//
// A Runner holds everything one run of one exchange needs (settings, file places, the pacing
// gate and HTTP clients, the stop event, the progress callback and the open database) and
// carries the run's steps as its operations. run_all performs the steps in a fixed order:
// "safety check", "download", "older history", "indices", "splits/bonuses", "export"; the last
// two are skipped once the run is stopped.
//
// Threads: a Runner belongs to the thread that made it (the run thread). Steps start worker
// threads of their own; only the run thread touches the store. The stop event may be set from
// any thread. Every thread that works for a run is named after the exchange in lower case
// ("nse-dl_0", "bse-watch"), so its log lines carry the exchange's tag.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrix/exchange/bhavcopy.hpp"
#include "kestrix/exchange/bse_history.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/exchange/corpactions.hpp"
#include "kestrix/adjust/crossfix.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/exporters/nt8.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/calendar.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/event.hpp"
#include "kestrix/util/ordered_map.hpp"

namespace kestrix::platform {
class Clock;
}

namespace kestrix::pipeline {

// The logger of the runs' own lines.
inline logging::Logger log() { return logging::get("kestrix"); }

// ---- Shared types and constants ----------------------------------------------------------

// Reports that i of n units of the current piece of work are done; (0, 0) announces the start
// of a step or of a piece of unknown size. Called from the run's threads, never the window's:
// a callback must be safe to call from any thread.
using Progress = std::function<void(const std::string& message, int i, int n)>;
// The callback used when none is given: does nothing.
void _noop(const std::string& message, int i, int n);
// (i, n) of a count that may pass the int range (the bytes of a large database), scaled down
// together so that both fit and their ratio holds.
std::pair<int, int> progress_counts(std::int64_t i, std::int64_t n);

// India's time: UTC+05:30 fixed, no daylight saving.
inline constexpr std::chrono::minutes IST{5 * 60 + 30};
// Meta key prefix (followed by a format key) of the day up to which the files of a format that
// the export leaves out for its folder were written (YYYYMMDD text); "" or absent while it is
// written.
inline constexpr std::string_view LEFT_OUT_META = "left_out_since:";
// Days submitted to the download pool at a time.
inline constexpr int CHUNK = 150;
// Old weekdays in a row without a file (newest first, no "ok" day among them) that mark the
// start of the exchange's free archive.
inline constexpr int HISTORY_END_GAP = 60;
// A missing file marks its day a holiday only when the day is more than this many days old.
inline constexpr int HOLIDAY_AFTER_DAYS = 5;
// The download commits and reports progress every this many handled days.
inline constexpr int COMMIT_EVERY = 20;
// ... and commits the days handled so far once this many seconds have passed since the last
// commit, so that a slow day never holds back the finished ones.
inline constexpr double COMMIT_SECONDS = 10;
// A gap of weekdays without a file between two stored days is a holiday only when at least this
// percentage of the stocks listed on both days carry the earlier day's close as the later day's
// previous close.
inline constexpr std::int64_t HOLIDAY_PROOF_PERCENT = 90;
// Days at the newest end without a file, all answered "not found", that make the download
// warn and fail (fewer warn too once one of them is older than the holiday age).
inline constexpr int NOT_FOUND_WARN_DAYS = 3;
// While no request of the run has been answered, this many days that could not reach the
// exchange at all end the download: the first keeps its retries, the others get one try each.
inline constexpr int UNREACHED_DAYS = 3;

// A record of named values in insertion order: a run's result, the index step's result.
using Record = nlohmann::ordered_json;
// The run result: the export's keys (when it ran), then new_days, last_day, history, indices
// and safety.
using RunResult = Record;

// The older-history step's result (empty when the step did not run).
using BackfillResult = bse_history::BackfillResult;

// ---- Trading-day calendar ----------------------------------------------------------------

// The days on which a daily file is expected: the trading days of util/calendar.hpp (Monday to
// Friday plus the settings' extra trading days that fall on a weekend), from the start date
// (the settings' start_date when empty) up to the date of `now`, or the day before when now's
// hour is below publish_hour_ist. `now` is India's time (the current time when absent) and is
// used as given. Oldest first, each once. Unreadable extra days are ignored. Throws std::invalid_argument for a bad start date.
std::vector<std::int64_t> trading_dates(const config::Settings& settings,
                                        std::optional<util::DateTime> now = std::nullopt,
                                        std::string_view start_date = {});

// A day inside the history without a file yet (Runner::days_without_file), and what the
// previous closes around its gap tell of it.
struct WaitingDay {
  std::int64_t day = 0;      // YYYYMMDD
  std::int64_t gap_end = 0;  // the stored day after its gap
  int gap_days = 0;          // the days of its gap without a file yet, this one among them
  // The previous closes of gap_end show a session inside the gap, and the gap's only days
  // without a stored file are its gap_days: at least one of them was a trading day.
  bool traded = false;
  bool operator==(const WaitingDay&) const = default;
};

// "16-04-2024 and 17-04-2024 (at least one of them a trading day)": the days named by gap, oldest
// first, each gap followed by what is known: "(a trading day)" or "(at least one of them a
// trading day)" when every day of a gap that traded is named, else "(perhaps a holiday)" or
// "(perhaps holidays)"; whole gaps up to 10 days are named, then " ...". The update's warning
// and the health report's findings of days without a file say it alike. REQUIRES: days not
// empty, sorted by day.
std::string days_by_gap_text(const std::vector<WaitingDay>& days);
// "2 days inside the history have no file yet: <days_by_gap_text>; they are asked again on each
// update" ("1 day ... has ...; it is ..." for one).
std::string without_file_text(const std::vector<WaitingDay>& days);

// ---- Time texts of the corporate-action stamp -------------------------------------------

// An ISO 8601 date-time with an offset ("2025-03-14T13:05:09.250114+00:00", "Z" too) as a
// moment; nothing for any other text, a date-time without an offset included.
std::optional<std::chrono::system_clock::time_point> parse_iso_instant(std::string_view text);
// The moment in UTC: "2025-03-14T13:05:09.250114+00:00", the fraction left out when zero.
std::string iso_utc(std::chrono::system_clock::time_point t);
// "H:MM:SS" (hours unpadded, fraction cut off); "-H:MM:SS" for a negative span.
std::string elapsed_text(std::chrono::system_clock::duration span);

// ---- Display symbols ---------------------------------------------------------------------

// Upper-cases the text and removes every character other than A-Z, 0-9, "&" and "-".
std::string _clean_symbol(std::string_view text);

// Database key -> display symbol, in the order the keys were asked for.
using DisplayMap = crossfix::DisplayMap;

// ---- One download day ----------------------------------------------------------------------

enum class DayStatus { ok, missing, error, skipped };
std::string_view day_status_name(DayStatus status);

// The outcome of one pool task of the download.
struct DayResult {
  std::int64_t day = 0;
  DayStatus status = DayStatus::skipped;
  std::optional<bhavcopy::ParsedDay> table;  // with "ok" only
  bool page = false;   // "missing" because a web page came where the file was expected
  std::string error;   // with "error": what went wrong, for the log
  // "error" because the file answered cannot be stored (another day's file, a zip of several
  // price files, a file the reader refuses): the exchange answered wrongly, which fails the run.
  bool bad_file = false;
  // "error" because no try reached the exchange while nothing of the run had been answered;
  // error then holds why ("connection refused" ...). Such a day gets no mark.
  bool unreachable = false;
};

// ---- The export's shared types --------------------------------------------------------------

// The working values of one export, passed from stage to stage (export/export.hpp).
struct ExportRun;
// Text -> text in insertion order: renames, exclusion reasons.
using TextPairs = util::OrderedMap<std::string, std::string>;
// One instrument left out of a BSE export, for the user's review list.
// A MetaStock folder whose files the disk or folder refused in an export (full, read-only,
// permissions): the folder as the user sees it named, the system's reason, and how many
// stocks (or indices) it holds, none of whose files there were written.
struct RefusedFolder {
  std::string folder;
  std::string why;
  std::size_t stocks = 0;
  bool operator==(const RefusedFolder&) const = default;
};

struct ExcludedRow {
  std::string symbol;  // display symbol
  std::string key;     // scrip code
  std::string reason;
  bool operator==(const ExcludedRow&) const = default;
};

// A run whose download stored none of its pending days while at least one ended in error.
// Raised by run_all once its other steps are done; the download step has logged the count.
// got_days: whether the run stored any day at all.
class DownloadFailed : public std::runtime_error {
 public:
  explicit DownloadFailed(const std::string& message, bool got_days = true)
      : std::runtime_error(message), got_days_(got_days) {}
  bool got_days() const { return got_days_; }

 private:
  bool got_days_;
};

// A gap without files older than the holiday age that the exchange's own previous closes show
// was traded: the days stay pending and are asked again on every run.
class TradingDayMissing : public DownloadFailed {
 public:
  using DownloadFailed::DownloadFailed;
};

// A download that could not reach the exchange at all: no request of the run was answered.
// reason: why, in a few words ("connection refused", "name not resolved" ...); missing: the
// pending days left for the next run.
class Unreachable : public DownloadFailed {
 public:
  Unreachable(const std::string& message, std::string reason, int missing)
      : DownloadFailed(message), reason_(std::move(reason)), missing_(missing) {}
  const std::string& reason() const { return reason_; }
  int missing() const { return missing_; }

 private:
  std::string reason_;
  int missing_;
};

// Logs the damage line of db and sets its damage flag when `code` is an SQLite "corrupt" or
// "not a database" code; answers whether it was. The line promises a restore only when a backup
// of `exchange`'s database passes the restore's check, and names a read error of the drive
// (which SQLite reports as damage) as one.
bool note_damage(const std::filesystem::path& db, int code, std::string_view exchange = {});

// ---- The run object ----------------------------------------------------------------------

// Test seams of a Runner. Null members mean the real clock.
struct RunnerOptions {
  RunnerOptions(platform::Clock* clock_ = nullptr, platform::Clock* step_clock_ = nullptr)
      : clock(clock_), step_clock(step_clock_) {}

  // The pacing gate's clock, and the wall clock behind "now" (calendar, holiday age, the
  // corporate-action stamp).
  platform::Clock* clock = nullptr;
  // Step timing, the waits of the watch thread and the download's commit cadence.
  platform::Clock* step_clock = nullptr;
  // The limits of the clients the run makes for its threads.
  nse_client::ClientLimits limits;
  // Seconds between two commits of the download while days come in.
  double commit_seconds = COMMIT_SECONDS;
  // Opens the database read-only and never restores or changes it (the health report's
  // checks): a file that cannot be opened or read is an error for the caller to report.
  bool read_only = false;
};

// The working values of one download, passed from step to step (run/download.cpp).
struct DownloadRun;

class Runner {
 private:
  // Constant after construction; declared first because the gate is made with clock_.
  platform::Clock& clock_;
  platform::Clock& step_clock_;
  const std::uint64_t id_;  // distinguishes runs in the per-thread client storage
  const nse_client::ClientLimits limits_;
  const bool read_only_;
  const double commit_seconds_;
  // Set by download when it stored no day and at least one ended in error (DownloadFailed
  // with the count line), or when the exchange could not be reached (Unreachable).
  std::exception_ptr download_failure_;
  // The days of the current download being asked now, and those that could not reach the
  // exchange (both kept by the pool's threads). Once UNREACHED_DAYS days, those being asked
  // included, found it unreachable while nothing has been answered, no further day begins.
  mutable std::mutex days_mu_;
  int unreached_days_ = 0;  // guarded by days_mu_
  int days_asked_ = 0;      // guarded by days_mu_
  // Whether a day may begin; counts it as being asked when it may.
  bool _admit_day();
  // The end of an admitted day.
  void _day_done(bool unreachable);
  bool _unreached_end() const;
  // The steps of download after its plan is logged, in their order. Fetches the pending days in
  // chunks on the pool and stores each day handled (_take_day), committing as download says;
  // ends at a stop, at _unreached_end, or once HISTORY_END_GAP old days below the oldest stored
  // one had no file (_archive_end_reached). A lasting refusal is kept in the record and stops
  // the run. Passes on every error once the pool is shut down, the download's writes ended
  // first (_end_download_writes) unless it is util::FolderLost.
  void _fetch_days(DownloadRun& d);
  void _take_day(DownloadRun& d, const DayResult& r);
  // Counts the days of a chunk handled (handled, sorted newest first here) toward the archive's
  // start; true once they reach HISTORY_END_GAP.
  bool _archive_end_reached(DownloadRun& d, std::vector<std::pair<std::int64_t, DayStatus>>& handled) const;
  // Sets download_failure_ from the days that were not reached or failed.
  void _note_download_failure(DownloadRun& d);
  // Judges the days answered "not found": holidays, trading days without a file, the archive's
  // start, and the record of the days missing.
  void _judge_not_found(DownloadRun& d);

 public:
  static constexpr int CA_RECHECK_HOURS = 6;
  // Seconds between two notes of a step's watch thread.
  static constexpr int SLOW_NOTE_EVERY = 120;
  // The explanation ending a watch note of the step.
  static std::string_view slow_why(std::string_view step);

  // Builds the record and opens the database (_open_store). `client`, when given, is used by
  // every thread of the run and must outlive the Runner; `stop`, when given, is shared with
  // its other holders. Any exchange code other than "BSE" gets NSE's site and addresses.
  // Throws store::StoreError when the database cannot be opened and no backup restores it, and
  // maintenance::DatabaseBusy when another program holds it.
  explicit Runner(const config::Settings& settings, nse_client::NSEClient* client = nullptr,
                  Progress progress = nullptr, std::shared_ptr<util::Event> stop = nullptr,
                  std::string exchange = "NSE", RunnerOptions options = {});
  virtual ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // ---- Fields, in the order the constructor sets them.
  const config::Settings& s;  // shared, not copied
  const std::string x;        // "NSE" or "BSE"
  const config::ExchangePaths p;
  const std::string home;  // the exchange web site's base address
  const std::function<std::vector<std::string>(std::int64_t)> urls;  // daily-file addresses
  const int threads;  // download threads; 1 when a client was given (it serves one thread)
  const std::shared_ptr<util::Event> stop;                            // also the gate's cancel
  const std::shared_ptr<nse_client::RateGate> gate;
  nse_client::NSEClient* const _fixed_client;  // the client given, or null
 private:
  std::unique_ptr<nse_client::NSEClient> own_client_;

 public:
  nse_client::NSEClient& client;  // for the run's own thread
  const Progress progress;
  // Replaced by safety_check after a restore; nothing may keep the old one across it.
  std::unique_ptr<store::Store> store;
  bool restored = false;  // the constructor restored the newest backup

  // ---- Steps and operations.

  // The whole update; returns the run result. Raises Blocked (after logging it) and any other
  // error of a step; a Cancelled of the corporate-action step is absorbed. Raises
  // DownloadFailed after the last step when the download stored nothing and met errors
  // (Unreachable when the exchange could not be reached at all). A
  // database error that means damage sets the damage flag (note_damage) before it passes on.
  RunResult run_all();

  // Runs fn as the step `name`: logs "starting: <name>" and its duration, announces it through
  // progress and keeps a watch thread ("<x>-watch") that notes a long step in the log every
  // SLOW_NOTE_EVERY seconds. Returns what fn returns; passes on what it raises.
  template <class F>
  std::invoke_result_t<F&> _timed(std::string_view name, F&& fn);

  // The body of a watch thread: waits on done SLOW_NOTE_EVERY seconds at a time and logs a note
  // after each wait that done did not end. t0 is the step's start on clock.monotonic().
  static void _watch(platform::Clock& clock, util::Event& done, std::string_view name, double t0);

  // Free-space warning, restore after a damage flag, weekly check and backup. Returns
  // "low_space", "restored", "damaged", "backed_up", "backup_failed" or "". "damaged": this
  // run found its database damaged (a damage flag and a failing integrity check, the weekly
  // copy, or an emptied file at the start) and no backup could restore it; the run goes on. The
  // flag of a database that could not be restored stays, so that every update checks it again.
  // "low_space": under 1 GB free on the data drive with no backup due; "backup_failed": the
  // week's backup could not be made, for want of space or any other reason.
  virtual std::string safety_check();

  // Stores the file of every pending day, newest first; returns the number stored as "ok".
  // A day whose every address answered "not found" (404 or a web page) becomes a holiday only
  // when it is older than HOLIDAY_AFTER_DAYS and lies between two stored days whose files show
  // no session between them (_judge_gaps); days below the oldest stored day wait for the
  // archive's start (HISTORY_END_GAP of them, or every day from the start date up to it), and
  // while it is not found the old ones are named (_warn_below); days at the newest end stay
  // pending, and when NOT_FOUND_WARN_DAYS of them or an old one have no file, the step warns.
  // Each of these warnings makes run_all raise DownloadFailed after the other steps, as a file
  // that is not the day's or that the reader refuses does. The days named are recorded
  // (_record_missing).
  // Commits every COMMIT_EVERY days, every commit_seconds and at the end of each chunk; the
  // automatic checkpoint is off during the step and the journal moves into the file once per
  // chunk, the last chunk's in the background (Store::checkpoint_in_background) while the next
  // steps run; the export waits for it before it stores its state, and the run before it ends.
  // While no request of the run has been answered, UNREACHED_DAYS days that cannot reach the
  // exchange end the step; run_all then raises Unreachable after the other steps.
  // Raises Blocked after a lasting refusal (everything handled is committed first) and the
  // runtime error of _history_ended.
  virtual int download(std::optional<util::DateTime> now = std::nullopt);
  // One pool task: the day's file tried at each of its addresses. Runs on a pool thread and
  // never touches the store. Raises Blocked and errors outside the reading of the file.
  DayResult _fetch_one(std::int64_t day);
  // Reads the body answered for day: "ok" with its table, else "error" with the log line
  // written and bad_file set. Any thread.
  DayResult _read_day(std::int64_t day, std::string_view body);

  // The end of the download, once everything is committed: each gap of old days answered "not
  // found" (not_found) between two stored days becomes holidays when the exchange's previous
  // closes show no session in it (HOLIDAY_PROOF_PERCENT); otherwise its Saturdays and Sundays are
  // asked once (a file found there is stored as a trading day) and it is judged again, and a gap
  // still not shown as holidays is warned about and fails the run (TradingDayMissing). A gap
  // holding a day of another outcome this run waits for a later run. Commits what it stores.
  // The warning names the gap's days but its listed holidays (util::HOLIDAYS), unless those
  // are all it has; a single day named is a trading day, of several at least one is. Returns
  // the days named.
  std::vector<std::int64_t> _judge_gaps(const std::vector<std::int64_t>& not_found,
                                        const std::function<bool(std::int64_t)>& is_old, bool got_days);
  // The end of the download at the archive's start: BSE's oldest stored day (oldest_ok) is
  // asked again, and only a file for it makes the pages below it the archive's start.
  bool _archive_start_confirmed(std::int64_t oldest_ok);
  // The end of the download: warns, and fails the run, when the days answered "not found"
  // above the newest stored day (newest_ok) are NOT_FOUND_WARN_DAYS or more, or one of them is
  // old (is_old).
  void _warn_not_found(std::vector<std::int64_t> not_found, std::optional<std::int64_t> newest_ok,
                       const std::function<bool(std::int64_t)>& is_old, bool got_days);
  // The end of a download that found no start of the archive: the old days answered "not found"
  // below the oldest stored day (oldest_ok), listed holidays left out, are named in one warning
  // that fails the run; they stay pending. Nothing when the run was stopped. Returns the days
  // named.
  std::vector<std::int64_t> _warn_below(const std::vector<std::int64_t>& not_found,
                                        std::optional<std::int64_t> oldest_ok,
                                        const std::function<bool(std::int64_t)>& is_old, bool got_days);
  // Adds the days named this run to the store's record of missing days (Store::missing_days),
  // and leaves out every recorded day that is no longer pending at `now`.
  void _record_missing(const std::map<std::int64_t, std::string>& named, const util::DateTime& now);
  // The end of a download: warns about the days answered "not found" this run (not_found) that
  // are days without a file inside the history (days_without_file) and not named already
  // (named), at once; the run does not fail for them. Nothing when the run was stopped.
  void _warn_without_file(const std::vector<std::int64_t>& not_found,
                          const std::map<std::int64_t, std::string>& named, const util::DateTime& now);
  // Commits, begins moving the journal into the file in the background and turns the
  // automatic checkpoint back on.
  void _end_download_writes();

  // Trading days not held as "ok" or "holiday", on or after the archive floor, oldest first.
  std::vector<std::int64_t> pending_days(std::optional<util::DateTime> now = std::nullopt);
  // Of days, those lying between two stored days whose files prove that nobody traded between
  // them: HOLIDAY_PROOF_PERCENT of the stocks listed on both carry the earlier day's close as
  // the later day's previous close (one query per gap). A day without a stored day on each side
  // is never proven. Only reads.
  std::set<std::int64_t> _proven_holidays(const std::vector<std::int64_t>& days);
  // The days inside the history, between the oldest and the newest stored day, that have no
  // file yet at `now`: pending, without an "error" mark, no listed holiday (util::is_holiday) and
  // not proven holidays (_proven_holidays), whatever their age: the holiday age decides only
  // when such a day may become a holiday. Each with its gap and whether the previous closes show
  // that the gap traded (one query per gap). Oldest first. Only reads.
  std::vector<WaitingDay> days_without_file(const util::DateTime& now);
  // Stores days_without_file at India's time now under store::DAYS_WAITING_KEY, for the Status
  // box and the notes; returns them.
  std::vector<std::int64_t> note_days_waiting();
  // Whether the days before the oldest stored day are the rest of a first download that has
  // not reached its start date yet (store::HISTORY_COMPLETE_KEY empty); none when the
  // database has no such note.
  std::optional<bool> first_download_open();
  // Stores `from` (YYYYMMDD, or "" while a first download is open) under store::HISTORY_COMPLETE_KEY.
  void note_history_complete(const std::string& from);
  // The stored archive floor (YYYYMMDD), 0 when there is no valid mark. A mark found from a
  // start date (its member "start") holds only while the start date is not earlier than that.
  std::int64_t _history_floor();
  // Records the archive floor at the oldest "ok" day and drops the holiday marks before it.
  // Throws std::runtime_error when no day is stored at all (after dropping every holiday mark).
  void _history_ended();
  // Records the archive floor at the oldest "ok" day once every day from the start date up to
  // it had no file (`days` of them, the newest `newest_missing`), fewer than HISTORY_END_GAP: the
  // mark holds for this start date and later ones. REQUIRES: a day is stored.
  void _archive_after_start(int days, std::int64_t newest_missing);
  // The calling thread's client: the one given to the constructor, else one per thread made
  // on first use with the run's gate and home. It lives as long as its thread. Throws
  // util::FolderLost, before any request, once the held data folder is gone (_check_folder).
  nse_client::NSEClient& _thread_client();
  // Throws util::FolderLost when the data folder held for the run (util::FolderGuard, see
  // config::hold_data_folder) is not the folder of the run's start any more, and sets the stop
  // event first, so that the run's threads waiting at the pacing gate ask nothing more; passes
  // while none is held. Made before each step, each request, each stored day and each stock
  // exported. Any thread.
  void _check_folder() const;

  // The "older history" step: BSE's older per-scrip history once the archive floor is known;
  // the empty record for NSE.
  virtual BackfillResult backfill_history();
  // What the BSE history component takes of this run. Valid while the Runner lives.
  bse_history::RunContext _backfill_run();
  // The "indices" step (indices/step.cpp): index values and watchlists (indices/indices.hpp).
  // Returns {"days", "lists"} for NSE, {"lists", "rows"} for BSE, each key present once its
  // download returned; the empty record when indices are switched off or the run is stopped. A
  // lasting refusal is logged and the stop event cleared; a stop ends the step quietly. Other
  // errors pass on.
  virtual Record refresh_indices();
  // The "splits/bonuses" step: refreshes the corporate actions (and NSE's symbol changes) at
  // most every CA_RECHECK_HOURS unless forced; a stamp more than that later than the clock (set
  // back, or ahead when it was written) does not hold the check off. A lasting refusal is logged
  // and the stop event cleared; every other error, Cancelled included, passes on.
  virtual void refresh_actions(bool force = false);
  // One refresh without the time gate. Raises what the corporate-action fetch raises.
  void _refresh_actions();
  // The "export" step ("export" is a C++ keyword): writes every ticked format of the exchange.
  // force only turns off the skip when nothing changed since the last export. Errors other
  // than the ones its stages handle propagate.
  virtual RunResult export_(bool force = false);

  // ---- The export's stages (export/export.cpp), each on the record of one export.
  // Ticked formats, manual file, folder migration, confirmed events, input fingerprint;
  // returns the short result when the export ends here.
  std::optional<RunResult> _export_start(ExportRun& e);
  // Leaves out of e.fmts, into e.lost, each ticked format whose own folder has held this
  // exchange's files and is missing or empty now (layout::custom_folder_lost), or whose folder
  // lies on a drive mounted read-only (also in e.read_only; util::on_read_only_drive), with an
  // error line naming the folder; one missing on a drive that cannot be told from another is also
  // in e.unknown_drive. The day up to which a left-out format's files were written is kept under
  // LEFT_OUT_META + format key from the first export that leaves it out, and dropped once its
  // folder is written again.
  void _lost_export_folders(ExportRun& e);
  // Symbol map, pieces, display symbols, exclusions, events, order and renames.
  void _export_symbols(ExportRun& e);
  // Stock folders, the frozen MetaStock and NinjaTrader 8 layouts, the writers, watchlists.
  void _export_layouts(ExportRun& e);
  // Export fingerprint, full or incremental, stored states, rebuild list.
  void _export_mode(ExportRun& e);
  // The one-time check of the text files' ends, then the rebuild list applied to the states.
  void _tail_repair(ExportRun& e);
  // Working lists, the export token (meta export_clean set to "0"), text writes.
  void _export_prepare(ExportRun& e);
  // Every stock's recent bars in one read, for the append path: when the notes are ready and
  // states are stored. _export_stocks calls it only when a stock takes that path.
  void _export_recent(ExportRun& e);
  // Every stock of the export, on the append path or rewritten whole, until Stop.
  void _export_stocks(ExportRun& e);
  // Waits for the text writes, logs the summary, gathers the notes, finishes the MetaStock trees.
  void _export_summary(ExportRun& e);
  // Index and watchlist files, the NinjaTrader 8 lists, removals, AmiBroker extras, review
  // files, quality report, the stored states, token and fingerprints; the export's result.
  RunResult _export_close(ExportRun& e);

  // The export-input fingerprint: changes whenever anything an export depends on changes.
  // fmts is not used (the ticked formats enter through the settings).
  std::string _export_inputs(const std::vector<std::string>& fmts);
  // BSE: key -> reason of the instruments to leave out (rights entitlements, codes outside
  // the equity list that are no shares); sets _excluded_list. NSE: empty, sets nothing.
  TextPairs _excluded(const std::vector<std::string>& keys, const DisplayMap& display);
  // Old display symbol -> new one for stocks shown under another symbol than in the last
  // export (meta display_map).
  TextPairs _renames(const corpactions::SymbolMap& smap, const DisplayMap& current);
  // The stored watchlists in file symbols, limited to `exported`; lists left empty dropped.
  exporters::nt8::WatchlistMembers _watchlist_members(const DisplayMap& display,
                                                      const std::set<std::string>& exported);
  // One ASCII text file per list in Watchlists/Lists. A file that cannot be written is logged
  // and passed over; a folder that cannot be made throws.
  void _write_watchlist_files(const exporters::nt8::WatchlistMembers& wl_members,
                              std::vector<std::pair<std::string, std::error_code>>* refused = nullptr);
  // A new MetaStock folder-index store over the run's store (meta "ms_index:<folder>").
  exporters::metastock::IndexStore _ms_index();

  // ---- Files of the export's closing (export/indices.cpp, export/closing.cpp,
  // export/reports.cpp). Each runs on the run thread after the text writes ended.

  // Every stored index whole in every ticked format (MetaStock first, into a tree of its own
  // that is cleared each time; nt8 only through nt, when given) under its index symbol, then
  // index_symbols.csv. A symbol once given stays with its index (meta index_symbol_map).
  // Returns (the MetaStock index tree's warnings, its locked folders followed by
  // "INDICES/<symbol>" per index file that met a file-system error). Nothing is written when
  // no index is stored. A folder that cannot be made and errors of the store pass on. The
  // MetaStock index folder, when the disk refuses it, is added to refused when given.
  std::pair<std::vector<std::string>, std::vector<std::string>> _export_indices(
      const std::vector<std::string>& fmts, exporters::nt8::NT8Export* nt,
      std::vector<RefusedFolder>* refused = nullptr);
  // A stock's file in a text format ("csv", "nt8", "amibroker", "corvtool").
  using TextPath = std::function<std::filesystem::path(std::string_view fmt, const std::string& sym)>;
  // Deletes the text files of every old symbol of renames. Files that are missing or cannot
  // be deleted are passed over in silence.
  void _remove_renamed_files(const TextPairs& renames, const std::vector<std::string>& text_fmts,
                             const TextPath& paths);
  // Deletes the text files of every excluded key, named by its display symbol (the key itself
  // without one). Files that are missing or cannot be deleted are passed over in silence.
  void _remove_excluded_files(const TextPairs& excluded, const DisplayMap& display,
                              const std::vector<std::string>& text_fmts, const TextPath& paths);
  // The review files of the export in the review folder, each written whole: corporate actions
  // to review, unexplained price jumps, histories changed, for BSE the excluded instruments and
  // the older history not used, the symbol changes applied and every warning. A file that meets
  // an operating-system error is skipped with the warning "<file> not written: <error>", logged
  // and appended to warnings (so export_warnings.txt lists the files before it); other errors
  // pass on. display maps a key to its file symbol; without one (or an entry) the key stands.
  // Each file skipped is also added to refused, when given, with its error.
  void _write_reports(const std::vector<std::pair<std::string, std::int64_t>>& gaps,
                      const std::vector<std::string>& changed, std::vector<std::string>& warnings,
                      const DisplayMap* display = nullptr,
                      std::vector<std::pair<std::string, std::error_code>>* refused = nullptr);

  // Set by the export: whether its folder migration moved anything.
  bool moved_folders = false;
  // The excluded instruments of the latest BSE export, by key; never set for NSE.
  std::optional<std::vector<ExcludedRow>> _excluded_list;
  // The one-time tail check ran in this run; its mark is stored by a clean closing.
  bool _tail_repair_pending = false;

  // Database key -> display symbol: NSE keys map to themselves; a BSE key to its cleaned
  // ticker, else its cleaned name, else itself, with "_" + key appended to every member of a
  // clash.
  DisplayMap display_symbols(const std::vector<std::string>& keys);
  // The manual event file keyed by database key (BSE symbols translated through `display` and
  // the tickers; unknown ones kept as written). During an export the file as the export read it
  // at its start, so that its bad lines are logged once per export.
  corpactions::EventOverrides _manual(const DisplayMap& display);
  // The manual file as the current export read it; none outside an export.
  std::optional<corpactions::EventOverrides> _export_manual;
  // Names, once per runner that may write (a health check's does not: its report names it), a
  // manual file that is no file (a named pipe, a device, a folder): left as it is, it holds no
  // manual line, and the run goes on.
  void _name_refused_manual();
  bool manual_named_ = false;
  // The events confirmed by the other exchange, as their file holds them.
  corpactions::EventOverrides _auto();

  // Closes the store's connection. Idempotent.
  void close();

  // India's time now on the run's clock.
  util::DateTime india_now() const;
  platform::Clock& clock() const { return clock_; }

 private:
  using DayTable = std::map<std::int64_t, std::string>;
  // pending_days and _proven_holidays over a day table already read (Store::day_status), so
  // that one question reads the table once.
  std::vector<std::int64_t> _pending_in(const DayTable& status, std::optional<util::DateTime> now);
  std::set<std::int64_t> _proven_in(const std::vector<std::int64_t>& days, const DayTable& status);

  std::unique_ptr<store::Store> _open_store();
  // Writes the exchange's mark into a database that has none yet.
  void mark_exchange(store::Store& st) const;
  // The steps of safety_check.
  std::string safety_steps();
  // The weekly check and backup of the safety check, and the restore when it finds damage.
  std::string weekly(const std::filesystem::path& db);
  // The safety check's answer on a drive with less than MIN_FREE_BYTES free: "low_space", or
  // "backup_failed" with its error line when a backup was wanted.
  std::string low_space_backup(const std::filesystem::path& db) const;
  // Closes the store, restores db from its newest good backup and opens the store again; true
  // when restored (the damage flag is then deleted). A restore that failed on the way
  // (maintenance::RestoreFailed) or found no backup is logged as an error; db stays as it was.
  bool restore(const std::filesystem::path& db);
  // The error line of a damaged database that no backup could restore; the run goes on with it.
  void log_unrestored(const std::filesystem::path& db) const;
  // Set by _open_store when the database file was found emptied and no backup could restore
  // it: the run starts it anew, and its safety check answers "damaged".
  bool unrepaired_ = false;
  // Announces and times a step; the destructor ends the watch thread and logs the duration.
  class StepScope;
};

// What the confirmation of events by the other exchange uses of a run. The Runner must outlive
// it.
class CrossfixContext final : public crossfix::RunContext {
 public:
  explicit CrossfixContext(Runner& runner) : r_(runner) {}
  const config::Settings& settings() const override { return r_.s; }
  std::string exchange() const override { return r_.x; }
  store::Store& store() override { return *r_.store; }
  DisplayMap display_symbols(const std::vector<std::string>& keys) override { return r_.display_symbols(keys); }
  corpactions::EventOverrides manual(const DisplayMap& display) override { return r_._manual(display); }

 private:
  Runner& r_;
};

// ---- _timed --------------------------------------------------------------------------------

class Runner::StepScope {
 public:
  StepScope(Runner& runner, std::string_view name);
  ~StepScope();  // sets done, joins the watch thread, logs the duration; never throws
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

template <class F>
std::invoke_result_t<F&> Runner::_timed(std::string_view name, F&& fn) {
  StepScope scope(*this, name);
  return fn();
}

}  // namespace kestrix::pipeline
