// The check context of one exchange and its database checks: freshness, the newest day's size,
// the days since the last report, indices, backup and integrity.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "kestrix/health/health.hpp"
#include "kestrix/store/maintenance.hpp"
#include "kestrix/store/query.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/calendar.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::health {

namespace {

using Json = nlohmann::ordered_json;

std::string days_text(const std::vector<std::int64_t>& days, std::size_t most, bool mark_more) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < days.size() && i < most; ++i) parts.push_back(_d(days[i]));
  std::string text = util::join(parts, ", ");
  if (mark_more && days.size() > most) text += " ...";
  return text;
}

// The first n code points of a UTF-8 text (ill-formed bytes count one each).
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    const std::size_t len = util::utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, i));
}

// The previous report's last_day of exchange x: 0 when absent or empty.
std::int64_t previous_last_day(const Json& prev, const std::string& x) {
  const auto child = [](const Json& j, const std::string& key) -> const Json* {
    if (!j.is_object()) return nullptr;
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  const Json* exchanges = child(prev, "exchanges");
  const Json* info = exchanges ? child(*exchanges, x) : nullptr;
  const Json* last = info ? child(*info, "last_day") : nullptr;
  if (!last || last->is_null()) return 0;
  if (last->is_number_integer()) return last->get<std::int64_t>();
  if (last->is_string()) {
    const std::string& t = last->get_ref<const std::string&>();
    if (t.empty()) return 0;
    if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      if (const auto v = util::parse_int(t)) return *v;
  }
  throw std::invalid_argument(fmt::format("the previous report's last day of {} is not a whole number: {}", x,
                                          last->dump()));
}

// What the weekly backup does while the database has a problem of its own.
constexpr const char* NO_BACKUP_OF_THIS =
    "A new backup can only be made of a sound database: see the database problem above.";

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

}  // namespace

// ---- Context ---------------------------------------------------------------------------------

Exchange::Exchange(const config::Settings& s, std::string x, Report& rep, HealthReport prev,
                   std::chrono::system_clock::time_point now, int sample, std::optional<std::uint64_t> seed,
                   bool deep, ProgressFn progress, platform::Clock& clock)
    : s(s),
      x(std::move(x)),
      rep(rep),
      now(now),
      prev(std::move(prev)),
      sample(sample),
      seed(seed),
      deep(deep),
      progress(std::move(progress)),
      p(s.paths(this->x)),
      clock(clock) {}

Exchange::~Exchange() { close_runner(); }

void Exchange::add(std::string_view level, std::string title, std::string detail, std::string fix) {
  rep.add(x, std::string(level), std::move(title), std::move(detail), std::move(fix));
}

pipeline::Runner& Exchange::open() {
  pipeline::RunnerOptions options;
  options.read_only = true;
  auto runner = std::make_unique<pipeline::Runner>(s, nullptr, nullptr, nullptr, x, options);
  store = runner->store.get();
  con = store->con();
  r = std::move(runner);
  opened_ = true;
  return *r;
}

void Exchange::close_runner() noexcept {
  store = nullptr;
  con = nullptr;
  if (!r) return;
  try {
    r->close();
  } catch (...) {
    // Closing a read-only connection has nothing to lose; the runner is dropped either way.
  }
  r.reset();
}

void Exchange::_database_finding(int code, const std::string& message) {
  const std::string file = p.db_path.filename().string();
  const std::string detail = first_chars(message, 300);
  if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED) {
    add(WARN, fmt::format("Database {} is in use by another program; its checks were skipped", file), detail,
        "Close the other program, then run Health status again.");
    return;
  }
  if (!maintenance::is_damage_error(code)) {
    // SQLite needs a little room beside a database even to read it; a full drive is the likely
    // cause, and nothing says the file is bad.
    if (maintenance::free_bytes(p.db_path.parent_path()) < maintenance::MIN_FREE_BYTES)
      add(WARN, fmt::format("Database {} could not be read: the data drive is full", file), detail,
          "Free some space on the data drive, then run Health status again.");
    else
      add(FAIL, fmt::format("Database {} could not be read", file), detail, "Send this report.");
    return;
  }
  add_damage(detail);
}

void Exchange::add_damage(std::string detail) {
  // The flag is all a check may write: the update that finds it restores the newest good backup.
  maintenance::flag_damaged(p.db_path);
  damaged_ = true;
  const std::string file = p.db_path.filename().string();
  // SQLite reports a read error of the drive as damage: it is named as what it is. The update
  // checks the marked file again and restores only when it still fails.
  const auto fault = emptied_ ? std::nullopt : maintenance::read_error(p.db_path);
  const std::string head = fault ? fmt::format("Database {} {}", file, *fault)
                                 : fmt::format("Database integrity problem: {} {}", file,
                                               emptied_ ? "is empty" : "is damaged");
  // As the restore judges: in full, and only when the backup fits on the drive.
  const auto& judged = judged_backups(/*thorough=*/true, /*full=*/true);
  const auto room = !judged.empty() && judged.back().usable
                        ? maintenance::restore_room_problem(p.db_path, judged.back().file)
                        : std::nullopt;
  if (room) {
    add(FAIL, fmt::format("{}; {}", head, *room), std::move(detail),
        "Free some space on the data drive, then click Download / Update now: it restores the newest good backup "
        "and downloads the days after it.");
    return;
  }
  if (!judged.empty() && judged.back().usable && fault) {
    add(FAIL,
        fmt::format("{}; the next update checks it again and, if it still cannot be read, restores the newest good "
                    "backup ({})",
                    head, _d(judged.back().date)),
        std::move(detail),
        "The drive of the data folder may be failing: copy what you keep there elsewhere. Send this report if the "
        "problem stays.");
    return;
  }
  if (!judged.empty() && judged.back().usable) {
    add(FAIL,
        fmt::format("{}; the newest good backup ({}) is restored at the next update", head, _d(judged.back().date)),
        std::move(detail),
        "Click Download / Update now: it restores the newest good backup and downloads the days after it. Send "
        "this report if the problem stays.");
    return;
  }
  const std::string title =
      fmt::format("{} and there is no {}backup to restore", head, judged.empty() ? "" : "good ");
  // Without a good backup the update's restore finds nothing to put in place: an emptied file
  // is begun anew, one that cannot be opened stops the update of this exchange, one that opens
  // is used as it is; the last two end the update with an error.
  if (emptied_) {
    add(FAIL, title, std::move(detail),
        judged.empty() ? "The next update starts the database anew and downloads the whole history again."
                       : "The next update cannot restore it: it starts the database anew and downloads the whole "
                         "history again. Send this report.");
    return;
  }
  const std::string then =
      opened_ ? fmt::format("The next update cannot repair it: it goes on with the {}database as it is and ends "
                            "with an error.",
                            fault ? "" : "damaged ")
              : fmt::format("The next update cannot repair it and stops for {} with an error until the file is "
                            "replaced.",
                            x);
  add(FAIL, title, std::move(detail),
      fmt::format("{} Send this report. To start again from the exchange's files, close the program, move {} out of "
                  "the data folder and click Download / Update now: the whole history is downloaded again.",
                  then, file));
}

pipeline::DisplayMap Exchange::_display() {
  std::string text = store->get_meta("display_map", std::string()).value_or("");
  if (text.empty()) text = "{}";
  const Json j = util::parse_json(text, /*allow_exceptions=*/false);
  pipeline::DisplayMap out;
  if (!j.is_object()) return out;
  for (const auto& [key, value] : j.items())
    if (value.is_string()) out.set(key, value.get<std::string>());
  return out;
}

std::pair<const corpactions::PieceMap&, const corpactions::EventMap&> Exchange::_engine() {
  if (!_pieces) {
    corpactions::SymbolMap smap(store->symbol_changes());
    std::vector<std::string> raw;
    for (const auto& [sym, range] : store->symbol_ranges(s.series)) raw.push_back(sym);
    _smap = std::move(smap);
    corpactions::PieceMap pieces = _smap->pieces(raw);
    const corpactions::EventOverrides manual = r->_manual(display);
    const corpactions::EventOverrides confirmed = r->_auto();
    _events = corpactions::events_by_symbol(*store, *_smap, manual, &confirmed);
    _pieces = std::move(pieces);
  }
  return {*_pieces, _events};
}

bool Exchange::_close_enough(double a, double b) {
  return std::abs(a - b) <= std::max(0.0051, 0.0005 * std::abs(b));
}

std::int64_t Exchange::local_today() const { return util::local_now(now).date; }

// ---- Freshness -------------------------------------------------------------------------------

void Exchange::check_fresh() {
  // The publishing hour is an hour of India's clock, so the calendar reads India's time.
  const auto calendar = pipeline::trading_dates(s, util::india_now(now), p.start_date);
  const auto status = store->day_status();
  const std::int64_t today = local_today();

  std::vector<std::int64_t> pending;
  for (const std::int64_t day : calendar) {
    if (day <= last || util::is_holiday(day)) continue;
    const auto it = status.find(day);
    if (it == status.end() || (it->second != "ok" && it->second != "holiday")) pending.push_back(day);
  }
  std::vector<std::int64_t> failed;
  std::vector<std::int64_t> recent;
  const std::int64_t window_start = util::add_days(today, -45);
  for (const auto& [day, st] : status)
    if (st == "error") {
      failed.push_back(day);
      if (day >= window_start) recent.push_back(day);
    }

  // The days the update holds for missing inside the history (Store::missing_days) while they
  // are still pending: the data is not complete whatever came after last.
  // A day the previous closes now prove to be a holiday is missing no more, whatever the record
  // says: it becomes a holiday once it is old enough.
  const util::DateTime india = util::india_now(now);
  // Each with the update's judgement of its gap (the stored days around it), as the update says
  // it: "(at least one of them a trading day)" of a traded gap whose days without a file are all
  // named, "(perhaps a holiday)" of any other.
  std::vector<pipeline::WaitingDay> missing;
  bool traded = false, unfound = false;
  const auto recorded = store->missing_days();
  if (!recorded.empty()) {
    const auto still = r->pending_days(india);
    std::vector<std::int64_t> days;
    for (const auto& [day, why] : recorded)
      if (day < last && std::binary_search(still.begin(), still.end(), day)) days.push_back(day);
    const auto proven = r->_proven_holidays(days);
    std::set<std::int64_t> ok;
    for (const auto& [day, st] : status)
      if (st == "ok") ok.insert(day);
    for (const std::int64_t day : days) {
      if (proven.contains(day)) continue;
      const bool day_traded = recorded.at(day) != store::MISSING_UNFOUND;
      (day_traded ? traded : unfound) = true;
      const auto after = ok.upper_bound(day);  // a stored day: day < last
      const std::int64_t before = after == ok.begin() ? 0 : *std::prev(after);
      const auto gap = static_cast<int>(std::count_if(still.begin(), still.end(), [&](std::int64_t d) {
        return d > before && d < *after && !util::is_holiday(d);
      }));
      missing.push_back({day, *after, gap, day_traded});
    }
  }
  // Days inside the history the exchange has not served yet, the update not calling them
  // missing before they are old enough.
  std::vector<pipeline::WaitingDay> waiting = r->days_without_file(india);
  std::erase_if(waiting, [&](const pipeline::WaitingDay& w) { return recorded.contains(w.day) || w.day >= last; });

  if (pending.empty()) {
    if (missing.empty() && waiting.empty()) add(OK, "Data is up to date: last trading day " + _d(last));
  } else if (pending.size() <= 2 && util::days_between(pending.front(), today) <= 5) {
    add(WARN,
        fmt::format("{} weekday(s) after {} not downloaded yet: {}", pending.size(), _d(last),
                    days_text(pending, pending.size(), false)),
        "Either the exchange has not published it yet, the update has not run since, or it was an unlisted "
        "holiday (then it clears itself in a few days).",
        "Click Download / Update now (after about 7 PM for today's file).");
  } else {
    add(FAIL, fmt::format("Data is {} trading days behind (last {})", pending.size(), _d(last)),
        "Missing: " + days_text(pending, 10, true), "Click Download / Update now. If it stays behind, send this report.");
  }
  if (!missing.empty()) {
    const std::string why = traded && unfound ? "the exchange's previous closes show a session in their gap or they "
                                                "lie after the start date, before the oldest day downloaded"
                            : traded          ? "the exchange's previous closes show a session in their gap"
                                              : "they lie after the start date, before the oldest day downloaded";
    add(traded ? FAIL : WARN,
        fmt::format("{} day(s) missing from the history: {}", missing.size(), pipeline::days_by_gap_text(missing)),
        "The update found no file for them although " + why + "; each update asks for them again.",
        "Click Download / Update now. If they stay missing, send this report.");
  }

  if (!waiting.empty())
    add(WARN, pipeline::without_file_text(waiting),
        "The exchange has files for later days but not for these yet; it may publish them late. After five days the "
        "update makes such a day a holiday when the exchange's previous closes show that nobody traded on it, and "
        "names it missing otherwise.",
        "Nothing to do now. If it is named missing later, send this report.");

  if (!recent.empty())
    add(FAIL, fmt::format("{} recent day(s) could not be downloaded or read", recent.size()),
        days_text(recent, 10, false), "They are retried on every update; if they stay, send this report.");
  else if (!failed.empty())
    add(INFO, fmt::format("{} old day(s) could not be read from the exchange", failed.size()),
        days_text(failed, 10, true), "Usually damaged files in the exchange's archive; retried automatically.");
}

void Exchange::check_last_day_size() {
  store::Query q(con, "SELECT date, rows FROM days WHERE status='ok' ORDER BY date DESC LIMIT 11", "health check");
  std::vector<std::pair<std::int64_t, std::int64_t>> days;
  while (q.step()) days.emplace_back(q.integer(0), q.integer(1));
  if (days.size() < 4) return;
  const auto [newest_day, newest] = days.front();
  std::vector<std::int64_t> earlier;
  for (std::size_t i = 1; i < days.size(); ++i) earlier.push_back(days[i].second);
  std::sort(earlier.begin(), earlier.end());
  const std::int64_t usual = earlier[earlier.size() / 2];
  if (usual != 0 && static_cast<double>(newest) < 0.7 * static_cast<double>(usual))
    add(WARN,
        fmt::format("The file for {} has only {} rows (usually about {})", _d(newest_day), util::thousands(newest),
                    util::thousands(usual)),
        "The exchange may have published an incomplete file.", "Send this report; the day can be downloaded again.");
  else
    add(OK, fmt::format("Newest day's file complete: {} rows", util::thousands(newest)));
}

std::vector<std::int64_t> Exchange::days_since_last_check() {
  store::Query q(con, "SELECT date FROM days WHERE status='ok' AND date>? ORDER BY date DESC LIMIT ?", "health check");
  q.bind(previous_last_day(prev, x)).bind(MAX_DAYS);
  std::vector<std::int64_t> days;
  while (q.step()) days.push_back(q.integer(0));
  if (days.empty()) return {last};
  std::reverse(days.begin(), days.end());
  return days;
}

// ---- Indices, backup, integrity --------------------------------------------------------------

void Exchange::check_indices() {
  std::int64_t newest = 0;
  {
    store::Query q(con, "SELECT MAX(date) FROM index_bars", "health check");
    if (q.step() && !q.null(0)) newest = q.integer(0);
  }
  if (newest == 0) {
    add(WARN, "No index data yet", "", "Click Download / Update now.");
    return;
  }
  if (newest < last) {
    add(WARN, fmt::format("Indices are up to {}, stocks to {}", _d(newest), _d(last)),
        "The exchange sometimes publishes index files later.", "Click Download / Update now later in the evening.");
    return;
  }
  store::Query q(con, "SELECT COUNT(*) FROM index_bars WHERE date=?", "health check");
  q.bind(newest);
  const std::int64_t count = q.step() ? q.integer(0) : 0;
  add(OK, fmt::format("Indices up to date: {} indices on {}", count, _d(newest)));
}

double Exchange::integrity_start() {
  if (!integrity_t0_) integrity_t0_ = clock.monotonic();
  return *integrity_t0_;
}

const std::vector<Exchange::JudgedBackup>& Exchange::judged_backups(bool thorough, bool full) {
  if (judged_ && (judged_thoroughly_ || !thorough) && (judged_fully_ || !full)) return *judged_;
  std::vector<JudgedBackup> out;
  // The full check of a --full run has no time limit, as that of the database.
  const bool limited = !(full && full_check);
  const std::function<bool()> out_of_time = [this, limited, t0 = thorough ? integrity_start() : 0.0] {
    return limited && clock.monotonic() - t0 > INTEGRITY_SECONDS;
  };
  using Kind = maintenance::BackupCheck::Kind;
  const auto depth = full ? maintenance::Depth::full : maintenance::Depth::quick;
  const auto judged_now = [&](JudgedBackup& b, const maintenance::BackupCheck& c) {
    b.usable = c.kind == Kind::usable || c.kind == Kind::cut;
    b.kind = c.kind;
    b.cause = c.cause;
    b.unreadable = c.unreadable;
    b.remembered = c.remembered && c.kind != Kind::usable;
    b.read_now = c.read_now && c.kind == Kind::usable;
  };
  for (const auto& file : maintenance::backups(p.db_path, local_today())) {
    // backups() lists only names that carry a date.
    JudgedBackup b;
    b.file = file;
    b.date = *maintenance::backup_date(file.filename().string());
    b.whole = maintenance::looks_whole(file);
    // The restore's own test; past the time limit what was seen before it is all that is known.
    // A full run promises what it calls good or bad: it reads each file now.
    judged_now(b, !thorough           ? maintenance::backup_identity(file, x)
                  : full && full_check ? maintenance::renew_verdict(file, x, out_of_time)
                                       : maintenance::judge_backup(file, x, out_of_time, depth));
    out.push_back(std::move(b));
    if (out.back().usable) break;  // the restore stops at the first it can use
  }
  // With none usable, the restore reads again those recorded bad, in the same order, and uses the
  // first that passes now: the report judges them as it would.
  if (thorough && !out.empty() && !out.back().usable) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!out[i].remembered) continue;
      judged_now(out[i], maintenance::judge_backup(out[i].file, x, out_of_time, depth, /*fresh=*/true));
      if (!out[i].usable) continue;
      // The one the restore would use comes last, as when it is found first.
      std::rotate(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  out.end());
      break;
    }
  }
  judged_ = std::move(out);
  judged_thoroughly_ = thorough;
  judged_fully_ = thorough && full;
  return *judged_;
}

std::string Exchange::next_backup_text(const std::vector<JudgedBackup>& judged) const {
  // The weekly backup keeps only a copy that passes its check, and runs only on a database the
  // update can open.
  if (no_backup_now()) return NO_BACKUP_OF_THIS;
  // As the update decides: at once when no backup looks whole, else on the weekly day of the
  // newest backup not named after today (one named later was made while the clock ran ahead).
  const bool none_whole = std::none_of(judged.begin(), judged.end(), [](const JudgedBackup& b) { return b.whole; });
  const std::int64_t today = local_today();
  const std::int64_t due = maintenance::backup_due_day(p.db_path, today, x);
  if (none_whole || due <= today) return "The next update makes a new one.";
  return fmt::format("The weekly backup makes a new one at the first update from {}.", _d(due));
}

namespace {

// The first 8 lines, and how many more there are.
std::string first_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> shown(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(8, lines.size())));
  std::string text = util::join(shown, "\n");
  if (lines.size() > 8) text += fmt::format("\n... and {} more", util::thousands(static_cast<std::int64_t>(lines.size() - 8)));
  return text;
}

}  // namespace

std::pair<std::string, std::string> _cause_and_fix(const std::string& cause) {
  const auto at = cause.find("; ");
  if (at == std::string::npos) return {cause, ""};
  std::string fix = cause.substr(at + 2);
  if (!fix.empty() && fix[0] >= 'a' && fix[0] <= 'z') fix[0] = static_cast<char>(fix[0] - 'a' + 'A');
  return {cause.substr(0, at), fix + "."};
}

void Exchange::check_backup() {
  const auto& judged = judged_backups(deep, full_check);
  // What keeps the next backup from being made, in the words of the update's error line. A
  // backups folder that cannot be used is shared by both exchanges: one General finding says it
  // (_check_backups_folder); today's name is this database's own.
  const bool folder_blocked = maintenance::backups_folder_problem(p.db_path).has_value();
  const std::optional<std::string> name_blocked = maintenance::todays_name_problem(p.db_path, local_today());
  const bool blocked = folder_blocked || name_blocked;
  if (name_blocked && !folder_blocked && !no_backup_now()) {
    const auto [what, fix] = _cause_and_fix(*name_blocked);
    add(WARN, fmt::format("The weekly backup cannot be made: {}", what), "", fix);
  }
  if (judged.empty()) {
    if (blocked && !no_backup_now()) return;
    add(WARN, "No database backup yet", "",
        no_backup_now() ? NO_BACKUP_OF_THIS : "A backup is made automatically once a week during an update.");
    return;
  }
  using Kind = maintenance::BackupCheck::Kind;
  const auto why = [](const JudgedBackup& b) {
    return b.file.string() + ": " + b.cause + (b.remembered ? " (when it was last checked)" : "");
  };
  if (!judged.back().usable) {
    std::vector<std::string> lines;
    for (const auto& b : judged) lines.push_back(why(b));
    add(WARN, "No usable database backup", first_lines(lines), next_backup_text(judged));
    return;
  }
  const std::size_t skipped = judged.size() - 1;
  if (skipped > 3) {
    // Many files the restore passes over are one finding, not one each.
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < skipped; ++i) lines.push_back(why(judged[i]));
    add(WARN,
        fmt::format("{} files in the backups folder cannot be used; the restore passes over them",
                    util::thousands(static_cast<std::int64_t>(skipped))),
        first_lines(lines),
        "The next weekly backup deletes the damaged ones; move any file of your own out of the backups folder.");
  }
  for (std::size_t i = 0; skipped <= 3 && i < skipped; ++i) {
    const JudgedBackup& b = judged[i];
    if (b.kind == Kind::foreign)
      add(WARN,
          fmt::format("{} in the backups folder is not a backup of the {} database; it is never restored",
                      b.file.filename().string(), x),
          why(b), "Move that file out of the backups folder.");
    else if (b.kind == Kind::empty)
      add(WARN, fmt::format("Database backup of {} holds no stored day; it is never restored", _d(b.date)), why(b),
          "Nothing to do; the next weekly backup removes it.");
    else if (b.kind == Kind::not_run)
      add(WARN, fmt::format("Database backup of {} could not be checked", _d(b.date)), why(b),
          "Run Health status again; if it stays, send this report.");
    else if (b.unreadable && b.remembered)
      add(WARN,
          fmt::format("Database backup of {} could not be read when it was last checked; the restore tries it again "
                      "after the others",
                      _d(b.date)),
          why(b),
          "A read error may pass; if it keeps failing, the drive of the backups folder may be failing: copy what you "
          "keep there elsewhere. The next weekly backup deletes it if it still cannot be read.");
    else if (b.unreadable)
      add(WARN, fmt::format("Database backup of {} cannot be read now", _d(b.date)), why(b),
          "The drive of the backups folder may be failing: copy what you keep there elsewhere. The restore reads it "
          "again before it uses it; the next weekly backup deletes it if it still cannot be read.");
    else if (b.remembered)
      add(WARN,
          fmt::format("Database backup of {} was found damaged when it was last checked; the restore tries it again "
                      "after the others",
                      _d(b.date)),
          why(b), "Nothing to do; if it stays damaged, the next weekly backup deletes it.");
    else
      add(WARN, fmt::format("Database backup of {} is damaged; the next weekly backup replaces it", _d(b.date)),
          why(b), "Nothing to do; if it stays, send this report.");
  }
  const JudgedBackup& used = judged.back();
  const int age = std::max(0, util::days_between(used.date, local_today()));
  // Only a check that read the file's present bytes in this run is promised.
  const std::string checked = full_check && used.read_now
                                  ? fmt::format(" ({} passes SQLite's full integrity check)", used.file.filename().string())
                                  : "";
  if (age > 14)
    add(WARN, fmt::format("Newest database backup is {} days old{}", age, checked), used.file.string(),
        "Backups are made during updates; check that updates run and the drive has free space.");
  else
    add(OK, fmt::format("Database backup {} day(s) old{}", age, checked));
}

void Exchange::check_integrity() {
  const double t0 = integrity_start();
  std::unique_ptr<sqlite3, ConnectionCloser> db;
  try {
    db.reset(store::open_read_only(p.db_path));
  } catch (const store::StoreError& e) {
    add(FAIL, "Database could not be opened for checking", e.what());
    return;
  }
  struct Limit {
    platform::Clock& clock;
    double t0;
  } limit{clock, t0};
  sqlite3_progress_handler(
      db.get(), 100000,
      [](void* arg) -> int {
        const auto* l = static_cast<Limit*>(arg);
        return l->clock.monotonic() - l->t0 > INTEGRITY_SECONDS ? 1 : 0;
      },
      &limit);
  // The full check that was asked for runs to its end.
  if (full_check) sqlite3_progress_handler(db.get(), 0, nullptr, nullptr);

  // A database marked damaged by an error a query met may hold damage the quick check cannot see
  // (an index that no longer matches its table): it gets the full check, as the next update does.
  std::error_code ec;
  const bool marked = std::filesystem::exists(maintenance::damaged_flag(p.db_path), ec);
  const bool full = marked || full_check;
  sqlite3_stmt* st = nullptr;
  int step_rc =
      sqlite3_prepare_v2(db.get(), full ? "PRAGMA integrity_check" : "PRAGMA quick_check", -1, &st, nullptr);
  std::string res;
  if (step_rc == SQLITE_OK) {
    step_rc = sqlite3_step(st);
    if (step_rc == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      res = text ? text : "";
    }
  }
  const std::string message = sqlite3_errmsg(db.get());
  sqlite3_finalize(st);

  if (step_rc == SQLITE_ROW && res == "ok") {
    add(OK, fmt::format("Database integrity OK ({}{} s)", full_check ? "full check, " : "",
                        util::cformat("%.0f", clock.monotonic() - t0)));
  } else if (step_rc == SQLITE_ROW || step_rc == SQLITE_DONE || maintenance::is_damage_error(step_rc)) {
    add_damage(first_chars(step_rc == SQLITE_ROW ? res : message, 300));
  } else if ((step_rc & 0xff) == SQLITE_INTERRUPT) {
    add(INFO, "Database integrity check skipped (took over 2 minutes)", "",
        "The weekly automatic check still runs during updates.");
  } else {
    add(WARN, "Database integrity check could not run", message);
  }
}

}  // namespace kestrix::health
