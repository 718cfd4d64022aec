/*
 * Puts table-form rows in date order before bars::adjust scales them, and separately scans
 * neighbouring bars for jumps the size of a split or bonus.
 */
#include "kestrix/adjust/adjust.hpp"

#include <algorithm>
#include <numeric>

namespace kestrix::adjust {

namespace {

// The rows in ascending date order; the same value when already in order.
BarFrame sorted_by_date(const BarFrame& df) {
  const auto& d = df.d;
  if (std::is_sorted(d.begin(), d.end())) return df;
  std::vector<std::size_t> idx(df.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  // Sorting positions instead of values lets one order rearrange all six columns alike.
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return d[a] < d[b]; });
  auto pick = [&](const auto& col) {
    std::vector<std::decay_t<decltype(col[0])>> out;
    out.reserve(idx.size());
    for (std::size_t i : idx) out.push_back(col[i]);
    return out;
  };
  return BarFrame{pick(df.d), pick(df.o), pick(df.h), pick(df.l), pick(df.c), pick(df.v)};
}

}  // namespace

BarFrame apply(const BarFrame& df, const ExDateFactors& events) {
  // bars::adjust selects events between the first and last row's dates, so unsorted rows could
  // drop some.
  return bars::adjust(sorted_by_date(df), events);
}

std::vector<std::int64_t> suspicious_gaps(const BarFrame& df, double low, double high) {
  const bars::Bars& b = bars::as_bars(df);
  std::vector<std::int64_t> out;
  for (std::size_t i = 1; i < b.size(); ++i) {
    const double prev = b.c[i - 1];
    const double rc = b.c[i] / prev;
    const double ro = b.o[i] / prev;
    // With the defaults, a close of 100 followed by open 52 and close 50 gives 0.52 and 0.50:
    // reported. An open of 90 would not be. NaN ratios fail every comparison.
    if ((rc < low && ro < low) || (rc > high && ro > high)) out.push_back(b.d[i]);
  }
  return out;
}

}  // namespace kestrix::adjust
