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
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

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

// The table form of one stock's bars; see the comment at the top.
using BarFrame = Bars;

}  // namespace kestrix::bars
