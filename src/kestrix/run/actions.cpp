// The "splits/bonuses" step: corporate actions and symbol changes, at most every few hours.
#include <charconv>
#include <cstdlib>

#include "kestrix/logging.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/platform/clock.hpp"

namespace kestrix::pipeline {
namespace {

using std::chrono::system_clock;

// Reads n digits at pos; false when they are not there.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  std::from_chars(s.data() + pos, s.data() + pos + n, out);
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+HH:MM" (also "Z", "+HHMM", a blank for "T", and no seconds).
// A text without an offset does not name a moment: nothing.
std::optional<system_clock::time_point> parse_iso_instant(std::string_view s) {
  std::size_t pos = 0;
  int y, mo, d, h, mi, sec = 0;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi)) return std::nullopt;
  if (pos < s.size() && s[pos] == ':' && (++pos, !digits(s, pos, 2, sec))) return std::nullopt;
  long micros = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int n = 0;
    long scale = 100000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      micros += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  int offset_min = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(s, pos, 2, oh)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') ++pos;
    if (!digits(s, pos, 2, om)) return std::nullopt;
    offset_min = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const std::int64_t date = util::ymd(y, mo, d);
  if (!util::valid_ymd(date)) return std::nullopt;
  auto tp = system_clock::time_point(util::to_sys_days(date)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
            std::chrono::seconds(sec) + std::chrono::microseconds(micros) - std::chrono::minutes(offset_min);
  return std::chrono::time_point_cast<system_clock::duration>(tp);
}

// The moment as UTC text with "+00:00"; the six fraction digits only when not zero.
std::string iso_utc(system_clock::time_point t) {
  auto micros = std::chrono::floor<std::chrono::microseconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(micros);
  std::int64_t us = (micros - day).count();
  std::int64_t secs = us / 1000000;
  std::string text = fmt::format("{}T{:02}:{:02}:{:02}", util::format_date(util::from_sys_days(day), "%Y-%m-%d"),
                                 secs / 3600, secs / 60 % 60, secs % 60);
  if (us % 1000000 != 0) text += fmt::format(".{:06}", us % 1000000);
  return text + "+00:00";
}

// "H:MM:SS", the fraction of a second cut off; a negative span gets a leading "-".
std::string elapsed_text(system_clock::duration span) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  std::string sign = secs < 0 ? "-" : "";
  secs = std::llabs(secs);
  return fmt::format("{}{}:{:02}:{:02}", sign, secs / 3600, secs / 60 % 60, secs % 60);
}

void Runner::refresh_actions(bool force) {
  const auto now = clock_.wall();
  const auto stamp = parse_iso_instant(store->get_meta("ca_checked_at", "").value_or(""));
  const auto gate = std::chrono::hours(CA_RECHECK_HOURS);
  // A stamp later than now was written while the clock ran ahead (or the clock was set back
  // since): it holds off the check only as long as one stamped now would, never until the
  // clock catches up with it.
  if (!force && stamp && now - *stamp < gate && *stamp - now < gate) {
    if (*stamp <= now)
      log().info("{}: splits/bonuses checked {} ago - skipped", x, elapsed_text(now - *stamp));
    else
      log().info("{}: splits/bonuses checked on {} - skipped", x, util::dmy(util::local_now(*stamp).date));
    return;
  }
  try {
    _refresh_actions();
  } catch (const nse_client::Blocked& e) {
    log().warning(
        "{}: split/bonus list not available now ({}) - using the list already known; it is fetched again on the "
        "next run.",
        x, e.what());
    stop->clear();
    return;
  }
  store->set_meta("ca_checked_at", iso_utc(now));
}

void Runner::_refresh_actions() {
  const int start_year = std::stoi(p.start_date.substr(0, 4));
  const std::int64_t today = util::local_now(clock_.wall()).date;
  if (x == "BSE") {
    if (store->get_meta("ca_scheme").value_or("") != "2") {
      store->set_meta("ca_years_done", "");
      store->set_meta("ca_scheme", "2");
    }
    corpactions::refresh_corp_actions(*store, client, start_year, progress, stop.get(),
                                      &nse_client::bse_corp_actions_url, &corpactions::bse_records, today);
    return;
  }
  corpactions::refresh_symbol_changes(*store, client);
  corpactions::refresh_corp_actions(*store, client, start_year, progress, stop.get(), {}, {}, today);
}

}  // namespace kestrix::pipeline
