// accuracy/: checks of the data against the exchanges and a fresh rebuild: one exchange's checks
// (exchange), NSE against BSE (cross) and the rebuild check (rebuild); and the health run (run:
// health::run, declared in run.hpp), which runs them with the report's own checks.
// The raw price moves around an ex-date that they share with the confirmation of events by the
// other exchange (Bars, move_around) live below both, in adjust/moves.hpp; the rebuild list,
// which the export reads and clears, in store/rebuild_list.hpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/adjust/bars.hpp"
#include "kestrix/adjust/moves.hpp"
#include "kestrix/exchange/corpactions.hpp"
#include "kestrix/store/rebuild_list.hpp"

struct sqlite3;

namespace kestrix::config {
struct Settings;
}
namespace kestrix::health {
class Exchange;
class Report;
struct MsPlace;
}
namespace kestrix::pipeline {
class Runner;
}
namespace kestrix::store {
class Store;
}

namespace kestrix::accuracy {

// How many recent trading days the previous-close check looks back.
inline constexpr int PREV_WINDOW = 30;

// The deviation of a ratio from 1 as a whole signed percentage: 1.034 gives "+3%", 0.997 "-0%".
std::string _pct(double r);
// Whether a close ratio and an open ratio both lie outside the price-jump band (0.7, 1.43),
// the bounds themselves inside.
bool _suspect(double rc, double ro);

// ---- NSE versus BSE comparison ---------------------------------------------------------------
//
// Companies listed on both exchanges (matched by ISIN) must carry the same splits and bonuses
// and, once each exchange's events are applied, the same closes. cross_check runs once per
// health report after both exchanges' own checks: it adds its findings to the report under
// CROSS_SECTION and writes one detail row per difference to CROSS_FILE in the health folder.
// It runs on the health run's thread, opens one connection per exchange of its own (through a
// health context and its runner, as the exchange's own check does) and only reads.

// Section of every finding of the comparison.
inline constexpr std::string_view CROSS_SECTION = "NSE vs BSE";
// Details file of the comparison, in rebuild_file(s).
inline constexpr std::string_view CROSS_FILE = "accuracy_NSE_vs_BSE.csv";
// Events of the two exchanges at most this many calendar days apart are the same event.
inline constexpr int CROSS_NEAR_DAYS = 3;
// A centred median of NSE over BSE adjusted closes further than this from 1 is a difference.
inline constexpr double CROSS_PRICE_TOL = 0.03;
// Companies with fewer common days (both closes above 0) are not compared.
inline constexpr int CROSS_MIN_DAYS = 10;

// One detail row: check, symbol, date (DD-MM-YYYY), detail.
using CrossRow = std::array<std::string, 4>;
using CrossRows = std::vector<CrossRow>;

// One exchange's read-only view for the comparison. Making it opens the exchange's database
// through a health context of its own (making its runner sets the log's default exchange tag
// and may restore a damaged database from its backup), then reads the display symbols, the
// pieces and events exactly as the exchange's health check does, and the ISIN map. A failure
// on the way passes on, and whatever was opened is closed. Belongs to the thread that made it.
class _Side {
 public:
  _Side(const config::Settings& s, const std::string& x, health::Report& rep,
        std::chrono::system_clock::time_point now, int sample, std::optional<std::uint64_t> seed);
  ~_Side();  // closes, when close() was not called
  _Side(const _Side&) = delete;
  _Side& operator=(const _Side&) = delete;

  // ---- Set in this order by the constructor; nothing changes them afterwards.
  std::unique_ptr<health::Exchange> e;  // the side's own context; never runs its checks
  pipeline::Runner* r = nullptr;         // e's runner; owns the connection; null once closed
  corpactions::PieceMap pieces;          // stock key -> pieces, the context's order
  corpactions::EventMap events;          // stock key -> events, as the export merges them
  std::optional<Bars> bars;              // single-bar lookups over the side's connection
  // ISIN -> stock key: only ISINs of 12 characters beginning "IN"; the key's own ISIN, else
  // that of its first piece that has one; the first key in piece order keeps an ISIN.
  std::map<std::string, std::string> by_isin;

  // The key's events whose factor is above 0 and more than 1e-6 away from 1, by ex-date.
  bars::ExDateFactors ev(const std::string& key) const;
  // The key's display symbol of the last export, or the key itself.
  std::string name(const std::string& key) const;
  // The exchange's store; REQUIRES: not closed.
  store::Store& store() const;
  // Closes the runner and its connection. Idempotent; never throws.
  void close() noexcept;
};

// The comparison: builds the NSE side, then the BSE side (a failure passes on at once, the side
// already built closed), then runs _cross_compare. Errors of the comparison pass on after both
// sides are closed and the rows so far are written.
void cross_check(const config::Settings& s, health::Report& rep, std::chrono::system_clock::time_point now,
                 int sample, std::optional<std::uint64_t> seed);

// Everything of cross_check after the sides are built: the findings (the single "no company"
// note, or the notes on the confirmed-event files, then _cross_events and _cross_prices); then,
// on every path, closes n and then b, writes the rows (_write_cross_details) and passes on a
// failure of the comparison.
void _cross_compare(const config::Settings& s, health::Report& rep, _Side& n, _Side& b, int sample,
                    std::optional<std::uint64_t> seed);

// The split/bonus comparison of every company of common (ISINs on both sides, ascending): one
// finding, and a row per difference appended to rows. Database errors pass on.
void _cross_events(std::string_view sec, health::Report& rep, const _Side& n, const _Side& b,
                   const std::vector<std::string>& common, CrossRows& rows);

// Whether side's own raw prices moved by f across ex-date e although side lacks the event:
// "its price also moved -50%" when the close ratio is within 15 % of f and the open ratio
// within 20 %, else "". key: the company's stock key on side.
std::string _confirmed_miss(const _Side& side, const std::string& key, std::int64_t e, double f);

// The adjusted-price comparison of a seeded sample of common: at most one finding, a row per
// company whose adjusted closes differ. Database errors pass on.
void _cross_prices(std::string_view sec, health::Report& rep, const _Side& n, const _Side& b,
                   const std::vector<std::string>& common, CrossRows& rows, int sample,
                   std::optional<std::uint64_t> seed);

// The companies compared: k = min(CROSS_SAMPLE, max(sample, 1)); one generator shuffles with_ev
// and then rest; k / 2 from the shuffled with_ev, topped up to k from rest and then from the
// with_ev left over.
std::vector<std::string> _cross_pick(std::vector<std::string> with_ev, std::vector<std::string> rest, int sample,
                                     std::optional<std::uint64_t> seed);

// For each value, the median of the values from two before to two after it (those that exist;
// the mean of the two middle ones for an even count). NaN where fewer than 3 exist.
std::vector<double> _centred_median(const std::vector<double>& values);

// Writes rows to CROSS_FILE (header check,symbol,date,detail; CR LF), replacing it; with no rows
// nothing is written. Operating-system errors are ignored. Never throws.
void _write_cross_details(const config::Settings& s, const CrossRows& rows) noexcept;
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
  // One finding on the exchange's previous closes of the last PREV_WINDOW "ok" days. A day is
  // compared with the stock's stored bar before it only when the database lacks none of the
  // exchange's trading days in between (each stored, or known as a holiday): across a missing
  // day the exchange's previous close is that day's close, which the database does not hold.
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
  // last records): "" when they agree, else "not in MetaStock", "MetaStock file missing", the
  // number of records the file holds against the number expected, the first wrong date or the
  // first close off by more than max(0.0051, 0.05 %). ms_idx: the context's _ms_index(). A file
  // its reader finds damaged (exporters::metastock::DamagedFile) and errors of opening or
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
