// BSE's scrip list and the older BSE history: the years before BSE's free daily-file archive,
// fetched once per scrip from BSE's per-scrip price service and checked against the closes
// already stored from the daily files.
//
// The exchange-facing half (addresses, readers of the answers, the scrip-list refresh) serves
// the index step too; the older-history pass is the run's "older history" step.
//
// Threads: the run's own thread calls refresh_scrip_list, run and backfill_history and does all
// store work; run's pool threads (named "bse-hist_N") only fetch and read price files, each
// through its own client from RunContext::thread_client.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrix/adjust/bars.hpp"
#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/event.hpp"

namespace kestrix::bse_history {

// ---- Constants ------------------------------------------------------------------------------

// The BSE groups asked for in the scrip list, in request order.
inline constexpr std::array<std::string_view, 24> GROUPS{
    "A", "B", "E", "F", "FC", "GC", "I", "IF", "IP", "M", "MS", "MT",
    "P", "R", "T", "TS", "W", "X", "XD", "XT", "Y", "Z", "ZP", "ZY"};
// The listing statuses asked for, in request order (outer loop).
inline constexpr std::array<std::string_view, 3> STATUSES{"Active", "Suspended", "Delisted"};
// Age in days at which the complete scrip list is asked for again.
inline constexpr int REFRESH_DAYS = 7;
// Calendar days past the cutoff that each scrip's request includes (the overlap check's days).
inline constexpr int OVERLAP_DAYS = 14;
// Seconds a retry pass may spend before it stops itself.
inline constexpr double RETRY_BUDGET = 600;
// Relative close difference above which a shared day counts as bad.
inline constexpr double MISMATCH_TOLERANCE = 0.02;
// A scrip first seen more than this many days after the cutoff was listed later: not pending.
inline constexpr int LATE_DAYS = 30;
// Tries per price request in a first pass and in a retry pass; tries per scrip-list request.
inline constexpr int FIRST_PASS_TRIES = 4;
inline constexpr int RETRY_PASS_TRIES = 1;
inline constexpr int SCRIP_LIST_TRIES = 1;
// Outcomes handled between two commits of the store.
inline constexpr int COMMIT_EVERY = 5;

// meta keys.
inline constexpr std::string_view META_LIST_DONE = "scrip_list_done";    // "2": list complete
inline constexpr std::string_view META_LIST_DATE = "scrip_list_date";    // date of last full ask
// JSON array of the (status, group) jobs of the latest full ask still without an answer, each
// "Status/Group"; they alone are asked again until the list is due in full.
inline constexpr std::string_view META_LIST_FAILED = "scrip_list_failed";
inline constexpr std::string_view META_PASS = "backfill_pass";            // "1": first pass done

// ---- Addresses and readers ------------------------------------------------------------------

using store::IndustryRow;
using store::ScripRow;

// BSE_API() + "/ListofScripData/w?Group=<group>&Scripcode=&industry=&segment=Equity&status=<status>";
// the values are inserted as they are.
std::string scrip_list_url(std::string_view status, std::string_view group);

// BSE_API() + "/StockPriceCSVDownload/w?pageType=0&rbType=D&Scode=<code>&FDates=DD/MM/YYYY&TDates=DD/MM/YYYY".
// REQUIRES: start and end valid YYYYMMDD dates.
std::string price_history_url(std::string_view code, std::int64_t start, std::int64_t end);

// The equity scrips of one scrip-list answer, in the answer's order. The elements are the
// answer's "Table" (else "data") when it is an object, the answer itself when it is an array;
// elements that are not objects, whose "SCRIP_CD" is not all digits (after trimming and one
// trailing ".0" removed) or whose "Segment" is present and neither empty nor "equity" (any
// case, trimmed) are skipped.
std::vector<ScripRow> parse_scrips(const nlohmann::ordered_json& answer);

// The (code, industry) pairs of the same answer with a valid code and a non-empty "INDUSTRY".
std::vector<IndustryRow> parse_industries(const nlohmann::ordered_json& answer);

// The error of a file that is not a BSE per-scrip price file.
class NotPriceFile : public std::invalid_argument {
 public:
  NotPriceFile() : std::invalid_argument("not a BSE price-history CSV") {}
};

// One BSE per-scrip price file (CSV: "Date" first, dates like 05-January-2004 or 05-Jan-2004,
// numbers with thousands commas) as bars ascending by date, the first row of a date kept.
// Rows with an unreadable date or price, or a close not above 0, are dropped; an unreadable
// volume is 0. Throws NotPriceFile when the first column is not "Date", std::runtime_error
// when one of the price columns is missing.
bars::BarFrame parse_price_csv(std::string_view bytes);

// ---- The run this component works for ------------------------------------------------------

// progress(message, i, n): i of n done; (0, n) when a stage starts.
using Progress = std::function<void(const std::string& message, int i, int n)>;

// What the component takes of the exchange run. Every member must stay valid while a Backfill
// made from it is used.
struct RunContext {
  std::string x = "BSE";                 // exchange code
  std::string start_date = "1990-01-01";  // the exchange's first calendar day, "YYYY-MM-DD"
  store::Store* store = nullptr;
  std::shared_ptr<util::Event> stop;      // the run's stop event, also its pacing gate's cancel
  Progress progress;                      // may be empty
  int threads = 1;                        // download workers
  // The calling thread's client (one per thread; called from the pool's threads at once), all
  // sharing the run's pacing gate.
  std::function<nse_client::NSEClient&()> thread_client;
  // The archive floor the download recorded (YYYYMMDD), 0 while none is known.
  std::int64_t history_floor = 0;
  // Monotonic time for the retry pass's deadline, wall time for the list's age and stamps.
  platform::Clock* clock = &platform::real_clock();
};

// The step's result. All empty: the step did not run. stocks alone (0): nothing was pending.
struct BackfillResult {
  std::optional<std::int64_t> stocks;      // accepted scrips with at least one older bar
  std::optional<std::int64_t> rows;        // older bars handed to the store
  std::optional<std::int64_t> mismatched;  // scrips rejected by the overlap check

  bool empty() const { return !stocks && !rows && !mismatched; }
  bool operator==(const BackfillResult&) const = default;
};

// {} / {"stocks": 0} / {"stocks": n, "rows": n, "mismatched": n}.
nlohmann::ordered_json to_json(const BackfillResult& r);

// One fetch's outcome: status "ok" with the file's bars, or "none", "error" or "skipped".
struct FetchOutcome {
  std::string code;
  std::string status;
  std::optional<bars::BarFrame> table;
};

class Backfill {
 public:
  // REQUIRES: run.store, run.stop and run.thread_client set.
  explicit Backfill(RunContext& run);

  // Keeps BSE's complete scrip list in table scrips and the industries in scrip_industry,
  // asking all 72 (status, group) lists again every REFRESH_DAYS days and, in between, only
  // the lists the latest full ask got no answer for. Returns the number of scrip rows stored by
  // this call; 0 when nothing was due, or when the run was stopped (the rows gathered are then
  // dropped; industries already stored stay). Blocked and store errors pass through.
  int refresh_scrip_list();

  // One pass from start up to, not including, cutoff (YYYYMMDD both). Throws Blocked when BSE
  // refuses in a first pass; Cancelled from the scrip-list refresh passes through.
  BackfillResult run(std::int64_t start, std::int64_t cutoff);

  // The codes still to fetch for this cutoff, in ascending byte order.
  std::vector<std::string> pending(std::int64_t cutoff);

  // One request and read; safe on any thread (touches no store). Throws Blocked.
  FetchOutcome _fetch(const std::string& code, std::int64_t start, std::int64_t cutoff);

  // (accepted, shared days): the file's closes from cutoff on against the stored closes.
  std::pair<bool, std::int64_t> _check_overlap(const std::string& code, const bars::BarFrame& table,
                                               std::int64_t cutoff);

  int _retries = FIRST_PASS_TRIES;  // tries per price request
  bool _timed_out = false;

  RunContext& r;
  store::Store& store;
};

// The run's "older history" step: for a BSE run whose download has found the archive floor,
// one Backfill pass from the start date to the first stored archive day. The empty result when
// the step does not apply or the pass was cancelled. Throws Blocked in a first pass; throws
// std::invalid_argument when the start date is not a "YYYY-MM-DD" date.
BackfillResult backfill_history(RunContext& run);

}  // namespace kestrix::bse_history
