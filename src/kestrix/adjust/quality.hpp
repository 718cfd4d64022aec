// Data-quality checks of one stock's bars on their way into the exported files, the quality
// report, and the NSE/BSE close cross-check.
//
// The only correction is the high/low range fix; gaps, stale closes and runs without volume
// are flagged for review. Raw prices in the databases are never changed.
//
// check and fix_range are pure and may run on any thread. write_report and cross_check write
// one file each; the caller keeps two writers off the same file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/adjust/bars.hpp"

struct sqlite3;

namespace kestrix::quality {

using bars::BarFrame;
using bars::QualityIssue;

inline constexpr int STALE_DAYS = 10;     // repeats of the previous close that make a "stale" run
inline constexpr int GAP_DAYS = 45;       // calendar days between bars above which a "gap" is flagged
inline constexpr int ZERO_VOL_DAYS = 60;  // consecutive zero-volume bars that make a "zero_volume" run

// The range fix plus the gap, stale and zero-volume rules. Returns the corrected bars (the same
// value when nothing was fixed) and the issues: all "fixed_range", then "gap", "stale",
// "zero_volume", each in date order. Throws std::invalid_argument when a date of a stock with
// two or more bars is not a real YYYYMMDD date.
std::pair<BarFrame, std::vector<QualityIssue>> check(const BarFrame& df);

// The range fix alone; the same as bars::fix_range.
std::pair<BarFrame, std::vector<QualityIssue>> fix_range(const BarFrame& df);

// One row of the quality report: an issue with its stock's symbol.
struct ReportRow {
  std::string symbol;
  std::int64_t date = 0;
  std::string issue;
  std::string detail;
};

using IssueCounts = std::vector<std::pair<std::string, std::int64_t>>;

// Rewrites the quality report at `path` (folders created as needed): header
// "symbol,date,issue,detail", CR LF line ends, dates as YYYY-MM-DD, rows sorted by issue, then
// symbol, then date (stable). Returns the number of rows per issue, largest count first, only
// issues that occur. Throws std::invalid_argument for a date that is not a real YYYYMMDD date
// (before writing anything) and std::runtime_error when the file cannot be written.
IssueCounts write_report(const std::filesystem::path& path, const std::vector<ReportRow>& rows);

// ---- NSE/BSE close cross-check ----

// One stored bar's raw close with the company's ISIN.
struct RecentClose {
  std::string isin;
  std::string symbol;  // the exchange's raw symbol (the scrip code on BSE)
  std::int64_t date = 0;
  double close = 0;
  bool operator==(const RecentClose&) const = default;
};

// Every bar with an "INE" ISIN dated on or after the oldest of the `days` most recent days
// stored as "ok", in the order symbol, series, date; a bar the files cannot carry is left out
// (store::usable_bar). Empty when no day is "ok". Database errors reach the caller as
// std::runtime_error.
std::vector<RecentClose> recent_closes(sqlite3* con, int days);

// Compares the raw closes of the two databases' recent days by ISIN and date, and rewrites `out`
// with every company-day whose closes differ by more than `tolerance` of the NSE close, largest
// difference first. Returns the number of listed rows; 0 without touching `out` when a database
// is missing or nothing could be compared. Opens connections of its own and only reads.
// Database and file errors reach the caller as std::runtime_error.
std::int64_t cross_check(const std::filesystem::path& nse_db, const std::filesystem::path& bse_db,
                         const std::filesystem::path& out, int days = 5, double tolerance = 0.02);

}  // namespace kestrix::quality
