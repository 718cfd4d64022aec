// health/: the health report. Its findings and files (health, files) and the checks of each
// exchange, of the exports and of the machine (exchange, exports, general). The run of the
// checks (health::run, declared in accuracy/run.hpp, and Exchange::run) is defined in
// accuracy/run.cpp, above the accuracy checks it runs with these. It only reads: the store and
// the exports.
//
// The health report: findings, their levels, the two views of a report, its plain text and its
// files in the data folder's "health" folder.
//
// Every check of a health run adds findings to one `Report`. The run turns them into a report
// record (`HealthReport`, an ordered JSON object whose key order is the order of its files):
// the full view shows every finding, the simple view folds the findings of the review group
// (the comparisons with the exchanges' own records) into one "Data quality" line. `to_text`
// gives the plain text that the command line prints and the report files hold; `_save` writes
// the files and `previous` reads the last record back for the next run and for the window.
// `Exchange` is the check context of one exchange and holds the checks of its database.
//
// Threads: a health run adds to its `Report` from one thread; `Report` and `Exchange` have no
// lock. The view and text functions keep no state and may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrix/store/config.hpp"
#include "kestrix/store/maintenance.hpp"
#include "kestrix/exchange/corpactions.hpp"
#include "kestrix/exporters/ascii.hpp"
#include "kestrix/exporters/ms_layout.hpp"
#include "kestrix/exporters/nt8.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/util/calendar.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/event.hpp"

struct sqlite3;

namespace kestrix::accuracy {
class ExchangeAccuracy;
}
namespace kestrix::platform {
class Clock;
}
namespace kestrix::store {
class Store;
}

namespace kestrix::health {

// ---- Levels and constants --------------------------------------------------------------------

inline constexpr std::string_view OK = "ok";      // the check passed
inline constexpr std::string_view INFO = "info";  // a note; never affects result or headline
inline constexpr std::string_view WARN = "warn";  // something to watch or to do soon
inline constexpr std::string_view FAIL = "fail";  // a problem

// Level to the four-character mark printed in front of a finding.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> MARK{{
    {OK, "OK  "},
    {INFO, "INFO"},
    {WARN, "WARN"},
    {FAIL, "FAIL"},
}};

// Reports kept: the report files keep the newest twice this many "health_*.txt" files.
inline constexpr int KEEP_REPORTS = 90;
// Sample stocks per exchange unless the run is given another number.
inline constexpr int SAMPLE = 25;
// Most downloaded trading days checked since the previous report.
inline constexpr int MAX_DAYS = 30;
// Seconds after which the database integrity check is interrupted.
inline constexpr int INTEGRITY_SECONDS = 120;
// Stocks rebuilt by an ordinary rebuild check and by the big (weekly) one.
inline constexpr int REBUILD_SAMPLE = 10;
inline constexpr int REBUILD_WEEKLY = 60;
// Most companies in the NSE vs BSE price comparison.
inline constexpr int CROSS_SAMPLE = 40;
// A price ratio below the first or above the second is a price jump.
inline constexpr std::pair<double, double> JUMP{0.7, 1.43};

// Export format key to the program name that findings show, in the settings' format order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> FMT_NAMES{{
    {"metastock", "MetaStock"},
    {"nt8", "NinjaTrader 8"},
    {"amibroker", "AmiBroker"},
    {"corvtool", "Corvantis Data Tool"},
    {"csv", "General CSV"},
}};

// One WARNING, ERROR or CRITICAL line of the log file, matched from start to end (PCRE2, UTF
// and UCP). Groups: date YYYY-MM-DD, time HH:MM:SS, level, exchange tag, message.
inline constexpr std::string_view LOG_LINE =
    R"(^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d),\d+ (WARNING|ERROR|CRITICAL) \[([^\]]*)\] [\w.]+: (.*)$)";

// What to do about exported files that cannot be written because their folders refuse it
// (Exchange::_refused_folders).
inline constexpr std::string_view REFUSED_FOLDERS_FIX =
    "Make the folders named above writable (a read-only drive, or permissions that refuse this user): Re-export "
    "only needs them to be writable. Then click Re-export only.";

// A finding is in the review group when its title begins with one of these (case-sensitive)...
inline constexpr std::array<std::string_view, 3> REVIEW_TITLES{"Ex-date check", "Previous-close check",
                                                              "Symbol changes"};
// ...or when its section is one of these.
inline constexpr std::array<std::string_view, 1> REVIEW_SECTIONS{"NSE vs BSE"};
// Section of the simple view's summary line.
inline constexpr std::string_view SUMMARY_SECTION = "Data quality";
// The report's section of the checks that are not of one exchange.
inline constexpr std::string_view GENERAL = "General";

// ---- Findings and the collector --------------------------------------------------------------

// One finding. Written out as an object with exactly these five keys in this order.
struct HealthFinding {
  std::string section;  // "NSE", "BSE", "General", "NSE vs BSE" or "Data quality"
  std::string level;    // one of the four level texts (not validated)
  std::string title;    // one line
  std::string detail;   // may hold several lines; "" when none
  std::string fix;      // what the user should do; "" when nothing
  bool operator==(const HealthFinding&) const = default;
};

// JSON form of a finding. from_json throws nlohmann::json::exception when j is not an object
// holding the five keys as strings.
void to_json(nlohmann::ordered_json& j, const HealthFinding& f);
void from_json(const nlohmann::ordered_json& j, HealthFinding& f);

// The findings of one health run, in the order the checks added them. A finding is never
// changed or removed once added.
class Report {
 public:
  Report() = default;
  explicit Report(std::vector<HealthFinding> items) : items_(std::move(items)) {}

  void add(std::string section, std::string level, std::string title, std::string detail = "",
           std::string fix = "");

  const std::vector<HealthFinding>& items() const { return items_; }
  // Findings whose level equals level exactly.
  int count(std::string_view level) const;
  // "fail" when any finding fails, else "warn" when any warns, else "ok".
  std::string result() const;
  // "All 23 checks passed", or "2 problems, 3 warnings  ·  9 checks passed"; INFO findings
  // are not counted anywhere.
  std::string headline() const;

 private:
  std::vector<HealthFinding> items_;
};

// ---- Records ---------------------------------------------------------------------------------

// The report record, keys in this order: app, version, created (ISO date-time to whole
// seconds, as util::iso_stamp writes it), data_dir, result, headline, exchanges (code to
// HealthExchangeInfo), items, full, and for the simple view only all_items, full_result and
// full_headline; then text, and file once the report is saved.
using HealthReport = nlohmann::ordered_json;
// One exchange's record: last_day (YYYYMMDD), new_days (ascending YYYYMMDD list) and
// rebuild_checked ("YYYY-MM-DD" or ""); the empty object for an exchange without data.
using HealthExchangeInfo = nlohmann::ordered_json;

// A trading day YYYYMMDD as "DD-MM-YYYY": util::dmy, the report's short name for it.
inline std::string _d(std::int64_t day) { return util::dmy(day); }
inline std::string _d(std::optional<std::int64_t> day) { return util::dmy(day); }
inline std::string _d(std::string_view day) { return util::dmy(day); }
// A file as findings name it: from the data folder, with "/" separators, when it lies inside.
std::string shown_file(const std::filesystem::path& file, const config::Settings& s);

// ---- Views and text --------------------------------------------------------------------------

// Whether the finding belongs to the review group (REVIEW_SECTIONS, REVIEW_TITLES).
bool is_review(const HealthFinding& f);
// The number of records a review title stands for: its first run of digits and commas with
// the commas dropped ("1,234 ..." gives 1234, "2.5" gives 2); 1 when the title holds no digit.
// Numbers beyond the integer range count as the largest integer.
std::int64_t _first_number(std::string_view title);
// The simple view: every finding outside the review group in its order, then, when there are
// review findings, one summary line in the section SUMMARY_SECTION: at the level of the worst
// WARN or FAIL review finding with the number of records they stand for, else OK.
std::vector<HealthFinding> simple_items(const std::vector<HealthFinding>& items);
// Result and headline of exactly these findings.
std::pair<std::string, std::string> _view(const std::vector<HealthFinding>& items);

// The plain text of the view the record shows, lines ending in LF. Throws std::invalid_argument
// for a record this program never makes (a key it reads missing or of the wrong type, a created
// that is not "YYYY-MM-DDTHH:MM:SS", a level that is none of the four, a last_day without
// new_days).
std::string to_text(const HealthReport& r);
// The plain text of the full view of the record: to_text of the record for a full view (or a
// record without full or all_items), else of a copy showing all_items. Throws as to_text.
std::string full_text(const HealthReport& r);

// ---- Files -----------------------------------------------------------------------------------

// A report's files could not be written (the folder could not be made, a file not written).
// code: the system's reason.
class SaveError : public std::runtime_error {
 public:
  SaveError(const std::string& what, std::error_code code) : std::runtime_error(what), code_(code) {}
  std::error_code code() const { return code_; }

 private:
  std::error_code code_;
};

// The data folder's "health" folder (the relative "health" while no data folder is chosen).
// Neither tests nor creates it.
std::filesystem::path reports_dir(const config::Settings& s);

// The record last saved, read from "last.json" of the reports folder: the report without its
// text and file. The empty object when that file is missing, unreadable, not UTF-8, not JSON
// (util::parse_json: nested too deeply counts), or JSON that is not an object. Never throws.
HealthReport previous(const config::Settings& s);
// The record of a "last.json" text, by the same rules.
HealthReport previous_from_text(std::string_view text);

// Writes the report's files: "health_<stamp>.txt" (the record's text), for a simple view
// "health_<stamp>_full.txt" (full_text), "health_<stamp>.json" (the record without text,
// indented) and "last.json" (the same on one line), stamp YYYYMMDD_HHMMSS of created; texts
// with CR LF. Then deletes the oldest "health_*.txt" by name beyond twice KEEP_REPORTS, each
// with its ".json"; a file that cannot be deleted is logged as a warning and left.
// Returns the path of the ".txt" file.
// Throws SaveError when the folder cannot be made or a file cannot be written, and
// std::invalid_argument when the record has no created in the ISO form or no text.
std::filesystem::path _save(const config::Settings& s, const HealthReport& r);
// The path of the ".txt" file that _save writes for the record. Throws std::invalid_argument
// when the record has no created in the ISO form.
std::filesystem::path report_file(const config::Settings& s, const HealthReport& r);

// ---- One exchange's checks -------------------------------------------------------------------

// Where the MetaStock export put one stock: its numbered folder and its entry of that folder's
// stored index, unchanged ([F number, name, first day, last day]).
struct MsPlace {
  std::filesystem::path folder;
  nlohmann::json entry;
  // The entry's F number. Throws std::invalid_argument when its first element is not a number.
  long fno() const;
};
// Display symbol -> where the MetaStock export put it.
using MsIndex = std::map<std::string, MsPlace>;

// The NinjaTrader 8 export object of the last export, for reading: it owns the layout that the
// export object refers to. Only `exp.path` is meant to be used; `place` is never called, so a
// stock without a folder in the layout is searched for in the subfolders.
struct NT8Reader {
  NT8Reader(std::filesystem::path root, std::string_view exchange, const std::optional<std::string>& names_json,
            exporters::ms_layout::Layout l)
      : layout(std::move(l)), exp(std::move(root), exchange, names_json, layout) {}
  NT8Reader(const NT8Reader&) = delete;
  NT8Reader& operator=(const NT8Reader&) = delete;

  exporters::ms_layout::Layout layout;
  exporters::nt8::NT8Export exp;
};

// The check context of one exchange: opens the exchange's database the way a run does, only
// reads it, and files every finding under the exchange's code. The accuracy checks read its
// fields directly and make contexts of their own.
//
// Belongs to the thread that made it, with its runner and connection. s, rep and clock must
// outlive it. Neither copied nor moved.
class Exchange {
 public:
  using ProgressFn = std::function<void(const std::string&)>;

  // Stores the arguments and the exchange's paths; opens nothing.
  // now: the run's moment (util::local_now and util::india_now give its two readings).
  // clock: times the integrity check.
  Exchange(const config::Settings& s, std::string x, Report& rep, HealthReport prev,
           std::chrono::system_clock::time_point now, int sample, std::optional<std::uint64_t> seed, bool deep,
           ProgressFn progress, platform::Clock& clock);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // ---- Set by the constructor.
  const config::Settings& s;
  const std::string x;  // "NSE" or "BSE"; the section of every finding
  Report& rep;
  const std::chrono::system_clock::time_point now;
  const HealthReport prev;  // the previous report as previous() read it; {} when none
  const int sample;
  const std::optional<std::uint64_t> seed;
  const bool deep;
  const ProgressFn progress;
  const config::ExchangePaths p;
  platform::Clock& clock;

  // ---- Set by open() (valid until close_runner()).
  std::unique_ptr<pipeline::Runner> r;
  store::Store* store = nullptr;
  sqlite3* con = nullptr;

  // Set after construction: the integrity check reads in full (RunOptions::full_check).
  bool full_check = false;

  // ---- Set by the exchange's run before the checks that read them.
  std::int64_t last = 0;               // newest "ok" day, YYYYMMDD
  std::vector<std::int64_t> new_days;  // days added since the previous report, ascending
  pipeline::DisplayMap display;        // stock key -> display symbol of the last export

  // A finding under this exchange's code.
  void add(std::string_view level, std::string title, std::string detail = "", std::string fix = "");

  // Makes the runner (which opens the database as a run does, restoring a damaged file from
  // its newest backup) and sets r, store and con. Errors of opening pass on, and nothing is kept.
  pipeline::Runner& open();
  // Closes and drops the runner; store and con become null. Idempotent; never throws.
  void close_runner() noexcept;

  // The display symbols the last export stored under the meta key "display_map"; empty when
  // that text is missing, empty, not JSON or not a JSON object (members whose value is not a
  // text are left out). Database errors pass on. REQUIRES: open().
  pipeline::DisplayMap _display();

  // ---- Freshness. REQUIRES: open() and last set.
  // At most one finding on the trading days after last not downloaded yet (none when they are
  // all in and days inside the history are missing), at most one on the days that the update
  // holds for missing inside the history (Store::missing_days) and are still pending, at most
  // one (a WARN) on the other days inside the history without a file yet
  // (Runner::days_without_file), at most one on failed days. A day that the previous closes
  // prove a holiday is in none of them; "Data is up to date" only when nothing is missing.
  void check_fresh();
  // One finding on the newest ok day's row count against the ten before it; none with fewer
  // than four ok days.
  void check_last_day_size();
  // The ok days after the previous report's last day of this exchange, at most MAX_DAYS of them
  // (the newest), ascending; [last] when there are none. Throws std::invalid_argument when that
  // previous last_day is neither a whole number nor a digit text.
  std::vector<std::int64_t> days_since_last_check();

  // ---- The exchange's files that the user can reach and its runs read (the manual
  // corporate-action file, the confirmed events, the list of stocks to rewrite, the export
  // token): a WARN for each one in whose place something stands that is no file (a named pipe,
  // a device, a socket, a folder), naming it and what to do; runs leave it as it is. Opens
  // nothing.
  void check_inputs();

  // ---- Indices, backup and integrity. REQUIRES: open() and last set.
  void check_indices();
  // The age of the newest backup that the restore would use, a WARN for each newer one that it
  // would skip, or a WARN that none is usable. A deep run judges the backups with the restore's
  // own quick check (within the integrity step's time), other runs by their headers.
  void check_backup();
  // SQLite's quick check on a read-only connection of its own, interrupted after
  // INTEGRITY_SECONDS on clock.
  void check_integrity();

  // ---- Adjustment engine: the pieces and split/bonus events the export would use, worked out
  // on the first call and kept for the context's life. REQUIRES: open() and display set.
  std::optional<corpactions::SymbolMap> _smap;
  std::optional<corpactions::PieceMap> _pieces;
  corpactions::EventMap _events;
  std::pair<const corpactions::PieceMap&, const corpactions::EventMap&> _engine();
  // Whether a price a read from a file equals the reference b: |a - b| <= max(0.0051, 0.0005|b|).
  static bool _close_enough(double a, double b);

  // ---- Exported files. REQUIRES: open(), last, new_days and display set. fmts: the ticked
  // format keys in the settings' order.
  // A ticked format whose files the export leaves out for its folder, as the export decides it:
  // its own folder's drive is away (layout::custom_folder_lost), or the folder's drive is mounted
  // read-only while the data folder's is not (util::on_read_only_drive).
  struct LeftOut {
    std::string fmt;
    std::filesystem::path folder;
    bool read_only = false;
    bool unknown_drive = false;  // missing on a drive that cannot be told from another
  };
  // The mount point of the drive that held a lost folder (its recorded drive's; without a record,
  // the empty folder at its path or above it, else the first folder missing on the way).
  std::filesystem::path lost_drive_name(const LeftOut& l);
  // Works out left_out for fmts, in their order. Errors of the store pass on.
  void find_left_out(const std::vector<std::string>& fmts);
  std::vector<LeftOut> left_out;
  // fmts without the formats of left_out.
  std::vector<std::string> present(const std::vector<std::string>& fmts) const;
  // The stocks of display with a bar after day in the settings' series; with day 0 (not known)
  // those traded on last.
  std::int64_t _stocks_after(std::int64_t day);
  // One FAIL per drive of the formats left out, naming the drive, its folders and the stocks
  // whose files there lack days, then, for the other formats, as before: a folder missing, a
  // shortfall of files. REQUIRES: find_left_out(fmts) made.
  void check_folders(const std::vector<std::string>& fmts);
  // One information finding naming the other programs' MetaStock folders and securities that
  // the exports keep as they are (as the exports noted them), when there are any.
  void check_foreign_metastock();
  void check_export_state();
  // The MetaStock folders of the last export (the stock folders _ms_index names and, while
  // indices are exported, the index folder) that are there: their MASTER, EMASTER and XMASTER
  // read whole (exporters::ms_check). One FAIL naming the files cut short, miscounted or
  // unreadable (the first 8), with what to do; else one OK; nothing without such a folder.
  void check_ms_index();
  void check_samples(const std::vector<std::string>& fmts);
  void check_actions(const std::vector<std::string>& fmts);

  // ---- A stock's exported files, read back. REQUIRES: open().
  // Where the MetaStock export put each stock: the folder indexes stored in meta for the
  // numbered folders directly inside this exchange's MetaStock stocks folder (parents compared
  // with "/" separators and ASCII lower case), a symbol met in a later row replacing the
  // earlier one. Rows that name the folder inside a data folder that was moved or copied since
  // (layout::_old_data_folder) count for the same folder here, below its own rows. The index
  // tree, which lies inside the stocks folder when the MetaStock folder is set in Settings
  // (its INDICES folder), is no stock folder and is passed over. Stored text
  // that is not JSON is passed over; JSON that is not an object throws std::invalid_argument.
  // Reads the database on every call.
  MsIndex _ms_index();
  // The NinjaTrader 8 export as the last export left it (stored layout and instrument names),
  // for reading paths only; an unreadable layout gives the empty one.
  std::unique_ptr<NT8Reader> _nt();
  // Whether the file of each of the stocks (file symbols) in each format ends with a bar of the
  // newest day: what an export that was stopped before it stored its state leaves.
  bool _files_hold_last(const std::vector<std::string>& syms, const std::vector<std::string>& fmts);
  // Of the stocks (file symbols), how many have files holding the newest day, per format in the
  // order of fmts, and NinjaTrader 8's DAILY set after nt8 (written when an export ends):
  // "MetaStock 40, NinjaTrader 8 40, NinjaTrader 8 DAILY set 0". A file that cannot be read
  // counts as not holding it.
  std::string _files_holding_last(const std::vector<std::string>& syms, const std::vector<std::string>& fmts);
  // The newest n (date, close) rows of the stock's file in format fmt, oldest first; nullopt
  // when the stock has no file there (MetaStock: no entry in ms_idx, or its data file is
  // gone); an empty list when the file holds no data line among the lines read. ms_idx is read
  // only for "metastock", nt only for "nt8". Throws std::invalid_argument for an unknown
  // format key, a MetaStock entry whose F number is not a number, or "nt8" without nt; read
  // errors of an existing file pass on. REQUIRES: n >= 1.
  std::optional<std::vector<exporters::ascii::DateClose>> _file_rows(std::string_view fmt, const std::string& sym,
                                                                     std::size_t n, const MsIndex* ms_idx,
                                                                     const NT8Reader* nt);
  // A stock file a check could not read as a file of its format.
  struct FileTrouble {
    std::string sym;
    std::string text;      // "<path> is damaged: <what>", "<path>: it is a named pipe, not a file"
    bool damaged = false;  // else no file stands at the path
  };
  // _file_rows, where a file its reader finds damaged (metastock::DamagedFile), or something at
  // the file's path that is no file (util::not_a_file, never opened), is added to trouble and
  // gives nullopt; paths inside the data folder are shown from it with "/" separators.
  std::optional<std::vector<exporters::ascii::DateClose>> _rows_or_trouble(std::string_view fmt,
                                                                           const std::string& sym, std::size_t n,
                                                                           const MsIndex* ms_idx, const NT8Reader* nt,
                                                                           std::vector<FileTrouble>& trouble);
  // The fix of a finding with trouble: the damaged stocks go on the rebuild list (so the next
  // update writes their files whole), and the words say so and what to do about things that are
  // no files; `otherwise` follows when the finding has other problems too.
  std::string _trouble_fix(const std::vector<FileTrouble>& trouble, bool others, std::string_view otherwise);
  // The number of stock files of format fmt: MetaStock counts the symbols of _ms_index() whose
  // data file is in their folder,
  // NinjaTrader 8 the "*.Last.txt" files one level down outside the special folders, the text
  // formats their files directly in the stocks folder (AmiBroker without "_" files). Names
  // beginning with "." are skipped. Listing errors pass on.
  std::int64_t _count_files(std::string_view fmt);
  // One line for each stocks folder of fmts that Re-export only cannot write (or, while it is
  // missing, make), each after a line break: "<program> folder cannot be written (<reason>):
  // <path>"; "" when it can write them all. Asks the system (util::folder_writable).
  std::string _refused_folders(const std::vector<std::string>& fmts) const;
  // Whether the export's own adjusted close of stock key on day d (whole history, adjusted and
  // cleaned as the export does) equals value under _close_enough; false without a bar on d.
  bool _engine_agrees(const std::string& key, std::int64_t d, double value);

  // Every check of the exchange in order; the exchange's record, or {} when it has no data.
  // A database that cannot be read to the end (store::StoreError: damaged, empty, in use,
  // unreadable) ends the checks that need it with _database_finding, then the backup check
  // runs and the record is {}. Other errors of any check pass on after the runner is closed.
  // Called once per context.
  HealthExchangeInfo run();

  // The finding on a database that could not be read: a damaged or empty file (code as
  // maintenance::is_damage_error) is flagged for the next update to restore
  // (maintenance::flag_damaged); one in use or otherwise unreadable is named as such.
  void _database_finding(int code, const std::string& message);

 private:
  // The checks of run() that read the database, from open() to the index check.
  HealthExchangeInfo database_checks();
  // check_rebuild of acc; a file-system error of its temporary files gives a WARN finding and
  // the previous stamp.
  std::string rebuild(accuracy::ExchangeAccuracy& acc, const std::vector<std::string>& formats);
  // The date of now on the PC's clock.
  std::int64_t local_today() const;
  // Flags the database damaged and adds the FAIL finding "Database integrity problem: <file>
  // is damaged ..." ("is empty" for an emptied file) with what the next update does about it:
  // restore the newest good backup (judged as the restore judges it), or, without one, what it
  // does with the file instead (goes on with it, stops for the exchange, or starts it anew).
  void add_damage(std::string detail);

  // A backup as the restore would judge it.
  struct JudgedBackup {
    std::filesystem::path file;
    std::int64_t date = 0;  // from its name
    bool whole = false;     // maintenance::looks_whole
    bool usable = false;    // the restore would use it (thorough judgement), or it looks whole
    maintenance::BackupCheck::Kind kind = maintenance::BackupCheck::Kind::usable;
    std::string cause;      // why the restore would not use it
    bool unreadable = false;  // the drive gave a read error in it
    bool remembered = false;  // not usable as recorded when last read, not read now
    bool read_now = false;    // the check ran on the file's present bytes in this run
  };
  // The dated backups newest first, down to the first one the restore would use (then the last
  // entry) or all of them when none would be used, in the restore's order. thorough: each is
  // put to maintenance::judge_backup, the restore's own test, within the integrity step's time
  // (a check cut short by the time judges by what was seen before); otherwise to
  // maintenance::backup_identity.
  // Worked out once; a thorough judgement also serves a later cheap one.
  // full: the restore's full check (the damage finding, and a run with full_check), else the
  // quick check. A run with full_check reads each in full whatever is remembered of it, and
  // records what it found (maintenance::renew_verdict). When no other would be used, those
  // recorded bad are read again as the restore reads them, and the first that passes is the
  // last entry.
  const std::vector<JudgedBackup>& judged_backups(bool thorough, bool full = false);
  // What the next update does about a missing usable backup, as the weekly backup decides it.
  std::string next_backup_text(const std::vector<JudgedBackup>& judged) const;
  // The start of the integrity step on clock, taken at the first call: the backups' and the
  // database's quick checks share its time limit.
  double integrity_start();

  std::optional<std::vector<JudgedBackup>> judged_;
  bool judged_thoroughly_ = false;
  bool judged_fully_ = false;
  std::optional<double> integrity_t0_;
  bool opened_ = false;   // open() succeeded once: the update can open the file too
  bool damaged_ = false;  // add_damage named the database damaged
  bool emptied_ = false;  // the database file is empty: the update starts it anew unless restored
  bool folder_ = false;   // a folder stands where the database file belongs: the update stops
  // Whether the next update cannot make a backup: its database is a folder, or damaged (an
  // emptied one is begun anew and backed up as usual).
  bool no_backup_now() const { return folder_ || (damaged_ && !emptied_); }
  // The stock keys with a bar on last in the settings' series, one per row (a stock traded in
  // two of the series twice), in the database's order.
  std::vector<std::string> traded_on_last();
};

// ---- Checks of the whole installation ---------------------------------------------------------

// One "General" finding on the WARNING, ERROR and CRITICAL lines of the log files in the
// settings' log folder ("kestrix.log*", oldest first) stamped at or after since (local time).
// A file that vanishes or cannot be read is passed over.
void _check_log(const config::Settings& s, Report& rep, const util::DateTime& since);
// The free space of the data drive (the working folder while no data folder is chosen), then
// _check_backups_folder, then at most one finding on the daily task; a task table that cannot be asked adds nothing.
void _check_general(const config::Settings& s, Report& rep);
// The backups folder that the weekly backups of every exchange share, when it cannot take a
// backup (maintenance::backups_folder_problem): one WARN in General, in the update's words.
void _check_backups_folder(const config::Settings& s, Report& rep);
// A cause of the maintenance module ("what is wrong; what to do") as a title piece and a fix
// ("What to do.").
std::pair<std::string, std::string> _cause_and_fix(const std::string& cause);
// The two halves of _check_general: the disk finding (the data drive, or the health folder's
// drive when that has less free), and the daily task's finding (if any).
HealthFinding _disk_finding(const config::Settings& s);
// The disk finding of the settings folder's drive, for a run whose data folder cannot be found.
HealthFinding _settings_disk_finding();
void _check_task(Report& rep);

}  // namespace kestrix::health
