// The NSE versus BSE comparison: one read-only side per exchange, the split/bonus comparison
// of every company listed on both, and the adjusted-price comparison of a sample of them.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <random>
#include <set>
#include <system_error>
#include <tuple>

#include "kestrix/accuracy/accuracy.hpp"
#include "kestrix/adjust/adjust.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/adjust/crossfix.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/csv.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/sample.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::accuracy {

namespace {

constexpr std::size_t SHOWN = 8;  // difference texts shown in a finding's detail

// "NSE name / BSE name" of one company.
std::string label(const _Side& n, const std::string& kn, const _Side& b, const std::string& kb) {
  return n.name(kn) + " / " + b.name(kb);
}

// An unknown key yields one shared empty list instead of a temporary, so the returned reference
// stays valid. For a known key the reference points into side.pieces and lasts as long as the side
// does.
const Pieces& pieces_of(const _Side& side, const std::string& key) {
  static const Pieces none;
  const Pieces* p = side.pieces.find(key);
  return p ? *p : none;
}

// The first SHOWN texts joined by "; ".
std::string shown(const std::vector<std::string>& texts) {
  // The min keeps the end iterator inside the vector when there are fewer than SHOWN texts.
  // Callers that want a "more" tail add it themselves, as _cross_events does.
  const std::vector<std::string> head(texts.begin(), texts.begin() + std::min(texts.size(), SHOWN));
  return util::join(head, "; ");
}

// The ISIN the key trades under: its own, else that of its first piece that has one.
std::string isin_of(const std::string& key, const Pieces& pieces, const std::map<std::string, std::string>& isins) {
  // A stock whose current key has no ISIN can still be matched through a piece it traded under.
  // The empty string returned when nothing is found fails the length test in the _Side
  // constructor, so such a stock stays out of the comparison.
  if (const auto it = isins.find(key); it != isins.end()) return it->second;
  for (const auto& piece : pieces)
    if (const auto it = isins.find(piece.symbol); it != isins.end()) return it->second;
  return "";
}

}  // namespace

// ---- Sides -----------------------------------------------------------------------------------

_Side::_Side(const config::Settings& s, const std::string& x, health::Report& rep,
             std::chrono::system_clock::time_point now, int sample, std::optional<std::uint64_t> seed)
    : e(std::make_unique<health::Exchange>(s, x, rep, health::HealthReport::object(), now, sample, seed,
                                           /*deep=*/false, [](const std::string&) {}, platform::real_clock())) {
  // Comes first because the store and the connection read further down belong to the opened
  // context. If a later step throws, ~_Side does not run, since the object was not completed; the
  // members built so far, e included, are destroyed instead.
  r = &e->open();
  // The event map reads the manual file through the display symbols: they come first.
  e->display = e->_display();
  // The maps are copied into the side, so the references that pieces_of and adjusted take point at
  // data the side owns.
  const auto [engine_pieces, engine_events] = e->_engine();
  pieces = engine_pieces;
  events = engine_events;
  // Bars is held in an optional because it needs the connection, which does not exist while the
  // members are initialised.
  bars.emplace(e->con, s.series);
  const std::map<std::string, std::string> isins = store().isins();
  for (const auto& [key, list] : pieces) {
    // The shape test keeps blank or foreign identifiers from pairing unrelated stocks. As emplace
    // does not overwrite, two keys with the same ISIN leave the one that comes first in piece
    // order in by_isin.
    const std::string isin = isin_of(key, list, isins);
    if (isin.size() == 12 && isin.starts_with("IN")) by_isin.emplace(isin, key);  // the first key keeps it
  }
}

_Side::~_Side() { close(); }

bars::ExDateFactors _Side::ev(const std::string& key) const {
  // Factors of 1 are dropped because they change no price, and a manual line with factor 1 is how
  // an event is cancelled. From factors 0.5, 1 and 0 on three dates, just the 0.5 is returned. The
  // result is a new map, so callers that need it repeatedly should keep it.
  bars::ExDateFactors out;
  if (const bars::ExDateFactors* all = events.find(key))
    for (const auto& [date, f] : *all)
      if (f > 0 && std::abs(f - 1.0) > 1e-6) out.emplace(date, f);
  return out;
}

std::string _Side::name(const std::string& key) const { return e->display.value_or(key, key); }

store::Store& _Side::store() const { return *e->store; }

void _Side::close() noexcept {
  // bars still refers to the connection after this, so no lookup or store read may follow a close;
  // names and the copied maps do not need the connection.
  r = nullptr;
  e->close_runner();
}

// ---- The frame -------------------------------------------------------------------------------

void cross_check(const config::Settings& s, health::Report& rep, std::chrono::system_clock::time_point now,
                 int sample, std::optional<std::uint64_t> seed) {
  // The sides are built one after the other, so a failure on NSE means that BSE is not opened at
  // all.
  auto n = std::make_unique<_Side>(s, "NSE", rep, now, sample, seed);
  // Should the BSE side fail, n is closed on the way out.
  auto b = std::make_unique<_Side>(s, "BSE", rep, now, sample, seed);
  // Closes both sides itself, before it passes on a failure; the destructors then close them a
  // second time, which is harmless because close is idempotent.
  _cross_compare(s, rep, *n, *b, sample, seed);
}

namespace {

// The notes on the events that the other exchange confirmed for each exchange.
void confirmed_notes(const config::Settings& s, health::Report& rep) {
  // x is the exchange whose list lacked the events, other the one that confirmed them, and list
  // the path shown to the user. An exchange without confirmed events gets no note.
  for (const auto& [x, other, list] : {std::tuple{"NSE", "BSE", "review/auto_corporate_actions.csv"},
                                       std::tuple{"BSE", "NSE", "review/BSE/auto_corporate_actions.csv"}}) {
    const corpactions::EventOverrides confirmed = crossfix::load(s, x);
    if (confirmed.empty()) continue;
    rep.add(std::string(CROSS_SECTION), std::string(health::INFO),
            fmt::format("{} split/bonus event(s) missing from {}'s list were confirmed by {} and its own prices, "
                        "and are applied",
                        confirmed.size(), x, other),
            fmt::format("List: {}", list), "Nothing to do. A line in manual_corporate_actions.csv overrides one.");
  }
}

void compare(const config::Settings& s, health::Report& rep, const _Side& n, const _Side& b, CrossRows& rows,
             int sample, std::optional<std::uint64_t> seed) {
  // A company takes part when its ISIN is in both maps. The later at(isin) lookups on either side
  // rely on this and would throw for an ISIN known to one side.
  std::vector<std::string> common;
  for (const auto& [isin, key] : n.by_isin)
    if (b.by_isin.contains(isin)) common.push_back(isin);  // ascending: by_isin is ordered
  if (common.empty()) {
    rep.add(std::string(CROSS_SECTION), std::string(health::INFO),
            "No company found on both exchanges (matched by ISIN)");
    return;
  }
  confirmed_notes(s, rep);
  // Events come before prices, and both append to the same rows, so the details file lists the
  // event differences first. If the price comparison throws, the event rows are already in rows.
  _cross_events(CROSS_SECTION, rep, n, b, common, rows);
  _cross_prices(CROSS_SECTION, rep, n, b, common, rows, sample, seed);
}

}  // namespace

void _cross_compare(const config::Settings& s, health::Report& rep, _Side& n, _Side& b, int sample,
                    std::optional<std::uint64_t> seed) {
  // Declared outside the try block so that the rows collected before a failure survive it and can
  // still be written.
  CrossRows rows;
  std::exception_ptr failure;
  try {
    compare(s, rep, n, b, rows, sample, seed);
  } catch (...) {
    // The exception is held back rather than passed on here, because closing both connections and
    // writing the rows must happen on the failing path too. It is rethrown as the last step.
    failure = std::current_exception();
  }
  n.close();
  b.close();
  _write_cross_details(s, rows);  // also the rows found before a failure
  if (failure) std::rethrow_exception(failure);
}

void _write_cross_details(const config::Settings& s, const CrossRows& rows) noexcept {
  // With no rows the function leaves before touching the disk, so an older details file is neither
  // rewritten nor removed.
  if (rows.empty()) return;
  try {
    std::string text = util::csv_line({"check", "symbol", "date", "detail"});
    for (const CrossRow& row : rows) text += util::csv_line({row.begin(), row.end()});
    // In spite of its name, rebuild_file is used as a folder here: it is created if needed and the
    // file name is appended to it.
    const std::filesystem::path dir = rebuild_file(s);
    std::error_code ec;
    util::make_folders(dir, ec);
    if (ec) return;
    util::write_file_atomic(dir / CROSS_FILE, text);
  } catch (...) {
    // Best effort: the findings stand without the file, and an older file stays as it was.
  }
}

// ---- Splits and bonuses ----------------------------------------------------------------------

std::string _confirmed_miss(const _Side& side, const std::string& key, std::int64_t e, double f) {
  // The empty event map leaves the move unadjusted, which is what must be compared with f: the
  // side has no event of its own here, and the question is whether its raw price behaved as if it
  // had.
  const std::optional<Move> m = move_around(*side.bars, pieces_of(side, key), e, {});
  if (!m) return "";
  // Both ratios must fit, so a chance close on an otherwise different day is not taken for the
  // event. With f 0.5, a close ratio of 0.52 is 4 % off and an open ratio of 0.55 is 10 % off,
  // which gives "its price also moved -48%"; an open ratio of 0.62 is 24 % off and gives "".
  if (std::abs(m->close_ratio / f - 1) < 0.15 && std::abs(m->open_ratio / f - 1) < 0.2)
    return "its price also moved " + _pct(m->close_ratio);
  return "";
}

namespace {

// Running result over the companies compared. agree counts matched events, not companies, and an
// event found on one exchange without a confirming price move on the other enters neither member.
struct EventTally {
  std::int64_t agree = 0;
  std::vector<std::string> bad;  // "<label> <why>", in the order found
};

// The nearest BSE ex-date of eb not in used within CROSS_NEAR_DAYS of e; the earlier on a tie.
std::optional<std::int64_t> nearest_free(const bars::ExDateFactors& eb, const std::set<std::int64_t>& used,
                                         std::int64_t e) {
  std::optional<std::int64_t> best;
  std::int64_t best_gap = 0;
  // Dates are YYYYMMDD numbers, so the reach is worked out with add_days: three days before
  // 20240201 is 20240129, which plain subtraction would not give.
  const std::int64_t last = util::add_days(e, CROSS_NEAR_DAYS);
  // Ascending from the earliest date in reach, so a later date never wins a tie.
  for (auto it = eb.lower_bound(util::add_days(e, -CROSS_NEAR_DAYS)); it != eb.end() && it->first <= last; ++it) {
    // A BSE event already paired with an earlier NSE event is passed over, so two events close
    // together cannot both match the same one. For e 20240110 and BSE dates 20240108 and 20240112
    // the first wins the tie; once it is used, the second is taken.
    if (used.contains(it->first)) continue;
    const std::int64_t gap = days_apart(e, it->first);
    if (gap <= CROSS_NEAR_DAYS && (!best || gap < best_gap)) {
      best = it->first;
      best_gap = gap;
    }
  }
  return best;
}

void compare_company(const _Side& n, const std::string& kn, const _Side& b, const std::string& kb, CrossRows& rows,
                     EventTally& tally) {
  const std::string lbl = label(n, kn, b, kb);
  // Records one difference in both places at once. The text is copied into the tally before it is
  // moved into the row; swapping the two lines would leave the finding without its text.
  const auto differ = [&](const char* check, std::int64_t date, std::string why) {
    tally.bad.push_back(lbl + " " + why);
    rows.push_back({check, lbl, health::_d(date), std::move(why)});
  };
  const bars::ExDateFactors en = n.ev(kn);
  const bars::ExDateFactors eb = b.ev(kb);
  std::set<std::int64_t> used_b;
  // First pass: each NSE event, in date order, looks for a free BSE partner. What is left unpaired
  // on BSE is handled by the second loop, so both directions are covered without reporting a pair
  // twice.
  for (const auto& [e, f] : en) {
    if (const auto x = nearest_free(eb, used_b, e)) {
      // Marked as used before the factors are compared, so a pair with different factors is
      // reported once as differing and not again as missing on NSE.
      used_b.insert(*x);
      const double fb = eb.at(*x);
      // The tolerance is relative: 0.5 against 0.503 is 0.6 % apart and agrees, while 0.5 against
      // 0.51 is 2 % apart and differs. A differing pair is dated by its NSE ex-date.
      if (std::abs(fb / f - 1) <= 0.01) ++tally.agree;
      else
        differ("events differ", e,
               fmt::format("{}: NSE factor {}, BSE factor {}", health::_d(e), util::fmt_g(f), util::fmt_g(fb)));
      continue;
    }
    // Absence from the other list is not enough to report a difference; the price on BSE must have
    // moved by the same factor as well. Otherwise the event is passed over silently.
    const std::string miss = _confirmed_miss(b, kb, e, f);
    if (!miss.empty())
      differ("missing on BSE", e,
             fmt::format("{}: split/bonus {} on NSE is missing on BSE ({})", health::_d(e), util::fmt_g(f), miss));
  }
  // Second pass, with the roles swapped: BSE events that no NSE event claimed are tested against
  // the raw NSE prices.
  for (const auto& [x, f] : eb) {
    if (used_b.contains(x)) continue;
    const std::string miss = _confirmed_miss(n, kn, x, f);
    if (!miss.empty())
      differ("missing on NSE", x,
             fmt::format("{}: split/bonus {} on BSE is missing on NSE ({})", health::_d(x), util::fmt_g(f), miss));
  }
}

}  // namespace

void _cross_events(std::string_view sec, health::Report& rep, const _Side& n, const _Side& b,
                   const std::vector<std::string>& common, CrossRows& rows) {
  EventTally tally;
  for (const std::string& isin : common) compare_company(n, n.by_isin.at(isin), b, b.by_isin.at(isin), rows, tally);
  // Events that one exchange lacks but whose price move was not confirmed do not prevent this OK,
  // as they never reach tally.bad.
  if (tally.bad.empty()) {
    rep.add(std::string(sec), std::string(health::OK),
            fmt::format("Splits/bonuses agree on NSE and BSE ({} event(s) of {} companies listed on both)",
                        util::thousands(tally.agree), util::thousands(static_cast<std::int64_t>(common.size()))));
    return;
  }
  std::string detail = shown(tally.bad);
  if (tally.bad.size() > SHOWN)
    detail += fmt::format("; ... {} more - full list in health/{}", tally.bad.size() - SHOWN, CROSS_FILE);
  rep.add(std::string(sec), std::string(health::WARN),
          fmt::format("Splits/bonuses: {} difference(s) between NSE and BSE ({} agree)", tally.bad.size(),
                      util::thousands(tally.agree)),
          std::move(detail), "Check the event on both exchange websites; fix the wrong side in its manual_corporate_actions.csv.");
}

// ---- Adjusted prices -------------------------------------------------------------------------

std::vector<std::string> _cross_pick(std::vector<std::string> with_ev, std::vector<std::string> rest, int sample,
                                     std::optional<std::uint64_t> seed) {
  // A sample of 0 or less still compares one company. With k 10, 20 companies with events and 2
  // without, the pick is 5 with events, then the 2 without, then 3 more with events.
  const std::size_t k = static_cast<std::size_t>(std::min(health::CROSS_SAMPLE, std::max(sample, 1)));
  std::mt19937_64 gen = util::seeded_generator(seed);
  // Both lists draw from the same generator, so the order of the two shuffles is part of the
  // result: swapping them would change the sample that a given seed yields.
  util::shuffle_with(with_ev, gen);
  util::shuffle_with(rest, gen);
  const std::size_t from_ev = std::min(k / 2, with_ev.size());
  std::vector<std::string> pick(with_ev.begin(), with_ev.begin() + from_ev);
  for (std::size_t i = 0; i < rest.size() && pick.size() < k; ++i) pick.push_back(rest[i]);
  for (std::size_t i = from_ev; i < with_ev.size() && pick.size() < k; ++i) pick.push_back(with_ev[i]);
  return pick;
}

std::vector<double> _centred_median(const std::vector<double>& values) {
  const std::size_t n = values.size();
  std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
  std::vector<double> w;  // the window, sorted; at most 5 values
  for (std::size_t i = 0; i < n; ++i) {
    // The window shrinks at both ends instead of being padded. For 1, 1.5, 1, 1, 1 the first
    // window holds 1, 1.5, 1 and the second four values; both medians are 1, so a single odd day
    // does not show up as a difference.
    const std::size_t lo = i < 2 ? 0 : i - 2;
    const std::size_t hi = std::min(n - 1, i + 2);
    const std::size_t count = hi - lo + 1;
    if (count < 3) continue;
    w.assign(values.begin() + static_cast<std::ptrdiff_t>(lo), values.begin() + static_cast<std::ptrdiff_t>(hi + 1));
    std::sort(w.begin(), w.end());
    // For four values the middle pair is w[1] and w[2]; for five the middle is w[2].
    out[i] = count % 2 ? w[count / 2] : (w[count / 2 - 1] + w[count / 2]) / 2;
  }
  return out;
}

namespace {

// The common days of two adjusted histories with both closes above 0: date and NSE over BSE.
struct Common {
  std::vector<std::int64_t> dates;
  std::vector<double> ratios;
};

// Walks both histories once, advancing the one with the earlier date, and therefore needs both in
// ascending date order. A day on which either close is 0 or less is dropped, which also keeps the
// division from meeting a zero.
Common join_closes(const bars::BarFrame& an, const bars::BarFrame& ab) {
  Common m;
  std::size_t i = 0, j = 0;
  while (i < an.size() && j < ab.size()) {
    if (an.d[i] < ab.d[j]) ++i;
    else if (ab.d[j] < an.d[i]) ++j;
    else {
      if (an.c[i] > 0 && ab.c[j] > 0) {
        m.dates.push_back(an.d[i]);
        m.ratios.push_back(an.c[i] / ab.c[j]);
      }
      ++i;
      ++j;
    }
  }
  return m;
}

bars::BarFrame adjusted(const _Side& side, const std::string& key) {
  // Takes the side's full event map, not the filtered one of ev(); a stock without events goes
  // through apply with an empty map.
  const bars::ExDateFactors* events = side.events.find(key);
  return adjust::apply(side.store().bars_for(pieces_of(side, key), side.e->s.series),
                       events ? *events : bars::ExDateFactors{});
}

struct PriceTally {
  int compared = 0;
  std::int64_t days = 0;
  std::vector<std::string> bad;  // "<label>: <why>"
};

void compare_prices(const _Side& n, const std::string& kn, const _Side& b, const std::string& kb, CrossRows& rows,
                    PriceTally& tally) {
  const bars::BarFrame an = adjusted(n, kn);
  const bars::BarFrame ab = adjusted(b, kb);
  if (an.empty() || ab.empty()) return;
  const Common m = join_closes(an, ab);
  // Too little overlap leaves the tally untouched, so the company does not count as compared. The
  // minimum of 10 days also means that _centred_median has at least 3 values for each position.
  if (m.dates.size() < static_cast<std::size_t>(CROSS_MIN_DAYS)) return;
  ++tally.compared;
  tally.days += static_cast<std::int64_t>(m.dates.size());
  const std::vector<double> ratio = _centred_median(m.ratios);
  std::int64_t off = 0, first_off = 0, last_off = 0;
  double r = 1;
  for (std::size_t i = 0; i < ratio.size(); ++i) {
    // Written as a negated "greater than" so that a NaN would be skipped rather than counted as a
    // difference.
    if (!(std::abs(ratio[i] - 1) > CROSS_PRICE_TOL)) continue;
    if (off++ == 0) first_off = m.dates[i];
    last_off = m.dates[i];
    // r ends as the median of the last day that is off, matching the date in the row. Medians 1,
    // 0.5, 0.5, 1 give "-50% on 2 day(s)", dated from the second day to the third; days between
    // the first and last date may agree.
    r = ratio[i];
  }
  if (off == 0) return;
  const std::string lbl = label(n, kn, b, kb);
  std::string why = fmt::format("adjusted prices differ by {} on {} day(s), from {} to {}", _pct(r),
                                util::thousands(off), health::_d(first_off), health::_d(last_off));
  tally.bad.push_back(lbl + ": " + why);
  rows.push_back({"adjusted prices", lbl, health::_d(last_off), std::move(why)});
}

}  // namespace

void _cross_prices(std::string_view sec, health::Report& rep, const _Side& n, const _Side& b,
                   const std::vector<std::string>& common, CrossRows& rows, int sample,
                   std::optional<std::uint64_t> seed) {
  std::vector<std::string> with_ev, rest;
  // One event on either exchange is enough to put a company in with_ev, the group that _cross_pick
  // serves first, since an event is where adjusted histories can part.
  for (const std::string& isin : common)
    (!n.ev(n.by_isin.at(isin)).empty() || !b.ev(b.by_isin.at(isin)).empty() ? with_ev : rest).push_back(isin);
  PriceTally tally;
  for (const std::string& isin : _cross_pick(std::move(with_ev), std::move(rest), sample, seed))
    compare_prices(n, n.by_isin.at(isin), b, b.by_isin.at(isin), rows, tally);
  // When no sampled company had enough common days, the report gets no finding at all, rather than
  // an OK that rests on nothing.
  if (tally.compared == 0) return;
  if (tally.bad.empty()) {
    rep.add(std::string(sec), std::string(health::OK),
            fmt::format("Adjusted history agrees on NSE and BSE ({} companies, {} days compared)", tally.compared,
                        util::thousands(tally.days)));
    return;
  }
  rep.add(std::string(sec), std::string(health::WARN),
          fmt::format("Adjusted history: {} of {} companies differ between NSE and BSE", tally.bad.size(),
                      tally.compared),
          shown(tally.bad),
          "One exchange's split/bonus list is probably wrong or incomplete around the last date shown. Compare the "
          "events on both websites.");
}

}  // namespace kestrix::accuracy
