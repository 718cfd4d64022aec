// adjust/: from raw bars to what a chart shows. The bars type and its readers (bars), the
// split and bonus adjustment (adjust), the range fixes and quality notes (quality) and the
// confirmation of events by the other exchange (crossfix). Pure work on bars the store gives;
// the export and the checks call it.
//
// Backward split/bonus adjustment of a stock's table-form bars, and the finder of price jumps
// that look like an unrecorded split or bonus.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrix/adjust/bars.hpp"

namespace kestrix::adjust {

using bars::BarFrame;
using bars::ExDateFactors;

// The price columns of the table form, in this order.
inline constexpr const char* PRICE_COLS[] = {"open", "high", "low", "close"};

// Call it qualified (adjust::apply): ExDateFactors is a std::map, so an unqualified call also
// finds std::apply.
// The rows sorted by date (ascending, stable), adjusted backwards for the events exactly as
// bars::adjust does: both forms give bit-identical numbers. When no event is selected the
// sorted rows come back unrounded.
BarFrame apply(const BarFrame& df, const ExDateFactors& events);

// Dates of the bars whose close and open, each divided by the previous bar's close, are both
// below `low` or both above `high` (strict). Bars are taken in the order given; the first bar
// is never reported.
std::vector<std::int64_t> suspicious_gaps(const BarFrame& df, double low = 0.55, double high = 1.8);

}  // namespace kestrix::adjust
