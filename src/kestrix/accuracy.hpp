// Raw price moves around an ex-date, shared by the confirmation of events by the other
// exchange and by the accuracy checks.
//
// Bars looks up single bars of one stock across its symbol pieces straight from the store;
// move_around compares the last bar before an ex-date with the first one on or after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/bars.hpp"
#include "kestrix/corpactions.hpp"

struct sqlite3;

namespace kestrix::config {
struct Settings;
}
namespace kestrix::health {
class Exchange;
struct MsPlace;
}
namespace kestrix::store {
class Store;
}

namespace kestrix::accuracy {

using Pieces = std::vector<corpactions::SymbolPiece>;

// The most calendar days allowed between the two bars that move_around compares.
inline constexpr int MAX_GAP_DAYS = 15;

// How many recent trading days the previous-close check looks back.
inline constexpr int PREV_WINDOW = 30;

// The deviation of a ratio from 1 as a whole signed percentage: 1.034 gives "+3%", 0.997 "-0%".
std::string _pct(double r);
// Whether a close ratio and an open ratio both lie outside the price-jump band (0.7, 1.43),
// the bounds themselves inside.
bool _suspect(double rc, double ro);

// One stored (unadjusted) bar as a lookup returns it.
struct Bar {
  std::int64_t date = 0;
  double open = 0;   // NaN when the database holds none
  double close = 0;  // NaN when the database holds none
  bool operator==(const Bar&) const = default;
};

// Single-bar lookups of one stock across its symbol pieces, one query per piece, nothing
// cached: every lookup sees the current database. No lock: use it on one thread at a time,
// the thread that may use the connection. The connection must outlive the object.
class Bars {
 public:
  // series: the series codes to look in (normally the settings' series list).
  Bars(sqlite3* con, std::vector<std::string> series);

  // The latest bar dated before d in any piece (from <= date < to); between pieces holding
  // the same latest date, the earlier piece wins. Database errors throw std::runtime_error.
  std::optional<Bar> before(const Pieces& pieces, std::int64_t d) const;
  // The earliest bar dated on or after d in any piece; ties as in before().
  std::optional<Bar> on_or_after(const Pieces& pieces, std::int64_t d) const;

  sqlite3* con() const { return con_; }
  const std::vector<std::string>& series() const { return series_; }

 private:
  std::optional<Bar> best(const std::string& sql, const Pieces& pieces, std::int64_t d, bool latest) const;

  sqlite3* con_;
  std::vector<std::string> series_;
  std::string before_sql_;
  std::string after_sql_;
};

// The raw move across an ex-date with the given events' factors taken out.
struct Move {
  std::int64_t pre_date = 0;
  std::int64_t post_date = 0;
  double close_ratio = 0;
  double open_ratio = 0;
  bool operator==(const Move&) const = default;
};

// Compares the last bar before `ex` with the first bar on or after it. The ratios are the post
// close (and open; a post open of 0 or NaN counts as the close) over the pre close times the
// product of the factors above 0 of events dated after the pre bar and on or before the post
// bar. Nothing when a side has no bar, the pre close is 0 or NaN, or the bars are more than
// MAX_GAP_DAYS calendar days apart.
std::optional<Move> move_around(const Bars& bars, const Pieces& pieces, std::int64_t ex,
                                const bars::ExDateFactors& events);

// The calendar date of a YYYYMMDD integer; std::invalid_argument for an impossible date.
std::chrono::year_month_day dt(std::int64_t d);
// Calendar days between two YYYYMMDD dates, never negative; throws as dt() does.
std::int64_t days_apart(std::int64_t a, std::int64_t b);

// ---- The rebuild list ----------------------------------------------------------------------
//
// The stocks (file symbols) whose files the next export rewrites in full, kept per exchange as
// "rebuild_<X>.json" in the data folder's health folder: a JSON array of texts, ["*"] for all.
// The accuracy checks add to it; the export reads it at its start and clears what it read at
// its end. Both run on an exchange's run thread; a health check may add entries while an
// export runs, which is why clear_rebuild removes only what the export read.

// The folder that holds the rebuild lists: <data folder>/health. Nothing is created.
std::filesystem::path rebuild_file(const config::Settings& s);
// The rebuild list of exchange x: rebuild_file(s) / ("rebuild_" + x + ".json").
std::filesystem::path rebuild_path(const config::Settings& s, std::string_view x);

// Stocks (file symbols) the export must rewrite in full: the text elements of the list's JSON
// array. A missing or unreadable file, text that is not UTF-8 or not JSON, or any JSON value
// other than an array gives the empty set. Never throws, logs nothing.
std::set<std::string> pending_rebuild(const config::Settings& s, std::string_view x);

// Removes the entries of `done` (what pending_rebuild gave the export at its start) from the
// list. Entries added since stay and are written back through a temporary file renamed over
// the list; the file is deleted when nothing is left. Failures (a missing file, one another
// program holds) are ignored. Never throws.
void clear_rebuild(const config::Settings& s, std::string_view x, const std::set<std::string>& done);

// ---- The accuracy checks of one exchange ---------------------------------------------------
//
// ExchangeAccuracy runs inside one exchange's health check, on the health run's thread, over
// the check context's open database: it confirms each split and bonus by the exchange's own
// price move (check_ex_dates) and by its printed previous close (check_prev_close), checks the
// joins at symbol changes (check_symbol_changes) and rebuilds sample stocks against their
// exported files (check_rebuild). Findings go to the context's report; the detail rows go to
// "accuracy_<X>.csv" in the health folder (save_details). The checks only read the database
// and catch no error of their own: a database error leaves the check and ends the exchange's
// health run.

// One detail row: check, symbol, date (DD-MM-YYYY or ""), detail.
using DetailRow = std::array<std::string, 4>;

class ExchangeAccuracy {
 public:
  // REQUIRES: ex.open() done and ex.last and ex.display set. Works out the context's
  // adjustment engine when the health check has not done so yet. ex must outlive the object.
  explicit ExchangeAccuracy(health::Exchange& ex);
  ExchangeAccuracy(const ExchangeAccuracy&) = delete;
  ExchangeAccuracy& operator=(const ExchangeAccuracy&) = delete;

  health::Exchange& ex;
  const config::Settings& s;
  const std::string x;  // "NSE" or "BSE"
  store::Store& store;
  sqlite3* const con;
  const corpactions::PieceMap& pieces;  // kept by the context
  const corpactions::EventMap& events;  // kept by the context
  const corpactions::SymbolMap& smap;   // kept by the context
  const corpactions::OrderedMap<std::string, std::string> display;  // stock key -> display symbol
  const Bars bars;                      // over con and the settings' series
  std::vector<DetailRow> rows;          // in the order the checks found them

  // A finding under the exchange's section.
  void add(std::string_view level, std::string title, std::string detail = "", std::string fix = "");
  // The display symbol of a stock key, else the key itself.
  std::string name(const std::string& key) const;
  // The tail behind the first eight of a list of problems: "" for 8 or fewer, else
  // "; ... <n-8> more - full list in health/accuracy_<X>.csv".
  std::string _more(const std::vector<std::string>& items) const;
  // A finding's list of problems: the first eight joined by "; ", then _more(items).
  std::string _listing(const std::vector<std::string>& items) const;

  // One finding on the price move across every split/bonus ex-date up to ex.last.
  void check_ex_dates();
  // One finding on the exchange's previous closes of the last PREV_WINDOW "ok" days.
  void check_prev_close();
  // Up to two findings on the joins at the recorded symbol changes; none without a change.
  void check_symbol_changes();

  // Rebuilds a random sample of stocks (rebuild_plan) from the raw bars as a full export
  // rewrite does and compares them with their exported files in every format of fmts (ticked
  // format keys in the settings' order). Adds one finding when a stock was rebuilt, a detail
  // row per differing file, and merges the differing stocks into the rebuild list. Returns the
  // big-check stamp for the new report: today ("YYYY-MM-DD") after a big check that rebuilt a
  // stock, else the previous report's stamp unchanged. Throws std::invalid_argument for a
  // previous stamp that is not an ISO date; errors of the database, of the temporary folder
  // and of reading a file pass on (the temporary folder is removed on the way).
  std::string check_rebuild(const std::vector<std::string>& fmts);

  // How the stock's MetaStock data file differs from the rebuilt bars (dates and closes of its
  // last records): "" when they agree, else "not in MetaStock", "MetaStock file missing",
  // "MetaStock file damaged", the record count, the first wrong date or the first close off by
  // more than max(0.0051, 0.05 %). ms_idx: the context's _ms_index(). Errors of opening or
  // reading the file pass on.
  std::string _ms_differs(const std::map<std::string, health::MsPlace>& ms_idx, const std::string& sym,
                          const bars::BarFrame& rebuilt) const;

  // Writes rows to details_path() through a temporary file; nothing when there are none.
  // Errors of the folder or the write are swallowed: an earlier file then stays as it was.
  void save_details() const;
  std::filesystem::path details_path() const;
};

// Kind and size of a rebuild check: big when stamp (the last big check, "YYYY-MM-DD") is empty
// or 7 or more days before today (YYYYMMDD); then REBUILD_WEEKLY stocks, else REBUILD_SAMPLE,
// both capped by a health sample smaller than REBUILD_SAMPLE (a negative one counts as 0).
// Throws std::invalid_argument when stamp is neither empty nor an ISO date.
struct RebuildPlan {
  bool big = false;
  int n = 0;
  bool operator==(const RebuildPlan&) const = default;
};
RebuildPlan rebuild_plan(std::string_view stamp, std::int64_t today, int sample);

// How an exported file (have) differs from its rebuilt form (want): "" when the bytes agree,
// else "file missing", the first differing line ("line N differs: '<have>' should be
// '<want>'", each cut to 60 characters), "line endings differ", or the line counts. Lines end
// at LF, CR LF or CR. Errors of reading a file that exists pass on.
std::string _text_differs(const std::filesystem::path& want, const std::filesystem::path& have);

}  // namespace kestrix::accuracy
