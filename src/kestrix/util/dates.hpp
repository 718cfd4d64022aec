// Calendar dates as YYYYMMDD integers, English date texts and India's time.
//
// Dates in databases and files are std::int64_t YYYYMMDD (20240105). Month and day names
// are English whatever the machine's locale. India's time is UTC+05:30 fixed.
// Functions marked REQUIRES: valid_ymd throw std::invalid_argument for other values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrix::util {

std::int64_t ymd(int y, int m, int d);
int year_of(std::int64_t date);
int month_of(std::int64_t date);
int day_of(std::int64_t date);
// True for a real calendar date (proleptic Gregorian, years 1..9999).
bool valid_ymd(std::int64_t date);
// The years the program handles: a MetaStock file holds no date outside them, and no trading
// day, announcement or stored bar lies outside them.
inline constexpr int FIRST_YEAR = 1900;
inline constexpr int LAST_YEAR = 2099;
// True for a real calendar date in the years FIRST_YEAR to LAST_YEAR.
bool handled_ymd(std::int64_t date);
// 0 = Monday ... 6 = Sunday. REQUIRES: valid_ymd(date).
int weekday(std::int64_t date);
// REQUIRES: valid_ymd(date).
std::int64_t add_days(std::int64_t date, int days);
// b - a in days (negative when b is earlier). REQUIRES: both valid.
int days_between(std::int64_t a, std::int64_t b);
// REQUIRES: valid_ymd(date).
std::chrono::sys_days to_sys_days(std::int64_t date);
std::int64_t from_sys_days(std::chrono::sys_days day);

// 1..12 for an English month name, full or abbreviated ("Jan", "Sep", "Sept", "January"),
// in any letter case; 0 when unknown.
int month_from_name(std::string_view name);
// Two-digit years: 00-68 -> 2000-2068, 69-99 -> 1969-1999.
int pivot_year(int yy);

// strftime-like: %d %m %Y %y %b %B %a %A %j and %%; any other character is copied.
// Names are English; %Y is not padded. An unknown %x conversion is copied as it stands.
// REQUIRES: valid_ymd(date).
std::string format_date(std::int64_t date, std::string_view pattern);

struct DateTime {
  std::int64_t date = 0;  // YYYYMMDD
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millis = 0;
  bool operator==(const DateTime&) const = default;
};

// India's wall clock (UTC+05:30, no daylight saving).
DateTime india_now(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The PC's local wall clock.
DateTime local_now(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// "2026-12-17T19:30:05": whole seconds, no zone.
std::string iso_stamp(const DateTime& t);
std::int64_t today_india(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kestrix::util
