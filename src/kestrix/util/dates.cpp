#include "kestrix/util/dates.hpp"

namespace kestrix::util {

std::int64_t ymd(int y, int m, int d) { return std::int64_t{y} * 10000 + m * 100 + d; }
int year_of(std::int64_t date) { return static_cast<int>(date / 10000); }
int month_of(std::int64_t date) { return static_cast<int>(date / 100 % 100); }
int day_of(std::int64_t date) { return static_cast<int>(date % 100); }
bool valid_ymd(std::int64_t) { return false; }
int weekday(std::int64_t) { return 0; }
std::int64_t add_days(std::int64_t date, int) { return date; }
int days_between(std::int64_t, std::int64_t) { return 0; }
std::chrono::sys_days to_sys_days(std::int64_t) { return {}; }
std::int64_t from_sys_days(std::chrono::sys_days) { return 0; }
int month_from_name(std::string_view) { return 0; }
int pivot_year(int yy) { return yy; }
std::string format_date(std::int64_t, std::string_view) { return {}; }
DateTime india_now(std::chrono::system_clock::time_point) { return {}; }
DateTime local_now(std::chrono::system_clock::time_point) { return {}; }
std::string iso_stamp(const DateTime&) { return {}; }
std::int64_t today_india(std::chrono::system_clock::time_point) { return 0; }

}  // namespace kestrix::util
