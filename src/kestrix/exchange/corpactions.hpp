// Corporate actions, symbol changes and each stock's event map.
//
// Only bonuses, splits and consolidations become price factors. Dividends are ignored;
// rights issues, demergers, schemes, amalgamations and capital reductions are never turned
// into factors but listed for review.
//
// The pure functions (parse_subject, parse_date, bse_records, parse_symbol_changes) and a
// built SymbolMap may be used from any thread. The refresh functions run on the thread that
// owns the store's connection and the client.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/util/ordered_map.hpp"

namespace kestrix::store {
class Store;
}
namespace kestrix::nse_client {
class NSEClient;
}
namespace kestrix::util {
class Event;
}

namespace kestrix::corpactions {

// A YYYYMMDD-shaped value after every real date: the open end of a piece.
inline constexpr std::int64_t OPEN_END = 99999999;

// One raw symbol's date range: from inclusive, to exclusive.
struct SymbolPiece {
  std::string symbol;
  std::int64_t from = 0;
  std::int64_t to = OPEN_END;
  bool operator==(const SymbolPiece&) const = default;
};

// One exchange rename: from `date` on, `old` trades as `new_`.
struct SymbolChange {
  std::string old;
  std::string new_;
  std::int64_t date = 0;
  bool operator==(const SymbolChange&) const = default;
};

// A map that keeps its keys in the order they were first inserted.
template <class K, class V>
using OrderedMap = util::OrderedMap<K, V>;

// ---------------------------------------------------------------------------------------
// Subject parser.

// One price-structure event read from an announcement. kind is "bonus", "split" or
// "consolidation"; factor (> 0, unrounded) multiplies every price before the ex-date.
struct SubjectEvent {
  std::string kind;
  double factor = 1.0;
  bool operator==(const SubjectEvent&) const = default;
};

// A factor that a company can announce: a ratio of huge or tiny numbers gives 0, infinity or
// a subnormal number. Subjects, manual lines and confirmed events give only factors from
// MIN_FACTOR to MAX_FACTOR.
inline constexpr double MIN_FACTOR = 1e-6;
inline constexpr double MAX_FACTOR = 1e6;
// Whether f is finite and lies from MIN_FACTOR to MAX_FACTOR.
bool plausible_factor(double f);

// At most one bonus and one face-value event, the bonus first. needs_review puts the
// action on the review list; it may be set while events is not empty. unusable says why an
// announced bonus, split or consolidation gives no event although its numbers were found (a
// minus sign, a 0, a factor out of range), for the warning that names the action; empty
// otherwise (dividends, rights, a bonus without a ratio, a split without face values).
struct ParsedSubject {
  std::vector<SubjectEvent> events;
  bool needs_review = false;
  std::string unusable;
  bool operator==(const ParsedSubject&) const = default;
};

// Reads one announcement text (NSE "subject", BSE "Purpose"). A factor that is not plausible,
// or that rounds to exactly 1 at 8 decimals, gives no event and sets needs_review; so does a
// bonus ratio with a minus sign ("Bonus -1:2"), and a face value with a minus sign ("Rs -10")
// or that is no plain number ("Rs 1e-9"). A face value may carry thousands separators
// ("Rs 1,000" is 1000). Never throws; text that is not valid UTF-8 is
// read with its bad bytes replaced.
ParsedSubject parse_subject(std::string_view subject);

// True for an announcement of a bonus of instruments other than equity shares (debentures,
// preference shares): it names such an instrument and "bonus", and no split.
bool is_non_share_bonus(std::string_view subject);

// ---------------------------------------------------------------------------------------
// Dates and records.

// Reads an ex-date text in one of nine fixed forms (15-Jan-2024, 15-01-2024,
// 15-January-2024, 2024-01-15, 15/01/2024, 15-Jan-24, 20240115, 15 Jan 2024,
// 15 January 2024; month names in any case) to YYYYMMDD, or nullopt. Blanks around the text
// are ignored; a date that does not exist in the calendar gives nullopt.
std::optional<std::int64_t> parse_date(std::string_view text);

// Stores the events and review items of records in the common form (JSON objects with
// "symbol", "subject", "exDate"; other keys ignored). records may be an array or null.
// Both store writers are called once, also with empty lists. Returns the number of event
// rows handed to the store, rows it already held included.
// A record that announces an event (or an action to review) but cannot be used, for its
// ex-date cannot be read or lies outside the years the program handles (util::handled_ymd), or
// for its numbers (ParsedSubject::unusable), is listed for review; one without a usable ex-date
// is listed with ex_date 0 and the ex-date text after its subject
// ("Bonus 1:1 (ex-date given as 31-Feb-2025)"). Each such row that is new to the review list
// is named in a warning with the reason; a record without symbol is skipped.
std::size_t ingest_records(store::Store& store, const nlohmann::ordered_json& records);

// BSE's corporate-action answer (an object with "Table" or "data", or the list itself) as
// records in the common form, in the answer's order.
nlohmann::ordered_json bse_records(const nlohmann::ordered_json& data);

// progress(message, i, n).
using Progress = std::function<void(const std::string& message, int i, int n)>;
// Address of a corporate-action list for the calendar days first..last (YYYYMMDD).
using UrlFn = std::function<std::string(std::int64_t first, std::int64_t last)>;
// The decoded answer as an array of records in the common form.
using Normalize = std::function<nlohmann::ordered_json(const nlohmann::ordered_json&)>;

// Fetches the exchange's corporate actions one calendar year at a time, from start_year to
// today's year, and stores the events of each year; complete years are kept in the meta key
// "ca_years_done" and fetched again only while they are the current or the previous year.
// url_fn defaults to NSE's list address; normalize defaults to reading NSE's answer.
// today (YYYYMMDD) is the computer's date when 0. Blocked and Cancelled from the client
// pass through; everything completed before stays stored.
void refresh_corp_actions(store::Store& store, nse_client::NSEClient& client, int start_year,
                          const Progress& progress = {}, const util::Event* stop = nullptr,
                          const UrlFn& url_fn = {}, const Normalize& normalize = {},
                          std::int64_t today = 0);

// ---------------------------------------------------------------------------------------
// Symbol changes.

// Reads NSE's symbol-change list (CSV: name, old, new, date) in row order; the header row,
// short rows and unusable rows are dropped without a message.
std::vector<SymbolChange> parse_symbol_changes(std::string_view text);

// Downloads NSE's symbol-change list and adds it to the store. A failed download is logged
// and changes nothing; Blocked and Cancelled pass through.
void refresh_symbol_changes(store::Store& store, nse_client::NSEClient& client);

// Today's symbol for a raw symbol on a day, and each stock's raw-symbol pieces.
using PieceMap = OrderedMap<std::string, std::vector<SymbolPiece>>;

// Immutable after construction; any number of threads may read one map.
class SymbolMap {
 public:
  SymbolMap() = default;
  explicit SymbolMap(const std::vector<SymbolChange>& changes);

  // The symbol that sym, traded on day d, carries today: renames dated strictly after d are
  // followed, earliest first (the smaller new symbol on a tie), at most 25 hops. Day 0
  // follows every rename.
  std::string resolve(const std::string& sym, std::int64_t d) const;

  // Each raw symbol's history cut at its rename dates, every piece filed under the symbol
  // it resolves to from the piece's first day. Stocks in the order of their first piece.
  PieceMap pieces(const std::vector<std::string>& raw_symbols) const;

  // old symbol -> its renames as (date, new), ascending by date, then new symbol.
  const std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>>& by_old() const {
    return by_old_;
  }

 private:
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> by_old_;
};

// ---------------------------------------------------------------------------------------
// Manual file and event map.

inline constexpr std::string_view MANUAL_HELP =
    "# Manual corporate actions. One line per event. ex_date = YYYY-MM-DD.\n"
    "# factor multiplies prices BEFORE ex_date: 1:5 split = 0.2, 1:1 bonus = 0.5.\n"
    "# factor 1 cancels any automatic event for that symbol and date.\n";
inline constexpr std::string_view MANUAL_HEADER = "symbol,ex_date,factor,note\n";
// Bad manual lines named one by one in the log.
inline constexpr std::size_t MANUAL_WARNINGS = 20;

// (symbol, ex-date YYYYMMDD) -> factor, in the order the entries were first set.
using SymbolDate = std::pair<std::string, std::int64_t>;
using EventOverrides = OrderedMap<SymbolDate, double>;
// One stock's events: ex-date -> product of the factors on that date.
using ExDateFactors = std::map<std::int64_t, double>;
// Today's symbol -> its events, stocks in the order first touched. A stock may be held
// with no events (after a manual cancel).
using EventMap = OrderedMap<std::string, ExDateFactors>;

// Reads the manual file, creating it (and its folders) with the help lines and the header
// when missing. A factor may carry thousands separators ("1,000"). Bad rows, and rows whose
// factor is not plausible (plausible_factor) or whose date is not a real calendar date in the
// years the program handles (util::handled_ymd), are skipped with the warning "Skipping bad
// manual line: ..."; past MANUAL_WARNINGS of them one more warning counts the rest ("… and N more bad
// lines"). Something that is no file at path (util::not_a_file: a named pipe, a device, a
// socket, a folder) is left as it is, never opened, and gives no entry. Throws when the file
// cannot be created or is not UTF-8.
EventOverrides load_manual(const std::filesystem::path& path);

// One stored event row as the store's corp_actions gives it.
struct StoredEvent {
  std::string symbol;
  std::int64_t ex_date = 0;
  std::string kind;
  double factor = 1.0;
  std::string subject;
};

// Merges the stored events (each subject read again by today's parser; a subject that it
// reads as an event it cannot use, such as "Bonus -1:2", drops the stored row), the confirmed
// events (each replaces the events within 3 days of its date) and the manual lines (factor
// 1 removes the event of exactly that date, any other sets it), in that order. manual and
// confirmed are keyed by the store's symbols. Writes nothing, logs nothing.
EventMap events_by_symbol(const std::vector<StoredEvent>& stored, const SymbolMap& smap,
                          const EventOverrides& manual,
                          const EventOverrides* confirmed = nullptr);

// The same over a store, or a read-only look-alike over another exchange's database: only
// its corp_actions() is called, once; its rows need symbol, ex_date, kind, factor and
// subject members. Raises only what corp_actions() raises.
template <class Source>
  requires requires(Source& s) { s.corp_actions(); }
EventMap events_by_symbol(Source& store, const SymbolMap& smap, const EventOverrides& manual,
                          const EventOverrides* confirmed = nullptr) {
  std::vector<StoredEvent> rows;
  for (const auto& r : store.corp_actions()) {
    rows.push_back({r.symbol, r.ex_date, r.kind, r.factor, r.subject});
  }
  return events_by_symbol(rows, smap, manual, confirmed);
}

}  // namespace kestrix::corpactions
