// The accuracy checks of one exchange that read the database only: the price move at each
// split/bonus ex-date, the exchange's own previous close, the joins at symbol changes, and the
// details file they share.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrix/accuracy/accuracy.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/store/query.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/calendar.hpp"
#include "kestrix/util/csv.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::accuracy {

namespace {

using health::_d;

// A combined factor further than this from 1 stands for an event.
constexpr double EVENT_EPS = 0.000001;

// "?,?,?": one placeholder per item.
std::string marks(std::size_t n) {
  // The count must equal the number of values bound afterwards, so callers derive both from the
  // same container.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// A price of 0 is treated like NaN, as no price at all. Callers test their divisors with this
// before forming a ratio.
bool missing(double v) { return std::isnan(v) || v == 0; }

// The product of the factors above 0 dated after `after` and on or before `upto`.
double factor_between(const corpactions::ExDateFactors* evs, std::int64_t after, std::int64_t upto) {
  double f = 1.0;
  if (!evs) return f;
  // The range is open at the start and closed at the end: a bar dated `after` already trades at
  // the price that follows an event of that day. With factors 0.5 on the 10th and 0.2 on the 12th,
  // after the 10th and up to the 12th gives 0.2, not 0.1.
  for (auto it = evs->upper_bound(after); it != evs->end() && it->first <= upto; ++it)
    if (it->second > 0) f *= it->second;
  return f;
}

// The oldest stored ("ok") day, 0 when there is none, and the exchange's trading days (weekdays
// and the listed extra trading days) from it on that the database lacks: neither stored nor
// known as a holiday, ascending.
std::pair<std::int64_t, std::vector<std::int64_t>> unstored_days(const std::map<std::int64_t, std::string>& status,
                                                                 const config::Settings& s) {
  // The map is ordered by date, so the first "ok" entry is the oldest stored day. Days before it
  // are left out of the list; lacks_between in check_prev_close deals with them through the
  // returned date.
  const auto first = std::find_if(status.begin(), status.end(), [](const auto& d) { return d.second == "ok"; });
  std::vector<std::int64_t> out;
  if (first == status.end()) return {0, out};
  const std::int64_t last = status.rbegin()->first;
  for (std::int64_t d : util::trading_days(first->first, last, util::extra_trading_days(s.extra_trading_days))) {
    const auto it = status.find(d);
    // A day with some other status counts as lacking, just like a day with no entry. With Monday
    // "ok", Tuesday absent, Wednesday "holiday" and Thursday "ok", the result is Monday and a list
    // holding Tuesday.
    if (it == status.end() || (it->second != "ok" && it->second != "holiday")) out.push_back(d);
  }
  return {first->first, out};
}

// Runs the engine before dereferencing _smap, so the binding does not depend on the place of smap
// among the constructor's initialisers.
const corpactions::SymbolMap& engine_smap(health::Exchange& ex) {
  ex._engine();
  return *ex._smap;
}

}  // namespace

// Members are initialised in the order the class declares them. pieces, events and smap refer to
// maps kept by the context, whereas display is a copy, so a later change to ex.display is not seen
// here.
ExchangeAccuracy::ExchangeAccuracy(health::Exchange& ex)
    : ex(ex),
      s(ex.s),
      x(ex.x),
      store(*ex.store),
      con(ex.con),
      pieces(ex._engine().first),
      events(ex._engine().second),
      smap(engine_smap(ex)),
      display(ex.display),
      bars(ex.con, ex.s.series) {}

void ExchangeAccuracy::add(std::string_view level, std::string title, std::string detail, std::string fix) {
  ex.add(level, std::move(title), std::move(detail), std::move(fix));
}

std::string ExchangeAccuracy::name(const std::string& key) const { return display.value_or(key, key); }

std::string ExchangeAccuracy::_more(const std::vector<std::string>& items) const {
  // The limit of 8 must stay the same as in _listing, or the tail would count items that were
  // shown or skip some that were not. Eleven items give "; ... 3 more".
  if (items.size() <= 8) return "";
  return fmt::format("; ... {} more - full list in health{}accuracy_{}.csv", items.size() - 8, util::PATH_HINT_SEP, x);
}

std::string ExchangeAccuracy::_listing(const std::vector<std::string>& items) const {
  // The min allows for short and empty lists; with 8 items or fewer _more adds nothing and the
  // joined text is the whole list.
  const std::size_t n = std::min<std::size_t>(items.size(), 8);
  return util::join({items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n)}, "; ") + _more(items);
}

std::filesystem::path ExchangeAccuracy::details_path() const {
  // rebuild_file yields a folder here, the same one that save_details creates before writing.
  return rebuild_file(s) / ("accuracy_" + x + ".csv");
}

void ExchangeAccuracy::save_details() const {
  // Returning here leaves a details file from an earlier run as it is. The checks append to rows
  // as they go, so this belongs after the last of them.
  if (rows.empty()) return;
  std::string text = util::csv_line({"check", "symbol", "date", "detail"});
  for (const auto& row : rows) text += util::csv_line({row.begin(), row.end()});
  try {
    util::make_folders(rebuild_file(s));
    // The folder has to exist first; both steps sit in one try block because either can fail for
    // the same reasons, such as a full or read-only disk.
    util::write_file_atomic(details_path(), text);
  } catch (const std::exception&) {
    // The details are a convenience: the findings carry the problems, and an earlier file
    // stays whole because the write goes through a temporary file.
  }
}

// ---- Ex-date check ---------------------------------------------------------------------------

void ExchangeAccuracy::check_ex_dates() {
  // One event to judge. The pointers refer into the context's event and piece maps, which stay
  // unchanged while the list is in use.
  struct Work {
    const std::string* key;
    const corpactions::ExDateFactors* evs;
    const std::vector<corpactions::SymbolPiece>* pieces;
    std::int64_t ex_date;
    double factor;
  };
  std::vector<Work> work;
  for (const auto& [key, evs] : events) {
    // Events of a stock without pieces are passed over, as there are no bars to look at. Events
    // after ex.last are left out too, because their price move is not in the data yet.
    const auto* pc = pieces.find(key);
    if (!pc) continue;
    for (const auto& [e, f] : evs)
      if (f > 0 && std::abs(f - 1) > EVENT_EPS && e <= ex.last) work.push_back({&key, &evs, pc, e, f});
  }
  if (work.empty()) {
    add(health::OK, "Ex-date check: no split or bonus in the data");
    return;
  }
  // Newest first, so the eight problems that _listing shows are the most recent ones. The stable
  // sort keeps events of the same date in the order of the event map.
  std::stable_sort(work.begin(), work.end(), [](const Work& a, const Work& b) { return a.ex_date > b.ex_date; });

  std::vector<std::string> bad;
  std::int64_t good = 0, skipped = 0;
  for (const Work& w : work) {
    // Here the stock's own events are passed in, unlike in _confirmed_miss, so the ratios are what
    // remains after adjusting and should lie near 1 for a correct factor.
    const auto m = move_around(bars, *w.pieces, w.ex_date, *w.evs);
    if (!m) {
      ++skipped;
      continue;
    }
    // Close and open must both lie outside the band before the event is reported; an ordinary
    // large move that shows in one of them alone passes as good.
    if (!_suspect(m->close_ratio, m->open_ratio)) {
      ++good;
      continue;
    }
    // Multiplying by the factor undoes the adjustment and gives the raw move. With factor 0.5 and
    // a price going from 100 to 98, the adjusted ratio is 98 / 50 = 1.96, and 1.96 * 0.5 = 0.98:
    // the price hardly moved, so the date or the event itself is in doubt.
    const double unexplained = m->close_ratio * w.factor;
    const std::string explanation =
        std::abs(unexplained - 1) < 0.15
            ? fmt::format("factor {} on {} but the price did not move ({}) - wrong date or no such event?",
                          util::fmt_g(w.factor), _d(w.ex_date), _pct(unexplained))
            : fmt::format("factor {} on {}, price still {} off after adjusting", util::fmt_g(w.factor),
                          _d(w.ex_date), _pct(m->close_ratio));
    const std::string sym = name(*w.key);
    bad.push_back(sym + ": " + explanation);

    // A stock may have traded under several symbols, and the exchange's text is stored under the
    // symbol of its time. The set removes repeats, and its size sets the number of placeholders.
    std::set<std::string> raw;
    for (const auto& piece : *w.pieces) raw.insert(piece.symbol);
    store::Query q(con,
                   "SELECT DISTINCT subject FROM corp_actions WHERE ex_date=? AND symbol IN (" + marks(raw.size()) + ")",
                   "accuracy check");
    // Binding follows the order of the question marks: the date first, then the symbols.
    q.bind(w.ex_date).bind(std::vector<std::string>(raw.begin(), raw.end()));
    std::vector<std::string> subjects;
    while (q.step())
      if (std::string subject = q.text(0); !subject.empty()) subjects.push_back(std::move(subject));
    std::string detail = explanation;
    // The exchange's own wording goes to the details row alone; the finding keeps the shorter
    // explanation.
    if (!subjects.empty()) detail += "  | exchange text: " + util::join(subjects, " || ");
    rows.push_back({"ex-date", sym, _d(w.ex_date), std::move(detail)});
  }

  // Skipped events are not part of the total, as nothing was judged there; the OK title names them
  // separately.
  const std::int64_t total = good + static_cast<std::int64_t>(bad.size());
  const std::string span = util::thousands(total) + " split/bonus ex-date(s)";
  if (!bad.empty()) {
    add(health::WARN, fmt::format("Ex-date check: {} of {} leave a price jump", bad.size(), span),
        _listing(bad),
        "Check the event on the exchange website. A wrong one can be fixed in manual_corporate_actions.csv "
        "(factor 1 cancels it).");
    return;
  }
  std::string title = "Ex-date check: the price moved as expected on all " + span;
  if (skipped > 0) title += fmt::format(" ({} with no trading around the date skipped)", skipped);
  add(health::OK, std::move(title));
}

// ---- Previous-close check --------------------------------------------------------------------

void ExchangeAccuracy::check_prev_close() {
  bool any = false;
  {
    // The table is looked up in sqlite_master first because a database may not have it, and
    // preparing a query on a table that does not exist is an error in SQLite. The second query
    // then tells an empty table from a filled one.
    store::Query q(con, "SELECT COUNT(*) FROM sqlite_master WHERE name='prev_close'", "accuracy check");
    any = q.step() && q.integer(0) > 0;
  }
  if (any) {
    store::Query q(con, "SELECT EXISTS (SELECT 1 FROM prev_close)", "accuracy check");  // a count would read every row
    any = q.step() && q.integer(0) > 0;
  }
  if (!any) {
    add(health::INFO, "Previous-close check starts with the next download",
        "From v1.3.16 the exchange's own previous close is saved each day and used to confirm splits/bonuses.");
    return;
  }

  const std::int64_t start = store.recent_day(PREV_WINDOW);
  const std::string in = "(" + marks(s.series.size()) + ")";
  // Finds the last bar before the printed day under the same raw symbol, in the series of the
  // settings. It is used twice below, once for the date and once for the close, because an SQL
  // scalar subquery returns a single column.
  const std::string earlier = "FROM bars b WHERE b.symbol=p.symbol AND b.series IN " + in +
                              " AND b.date<p.date ORDER BY b.date DESC LIMIT 1";
  store::Query q(con, "SELECT p.symbol, p.date, p.prev, (SELECT b.date " + earlier + "), (SELECT b.close " + earlier +
                   ") FROM prev_close p WHERE p.date>=? AND p.series IN " + in, "accuracy check");
  // The order matters: each copy of the subquery takes the series list, then come the start date
  // and the series list of the outer condition.
  q.bind(s.series).bind(s.series).bind(start).bind(s.series);

  const auto lacking = unstored_days(store.day_status(), s);
  const std::int64_t oldest = lacking.first;
  const std::vector<std::int64_t>& unstored = lacking.second;
  // Whether the database lacks a trading day strictly between two dates.
  const auto lacks_between = [&](std::int64_t after, std::int64_t before) {
    // The list of lacking days begins at the oldest stored day, so a bar older than that cannot be
    // checked against it and the pair is treated as having a gap.
    if (after < oldest) return true;  // before the oldest stored day nothing is known
    // upper_bound finds the first lacking day after the earlier bar; if it falls before the
    // printed day, the two are not neighbours. With Tuesday lacking, Monday to Wednesday has a
    // gap, while Wednesday to Thursday has none.
    const auto it = std::upper_bound(unstored.begin(), unstored.end(), after);
    return it != unstored.end() && *it < before;
  };

  std::set<std::pair<std::string, std::int64_t>> seen;
  std::int64_t stock_days = 0, confirmed = 0, unjudged = 0;
  std::vector<std::string> diffs;
  while (q.step()) {
    const double earlier_close = q.real(4);
    const double prev = q.real(2);
    if (missing(earlier_close) || missing(prev)) continue;
    std::string symbol = q.text(0);
    const std::int64_t date = q.integer(1);
    // A symbol can have rows in more than one series on a day; the first usable one decides. The
    // test comes after the check for prices, so a row without a price does not use up the day.
    if (!seen.emplace(symbol, date).second) continue;
    const std::int64_t earlier = q.integer(3);
    // The exchange printed the close of a day that the database does not hold: not judged.
    if (lacks_between(earlier, date)) {
      ++unjudged;
      continue;
    }
    ++stock_days;

    // Events are stored by stock key, not by the symbol printed on the day, so the symbol is
    // resolved as of that date before the lookup.
    const std::string key = smap.resolve(symbol, date);
    const double f = factor_between(events.find(key), earlier, date);
    // The factor the exchange itself applied: a printed previous close of 50 after a stored close
    // of 100 implies 0.5. Without an event the two are equal and the ratio is 1.
    const double implied = prev / earlier_close;
    std::string text;
    if (std::abs(f - 1) > EVENT_EPS) {
      // The implied factor may be 2 % off, relative to ours, to allow for rounding in the printed
      // price: 0.502 against 0.5 is 0.4 % off and confirms the event.
      if (std::abs(implied / f - 1) <= 0.02) {
        ++confirmed;
        continue;
      }
      text = fmt::format("{}: we use factor {}, the exchange's previous close implies {}", _d(date),
                         util::fmt_g(f), util::fmt_4g(implied));
    } else {
      // Without a recorded event the tolerance is wider: 0.95 passes, while 0.5 is reported as an
      // adjustment that our list lacks.
      if (implied >= 0.9 && implied <= 1.11) continue;
      text = fmt::format("{}: the exchange adjusted the previous close by {} but no split/bonus is recorded",
                         _d(date), util::fmt_4g(implied));
    }
    const std::string sym = name(key);
    diffs.push_back(sym + " " + text);
    rows.push_back({"previous close", sym, _d(date), std::move(text)});
  }

  if (!diffs.empty()) {
    add(health::WARN, fmt::format("Previous-close check: {} difference(s) with the exchange", diffs.size()),
        _listing(diffs),
        "A split/bonus may be missing or wrong. Check it on the exchange website; fix it in "
        "manual_corporate_actions.csv if needed.");
    return;
  }
  // stock_days counts the pairs that were judged, confirmed event days included; the unjudged ones
  // are named apart so that the total does not claim them.
  std::string title = "Previous-close check: the exchange's own previous close agrees (" +
                      util::thousands(stock_days) + " stock-days";
  if (confirmed > 0) title += fmt::format(", {} split/bonus day(s) confirmed", confirmed);
  if (unjudged > 0) title += fmt::format(", {} after days missing from the database not judged", util::thousands(unjudged));
  add(health::OK, title + ")");
}

// ---- Symbol-change check ---------------------------------------------------------------------

void ExchangeAccuracy::check_symbol_changes() {
  const std::vector<corpactions::SymbolChange> changes = store.symbol_changes();
  if (changes.empty()) return;
  std::vector<std::int64_t> ok_days;
  for (const auto& [date, status] : store.day_status())
    if (status == "ok") ok_days.push_back(date);  // ascending: the map is ordered

  const std::string count_sql =
      "SELECT COUNT(*) FROM bars WHERE symbol=? AND date>=? AND series IN (" + marks(s.series.size()) + ")";
  std::vector<std::string> broken;
  std::int64_t joined = 0, gaps = 0;
  for (const auto& c : changes) {
    // A change dated after the last day of data has no bars on its far side yet, so it is not
    // judged.
    if (c.date > ex.last) continue;
    const std::string key = smap.resolve(c.new_, c.date);
    const auto* pc = pieces.find(key);
    if (!pc) continue;
    // The last bar before the change and the first on or after it are the two ends of the join. A
    // stock that lacks either end is passed over and enters none of the counts.
    const auto before = bars.before(*pc, c.date);
    const auto after = bars.on_or_after(*pc, c.date);
    if (!before || !after) continue;

    // Counts the stored trading days strictly between the two bars. With bars on Monday and
    // Thursday and both days between stored, the result is 2; neighbouring days give 0.
    const auto gap = std::lower_bound(ok_days.begin(), ok_days.end(), after->date) -
                     std::upper_bound(ok_days.begin(), ok_days.end(), before->date);
    const double f = factor_between(events.find(key), before->date, after->date);
    // The ratios stay at 1 when the earlier close is unusable, so no price jump is reported for a
    // join that cannot be measured.
    double rc = 1.0, ro = 1.0;
    if (!missing(before->close)) {
      // Events between the two bars are taken out first, so a split on the day of the change does
      // not look like a jump: a close of 100 with factor 0.5 gives a base of 50, and a close of 51
      // after it gives 1.02.
      const double base = before->close * f;
      rc = after->close / base;
      ro = (missing(after->open) ? after->close : after->open) / base;
    }
    // Bars still stored under the old symbol from the change date on suggest that the change did
    // not carry the whole stock over, so they count against the join even when the price fits.
    store::Query q(con, count_sql, "accuracy check");
    q.bind(c.old).bind(c.date).bind(s.series);
    const std::int64_t left = q.step() ? q.integer(0) : 0;

    const std::string sym = name(key);
    std::vector<std::string> reasons;
    // A gap gets its own details row and count but does not make the join broken, so one change
    // can appear both here and among the broken ones.
    if (gap > 5) {
      ++gaps;
      rows.push_back({"symbol change (gap)", sym, _d(c.date),
                      fmt::format("{} -> {}: {} trading days without trading before the change, price {}", c.old,
                                  c.new_, gap, _pct(rc))});
    }
    // A suspension explains a gap, not a price: the join is judged after a gap as without one.
    if (_suspect(rc, ro)) reasons.push_back("price jumps " + _pct(rc) + " at the change");
    if (left > 0) reasons.push_back(fmt::format("{} day(s) still traded under {} after the change", left, c.old));
    // joined and broken together cover the changes that were judged, which is the total shown in
    // the warning.
    if (reasons.empty()) {
      ++joined;
      continue;
    }
    std::string text = fmt::format("{} -> {} ({}): {}", c.old, c.new_, _d(c.date), util::join(reasons, ", "));
    rows.push_back({"symbol change", sym, _d(c.date), text});
    broken.push_back(std::move(text));
  }

  if (gaps > 0)
    add(health::INFO, fmt::format("Symbol changes: {} came after a long trading gap (usually a suspension)", gaps),
        fmt::format("Listed in health{}accuracy_{}.csv; nothing to do unless a chart looks wrong.",
                    util::PATH_HINT_SEP, x));
  // One broken join turns the finding into a warning, and the clean ones then show up just in its
  // total. If no change could be judged, neither branch adds a finding.
  if (!broken.empty()) {
    add(health::WARN,
        fmt::format("Symbol changes: {} of {} do not join up cleanly", broken.size(),
                    joined + static_cast<std::int64_t>(broken.size())),
        _listing(broken),
        "Check the change on the exchange website. A jump can mean a split on the same day or two different "
        "companies.");
  } else if (joined > 0) {
    std::string title = fmt::format("Symbol changes: history joins up at {} change(s)", joined);
    if (gaps > 0) title += fmt::format(" ({} after a trading gap)", gaps);
    add(health::OK, std::move(title));
  }
}

}  // namespace kestrix::accuracy
