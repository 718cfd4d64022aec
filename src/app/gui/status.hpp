// The texts of the Status box: one line per ticked exchange (last trading day, quality notes,
// items to review) and the daily task's line.
#pragma once

#include <string>

#include "kestrix/online/support.hpp"

namespace kestrix::gui {

inline constexpr const char* SCHEDULE_PREFIX = "Automatic daily update (Mon\u2013Fri): ";
// The news bar's background.
inline constexpr const char* NEWS_BG = "#fff4d6";

// A last trading day as the Status box shows it: "12-12-2025" for 20251212, a text as it
// stands ("database problem"), "-" for none or an empty text.
std::string status_day(const support::LastDay& day);

// "NSE:  last trading day 12-12-2025    ·  quality notes 3    ·  to review 0"
std::string status_line(const std::string& code, const support::ExchangeStatus& st);

// The summary's lines joined with "\n"; with no line, "No data yet" when a data folder is
// chosen, else the hint to choose one.
std::string status_box_text(const support::StatusSummary& summary, bool has_folder);

}  // namespace kestrix::gui
