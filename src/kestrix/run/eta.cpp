/*
 * Estimates time left from the pace since a stage's first report. update compares the key from
 * stage_key with the stored one to decide whether the baseline still holds, then passes the
 * seconds left to fmt_duration for the wording and to clock_time_after for the end time. start_run
 * clears the key, so the next report sets a new baseline.
 */
#include "kestrix/run/eta.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrix/platform/clock.hpp"

namespace kestrix::eta {
namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The local time of day `seconds` after t, as "HH:MM". The span is taken to whole microseconds
// first, so a left time that lands a hair below a full minute still reaches that minute.
std::string clock_time_after(const util::DateTime& t, double seconds) {
  constexpr std::int64_t kDayMicros = 86'400'000'000;
  const std::int64_t start =
      ((t.hour * 60 + t.minute) * 60 + t.second) * std::int64_t{1'000'000} + t.millis * std::int64_t{1000};
  // Whole days are dropped before scaling, which keeps the value well inside 64 bits.
  const auto span = static_cast<std::int64_t>(std::nearbyint(std::fmod(seconds, 86400.0) * 1e6));
  // Wraps past midnight: 23:59:30 plus 45 s gives 00:00. Since % keeps the sign, the added day
  // covers a negative span.
  const std::int64_t of_day = ((start + span) % kDayMicros + kDayMicros) % kDayMicros;
  const std::int64_t minutes = of_day / 60'000'000;
  return fmt::format("{:02d}:{:02d}", minutes / 60, minutes % 60);
}

}  // namespace

std::string fmt_duration(double sec) {
  // Capped far beyond any real job so that the arithmetic below stays in whole numbers.
  const double s = sec > 0 ? std::trunc(std::min(sec, 1e15)) : 0.0;
  if (s < 60) return "under a minute";
  // Rounding comes before the split into hours, so the rest never reads 60: 7199 s becomes 120
  // min, "2 h".
  const double m = std::nearbyint(s / 60);
  if (m < 90) return fmt::format("{:.0f} min", m);
  const double h = std::floor(m / 60);
  const double rest = m - h * 60;
  if (rest != 0) return fmt::format("{:.0f} h {:.0f} min", h, rest);
  return fmt::format("{:.0f} h", h);
}

std::string stage_key(std::string_view msg) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < msg.size() && words.size() < 2) {
    while (i < msg.size() && is_ascii_space(msg[i])) ++i;
    const std::size_t begin = i;
    while (i < msg.size() && !is_ascii_space(msg[i])) ++i;
    if (i > begin) words.push_back(msg.substr(begin, i - begin));
  }
  if (words.empty()) return "";
  if (words.size() == 1) return std::string(words[0]);
  return fmt::format("{} {}", words[0], words[1]);
}

Eta::Eta()
    : Eta([] { return platform::real_clock().monotonic(); },
          [] { return util::local_now(platform::real_clock().wall()); }) {}

Eta::Eta(MonotonicFn clock_fn, WallFn wall_fn) : clock(std::move(clock_fn)), wall(std::move(wall_fn)) {}

void Eta::start_run() {
  run_start = clock();
  key_.reset();
}

std::string Eta::elapsed() const {
  if (!run_start) return "";
  return fmt_duration(clock() - *run_start);
}

std::string Eta::update(std::string_view msg, int i, int n) {
  const double now = clock();
  std::string key = stage_key(msg);
  // An unset key_ differs from every string, even an empty one.
  if (key_ != key || n_ != n || i < last_i_) {
    key_ = std::move(key);
    n_ = n;
    t0_ = now;
    i0_ = i;
  }
  last_i_ = i;
  // Returns only after the stage's state is stored, so later reports compare against this one.
  if (n <= 1 || i >= n) return "";

  const int done = i - i0_;
  const double spent = now - t0_;
  if (done < MIN_STEPS || spent < MIN_SECONDS) return "estimating time left\u2026";

  // From 10 to 14 of 50 in 20 s is 5 s a unit, so 36 units leave 180 s. The check above keeps done
  // from being zero.
  const double left = spent / done * (n - i);
  const std::string at = clock_time_after(wall(), left);
  if (left < 60) return "less than a minute left (done around " + at + ")";
  return "about " + fmt_duration(left) + " left (done around " + at + ")";
}

}  // namespace kestrix::eta
