// NinjaTrader 8 export: the data files, and NT8Export, which names every stock and index,
// places stocks in the frozen folder layout and closes an export with its DAILY and REIMPORT
// sets, import lists, symbol mapping, duplicates report and read-me.
//
// Data file: one ASCII file per instrument, "<safe name>.Last.txt", no header, one line
// "yyyyMMdd;O;H;L;C;V" per bar, every line ending with a single LF. A row's prices use 2
// decimals, or 4 when its close is below 1 (or not a number), rounded as a decimal (ties to
// even) and written without trailing zeros; the high and low written still bound the rounded
// open and close. Each line depends on its own bar alone, so a file written in full and one
// appended day by day hold the same bytes.
//
// Threads: the data-file functions share no state and may run on several threads at once for
// different files. NT8Export: see the class.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrix/adjust/bars.hpp"
#include "kestrix/exporters/ms_layout.hpp"
#include "kestrix/product.hpp"

namespace kestrix::exporters::nt8 {

// out / (safe(sym) + ".Last.txt").
std::filesystem::path nt8_path(const std::filesystem::path& out, std::string_view sym);
// The file name of nt8_path: nt8_path(out, sym) is out / nt8_name(sym).
std::string nt8_name(std::string_view sym);

// Writes (append false: creates or replaces) or appends the lines of df to nt8_path(out,
// sym). The folder must exist. All text is formatted before the file is opened, and written
// with one write. Throws std::system_error on I/O errors.
void write_nt8(const std::filesystem::path& out, std::string_view sym, const bars::Bars& df,
               bool append = false);

// The one-pass text of all lines (d: one date text per bar), "" for no bars, or nullopt when
// a bar needs the per-row path: its raw high/low do not bound its open and close, a price is
// not a number, a close is not finite, or a high is 1e12 or more in size.
std::optional<std::string> _nt8_block(const bars::Bars& b, const std::vector<std::string>& d);

// The per-row text of all lines; gives the same bytes as _nt8_block wherever that gives a text
// (prices below 2^39), and repairs a high or low that does not bound the rounded prices.
std::string _nt8_rows(const bars::Bars& b, const std::vector<std::string>& d);

// ---- Instrument names, folders and the export object ------------------------------------

// Index folder under the root when the constructor is given none.
inline constexpr std::string_view INDEX_FOLDER = "00_INDICES";
// Folder under the root with the last bars of every recent stock and index.
inline constexpr std::string_view DAILY = "DAILY";
// Folder under the root with the whole history of stocks whose past changed.
inline constexpr std::string_view REIMPORT = "REIMPORT";
// Bars per instrument in DAILY.
inline constexpr std::size_t DAILY_BARS = 10;
// Threads that free the files of a replaced DAILY set (each waits for the disk on some disks).
inline constexpr int DAILY_REMOVERS = 16;
// Age in days after which a REIMPORT file is deleted.
inline constexpr int REIMPORT_KEEP_DAYS = 30;
// Appended to the instrument name of every BSE stock (not of indices).
inline constexpr std::string_view BSE_SUFFIX = "BSE";
// The import list of every stock.
inline constexpr std::string_view ALL_LIST = "NT8-All Symbol-Import-List.txt";
// Folders directly under the root that never hold stock data files.
inline constexpr std::array<std::string_view, 5> SPECIAL{"00_INDICES", "DAILY", "REIMPORT", "watchlists", "INDICES"};

namespace detail {
// The characters of several constant texts joined at compile time.
template <const std::string_view&... Parts>
struct Joined {
  static constexpr auto chars = [] {
    std::array<char, (Parts.size() + ...)> out{};
    std::size_t i = 0;
    for (std::string_view p : {Parts...})
      for (char ch : p) out[i++] = ch;
    return out;
  }();
  static constexpr std::string_view value{chars.data(), chars.size()};
};

inline constexpr std::string_view README_HEAD =
    "Corvantis Daybook - NinjaTrader 8 files\r\n"
    "========================================\r\n"
    "\r\n"
    "Free NinjaTrader 8: download it from the link in the program window\r\n"
    "(\"Get NinjaTrader 8 FREE\"). End-of-day charting and analysis need no paid licence.\r\n"
    "Video - how to download NinjaTrader 8: ";
inline constexpr std::string_view README_TAIL =
    "\r\n"
    "\r\n"
    "Where the files are\r\n"
    "-------------------\r\n"
    "exports\\NSE\\Stocks\\NinjaTrader8\\      stocks (this folder): 01_A-C\\ 02_D-H\\ ... DAILY\\ REIMPORT\\\r\n"
    "exports\\NSE\\Indices\\NinjaTrader8\\     indices + Indices-NT8-Symbol-Import-List.txt\r\n"
    "exports\\NSE\\Watchlists\\NinjaTrader8\\  NIFTY50-NT8-Symbol-Import-List.txt etc.\r\n"
    "BSE: the same under exports\\BSE\\.\r\n"
    "\r\n"
    "Names\r\n"
    "-----\r\n"
    "NinjaTrader names use only letters and digits: M&M -> MM, BAJAJ-AUTO -> BAJAJAUTO.\r\n"
    "BSE stocks end in BSE (RELIANCEBSE), so NSE and BSE can be used together.\r\n"
    "Symbol-Mapping.txt lists every exchange symbol and its NinjaTrader name.\r\n"
    "Duplicate-Symbols.txt lists names that clashed and the number added to them.\r\n"
    "\r\n"
    "FIRST TIME (once)\r\n"
    "-----------------\r\n"
    "1. NinjaTrader Control Center > Tools > Import > Historical Data.\r\n"
    "2. Format: NinjaTrader (timestamps represent end of bar time).\r\n"
    "   Data type: Last.   Time zone: (UTC+05:30) Chennai, Kolkata, Mumbai, New Delhi.\r\n"
    "3. Click \"Select files\", open folder 01_..., press Ctrl+A, Open, then Import.\r\n"
    "   Repeat for every numbered folder, then the Indices\\NinjaTrader8 folder.\r\n"
    "   (One folder at a time keeps NinjaTrader fast.)\r\n"
    "\r\n"
    "Create instrument lists (watchlists)\r\n"
    "------------------------------------\r\n"
    "1. Control Center > Tools > Instrument Lists.\r\n"
    "2. Click \"New\", give the list a name (e.g. NSE 01_A-C, NIFTY50).\r\n"
    "3. Open the matching *-NT8-Symbol-Import-List.txt in Notepad, Ctrl+A, Ctrl+C.\r\n"
    "4. In the Instrument Lists window, click in the search box, paste (Ctrl+V)\r\n"
    "   and add the instruments; or use Import if your NinjaTrader version shows it.\r\n"
    "   Files: <folder>-NT8-Symbol-Import-List.txt (one per folder),\r\n"
    "          NT8-All Symbol-Import-List.txt (every stock),\r\n"
    "          Indices\\NinjaTrader8\\Indices-NT8-Symbol-Import-List.txt (indices),\r\n"
    "          Watchlists\\NinjaTrader8\\NIFTY50-NT8-Symbol-Import-List.txt etc.\r\n"
    "\r\n"
    "EVERY DAY (about a minute)\r\n"
    "--------------------------\r\n"
    "1. The program updates by itself in the evening (or click \"Download / Update now\").\r\n"
    "2. In NinjaTrader: Tools > Import > Historical Data, same settings as above.\r\n"
    "3. Select all files in DAILY (Ctrl+A) and Import.\r\n"
    "   DAILY holds the last 10 trading days, so missing a few days is fine:\r\n"
    "   NinjaTrader replaces bars that are already there.\r\n"
    "4. If REIMPORT has files: import them too. These stocks had a split, bonus or\r\n"
    "   symbol change, so their whole history was re-adjusted.\r\n"
    "\r\n"
    "Prices are already adjusted for splits and bonuses. Do not apply splits again\r\n"
    "inside NinjaTrader.\r\n";
}  // namespace detail

// The text of README_NT8.txt (54 ASCII lines, each ending with CR LF), also shown by the
// window as the NinjaTrader 8 guide. Line 6 ends with the maker's NT8_VIDEO_URL.
inline constexpr std::string_view README =
    detail::Joined<detail::README_HEAD, kestrix::NT8_VIDEO_URL, detail::README_TAIL>::value;

// A watchlist's name (as the store keeps it) to its members' file symbols, sorted and
// without repeats; only watchlists with an exported member have an entry.
using WatchlistMembers = std::map<std::string, std::vector<std::string>>;

// sym in ASCII upper case with every character other than A-Z and 0-9 removed; may be empty.
std::string clean(std::string_view sym);
// prefix + "-NT8-Symbol-Import-List.txt".
std::string list_name(std::string_view prefix);

// The NinjaTrader 8 export of one exchange, or a reading object of the health report and the
// accuracy checks (which never call `place`).
//
// Instrument names (A-Z and 0-9 only) are given once per file symbol and never change: the
// caller stores `names_json()` after `finish` and hands the text to the next object. Stocks
// and indices share one key space; BSE stocks carry the suffix "BSE", indices never do.
//
// Calling order in an export: constructor; `place` once before any data file; `remove_legacy`
// when every file is rewritten; per stock `write` and `done`, or `keep`; `write_index` per
// index; `finish` once; then the caller stores `names_json()` and the layout.
//
// Threads: the name table (`names`, `dups`) has its own lock, so `name`, `path`, `write` and
// `names_json` may run on any thread at once and two symbols never get one name. `write` and
// `path` may run on writer threads while the export thread calls `done` and `keep`; they only
// read `assign` and the layout, which `place` fills before the writers start. Everything else
// (`place`, `done`, `keep`, `write_index`, `remove_legacy`, `finish`) runs on the export's own
// thread, and `place`, `write_index` and `finish` only while no writer thread runs.
class NT8Export {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // layout is shared, not copied: `place` records new stocks in it and the caller stores it;
  // it must outlive the object. A names text that is absent, empty, not JSON or not an object
  // gives no names (members whose value is not a text, or not one plain file name, are left
  // out); this never fails.
  // index_root defaults to root/00_INDICES, wl_root to root/watchlists.
  NT8Export(std::filesystem::path root, std::string_view exchange, const std::optional<std::string>& names_json,
            ms_layout::Layout& layout, std::optional<std::filesystem::path> index_root = std::nullopt,
            std::optional<std::filesystem::path> wl_root = std::nullopt);

  ~NT8Export();
  NT8Export(const NT8Export&) = delete;
  NT8Export& operator=(const NT8Export&) = delete;

  // The symbol's instrument name, given now when it has none: clean(original) ("X" when
  // empty) plus the suffix unless index is set, then 2, 3, ... while that name is taken by any
  // symbol. A numbered name adds one line to `dups()`.
  std::string name(const std::string& original, bool index = false);
  // {"SYM": "NAME", ...} with keys in character-code order, ", " and ": " separators,
  // non-ASCII as \u escapes.
  std::string names_json() const;
  // Gives every symbol its folder (Layout::place with cap per_folder + 500) and its name:
  // first the symbols made of letters and digits only, then the others, each group in
  // character-code order. Returns the layout's notes about new overflow folders, worded for
  // NinjaTrader. Errors of Layout::place propagate. Begins freeing the DAILY sets earlier exports
  // replaced (remove_replaced_daily; REQUIRES: the caller holds the data folder's job lock).
  std::vector<std::string> place(const std::vector<std::string>& symbols, long per_folder);
  // root / (the symbol's folder in `assign`, else in the layout, else "01_A-Z"). Nothing is
  // created.
  std::filesystem::path folder(const std::string& sym) const;
  // The symbol's data file: in its folder when `place` assigned it; else the first file of
  // its name in a non-special folder directly under the root (folders in name order); else
  // the file directly in the root. The name is the stored one, or clean(sym) + suffix.
  // Never fails.
  std::filesystem::path path(const std::string& sym) const;
  // For a symbol `place` assigned: the name of its folder under the root and the name of its
  // data file, which path() joins; nothing for any other symbol.
  std::optional<std::pair<std::string, std::string>> placed_file(const std::string& sym) const;

  // Creates the stock's folder and writes (or, with append, extends) its data file. Records
  // nothing. File-system errors propagate.
  void write(const std::string& sym, const bars::Bars& df, bool append = false);
  // Records the stock for the lists and as a DAILY candidate (its last DAILY_BARS bars); with
  // history_changed, then writes its whole history into REIMPORT. File-system errors of that
  // write propagate, after the stock was recorded.
  void done(const std::string& sym, const bars::Bars& full_df, bool history_changed);
  // Records the stock for the lists only.
  void keep(const std::string& sym);
  // Writes the index's data file into `index_root` under its name (no suffix), then records it
  // for the indices list, the mapping and DAILY. File-system errors propagate, and the index
  // is then not recorded.
  void write_index(const std::string& original, const bars::Bars& df);
  // Deletes the "*.Last.txt" files directly in the root and in root/INDICES, then that folder
  // when it is empty. Never fails.
  void remove_legacy();
  // Writes one import list: the distinct names in character-code order, each line ending with
  // CR LF. Creates the folder. File-system errors propagate, with the file in `finish_file`.
  void _write_list(const std::filesystem::path& path, const std::vector<std::string>& names);
  // Rebuilds DAILY and the REIMPORT list; when complete, also writes every stock-folder list
  // (deleting lists of folders without a recorded stock), the list of all stocks, the indices
  // and watchlist lists, Symbol-Mapping.txt, Duplicate-Symbols.txt and README_NT8.txt. Stops
  // at the first file-system error and returns its one warning "NinjaTrader lists not fully
  // written: <error>"; otherwise returns nothing. Watchlist names become file names through
  // the file-safe rule; a watchlist list whose name the file system cannot hold, and something
  // that is no folder in DAILY's place (a named pipe, a file: it is left as it is, and there is
  // no DAILY set nor DAILY list), do not stop the files after them, and the first of them is
  // that warning at the end. A DAILY file, list or other file whose
  // bytes would not change is left as it is; every other one is written whole anew. DAILY is
  // replaced as one folder where it can be (util::ReplacingFolder; a DAILY that is a link or a
  // mount point, or that holds a folder or a link, is written file by file): a failure leaves
  // the whole old set, the folder's files that are not data files are kept, and the old set's
  // files are freed on a thread of the object's own while the export goes on (the destructor
  // waits for it).
  std::vector<std::string> finish(const WatchlistMembers& watchlists, bool complete);
  // The error that stopped the last finish, if one did, and the file it stopped at (empty when
  // that is not known).
  std::error_code finish_error;
  std::filesystem::path finish_file;
  // The 10th newest distinct date among the DAILY candidates' bars (the oldest when there are
  // fewer), or 0 when no candidate has a bar.
  std::int64_t _recent_cutoff() const;

  // Threads that write the DAILY files in `finish` (1: the calling thread alone).
  void set_daily_writers(int n) { daily_writers_ = std::max(1, n); }

  // Test seam: the clock that ages REIMPORT files (the system clock by default).
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // A copy of the name table (file symbol -> instrument name).
  std::map<std::string, std::string> names() const;
  // The clash lines met by `name` on this object, in order.
  std::vector<std::string> dups() const;

  // Constant after construction.
  const std::filesystem::path root;
  const std::filesystem::path index_root;
  const std::filesystem::path wl_root;
  const std::string suffix;
  ms_layout::Layout& layout;

  // Set by `place`; read by any thread afterwards.
  ms_layout::Assignment assign;
  // Export thread only.
  ms_layout::Assignment written;               // file symbol -> folder name ("" without one)
  std::vector<std::string> index_written;      // index file symbols, in call order
  std::vector<std::pair<std::string, bars::Bars>> daily;  // DAILY candidates, in call order

 private:
  using Due = std::vector<const std::pair<std::string, bars::Bars>*>;  // DAILY files to write, in list order
  std::string stored_name(const std::string& sym) const;
  void _each_daily(const std::filesystem::path& dir, const Due& due,
                   const std::function<void(std::size_t, std::string_view)>& one);
  void _write_daily(const std::filesystem::path& dir, const Due& due);
  void _write_daily_set(const std::filesystem::path& dir);
  struct Staging;
  void _start_staging();
  void _stage(const std::string& name, const bars::Bars& tail);
  bool _replace_daily(const std::filesystem::path& dir, const Due& due);
  // Writes one file of the closing whole, with the file in `finish_file` should it fail.
  void _write_file(const std::filesystem::path& path, std::string_view text);

  mutable std::mutex mu_;
  std::map<std::string, std::string> names_;             // guarded by mu_
  std::unordered_map<std::string, std::string> holder_;  // name -> its first symbol; mu_
  std::vector<std::string> dups_;                        // guarded by mu_
  Clock clock_;
  int daily_writers_ = 1;
  std::unique_ptr<Staging> staging_;  // the new DAILY set while it is written; export thread only
  bool no_staging_ = false;           // DAILY is written file by file in this export
  // Frees the DAILY sets that earlier exports replaced, while this one goes on; last, so that
  // it ends before anything else of the object goes.
  std::jthread remover_;
};

// Frees, on a thread of its own, the files of the DAILY sets that earlier exports of the
// folder root replaced (see NT8Export::finish), and those a killed export left (any process's
// but this one's, util::Sweep::exclusive): those there when it is called, never one replaced or
// begun while the thread runs. The thread returned ends when they are gone (at once when
// another removal of root's sets runs in this process; the other exchange's folder is freed
// beside it). Never throws.
// REQUIRES: the caller holds the job lock of the data folder whose export this is.
std::jthread remove_replaced_daily(const std::filesystem::path& root);

}  // namespace kestrix::exporters::nt8
