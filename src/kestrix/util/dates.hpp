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

namespace detail {
// Whether date is a calendar day, and its year. Every stored bar's date passes here, twice, in
// a full export: the parts are taken in 32 bits and most days decided before the month's
// length is looked up.
inline bool calendar_day(std::int64_t date, std::uint32_t& year) {
  if (date < 10101 || date > 99991231) return false;
  const auto u = static_cast<std::uint32_t>(date);
  year = u / 10000;
  const std::uint32_t md = u % 10000, m = md / 100, d = md % 100;
  if (m - 1 > 11 || d == 0) return false;
  if (d <= 28) return true;
  constexpr std::uint32_t DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return d <= DAYS[m - 1] + (m == 2 && leap ? 1 : 0);
}
}  // namespace detail

// True for a real calendar date (proleptic Gregorian, years 1..9999).
inline bool valid_ymd(std::int64_t date) {
  std::uint32_t year = 0;
  return detail::calendar_day(date, year);
}
// The years the program handles: a MetaStock file holds no date outside them, and no trading
// day, announcement or stored bar lies outside them.
inline constexpr int FIRST_YEAR = 1900;
inline constexpr int LAST_YEAR = 2099;
// True for a real calendar date in the years FIRST_YEAR to LAST_YEAR.
inline bool handled_ymd(std::int64_t date) {
  std::uint32_t year = 0;
  return detail::calendar_day(date, year) && year >= FIRST_YEAR && year <= LAST_YEAR;
}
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
