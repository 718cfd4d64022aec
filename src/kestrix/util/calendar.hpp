// The exchanges' trading calendar and the forms in which the user reads a day.
//
// A trading day is a weekday or a listed extra trading day (a special session on a weekend);
// HOLIDAYS lists the weekdays on which the exchanges are closed. The download, the health
// report and the accuracy checks all ask this calendar. Dates are YYYYMMDD integers as in
// util/dates.hpp. Nothing here keeps state; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/util/dates.hpp"

namespace kestrix::util {

// ---- Trading days ----------------------------------------------------------------------------

// Exchange holidays by year, each day as "MMDD"; a year not listed has no listed holidays.
inline const std::map<int, std::vector<std::string_view>> HOLIDAYS{
    {2026,
     {"0126", "0303", "0326", "0331", "0403", "0414", "0501", "0528", "0626", "0914", "1002", "1020", "1104",
      "1110", "1225"}},
};

// Whether the month and day of date (YYYYMMDD) are a listed holiday of its year in HOLIDAYS.
bool is_holiday(std::int64_t date);

// An ISO date text "YYYY-MM-DD" as YYYYMMDD. Throws std::invalid_argument for anything else
// (another layout, a date that does not exist).
std::int64_t parse_iso_date(std::string_view text);

// The extra trading days of the settings' texts ("YYYY-MM-DD"); unreadable texts are ignored.
std::set<std::int64_t> extra_trading_days(const std::vector<std::string>& texts);

// Monday to Friday plus the extra days, from start to end (both included), oldest first; empty
// when start is after end. REQUIRES: valid_ymd(start), valid_ymd(end).
std::vector<std::int64_t> trading_days(std::int64_t start, std::int64_t end, const std::set<std::int64_t>& extra);

// ---- Display forms ---------------------------------------------------------------------------

// A day as the user reads it, "05-01-2024": a YYYYMMDD number or a text of eight digits;
// anything else (none, 0, "", another length, a sign, a letter) gives "-".
std::string dmy(std::int64_t yyyymmdd);
std::string dmy(std::optional<std::int64_t> yyyymmdd);
std::string dmy(std::string_view yyyymmdd);

// "05-01-2024 19:30": the day as dmy gives it and the time to the minute.
std::string dmy_hm(const DateTime& t);

}  // namespace kestrix::util
