// One stock's daily bars as six parallel, immutable arrays.
//
// A Bars value never changes after it is built. Operations that yield bars build a new
// value that may share the arrays of its source (a Column is a view over a reference-counted
// buffer), so slicing and passing bars around costs no copy. Several threads may read one
// Bars at once.
//
// The table form of the same bars (BarFrame: columns date, open, high, low, close, volume,
// one row per date) is this very type: the store's reader, the quality check and the
// adjustment all return Bars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrix/exchange/corpactions.hpp"

struct sqlite3;

namespace kestrix::bars {

// A read-only view [off, off+len) over a shared buffer.
template <class T>
class Column {
 public:
  Column() = default;
  // Takes the vector without copying it.
  Column(std::vector<T> v)  // NOLINT(google-explicit-constructor): a vector is a column
      : buf_(std::make_shared<const std::vector<T>>(std::move(v))), off_(0), len_(buf_->size()) {}
  Column(std::shared_ptr<const std::vector<T>> buf, std::size_t off, std::size_t len)
      : buf_(std::move(buf)), off_(off), len_(len) {}

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const T* data() const { return buf_ ? buf_->data() + off_ : nullptr; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + len_; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  const T& back() const {
    if (len_ == 0) throw std::out_of_range("empty column");
    return data()[len_ - 1];
  }
  std::span<const T> span() const { return {data(), len_}; }
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }
  // A view of positions [from, from+n) sharing this column's buffer.
  Column slice(std::size_t from, std::size_t n) const {
    if (from > len_) from = len_;
    if (n > len_ - from) n = len_ - from;
    return Column(buf_, off_ + from, n);
  }
  // Rows of the buffer behind the view, the view's own and those around it.
  std::size_t held() const { return buf_ ? buf_->size() : 0; }
  // True when both views look at the same storage (used to show that nothing was copied).
  bool shares(const Column& o) const { return buf_ == o.buf_ && off_ == o.off_ && len_ == o.len_; }

 private:
  std::shared_ptr<const std::vector<T>> buf_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

struct Bars {
  Column<std::int64_t> d;  // trading date YYYYMMDD, strictly ascending
  Column<double> o;        // open
  Column<double> h;        // high
  Column<double> l;        // low
  Column<double> c;        // close
  Column<std::int64_t> v;  // volume

  std::size_t size() const { return d.size(); }
  bool empty() const { return d.empty(); }
  // REQUIRES: !empty(); throws std::out_of_range otherwise.
  std::int64_t last_date() const { return d.back(); }
};

// The table form of one stock's bars; see the comment at the top. Being the same type, the
// table form has no further columns to carry.
using BarFrame = Bars;

// One finding about one bar: issue is "fixed_range", "gap", "stale" or "zero_volume".
struct QualityIssue {
  std::int64_t date = 0;  // YYYYMMDD
  std::string issue;
  std::string detail;
  bool operator==(const QualityIssue&) const = default;
};

// One stock's split/bonus events: ex-date (YYYYMMDD) to factor. The factor multiplies every
// price before the ex-date and divides the volume (1:5 split 0.2, 1:1 bonus 0.5).
using ExDateFactors = corpactions::ExDateFactors;

// Bars of the given positions [from, from+n) of b, clipped to b's size; shares b's storage.
Bars take(const Bars& b, std::size_t from, std::size_t n);

// The last n bars (all when n >= size, none when n <= 0).
Bars tail(const Bars& b, std::int64_t n);

// The last n bars in arrays of their own: what is kept for long (one entry per stock of an
// export) must not hold the whole history's buffers alive, as a slice would. Columns whose
// buffers are short already (a few times n rows) are kept as a slice of them.
Bars own_tail(const Bars& b, std::int64_t n);

// The bars dated strictly after `date`.
Bars after(const Bars& b, std::int64_t date);

// The array form of bars: a Bars is returned as it is (the table form is the same type);
// nothing gives empty bars.
inline const Bars& as_bars(const Bars& x) { return x; }
inline Bars as_bars(const std::optional<Bars>& x) { return x ? *x : Bars{}; }
inline Bars as_bars(std::nullopt_t) { return Bars{}; }

// The high/low range fix: each bar's high becomes the maximum and its low the minimum of its
// open, high, low and close (a NaN among them makes both NaN). Returns the bars with the new
// h and l (sharing d, o, c and v), or `b` itself when nothing changed, and one "fixed_range"
// issue per corrected bar in bar order.
std::pair<Bars, std::vector<QualityIssue>> fix_range(const Bars& b);

// The text of a "fixed_range" issue for a bar whose high and low before the fix were given.
std::string fixed_range_detail(double high, double low);

// Backward split/bonus adjustment of bars in date order. Events with first date < ex-date <=
// last date and a factor above 0 are selected; each bar's prices are multiplied by the product
// of the selected factors dated after it and rounded to 4 places (ties to even), its volume
// divided by it and rounded to an integer (ties to even). Returns `b` itself when no event is
// selected.
Bars adjust(const Bars& b, const ExDateFactors& events);

// Every stock's bars from one day on, read with one query and served per stock from memory.
//
// The connection is used only by the constructor; afterwards the reader is immutable and
// `get` may be called from any thread.
class RecentBars {
 public:
  struct Row {
    double open = 0, high = 0, low = 0, close = 0;
    std::int64_t volume = 0;
  };
  // One raw symbol's rows in ascending date order; rows of one date in several series adjacent.
  struct Group {
    std::vector<std::int64_t> dates;
    std::vector<std::int64_t> ranks;  // position of the row's series in the series list
    std::vector<Row> rows;
  };

  // Reads every bar dated on or after `since` (0: every bar) in the listed series, which are
  // given in priority order, by way of sym_range, which must be complete (Store::ensure_ranges).
  // A bar a file cannot carry is left out, as the store's readers leave it out
  // (store::usable_bar). Database errors reach the caller as std::runtime_error.
  RecentBars(sqlite3* con, std::int64_t since, const std::vector<std::string>& series);
  // The same read shared out, by runs of symbols, over the given connections to one database
  // (one thread each). REQUIRES: at least one connection.
  RecentBars(const std::vector<sqlite3*>& cons, std::int64_t since, const std::vector<std::string>& series);

  // The stock's bars over its pieces, each piece starting no earlier than lo_read: one bar per
  // date (the series earliest in the list wins, then the earlier piece), in date order.
  // Nothing when lo_read < since: the reader did not read that far back.
  std::optional<Bars> get(const std::vector<corpactions::SymbolPiece>& pieces,
                          std::int64_t lo_read) const;

  std::int64_t since() const { return since_; }
  const std::unordered_map<std::string, Group>& by() const { return by_; }

 private:
  std::int64_t since_;
  std::unordered_map<std::string, Group> by_;
};

}  // namespace kestrix::bars
