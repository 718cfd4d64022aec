// Pending days, the archive floor and the download of missing days.
#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <set>

#include "kestrix/logging.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/run/pool.hpp"
#include "kestrix/util/calendar.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::pipeline {
namespace {

// Above every date: unmark_holidays with it drops every holiday mark.
constexpr std::int64_t AFTER_ALL_DATES = 99999999;

// A day as users read it: 14-07-2020.
using util::dmy;

// The symbols a warning about a day's odd rows (rows that disagree, unusable prices) names
// before "...".
constexpr std::size_t DISAGREEING_NAMED = 10;

// Whether any request of the run has been answered: its gate knows (a client handed to the
// run brings a gate of its own).
bool answered(const Runner& r) { return (r._fixed_client ? r._fixed_client->gate() : *r.gate).ever_answered(); }

}  // namespace

// ---- Pending days and the archive floor --------------------------------------------------

std::string days_by_gap_text(const std::vector<WaitingDay>& days) {
  constexpr std::size_t NAMED = 10;
  // The days of one gap: "16-04-2024", "16-04-2024 and 17-04-2024", "a, b and c".
  const auto listed = [](const std::vector<std::int64_t>& group) {
    std::string out;
    for (std::size_t i = 0; i < group.size(); ++i)
      out += (i == 0 ? "" : i + 1 == group.size() ? " and " : ", ") + dmy(group[i]);
    return out;
  };
  std::vector<std::string> parts;
  std::size_t named = 0;
  bool cut = false;
  for (std::size_t i = 0; i < days.size();) {
    std::size_t j = i;
    while (j < days.size() && days[j].gap_end == days[i].gap_end) ++j;
    const std::size_t n = j - i;
    if (named > 0 && named + n > NAMED) {
      cut = true;
      break;
    }
    std::vector<std::int64_t> group;
    for (std::size_t k = i; k < j && group.size() < NAMED; ++k) group.push_back(days[k].day);
    if (group.size() < n) {  // one gap longer than the whole list
      parts.push_back(listed(group));
      named += group.size();
      cut = true;
      break;
    }
    const bool told = days[i].traded && static_cast<int>(n) == days[i].gap_days;
    const char* known = told ? (n == 1 ? "a trading day" : "at least one of them a trading day")
                             : (n == 1 ? "perhaps a holiday" : "perhaps holidays");
    parts.push_back(fmt::format("{} ({})", listed(group), known));
    named += n;
    i = j;
  }
  return util::join(parts, ", ") + (cut ? " ..." : "");
}

std::string without_file_text(const std::vector<WaitingDay>& days) {
  const std::string list = days_by_gap_text(days);
  return days.size() == 1
             ? fmt::format("1 day inside the history has no file yet: {}; it is asked again on each update", list)
             : fmt::format("{} days inside the history have no file yet: {}; they are asked again on each update",
                           days.size(), list);
}

std::vector<std::int64_t> Runner::pending_days(std::optional<util::DateTime> now) {
  return _pending_in(store->day_status(), now);
}

std::vector<std::int64_t> Runner::_pending_in(const DayTable& status, std::optional<util::DateTime> now) {
  const std::int64_t floor = _history_floor();
  std::vector<std::int64_t> out;
  for (std::int64_t d : trading_dates(s, now ? *now : india_now(), p.start_date)) {
    if (d < floor) continue;
    auto it = status.find(d);
    if (it != status.end() && (it->second == "ok" || it->second == "holiday")) continue;
    out.push_back(d);
  }
  return out;
}

std::set<std::int64_t> Runner::_proven_holidays(const std::vector<std::int64_t>& days) {
  if (days.empty()) return {};
  return _proven_in(days, store->day_status());
}

std::set<std::int64_t> Runner::_proven_in(const std::vector<std::int64_t>& days, const DayTable& status) {
  std::set<std::int64_t> out;
  if (days.empty()) return out;
  std::set<std::int64_t> ok;
  for (const auto& [d, st] : status)
    if (st == "ok") ok.insert(d);
  std::map<std::pair<std::int64_t, std::int64_t>, bool> proven;  // per gap
  for (std::int64_t d : days) {
    const auto after = ok.upper_bound(d);
    if (after == ok.end() || after == ok.begin() || *std::prev(after) == d) continue;
    const std::pair<std::int64_t, std::int64_t> gap{*std::prev(after), *after};
    auto it = proven.find(gap);
    if (it == proven.end()) {
      const auto [listed, carried] = store->closes_carried(gap.first, gap.second);
      it = proven.emplace(gap, listed > 0 && carried * 100 >= listed * HOLIDAY_PROOF_PERCENT).first;
    }
    if (it->second) out.insert(d);
  }
  return out;
}

std::vector<WaitingDay> Runner::days_without_file(const util::DateTime& now) {
  const DayTable status = store->day_status();
  std::set<std::int64_t> ok;
  for (const auto& [d, st] : status)
    if (st == "ok") ok.insert(d);
  if (ok.empty()) return {};
  // Per gap (the stored days around it): its days without a file, and whether another day of
  // it is still to be had (an "error" mark), which leaves open which of them traded.
  struct Gap {
    std::int64_t before = 0;
    std::vector<std::int64_t> days;
    bool others = false;
  };
  std::map<std::int64_t, Gap> gaps;  // by the stored day after the gap
  for (std::int64_t d : _pending_in(status, now)) {
    if (d <= *ok.begin() || d >= *ok.rbegin() || util::is_holiday(d)) continue;
    const auto after = ok.upper_bound(d);
    Gap& g = gaps[*after];
    g.before = *std::prev(after);
    if (status.contains(d)) g.others = true;
    else g.days.push_back(d);
  }
  std::vector<WaitingDay> out;
  for (const auto& [end, g] : gaps) {
    if (g.days.empty()) continue;
    const auto c = store->closes_across(g.before, end);
    if (c.listed > 0 && c.carried * 100 >= c.listed * HOLIDAY_PROOF_PERCENT) continue;  // nobody traded
    // A session in the gap shows as previous closes that differ from the earlier day's closes,
    // for more stocks than a holiday leaves unexplained; no previous closes tell nothing.
    const bool traded = !g.others && (c.with_prev - c.carried) * 100 >= c.listed * (100 - HOLIDAY_PROOF_PERCENT) &&
                        c.with_prev > c.carried;
    for (std::int64_t d : g.days) out.push_back({d, end, static_cast<int>(g.days.size()), traded});
  }
  return out;
}

std::int64_t Runner::_history_floor() {
  const std::string text = store->get_meta("history_floor", "").value_or("");
  Record mark = Record::object();
  if (!text.empty()) {
    mark = util::parse_json(text, false);
    if (mark.is_discarded()) return 0;
  }
  // Never written by this program: a mark that is not an object, or a date that is not a whole
  // number, reads as no floor.
  if (!mark.is_object() || !nse_client::floor_valid(mark)) return 0;
  auto it = mark.find("date");
  if (it == mark.end() || !it->is_number_integer()) return 0;
  // Found from a start date: the days before it were never asked.
  if (const auto start = mark.find("start");
      start != mark.end() &&
      (!start->is_number_integer() || util::parse_iso_date(p.start_date) < start->get<std::int64_t>()))
    return 0;
  return it->get<std::int64_t>();
}

void Runner::_history_ended() {
  auto first = store->first_ok_day();
  if (!first) {
    store->unmark_holidays(AFTER_ALL_DATES);
    throw std::runtime_error(fmt::format(
        "No {} bhavcopy files were found. The exchange may have changed its download location - please check "
        "for a tool update.",
        x));
  }
  store->unmark_holidays(*first);
  Record mark = Record::object();
  mark["scheme"] = nse_client::ARCHIVE_SCHEME;
  mark["date"] = *first;
  store->set_meta("history_floor", util::dump(mark));
  log().warning(
      "{}: no files found for {} weekdays before {} - the free archive starts there; older dates will not be "
      "requested.",
      x, HISTORY_END_GAP, *first);
}

void Runner::_archive_after_start(int days, std::int64_t newest_missing) {
  const auto first = store->first_ok_day();
  if (!first) throw std::logic_error("_archive_after_start without a stored day");
  const std::int64_t start = util::parse_iso_date(p.start_date);
  store->unmark_holidays(*first);
  Record mark = Record::object();
  mark["scheme"] = nse_client::ARCHIVE_SCHEME;
  mark["date"] = *first;
  mark["start"] = start;
  store->set_meta("history_floor", util::dump(mark));
  const std::string what =
      days > 1 ? fmt::format("no files found for the {} days from the start date {} to {}", days, dmy(start),
                             dmy(newest_missing))
      : newest_missing == start
          ? fmt::format("no file found for the start date {}", dmy(start))
          : fmt::format("no file found for {}, the one day from the start date {}", dmy(newest_missing), dmy(start));
  log().warning("{}: {} - the free archive starts on {}; {} not asked again.", x, what, dmy(*first),
                days > 1 ? "they are" : "it is");
}

// ---- One day -----------------------------------------------------------------------------

bool Runner::_admit_day() {
  std::lock_guard lock(days_mu_);
  if (unreached_days_ > 0 && unreached_days_ + days_asked_ >= UNREACHED_DAYS && !answered(*this)) return false;
  ++days_asked_;
  return true;
}

void Runner::_day_done(bool unreachable) {
  std::lock_guard lock(days_mu_);
  --days_asked_;
  if (unreachable) ++unreached_days_;
}

bool Runner::_unreached_end() const {
  std::lock_guard lock(days_mu_);
  return unreached_days_ >= UNREACHED_DAYS && !answered(*this);
}

DayResult Runner::_read_day(std::int64_t day, std::string_view body) {
  const std::string asked = dmy(day);
  DayResult r{day, DayStatus::error, std::nullopt, false, {}};
  try {
    bhavcopy::ReadNotes notes;
    r.table = bhavcopy::parse(body, day, x, &notes);
    r.status = DayStatus::ok;
    if (const std::size_t n = notes.disagreeing.size(); n > 0) {
      const std::size_t shown = std::min<std::size_t>(n, DISAGREEING_NAMED);
      log().warning("{} file of {} gives {} symbol(s) twice with other prices ({}{}); the first row of each is kept",
                    x, asked, n, fmt::join(notes.disagreeing.begin(), notes.disagreeing.begin() + shown, ", "),
                    n > shown ? ", ..." : "");
    }
    if (const std::size_t n = notes.unusable.size(); n > 0) {
      const std::size_t shown = std::min<std::size_t>(n, DISAGREEING_NAMED);
      log().warning("{} file of {} gives {} row(s) with a price that is negative, not a number or too large, or a "
                    "volume that is no whole number of shares ({}{}); they are left out",
                    x, asked, n, fmt::join(notes.unusable.begin(), notes.unusable.begin() + shown, ", "),
                    n > shown ? ", ..." : "");
    }
  } catch (const bhavcopy::WrongDay& e) {
    log().error("{} answered the file of {} for {}; it is asked again next run", x, dmy(e.file_date()), asked);
    r.bad_file = true;
    r.error = fmt::format("the file of {} came for {}", dmy(e.file_date()), asked);
  } catch (const bhavcopy::SeveralFiles& e) {
    log().error("{} answered a zip of {} price files for {} ({}); it is asked again next run", x, e.names().size(),
                asked, fmt::join(e.names(), ", "));
    r.bad_file = true;
    r.error = fmt::format("a zip of {} price files came for {}", e.names().size(), asked);
  } catch (const std::exception& e) {
    log().error("Could not read bhavcopy for {}: {}", util::format_date(day, "%Y-%m-%d"), e.what());
    r.bad_file = true;
    r.error = e.what();
  }
  return r;
}

DayResult Runner::_fetch_one(std::int64_t day) {
  if (stop->is_set() || !_admit_day()) return {day, DayStatus::skipped, std::nullopt, false, {}};
  bool unreachable = false;
  struct Done {
    Runner& r;
    const bool& unreachable;
    ~Done() { r._day_done(unreachable); }
  } done{*this, unreachable};
  nse_client::NSEClient& c = _thread_client();
  const std::string date = util::format_date(day, "%Y-%m-%d");
  nse_client::Fetched got;
  bool page = false;  // a web page at any of the day's addresses
  for (const std::string& url : urls(day)) {
    try {
      got = c.get_file(url);
    } catch (const nse_client::Cancelled&) {
      return {day, DayStatus::skipped, std::nullopt, false, {}};
    }
    if (got.status == 200 && got.body && !got.body->empty()) return _read_day(day, *got.body);
    page = page || got.page;
    if (got.status != 404) break;
  }
  if (got.status == 404) return {day, DayStatus::missing, std::nullopt, page, {}};
  DayResult r{day, DayStatus::error, std::nullopt, false, got.error};
  if (got.unreachable) {
    r.unreachable = unreachable = true;
    r.error = got.reason;
  } else if (got.status == 200) {
    r.error = "an empty answer";
    log().error("{} answered an empty file for {}; the day is asked again next run", x, date);
  } else if (got.too_large) {
    log().error("{} file for {} is larger than {} MiB; the day is asked again next run", x, date,
                c.limits().max_body >> 20);
  } else if (got.over_budget) {
    log().error("{} file for {} found no room within the {} MiB kept for files in flight; the day is asked "
                "again next run",
                x, date, c.limits().budget->limit() >> 20);
  }
  return r;
}

// ---- The step ----------------------------------------------------------------------------

struct DownloadRun {
  explicit DownloadRun(const util::DateTime& now) : t(now) {}

  const util::DateTime t;            // the run's time
  std::vector<std::int64_t> work;    // the pending days, newest first once the fetching begins
  std::optional<std::int64_t> last;  // the newest day stored before the run
  int total = 0;                     // the pending days
  // The oldest day stored before this run: days below it come from a start date moved back.
  std::optional<std::int64_t> first;
  int fetched = 0;
  int fetched_earlier = 0;  // of fetched: below the oldest day stored before the run
  int done = 0;
  int errors = 0;
  int bad_files = 0;
  std::string last_error;
  // Days that never reached the exchange, and why the last of them did not.
  int unreached = 0;
  std::string unreached_why;
  int trailing_missing = 0;
  std::exception_ptr blocked;
  bool archive_ended = false;
  // The newest and oldest days stored, this run's included. A day without a file is a holiday
  // only inside a gap between stored days; the archive's start is looked for only below the oldest.
  std::optional<std::int64_t> newest_ok;
  std::optional<std::int64_t> oldest_ok;
  // Every day answered "not found" (a page included), and those answered with a web page:
  // NSE's pages never count toward the archive's start.
  std::vector<std::int64_t> not_found;
  std::set<std::int64_t> paged;

  // Whether day is older than the holiday age at the run's time.
  bool is_old(std::int64_t day) const { return util::days_between(day, t.date) > HOLIDAY_AFTER_DAYS; }
};

namespace {

// The first line of a download: how many days it asks, new ones and earlier ones.
void log_plan(const DownloadRun& d) {
  if (!d.last) {
    log().info("First run: downloading {} trading days of history", d.total);
  } else {
    const auto earlier = d.first ? std::count_if(d.work.begin(), d.work.end(),
                                                 [&](std::int64_t day) { return day < *d.first; })
                                 : std::ptrdiff_t{0};
    if (earlier == 0)
      log().info("Update: {} new trading day(s) since {}", d.total, dmy(*d.last));
    else if (earlier == d.total)
      log().info("Update: {} earlier trading day(s) to fetch before {}", earlier, dmy(*d.first));
    else
      log().info("Update: {} new trading day(s) since {} and {} earlier trading day(s) to fetch before {}",
                 d.total - earlier, dmy(*d.last), earlier, dmy(*d.first));
  }
}

}  // namespace

int Runner::download(std::optional<util::DateTime> now) {
  download_failure_ = nullptr;
  {
    std::lock_guard lock(days_mu_);
    unreached_days_ = days_asked_ = 0;
  }
  DownloadRun d(now ? *now : india_now());
  d.work = pending_days(d.t);
  d.last = store->last_ok_day();
  if (d.work.empty()) {
    log().info("Already up to date (last day {})", d.last ? dmy(*d.last) : std::string("none"));
    progress("Already up to date", 1, 1);
    return 0;
  }
  d.total = static_cast<int>(d.work.size());
  d.first = store->first_ok_day();
  log_plan(d);
  std::reverse(d.work.begin(), d.work.end());  // newest first
  d.newest_ok = d.last;
  d.oldest_ok = store->first_ok_day();

  _fetch_days(d);
  _end_download_writes();
  if (d.blocked) std::rethrow_exception(d.blocked);
  _note_download_failure(d);
  _judge_not_found(d);
  progress("Download finished", d.total, d.total);
  return d.fetched;
}

void Runner::_fetch_days(DownloadRun& d) {
  const std::vector<std::int64_t>& work = d.work;
  // Commits what was handled; every chunk also moves the journal into the file.
  double last_commit = step_clock_.monotonic();
  auto commit = [&] {
    store->commit();
    last_commit = step_clock_.monotonic();
  };
  store->set_auto_checkpoint(false);
  store->hold_bars(true);
  CompletionPool<DayResult> pool(std::max(1, threads), util::ascii_lower(x) + "-dl");
  try {
    for (std::size_t at = 0; at < work.size(); at += CHUNK) {
      if (stop->is_set() || _unreached_end()) break;
      const std::size_t end = std::min(work.size(), at + CHUNK);
      for (std::size_t i = at; i < end; ++i) pool.submit([this, day = work[i]] { return _fetch_one(day); });

      std::vector<std::pair<std::int64_t, DayStatus>> handled;
      for (std::size_t i = at; i < end;) {
        const double wait = last_commit + commit_seconds_ - step_clock_.monotonic();
        auto out = pool.next_for(std::min(std::max(wait, 0.0), 0.5));
        if (step_clock_.monotonic() - last_commit >= commit_seconds_) commit();
        if (!out) continue;
        ++i;
        if (out->error) {
          try {
            std::rethrow_exception(out->error);
          } catch (const nse_client::Blocked&) {
            d.blocked = out->error;  // the last one wins
            stop->set();
            continue;
          }
        }
        _check_folder();  // nothing is stored once the data folder is gone
        const DayResult& r = *out->value;
        handled.emplace_back(r.day, r.status);
        ++d.done;
        _take_day(d, r);
        if (d.done % COMMIT_EVERY == 0) {
          commit();
          progress(fmt::format("Downloaded {} days ({})", d.fetched, util::format_date(r.day, "%d-%b-%Y")), d.done,
                   d.total);
        }
      }
      commit();
      // The last chunk's is copied in the background when the step ends, while the next steps
      // run. One between chunks stays here: the next chunk's commits would otherwise land
      // while it runs, and the journal would never start again from its beginning.
      if (at + CHUNK < work.size()) store->checkpoint();

      if (_archive_end_reached(d, handled)) {
        d.archive_ended = true;
        break;
      }
    }
  } catch (const util::FolderLost&) {
    pool.shutdown();  // the database's folder is gone: nothing more is written to it
    throw;
  } catch (...) {
    pool.shutdown();
    _end_download_writes();
    throw;
  }
  pool.shutdown();
}

void Runner::_take_day(DownloadRun& d, const DayResult& r) {
  switch (r.status) {
    case DayStatus::ok:
      store->save_day(r.day, *r.table, false);
      ++d.fetched;
      if (d.first && r.day < *d.first) ++d.fetched_earlier;
      if (!d.newest_ok || r.day > *d.newest_ok) d.newest_ok = r.day;
      if (!d.oldest_ok || r.day < *d.oldest_ok) d.oldest_ok = r.day;
      break;
    case DayStatus::missing:
      d.not_found.push_back(r.day);
      if (r.page) d.paged.insert(r.day);
      break;
    case DayStatus::error:
      if (r.unreachable) {
        // Nothing was asked of the exchange: the day is simply still pending.
        ++d.unreached;
        d.unreached_why = r.error;
        break;
      }
      store->mark_day(r.day, "error", 0, false);
      ++d.errors;
      if (r.bad_file) ++d.bad_files;
      d.last_error = r.error;
      break;
    case DayStatus::skipped:
      break;
  }
}

bool Runner::_archive_end_reached(DownloadRun& d, std::vector<std::pair<std::int64_t, DayStatus>>& handled) const {
  std::sort(handled.begin(), handled.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [day, status] : handled) {
    if (status == DayStatus::ok)
      d.trailing_missing = 0;
    else if (status == DayStatus::missing && d.is_old(day) && (!d.oldest_ok || day < *d.oldest_ok) &&
             (x == "BSE" || !d.paged.contains(day)))
      ++d.trailing_missing;
  }
  return d.trailing_missing >= HISTORY_END_GAP;
}

void Runner::_note_download_failure(DownloadRun& d) {
  if (d.unreached > 0 && !answered(*this)) {
    const int missing = d.total - d.fetched;
    const std::string line = fmt::format(
        "{} cannot be reached ({}); check the internet connection. {} missing day(s) are fetched on the next run.", x,
        d.unreached_why, missing);
    log().error("{}", line);
    download_failure_ = std::make_exception_ptr(Unreachable(line, d.unreached_why, missing));
  } else if (d.unreached > 0) {
    // The exchange answered later on: those days failed like any other.
    d.errors += d.unreached;
    if (d.last_error.empty()) d.last_error = d.unreached_why;
  }
  if (d.errors > 0 && !download_failure_) {
    const std::string line = fmt::format("{}: {} day(s) could not be downloaded ({}); they are fetched again on "
                                         "the next run",
                                         x, d.errors, d.last_error.empty() ? std::string("unknown error") : d.last_error);
    // A file that is not the day's, or that cannot be read, is the exchange answering wrongly,
    // not a passing failure.
    if (d.fetched == 0 || d.bad_files > 0) {
      log().error("{}", line);
      download_failure_ = std::make_exception_ptr(DownloadFailed(line, d.fetched > 0));
    } else {
      log().warning("{}", line);
    }
  }
}

void Runner::_judge_not_found(DownloadRun& d) {
  const auto is_old = [&d](std::int64_t day) { return d.is_old(day); };
  const bool got_days = d.fetched > 0;
  if (d.fetched_earlier > 0)
    log().info("Update: {} earlier trading day(s) added before {}", d.fetched_earlier, dmy(*d.first));
  std::map<std::int64_t, std::string> named;
  for (std::int64_t day : _judge_gaps(d.not_found, is_old, got_days)) named[day] = store::MISSING_TRADED;
  _warn_not_found(d.not_found, d.newest_ok, is_old, got_days);
  // Every pending day below the oldest stored one was asked and had no file, each counting
  // toward the archive's start: the start date lies before the archive.
  std::vector<std::int64_t> below;  // newest first
  if (d.oldest_ok)
    std::copy_if(d.work.begin(), d.work.end(), std::back_inserter(below),
                 [&](std::int64_t day) { return day < *d.oldest_ok; });
  const bool from_start = !d.archive_ended && !stop->is_set() && !below.empty() &&
                          d.trailing_missing == static_cast<int>(below.size());
  // "Not found" for days below the oldest stored one proves they lie before the archive only while
  // the exchange still serves that day's file: BSE's pages always need the proof, and so does a
  // short run of missing days at the start date (an outage there must not lose them for good).
  const bool needs_proof = x == "BSE" || !d.archive_ended;
  bool archive_found = false;
  if ((d.archive_ended || from_start) && (!needs_proof || !d.oldest_ok || _archive_start_confirmed(*d.oldest_ok))) {
    if (d.archive_ended)
      _history_ended();
    else
      _archive_after_start(d.trailing_missing, below.front());
    archive_found = true;
  }
  if (!archive_found)
    for (std::int64_t day : _warn_below(d.not_found, d.oldest_ok, is_old, got_days))
      named[day] = store::MISSING_UNFOUND;
  _record_missing(named, d.t);
  _warn_without_file(d.not_found, named, d.t);
}

std::vector<std::int64_t> Runner::_warn_below(const std::vector<std::int64_t>& not_found,
                                              std::optional<std::int64_t> oldest_ok,
                                              const std::function<bool(std::int64_t)>& is_old, bool got_days) {
  std::vector<std::int64_t> days;
  if (!oldest_ok || stop->is_set()) return days;
  for (std::int64_t d : not_found)
    if (d < *oldest_ok && is_old(d) && !util::is_holiday(d)) days.push_back(d);
  if (days.empty()) return days;
  std::sort(days.begin(), days.end());
  const std::string line =
      days.size() == 1
          ? fmt::format("{} has no file for {}; it is asked again on the next run.", x, dmy(days.front()))
          : fmt::format("{} has no file for the {} days from {} to {}; they are asked again on the next run.", x,
                        days.size(), dmy(days.front()), dmy(days.back()));
  log().warning("{}", line);
  if (!download_failure_) download_failure_ = std::make_exception_ptr(DownloadFailed(line, got_days));
  return days;
}

void Runner::_warn_without_file(const std::vector<std::int64_t>& not_found,
                                const std::map<std::int64_t, std::string>& named, const util::DateTime& now) {
  if (not_found.empty() || stop->is_set()) return;
  const std::set<std::int64_t> asked(not_found.begin(), not_found.end());
  std::vector<WaitingDay> days = days_without_file(now);
  std::erase_if(days, [&](const WaitingDay& w) { return !asked.contains(w.day) || named.contains(w.day); });
  if (days.empty()) return;
  log().warning("{}: {}.", x, without_file_text(days));
}

void Runner::_record_missing(const std::map<std::int64_t, std::string>& named, const util::DateTime& now) {
  const auto recorded = store->missing_days();
  auto days = recorded;
  for (const auto& [d, why] : named) days[d] = why;
  const DayTable status = store->day_status();
  const auto pending = _pending_in(status, now);
  std::erase_if(days, [&](const auto& kv) { return !std::binary_search(pending.begin(), pending.end(), kv.first); });
  // A day named while the days around it were not all in: once they are, their previous closes
  // may prove that nobody traded on it. It waits for the holiday age, but is missing no more.
  std::vector<std::int64_t> kept;
  for (const auto& [d, why] : days) kept.push_back(d);
  for (std::int64_t d : _proven_in(kept, status)) days.erase(d);
  if (days != recorded) store->set_missing_days(days);
}

void Runner::_warn_not_found(std::vector<std::int64_t> not_found, std::optional<std::int64_t> newest_ok,
                             const std::function<bool(std::int64_t)>& is_old, bool got_days) {
  // The newest end: the days above the newest stored one.
  std::erase_if(not_found, [&](std::int64_t d) { return newest_ok && d < *newest_ok; });
  if (not_found.empty()) return;
  const auto since = std::min_element(not_found.begin(), not_found.end());
  if (static_cast<int>(not_found.size()) < NOT_FOUND_WARN_DAYS && !std::any_of(not_found.begin(), not_found.end(), is_old))
    return;  // a late file for the newest day or two
  const std::string line = fmt::format(
      "{} answered \"not found\" for the last {} trading day(s) (since {}); they are asked again on the next run. "
      "If this goes on, check that the exchange's site works in a browser.",
      x, not_found.size(), dmy(*since));
  log().warning("{}", line);
  if (!download_failure_) download_failure_ = std::make_exception_ptr(DownloadFailed(line, got_days));
}

std::vector<std::int64_t> Runner::_judge_gaps(const std::vector<std::int64_t>& not_found,
                                              const std::function<bool(std::int64_t)>& is_old, bool got_days) {
  std::vector<std::int64_t> traded;  // the days named in the warnings
  if (std::none_of(not_found.begin(), not_found.end(), is_old)) return traded;
  // The days still to judge: a day leaves once it is a holiday or warned about.
  std::set<std::int64_t> missing(not_found.begin(), not_found.end());
  std::set<std::int64_t> asked;  // weekend days asked this run
  for (bool again = true; again;) {
    again = false;
    std::set<std::int64_t> ok;
    std::set<std::int64_t> holidays;
    for (const auto& [d, st] : store->day_status()) {
      if (st == "ok") ok.insert(d);
      if (st == "holiday") holidays.insert(d);
    }
    // Each gap: the stored days around it and its days answered "not found", oldest first.
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::int64_t>> gaps;
    for (std::int64_t d : missing) {
      const auto after = ok.upper_bound(d);
      if (after == ok.end() || after == ok.begin()) continue;  // the newest or the oldest end
      gaps[{*std::prev(after), *after}].push_back(d);
    }
    for (const auto& [around, days] : gaps) {
      const auto [before, after] = around;
      if (std::none_of(days.begin(), days.end(), is_old)) continue;
      // Every weekday of the span must have been answered "not found" this run or be a holiday
      // already; a day that failed otherwise or was not asked leaves the gap for a later run.
      bool whole = true;
      for (std::int64_t d = util::add_days(before, 1); d < after && whole; d = util::add_days(d, 1))
        if (util::weekday(d) < 5 && !missing.contains(d) && !holidays.contains(d)) whole = false;
      if (!whole) continue;
      const auto [listed, carried] = store->closes_carried(before, after);
      if (listed > 0 && carried * 100 >= listed * HOLIDAY_PROOF_PERCENT) {
        for (std::int64_t d : days) {
          if (!is_old(d)) continue;
          store->mark_day(d, "holiday", 0, false);
          missing.erase(d);
          log().info("{}: {} was a holiday (the previous closes of {} are the closes of {})", x, dmy(d), dmy(after),
                     dmy(before));
        }
        continue;
      }
      if (stop->is_set()) continue;  // judged again on the next run
      // A weekend session that the calendar does not list breaks the proof: ask for them once.
      for (std::int64_t d = util::add_days(before, 1); d < after; d = util::add_days(d, 1)) {
        if (util::weekday(d) < 5 || missing.contains(d) || !asked.insert(d).second) continue;
        DayResult r;
        try {
          r = _fetch_one(d);
        } catch (...) {
          store->commit();  // the holidays marked so far stay
          throw;
        }
        if (r.status != DayStatus::ok) continue;
        store->save_day(d, *r.table, false);
        store->commit();
        again = true;
        log().info("{} has a file for {} {}; it is stored as a trading day", x,
                   util::weekday(d) == 5 ? "Saturday" : "Sunday", dmy(d));
      }
      if (again) break;  // the gaps are split anew
      // The previous closes show a session somewhere in the gap, not on which of its days: a
      // listed holiday is none of them, unless the gap has nothing else.
      std::vector<std::int64_t> named;
      std::copy_if(days.begin(), days.end(), std::back_inserter(named),
                   [](std::int64_t d) { return !util::is_holiday(d); });
      if (named.empty()) named = days;
      const std::string line =
          named.size() == 1
              ? fmt::format("{} has no file for {} although it was a trading day (the previous closes of {} say "
                            "so); it is asked again on the next run.",
                            x, dmy(named.front()), dmy(after))
              : fmt::format("{} has no file for the {} days from {} to {} although trading took place on at least "
                            "one of them (the previous closes of {} say so); they are asked again on the next run.",
                            x, named.size(), dmy(named.front()), dmy(named.back()), dmy(after));
      log().warning("{}", line);
      for (std::int64_t d : days) missing.erase(d);
      traded.insert(traded.end(), named.begin(), named.end());
      if (!download_failure_) download_failure_ = std::make_exception_ptr(TradingDayMissing(line, got_days));
    }
  }
  store->commit();
  return traded;
}

bool Runner::_archive_start_confirmed(std::int64_t oldest_ok) {
  // The pages below might be an outage that began during the run: then this day gets one too.
  const DayResult r = stop->is_set() ? DayResult{} : _fetch_one(oldest_ok);
  if (r.status == DayStatus::ok) return true;
  log().info("{}: no file came again for {}, the oldest day stored; the archive's start is looked for again on the "
             "next run",
             x, dmy(oldest_ok));
  return false;
}

void Runner::_end_download_writes() {
  store->hold_bars(false);
  store->commit();
  store->checkpoint_in_background();
  store->set_auto_checkpoint(true);
}

}  // namespace kestrix::pipeline
