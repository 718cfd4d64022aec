// indices/: index values and watchlists: downloads and readers of the exchanges' index files,
// and the run's index step (step: Runner::refresh_indices), which fills the store through them;
// export/ writes what it stored.
//
// Index values and watchlists of one exchange: the downloads of a run's index step and the
// readers of the exchanges' index files.
//
// The readers and address builders below are pure: bytes or parsed JSON in, rows out; no
// network, no store, no log. `Indices` is the download side: NSE's daily index-value files,
// NSE's index member lists, BSE's industry lists and BSE's index history, each written into
// the run's database.
//
// Threads: an Indices belongs to the run thread, which alone touches the store. download_nse
// runs _fetch_nse_day on a pool of its own ("<x>-idx_N"); everything else runs on the run
// thread with the run thread's client.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrix/run/pipeline.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/ordered_map.hpp"

namespace kestrix::indices {

// ---- Hosts and addresses -------------------------------------------------------------------

// The index provider's web site, which serves the index member lists under /IndexConstituent/.
// No provider address is built in: while none is given, the lists come from NSE's archive host
// alone. KESTRIX_URL_INDEX_PROVIDER, when set, gives the whole base address (read on every call).
inline constexpr std::string_view DEFAULT_INDEX_PROVIDER = "";
inline constexpr const char* ENV_INDEX_PROVIDER = "KESTRIX_URL_INDEX_PROVIDER";
std::string INDEX_PROVIDER();

// The base addresses a member-list file is asked from, in order (the provider first, when there is
// one); the file name follows.
std::vector<std::string> LIST_HOSTS();

// An NSE index member list: the watchlist it fills and its file name.
struct NseList {
  std::string_view name;
  std::string_view file;
};
inline constexpr std::array<NseList, 24> NSE_LISTS{{
    {"NIFTY50", "ind_nifty50list.csv"},
    {"NIFTYNEXT50", "ind_niftynext50list.csv"},
    {"NIFTY100", "ind_nifty100list.csv"},
    {"NIFTY200", "ind_nifty200list.csv"},
    {"NIFTY500", "ind_nifty500list.csv"},
    {"NIFTYMIDCAP100", "ind_niftymidcap100list.csv"},
    {"NIFTYMIDCAP150", "ind_niftymidcap150list.csv"},
    {"NIFTYSMALLCAP100", "ind_niftysmallcap100list.csv"},
    {"NIFTYSMALLCAP250", "ind_niftysmallcap250list.csv"},
    {"NIFTYBANK", "ind_niftybanklist.csv"},
    {"NIFTYIT", "ind_niftyitlist.csv"},
    {"NIFTYPHARMA", "ind_niftypharmalist.csv"},
    {"NIFTYAUTO", "ind_niftyautolist.csv"},
    {"NIFTYFMCG", "ind_niftyfmcglist.csv"},
    {"NIFTYMETAL", "ind_niftymetallist.csv"},
    {"NIFTYREALTY", "ind_niftyrealtylist.csv"},
    {"NIFTYENERGY", "ind_niftyenergylist.csv"},
    {"NIFTYMEDIA", "ind_niftymedialist.csv"},
    {"NIFTYPSUBANK", "ind_niftypsubanklist.csv"},
    {"NIFTYPVTBANK", "ind_nifty_privatebanklist.csv"},
    {"NIFTYFINSERV", "ind_niftyfinancelist.csv"},
    {"NIFTYHEALTHCARE", "ind_niftyhealthcarelist.csv"},
    {"NIFTYCONSDUR", "ind_niftyconsumerdurableslist.csv"},
    {"NIFTYOILGAS", "ind_niftyoilgaslist.csv"},
}};

// BSE_API() + "/FillddlIndex/w?fmdt=&todt=": the list of BSE's indices (JSON).
std::string BSE_INDEX_LIST_URL();

// ARCHIVES() + "/content/indices/ind_close_all_DDMMYYYY.csv". REQUIRES: a valid date.
std::string nse_index_url(std::int64_t d);
// BSE_API() + "/ProduceCSVForDate/w?strIndex=<index, percent-encoded>&dtFromDate=DD/MM/YYYY
// &dtToDate=DD/MM/YYYY&period=D". Letters, digits, "_.-~" and "/" stay as they are.
// REQUIRES: valid dates.
std::string bse_index_history_url(std::string_view index, std::int64_t start, std::int64_t end);

// ---- Tunable numbers -----------------------------------------------------------------------

inline constexpr int NSE_CHUNK = 150;         // index days submitted to the pool at a time
inline constexpr int NSE_COMMIT_EVERY = 25;   // finished days between commits and progress
inline constexpr int FLOOR_GAP = 60;          // missing days older than every ok day: archive start
inline constexpr int KEY_RETRY_DAYS = 30;     // a failed key search waits this long
inline constexpr int KEY_SEARCH_DAYS = 14;    // the search asks for the last 14 days
inline constexpr double KEY_SEARCH_SECONDS = 90;
inline constexpr int KEY_SEARCH_RECORDS = 2;  // SENSEX records tried at most
inline constexpr int WINDOW_YEARS = 5;        // calendar years per history request

// ---- Readers ---------------------------------------------------------------------------------

// Every failure of a reader: a missing column, bytes that are not UTF-8, an unreadable file.
class InvalidData : public std::runtime_error {
 public:
  explicit InvalidData(const std::string& message) : std::runtime_error(message) {}
};

// One NSE day of every index (name canonical, one row per name, close a level (_level); open,
// high and low fall back to the close where theirs is no level), as parse_nse_index_file gives it.
using IndexDayFrame = std::vector<store::IndexRow>;
// One index's daily history in ascending date order, one row per date, the name left empty
// (the download fills it in); same price rules.
using IndexHistoryFrame = std::vector<store::IndexRow>;

// The name an NSE index is stored under: white space folded to single blanks (any Unicode
// white space), ASCII upper case, the "S&P " prefix dropped (except in "S&P CNX NIFTY"), old
// names mapped to their current one and "CNX x" read as "NIFTY x".
std::string canonical_index_name(std::string_view name);

// A cell as a number: commas removed, white space trimmed. None for text that is not a finite
// number (empty, "-", words, "inf", "nan", "1e400").
std::optional<double> _num(std::string_view cell);

// Index levels (open, high, low, close) outside this range, and any that is not a finite number,
// are read as missing: real levels have at most six digits before the point, and every format
// the export writes can hold these.
inline constexpr double MIN_LEVEL = 1e-6;
inline constexpr double MAX_LEVEL = 1e9;

// A cell as an index level: _num of it when that lies within MIN_LEVEL to MAX_LEVEL, else none.
std::optional<double> _level(std::string_view cell);

// The position of the first column whose ASCII-lower-case name contains every word; none when
// no column does.
std::optional<std::size_t> _col(const std::vector<std::string>& columns,
                                std::initializer_list<std::string_view> words);

// The day's file of every NSE index's values. Throws InvalidData ("not an NSE index file" when
// the index-name or closing column is missing).
IndexDayFrame parse_nse_index_file(std::string_view blob, std::int64_t d);

// The distinct trimmed symbols of a member list, in byte order. Throws InvalidData ("no Symbol
// column" when there is none).
std::vector<std::string> parse_constituents(std::string_view blob);

// The object records of BSE's index list: the objects of every array member of an object, in
// member order, or the objects of an array; nothing for anything else.
std::vector<nlohmann::ordered_json> bse_index_records(const nlohmann::ordered_json& data);

// One index's history file. Bad UTF-8 is replaced, never fatal. Throws InvalidData ("no
// Date/Close columns").
IndexHistoryFrame parse_generic_ohlc(std::string_view blob);

// A date cell as YYYYMMDD under the first of the eight layouts that matches the whole text
// ("%d-%B-%Y", "%d-%b-%Y", "%d/%m/%Y", "%Y-%m-%d", "%d-%m-%Y", "%d %b %Y", "%d %B %Y",
// "%Y%m%d"; day and month of one or two digits, four-digit years, English month names in any
// case); none when no layout matches or the date does not exist.
std::optional<std::int64_t> _parse_date(std::string_view cell);

// ---- Downloads --------------------------------------------------------------------------------

// List name -> members saved, in the order the lists were saved.
using ListCounts = util::OrderedMap<std::string, int>;

// The outcome of one index day (DayStatus as the daily download uses it).
struct IndexDay {
  std::int64_t day = 0;
  pipeline::DayStatus status = pipeline::DayStatus::skipped;
  std::optional<IndexDayFrame> table;  // with "ok" only
};

// The index downloads of one run. The Runner must outlive it.
class Indices {
 public:
  explicit Indices(pipeline::Runner& runner);

  // NSE's index values of every stored trading day not settled yet, newest first; returns the
  // days saved "ok". Blocked passes (after committing what was handled); Cancelled never does.
  int download_nse();
  // One day's file; runs on a pool thread and never touches the store. Throws Blocked.
  IndexDay _fetch_nse_day(std::int64_t d);
  // The stored index-archive floor (YYYYMMDD), 0 when there is no valid mark.
  std::int64_t _floor();

  // NSE's member lists, each from the first host that has it. Blocked passes; Cancelled ends
  // the call with what was saved.
  ListCounts download_nse_lists();
  // One watchlist per BSE industry of the stored scrip list. No network.
  ListCounts bse_industry_lists();

  // BSE's index history from `start` (YYYYMMDD) or the day after each index's newest stored
  // day, up to today; returns the rows saved. Blocked passes, and Cancelled while the index
  // list is asked for.
  std::int64_t download_bse(std::int64_t start);
  // The index-list field whose values the history download accepts; none when no candidate
  // worked in time or the run was stopped. Throws Blocked.
  std::optional<std::string> _discover_key(const std::vector<nlohmann::ordered_json>& recs);

  pipeline::Runner& r;
  store::Store& store;

 private:
  // The PC's local date on the run's clock.
  std::int64_t today() const;
};

// ---- Index symbols ------------------------------------------------------------------------------

// The longest index symbol: the longest symbol a MetaStock index record holds.
inline constexpr std::size_t INDEX_SYMBOL_LEN = 14;

// Index name -> index symbol.
using IndexSymbols = util::OrderedMap<std::string, std::string>;

// The file symbol of every index name, in ascending name order. A name that `kept` holds keeps
// its symbol there; every other name, walked in ascending byte order, gets its base (ASCII upper
// case, "&" as "AND", only A-Z and 0-9 left, cut to INDEX_SYMBOL_LEN; "INDEX" when nothing is
// left), or, while that symbol is taken (by kept or by an earlier name), the base cut so that the
// counter k = 2, 3, ... fits behind it. With no kept symbols: NIFTY 50 -> NIFTY50 and then
// NIFTY-50 -> NIFTY502. Kept symbols are taken as they stand; the caller hands in only valid
// ones (see valid_index_symbol), each used once.
IndexSymbols index_symbols(const std::vector<std::string>& names, const IndexSymbols& kept = {});

// 1 to INDEX_SYMBOL_LEN characters, each A-Z or 0-9.
bool valid_index_symbol(std::string_view sym);

// The MetaStock name of an index: each ASCII letter upper case at the start or after a
// character that is not an ASCII letter, lower case otherwise ("S&P BSE 500" -> "S&P Bse 500").
std::string index_title(std::string_view name);

// The BSE watchlist of an industry: "IND_" + the industry in ASCII upper case with every run
// of characters other than A-Z and 0-9 made one "_", "_" trimmed at both ends, cut to 40.
std::string industry_list_name(std::string_view industry);

}  // namespace kestrix::indices
