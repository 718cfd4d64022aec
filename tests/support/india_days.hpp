// Days as the exchanges' files and the settings write them, for tests that serve files dated
// from today on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace kestrix::testing {

// The day as YYYYMMDD.
inline std::int64_t ymd(std::chrono::sys_days d) {
  const std::chrono::year_month_day x{d};
  return int(x.year()) * 10000 + unsigned(x.month()) * 100 + unsigned(x.day());
}

// The day as YYYY-MM-DD.
inline std::string iso(std::chrono::sys_days d) {
  const auto n = ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", n / 10000, n / 100 % 100, n % 100);
}

// Today in India's time (UTC+05:30).
inline std::chrono::sys_days india_today() {
  using namespace std::chrono;
  return floor<days>(system_clock::now() + hours(5) + minutes(30));
}

// Monday to Friday.
inline bool weekday(std::chrono::sys_days d) {
  const unsigned wd = std::chrono::weekday{d}.c_encoding();
  return wd != 0 && wd != 6;
}

}  // namespace kestrix::testing
