// Raw price moves around an ex-date, shared by the confirmation of events by the other
// exchange (adjust/crossfix) and by the accuracy checks (accuracy/), and so kept below both.
// They keep the accuracy checks' namespace, where they began.
//
// Bars looks up single bars of one stock across its symbol pieces straight from the store;
// move_around compares the last bar before an ex-date with the first one on or after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/adjust/bars.hpp"
#include "kestrix/exchange/corpactions.hpp"

struct sqlite3;

namespace kestrix::accuracy {

using Pieces = std::vector<corpactions::SymbolPiece>;

// The most calendar days allowed between the two bars that move_around compares.
inline constexpr int MAX_GAP_DAYS = 15;

// One stored (unadjusted) bar as a lookup returns it.
struct Bar {
  std::int64_t date = 0;
  double open = 0;   // NaN when the database holds none
  double close = 0;  // NaN when the database holds none
  bool operator==(const Bar&) const = default;
};

// Single-bar lookups of one stock across its symbol pieces, one query per piece, nothing
// cached: every lookup sees the current database. A bar the files cannot carry is passed over
// (store::usable_bar). No lock: use it on one thread at a time, the thread that may
// use the connection. The connection must outlive the object.
class Bars {
 public:
  // series: the series codes to look in (normally the settings' series list).
  Bars(sqlite3* con, std::vector<std::string> series);

  // The latest bar dated before d in any piece (from <= date < to); between pieces holding
  // the same latest date, the earlier piece wins. Database errors throw store::StoreError.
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

}  // namespace kestrix::accuracy
