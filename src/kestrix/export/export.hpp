// export/: the export run. Symbols and layouts, the per-stock loop with its reading ahead and
// writer pool (stocks, read, write), the index export, and the closing files and review
// reports. It reads the store through adjust/ and writes through exporters/.
//
// The working values of one export and the texts that decide whether an export has work to do.
//
// An export (Runner::export_) runs in stages on the run's own thread; each stage reads the
// values the earlier ones left in one ExportRun and adds its own. The record lives for one
// call of export_ and is neither copied nor moved: the NinjaTrader 8 export refers to its
// layout `nl`.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrix/adjust/bars.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/exchange/corpactions.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/exporters/ms_layout.hpp"
#include "kestrix/exporters/nt8.hpp"
#include "kestrix/exporters/layout.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/run/pool.hpp"
#include "kestrix/adjust/quality.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"

namespace kestrix::pipeline {

// The most stocks one MetaStock folder takes: every index goes into one folder, and a
// watchlist is never split.
inline constexpr long ONE_FOLDER = 65000;

// Whether the format is among the export's ticked formats.
inline bool ticked(const std::vector<std::string>& fmts, std::string_view fmt) {
  return std::find(fmts.begin(), fmts.end(), fmt) != fmts.end();
}

// Part of the export-input fingerprint: raised when the files of an unchanged database must be
// written anew by a new version.
inline constexpr int EXPORT_SCHEME = 2;
// Meta tail_repair once the one-time check of the text files' ends has run cleanly.
inline constexpr std::string_view TAIL_REPAIR_MARK = "1318";
// The first element of the export fingerprint: the NinjaTrader 8 files live in numbered folders.
inline constexpr std::string_view LAYOUT_MARK = "nt8-folders-1";
// Stocks between two progress reports of the tail check.
inline constexpr int TAIL_PROGRESS_EVERY = 250;
// File symbols named in the warning of the tail check.
inline constexpr std::size_t TAIL_WARN_NAMES = 15;
// Settings that do not shape any exported file: left out of the input fingerprint.
inline constexpr std::array<std::string_view, 9> INPUT_FREE_SETTINGS{
    "exchanges",           "start_date",    "bse_start_date",   "download_speed", "schedule_time",
    "disclaimer_accepted", "data_dir_used", "data_dir_drive", "update_available"};

// Stocks an export writes itself before its text files go to a pool of writer threads.
inline constexpr std::size_t POOL_AFTER = 50;
// Writes queued or running per writer thread.
inline constexpr int QUEUED_PER_WORKER = 4;
// The most reader threads of an export (reader_threads): each holds a connection of its own and
// the histories it has read ahead.
inline constexpr int MAX_READERS = 12;
// Stocks written whole from which an export flushes its file systems while it writes them
// (EarlyFlush, rolling), and the rest between two of those passes.
inline constexpr std::size_t ROLLING_FLUSH_FROM = 200;
inline constexpr std::chrono::milliseconds ROLLING_FLUSH_REST{20};
// The token file in the review folder: the token of the last export that ended cleanly.
inline constexpr std::string_view TOKEN_FILE = "export_token.txt";

using StockDirs = util::OrderedMap<std::string, std::filesystem::path>;  // format key -> folder

// Per-file lines an export logs about files it could not write; the rest are counted in one
// line "... and N more".
inline constexpr std::size_t UNWRITTEN_LINES = 20;

// Whether a file-system error says that another program holds the file. Such a file is skipped
// with a warning; any other failure (a folder that cannot be written, a full disk) is an error
// of the export.
bool held_open(const std::error_code& code);

// The export state of a stock whose files could not all be written: a signature that matches no
// stock, so that the next export writes the stock whole, carrying the signature the stock was
// exported with (so that the rewrite is no change of its history) and whether its NinjaTrader 8
// data file was among the files not written (then the rewrite also gives it a REIMPORT copy).
std::string unwritten_signature(const std::string& sig, bool nt8);
struct Unwritten {
  std::string sig;  // empty: not known
  bool nt8 = true;
};
// What an unwritten_signature holds; nothing for a stock's real signature. An empty text (the
// mark of earlier versions) is a stock of unknown signature whose NinjaTrader 8 file is redone.
std::optional<Unwritten> parse_unwritten(std::string_view stored);

class TextWrites;
class ReadAhead;

// A set of the text formats, one bit each in the order their files are written: csv, nt8,
// amibroker, corvtool.
using TextFormats = unsigned;
inline constexpr std::array<std::string_view, 4> TEXT_ORDER{"csv", "nt8", "amibroker", "corvtool"};
inline constexpr TextFormats ALL_TEXT = 0xF;
// The bit of a text format key; 0 for any other key.
inline TextFormats text_bit(std::string_view fmt) {
  for (std::size_t i = 0; i < TEXT_ORDER.size(); ++i)
    if (TEXT_ORDER[i] == fmt) return TextFormats{1} << i;
  return 0;
}

// The last data day of each of a stock's text files as its end was read before an append, the
// day that TextWrites::newer keeps the bars after; none for a file with no data line, one not
// read, or any other key.
class TextEnds {
 public:
  std::optional<std::int64_t> of(std::string_view fmt) const {
    for (std::size_t i = 0; i < TEXT_ORDER.size(); ++i)
      if (TEXT_ORDER[i] == fmt) return day_[i];
    return std::nullopt;
  }
  void set(std::string_view fmt, std::optional<std::int64_t> day) {
    for (std::size_t i = 0; i < TEXT_ORDER.size(); ++i)
      if (TEXT_ORDER[i] == fmt) day_[i] = day;
  }

 private:
  std::array<std::optional<std::int64_t>, TEXT_ORDER.size()> day_;
};

// A folder whose file system did not take the export's files: the folder and the system's reason.
struct NotSaved {
  std::filesystem::path folder;
  std::error_code code;
};

// A file system the export writes to, held open from before its first write: the system tells a
// write-back error (pages it could not write) to every descriptor that was open when it came,
// whereas one opened later may find it already told to another (the other exchange's export on
// the same drive) and learn nothing.
struct HeldFileSystem {
  dev_t dev = 0;
  std::filesystem::path folder;  // the first of the export's folders on it
  util::UniqueFd fd;             // that folder, open
};

// The flush of an export's file systems before its closing flush, on a thread of its own: one
// pass (a syncfs of each file system, as save_to_disk makes it) once the stocks' files are
// written, and, for an export that writes many whole histories, passes one after the other from
// the first stock on, so that the drive takes the files down while the export still reads and
// formats the next ones, instead of all of them in the closing's flush. The closing waits for it,
// and a failure it met is the closing flush's: the system tells a lost write once. It never
// stands for the closing's flush, which follows in any case.
//
// Threads: start, stocks_written and result are for the export's thread.
class EarlyFlush {
 public:
  using Pass = std::function<std::optional<NotSaved>()>;
  EarlyFlush() = default;
  ~EarlyFlush();  // tells the thread to end after the pass under way, and joins it
  EarlyFlush(const EarlyFlush&) = delete;
  EarlyFlush& operator=(const EarlyFlush&) = delete;

  // Starts the thread, which runs `pass` once stocks_written is called and, when rolling, also
  // before that, every `rest` after the end of the last pass. Without a thread to be had, nothing
  // runs (the closing's flush takes everything). At most once.
  void start(Pass pass, bool rolling, std::chrono::milliseconds rest);
  bool started() const { return thread_.joinable(); }
  // The stocks' files are written: one more pass, the last.
  void stocks_written();
  // Waits for the last pass; where a pass met a file that could not be saved, the first such.
  // Nothing when none did or the flush was not started.
  std::optional<NotSaved> result();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool written = false;  // guarded by mu
    bool ending = false;   // guarded by mu: the export ends without stocks_written
    std::optional<NotSaved> failed;  // written by the thread; read after the join
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

struct ExportRun {
  ExportRun() = default;
  ExportRun(const ExportRun&) = delete;
  ExportRun& operator=(const ExportRun&) = delete;

  bool force = false;
  // Test seam: the rename of the one-time folder migration.
  layout::RenameFn rename = layout::system_rename;

  // Ticked format keys, in the order of Settings::exports, those of `lost` left out.
  std::vector<std::string> fmts;
  // Ticked formats whose own folder (Settings::export_dirs) has held this exchange's files and is
  // missing or empty now, as a drive that is away leaves it: not written in this export. Format
  // key -> the folder.
  StockDirs lost;
  // Of `lost`, the formats whose folder was left out because its drive is mounted read-only.
  std::set<std::string> read_only;
  // Of `lost`, the formats whose folder is missing on a drive that cannot be told from another
  // (layout::CustomFolder::unknown_drive): the user is asked to make it again.
  std::set<std::string> unknown_drive;
  // Formats whose own folder had held the files and was removed while its drive is present
  // (layout::CustomFolder::removed): made again, every stock written whole.
  std::set<std::string> remade;
  // The own folders of the formats written, held for the export: a folder that takes one's place
  // during it gets nothing (the data folder's are held with the data folder).
  std::vector<util::FolderGuard> held;
  // Keys of the stocks written whole in this export: with a format left out, they are written
  // whole again in every format by the next export, the left-out one included.
  std::vector<std::string> whole;

  // ---- Symbols of the export.
  corpactions::SymbolMap smap;
  std::map<std::string, store::DateRange> ranges;  // raw symbol -> its stored dates
  corpactions::PieceMap pieces;                     // stock key -> kept pieces, exclusions removed
  DisplayMap display;                               // stock key -> file symbol, exclusions included
  TextPairs excluded;                               // stock key -> reason
  corpactions::EventOverrides manual;
  corpactions::EventMap events;
  std::vector<std::string> symbols;  // stock keys, in file-symbol order
  TextPairs renames;                 // old file symbol -> new one

  // ---- Folders, layouts and writers.
  StockDirs dirs;
  std::vector<std::string> out_syms;  // the file symbols of `symbols`, same order
  exporters::ms_layout::Layout layout;
  exporters::ms_layout::Assignment assign;
  std::vector<std::string> layout_notes;
  // Notes about other programs' MetaStock folders and entries told for the first time, for the
  // note beside the log (they are among the warnings too).
  std::vector<std::string> foreign_notes;
  std::unique_ptr<exporters::metastock::MetaStockWriter> ms;
  exporters::ms_layout::Layout nl;
  std::unique_ptr<exporters::nt8::NT8Export> nt;  // refers to nl
  exporters::nt8::WatchlistMembers wl_members;
  std::map<std::string, std::unique_ptr<exporters::metastock::MetaStockWriter>> wl_ms;  // list -> tree
  std::map<std::string, std::vector<std::string>> member_of;  // file symbol -> its lists

  // ---- Full or incremental.
  std::vector<std::string> text_fmts;
  std::string fp;
  bool full = true;
  std::map<std::string, store::ExportState> states;  // stock key -> stored state
  std::set<std::string> redo;                        // file symbols to rewrite; "*" for all
  // Store::late_bars as read at the start, and the stocks it sends to a full rewrite: their
  // files reach past a bar stored since, which appending would never bring.
  std::map<std::string, std::int64_t> late_seen;
  std::set<std::string> late;  // stock keys

  // ---- Export token, recent bars and the writing of text files.
  std::vector<std::pair<std::string, std::int64_t>> gaps;  // (file symbol, date) of price jumps
  std::vector<std::string> changed;                         // file symbols whose past changed
  // Of changed, those whose past changed only because bars were added at or before the end of
  // their files (late): days added, no new split, bonus or symbol change.
  std::vector<std::string> days_added;
  // (file symbol, its last bar) for AmiBroker's latest-day file, one per stock with bars, in
  // the export's order; the bars are empty where the stock's last bar was not read (below).
  std::vector<std::pair<std::string, bars::Bars>> latest;
  struct LatestUnread {
    std::size_t at;            // in latest
    const std::string* key;    // the stock
    std::int64_t last;         // its last stored date
  };
  std::vector<LatestUnread> latest_unread;  // stocks whose recent bars were empty
  std::vector<store::ExportStateRow> new_states;
  int written = 0;
  int n_fast = 0;
  std::set<std::string> in_full;  // file symbols of the stocks written counted as rewritten in full
  int n_unchanged = 0;  // of n_fast: stocks that got no bar in any file
  std::size_t n_cut = 0;  // files found cut (the disk lost part of their end), written whole
  // The file systems of the export's folders (open_file_systems), flushed through these
  // descriptors; shared with the flush begun early, which may outlive a failed closing.
  std::shared_ptr<const std::vector<HeldFileSystem>> file_systems;
  std::size_t n_ms_damaged = 0;  // MetaStock data files found damaged, written whole
  std::vector<std::string> damage_notes;  // the first few of them, for the warnings
  // Of those, the ones an interrupted write left half written, by folder (told once per folder).
  std::map<std::string, std::size_t> half_written;
  // The flush of the export's file systems before the closing's (the closing waits for it).
  EarlyFlush early_flush;
  bool notes_ready = false;
  std::int64_t cutoff = 0;  // first day of the NinjaTrader 8 DAILY set, 0 for all
  std::map<std::string, std::string> names_cache;  // stock key -> company name
  bool names_read = false;                         // names_cache holds every stored name
  std::filesystem::path token_file;
  std::string tok;     // meta export_clean at the start ("0" for none)
  bool clean = false;  // the text files are as the last cleanly ended export left them
  std::unique_ptr<bars::RecentBars> recent_all;
  std::unique_ptr<TextWrites> writes;
  std::unique_ptr<ReadAhead> ahead;  // histories of the stocks to be written whole
  // Days, newest first, from which a stock with fewer than DAILY_BARS bars since lo_read reads
  // its older bars for the NinjaTrader 8 DAILY set; 0 (all) last. Found at the first need.
  std::vector<std::int64_t> daily_reach;

  // ---- Summary and closing.
  std::vector<quality::ReportRow> quality_rows;  // the stored "q" notes of the export's stocks
  bool complete = false;                         // the per-stock loop was not stopped
  std::vector<std::string> warnings;
  std::vector<std::string> extra_locked;  // folders the watchlist trees skipped
  // Closing files (AmiBroker's extras, NinjaTrader 8's DAILY set and lists, review files) the
  // system refused: (file, reason). The next export writes them again.
  std::vector<std::pair<std::string, std::error_code>> closing_refused;

  // The stock's company name, asked of the store once per export.
  const std::string& name_of(store::Store& store, const std::string& key);
  // (first, last) stored date of the stock over its pieces, each clipped to its raw symbol's
  // stored range. REQUIRES: at least one piece's raw symbol is in ranges.
  std::pair<std::int64_t, std::int64_t> span(const std::string& key) const;

  // Whether the file (or anything of its name) is there, from a listing of its folder taken at the
  // first ask about that folder: the loop asks for each stock's files before writing them, and
  // one listing costs less than thousands of lookups. Export's thread only.
  bool file_exists(const std::filesystem::path& file);
  // The same for the folder and the name of a file, given apart.
  bool file_exists(std::string_view dir, const std::string& name);
  // file_exists(path(fmt, sym, s)), without making the path.
  bool text_file_exists(std::string_view fmt, const std::string& sym, const config::Settings& s);
  std::map<std::string, std::optional<std::unordered_set<std::string>>, std::less<>> listed;  // folder -> names

  // The stock's file in text format fmt ("csv", "nt8", "amibroker", "corvtool"). REQUIRES: the
  // format's folder is in dirs (nt for "nt8"). Safe from any thread once the stages are set.
  std::filesystem::path path(std::string_view fmt, const std::string& sym, const config::Settings& s) const;
};

// Opens e.file_systems: one descriptor per file system of the export's folders that are there
// now (one made later is opened by the flush). Called once the folders are known, before the
// export writes its first file. Never throws.
void open_file_systems(ExportRun& e);

// A stock's file that an export could not write.
struct FileFailure {
  std::uint64_t seq = 0;       // order of the write that met it
  std::string sym;             // the stock's file symbol
  std::string fmt;             // "csv", "nt8", "amibroker", "corvtool", or "reimport"
  std::filesystem::path file;  // the file
  std::error_code code;        // the system's reason
  bool held_open = false;      // see held_open
};

// The text files of one export's stocks, written on the export's thread or, for more than
// POOL_AFTER stocks and more than one worker, on a pool of writer threads "<x>-wr_<n>".
//
// A file-system error (std::system_error) while writing one of a stock's files is recorded as a
// FileFailure and logged (the first UNWRITTEN_LINES of an export); the stock's other formats are
// still written. Any other error of a direct write propagates; of a pooled write it is kept and
// raised by finish.
//
// Threads: submit_write, record and finish are for the export's thread. write_text and newer run
// on the pool's threads too; they only read the export's folders, the settings and `clean`, which
// do not change while writes run. The failures are guarded by a lock until finish returns.
class TextWrites {
 public:
  // e and s must outlive the object; e's folders and NinjaTrader 8 export are set.
  TextWrites(const ExportRun& e, const config::Settings& s, std::string_view x);
  ~TextWrites();  // waits for the queued writes; never throws
  TextWrites(const TextWrites&) = delete;
  TextWrites& operator=(const TextWrites&) = delete;

  int workers() const { return workers_; }
  bool pooled() const { return pool_ != nullptr; }

  // The bars to write into the stock's file of format fmt: part itself unless an append follows
  // an export that did not end cleanly; then only the bars after the file's last data line, as
  // ends holds it from the read of the file's end that decided the append.
  bars::Bars newer(std::string_view fmt, const bars::Bars& part, bool append, const TextEnds& ends) const;
  // Writes the stock's files of every ticked text format among `only`, in the order csv, nt8,
  // amibroker, corvtool. A file-system error of one format is handed to failed (format key,
  // file, error) and the other formats are still written; other errors pass on at once.
  using Failed = std::function<void(std::string_view fmt, const std::filesystem::path& file,
                                    const std::system_error& err)>;
  void write_text(const std::string& sym, const bars::Bars& part, bool append, const Failed& failed,
                  TextFormats only = ALL_TEXT, const TextEnds& ends = {}) const;
  // write_text now, or queued for the pool. Queued writes go to the pool in batches of up to
  // BATCH_STOCKS stocks or BATCH_ROWS bars (a stock's whole history goes alone), waiting while
  // QUEUED_PER_WORKER x workers batches are queued or running: a hand-over per stock would cost
  // more than appending a day. Never raises a file-system error.
  void submit_write(const std::string& sym, bars::Bars part, bool append, TextFormats only = ALL_TEXT,
                    const TextEnds& ends = {});
  // Records a file of the stock written elsewhere (format "reimport") that could not be
  // written, with the line to log for it.
  void record(const std::string& sym, std::string_view fmt, const std::filesystem::path& file,
              const std::system_error& err, std::string line);
  // Waits until every queued write has run and stops the pool, logs "... and N more" for the
  // failures beyond UNWRITTEN_LINES, then raises the first error other than a file-system error
  // that a pooled write met. Idempotent.
  void finish();
  // Every file that could not be written, in the order of the writes. Read after finish.
  const std::vector<FileFailure>& failures() const { return failures_; }
  // The file symbols of the stocks with a file held open by another program, each once, in the
  // order of the writes. Read after finish.
  const std::vector<std::string>& locked_files() const { return locked_files_; }

 private:
  struct Queued {
    std::uint64_t seq;
    std::string sym;
    bars::Bars part;
    bool append;
    TextFormats only;
    TextEnds ends;
  };
  static constexpr std::size_t BATCH_STOCKS = 32;
  static constexpr std::size_t BATCH_ROWS = 2000;

  // write_text, with each file-system error recorded.
  void _write_one(std::uint64_t seq, const std::string& sym, const bars::Bars& part, bool append, TextFormats only,
                  const TextEnds& ends);
  // Hands the batch to the pool.
  void _hand_over();
  // Keeps the failure and logs its line while fewer than UNWRITTEN_LINES were logged. Any thread.
  void _record(FileFailure failure, const std::string& line);

  // Constant after construction.
  const ExportRun& e_;
  const config::Settings& s_;
  const int workers_;
  std::unique_ptr<CompletionPool<bool>> pool_;
  std::unique_ptr<std::counting_semaphore<>> sem_;

  std::mutex mu_;                         // guards failures_ and logged_ while the pool runs
  std::vector<FileFailure> failures_;     // guarded by mu_
  std::size_t logged_ = 0;                // lines logged for failures_; guarded by mu_
  std::vector<std::string> locked_files_;  // made by finish
  bool finished_ = false;                  // export thread only
  std::exception_ptr first_error_;         // export thread only (taken from the outcomes)
  std::vector<Queued> batch_;              // export thread only
  std::size_t batch_rows_ = 0;             // bars in batch_
  std::uint64_t seq_ = 0;                  // writes handed in; export thread only
};

// A stock's whole history adjusted and checked (quality::check); nullopt when nothing is stored.
using CheckedHistory = std::optional<std::pair<bars::BarFrame, std::vector<bars::QualityIssue>>>;
// The bars, adjusted by events, as quality::check leaves them.
CheckedHistory checked_history(const bars::BarFrame& raw, const corpactions::ExDateFactors& events);

// The whole histories of the stocks an export is about to write in full, read, adjusted and
// checked ahead of the export's thread on reader threads "<x>-rd_<n>", each with a read-only
// connection of its own (store::BarReader), at most AHEAD_PER_READER per thread beyond the
// stock the export's thread takes. The export's thread meanwhile hands out the stock before.
//
// Threads: take is for one thread (the export's); the readers see only what the store has
// committed.
class ReadAhead {
 public:
  struct Job {
    std::size_t index = 0;  // the stock's place in the export's order
    std::vector<corpactions::SymbolPiece> pieces;
    corpactions::ExDateFactors events;
  };
  static constexpr std::size_t AHEAD_PER_READER = 4;

  // Jobs in ascending index. Throws store::StoreError when the database cannot be opened.
  ReadAhead(const std::filesystem::path& db, std::vector<std::string> series, std::vector<Job> jobs, int threads,
            std::string_view x);
  ~ReadAhead();  // stops the readers; a read under way ends first
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // When stock `index` is among the jobs: waits for its history, moves it into out and answers
  // true (a reader's error is raised here). Otherwise false. Indices asked for only grow.
  bool take(std::size_t index, CheckedHistory& out);

 private:
  struct Slot {
    bool ready = false;
    CheckedHistory value;
    std::exception_ptr error;
  };
  void read(store::BarReader& reader);

  const std::vector<std::string> series_;
  const std::vector<Job> jobs_;
  std::size_t window_;
  std::vector<std::unique_ptr<store::BarReader>> readers_;
  std::vector<std::thread> threads_;

  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::vector<Slot> slots_;  // guarded by mu_, one per job
  std::size_t claimed_ = 0;  // jobs handed to readers; guarded by mu_
  std::size_t taken_ = 0;    // jobs passed by take; guarded by mu_
  bool stop_ = false;        // guarded by mu_
};

// For the files an export writes once its stocks are written (review files, quality report,
// AmiBroker extras): runs write and answers true; an operating-system error (std::system_error)
// becomes the warning "<name> not written: <error>", logged on "kestrix" and appended to
// warnings, and the answer is false. Other errors pass on.
// The warning "<name> not written: <what err says>", logged on "kestrix" and appended to
// warnings.
void _warn_not_written(std::string_view name, const std::system_error& err, std::vector<std::string>& warnings,
                       std::vector<std::pair<std::string, std::error_code>>* refused = nullptr);
bool _written_or_warned(std::string_view name, std::vector<std::string>& warnings,
                        const std::function<void()>& write,
                        std::vector<std::pair<std::string, std::error_code>>* refused = nullptr);

// A file or folder as the user sees it named: inside the data folder from there on, with "/".
std::string shown_path(const std::filesystem::path& file, const config::Settings& s);

// Threads of the export's writer pool (the export_workers setting, at least 1).
int worker_count(const config::Settings& s);

// Reader threads of an export of `stocks` stocks: with a pool of writers, a little over half the
// cores the process may run on (platform::usable_cores) and one more, 2 to MAX_READERS; else
// none.
int reader_threads(const config::Settings& s, std::size_t stocks);

// 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_export_token();

// The stock's export signature: its events with first < ex-date <= last, its pieces and its
// file symbol, as one JSON text. Never empty.
std::string export_signature(const corpactions::ExDateFactors& events, std::int64_t first, std::int64_t last,
                             const std::vector<corpactions::SymbolPiece>& pieces, const std::string& sym);

// The export fingerprint: a JSON array of the layout mark, the sorted text formats, the series,
// the CorvTool layout and each text format's stock folder, keys sorted and non-ASCII escaped.
// layout::migrate rewrites the folders of a stored one in this same form.
std::string export_fingerprint(const config::Settings& s, const std::vector<std::string>& text_fmts,
                               const StockDirs& dirs);

// A text as the input fingerprint prints it: in single quotes, "\" and "'" escaped with "\".
std::string _quoted(std::string_view text);

}  // namespace kestrix::pipeline
