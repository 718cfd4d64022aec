// The run object: construction, opening the database, the safety check, step order and timing,
// the trading-day calendar and the per-thread clients.
#include "kestrix/run/pipeline.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "kestrix/logging.hpp"
#include "kestrix/store/maintenance.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/product.hpp"
#include "kestrix/util/calendar.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::pipeline {
namespace {

std::atomic<std::uint64_t> next_run_id{1};

// The clients made by _thread_client on this thread, per run. They end with the thread.
std::unordered_map<std::uint64_t, std::unique_ptr<nse_client::NSEClient>>& thread_clients() {
  thread_local std::unordered_map<std::uint64_t, std::unique_ptr<nse_client::NSEClient>> clients;
  return clients;
}

// "SELECT COUNT(*) FROM meta": the first read that meets a damaged or foreign file.
void probe(store::Store& st) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(st.con(), "SELECT COUNT(*) FROM meta", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
  std::string msg = rc == SQLITE_OK ? "" : sqlite3_errmsg(st.con());
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) throw store::StoreError(rc, msg);
}

// The clients of one run share one budget for the bodies in flight.
nse_client::ClientLimits run_limits(nse_client::ClientLimits limits) {
  if (!limits.budget) limits.budget = std::make_shared<nse_client::BodyBudget>(nse_client::RUN_BODY_BYTES);
  return limits;
}

bool is_busy_error(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace

void _noop(const std::string&, int, int) {}

std::pair<int, int> progress_counts(std::int64_t i, std::int64_t n) {
  constexpr std::int64_t top = std::numeric_limits<int>::max();
  i = std::max<std::int64_t>(i, 0);
  n = std::max<std::int64_t>(n, 0);
  const std::int64_t scale = std::max<std::int64_t>(1, (std::max(i, n) + top - 1) / top);
  return {static_cast<int>(i / scale), static_cast<int>(n / scale)};
}

std::string_view day_status_name(DayStatus status) {
  switch (status) {
    case DayStatus::ok: return "ok";
    case DayStatus::missing: return "missing";
    case DayStatus::error: return "error";
    case DayStatus::skipped: return "skipped";
  }
  return "?";
}

// ---- Calendar ----------------------------------------------------------------------------

std::vector<std::int64_t> trading_dates(const config::Settings& settings,
                                        std::optional<util::DateTime> now,
                                        std::string_view start_date) {
  const util::DateTime t = now ? *now : util::india_now();
  std::int64_t end = t.date;
  if (t.hour < settings.publish_hour_ist) end = util::add_days(end, -1);
  const std::int64_t start = util::parse_iso_date(start_date.empty() ? settings.start_date : start_date);
  return util::trading_days(start, end, util::extra_trading_days(settings.extra_trading_days));
}

// ---- Construction and the database -------------------------------------------------------

Runner::Runner(const config::Settings& settings, nse_client::NSEClient* given_client,
               Progress given_progress, std::shared_ptr<util::Event> given_stop,
               std::string exchange, RunnerOptions options)
    : clock_(options.clock ? *options.clock : platform::real_clock()),
      step_clock_(options.step_clock ? *options.step_clock : platform::real_clock()),
      id_(next_run_id++),
      limits_(run_limits(options.limits)),
      read_only_(options.read_only),
      commit_seconds_(options.commit_seconds),
      s(settings),
      x(std::move(exchange)),
      p((logging::set_current_exchange(x), settings.paths(x))),
      home(x == "BSE" ? nse_client::BSE_WWW() : nse_client::WWW()),
      urls(x == "BSE" ? &nse_client::bse_bhavcopy_urls : &nse_client::bhavcopy_urls),
      // A client handed in is one connection: it must never serve two threads at once.
      threads(given_client ? 1 : settings.threads_and_interval().first),
      stop(given_stop ? std::move(given_stop) : std::make_shared<util::Event>()),
      gate(std::make_shared<nse_client::RateGate>(settings.threads_and_interval().second, stop, clock_)),
      _fixed_client(given_client),
      own_client_(given_client ? nullptr : std::make_unique<nse_client::NSEClient>(1.5, 30, gate, home, limits_)),
      client(given_client ? *given_client : *own_client_),
      progress(given_progress ? std::move(given_progress) : Progress(_noop)) {
  store = _open_store();
}

Runner::~Runner() { thread_clients().erase(id_); }

std::unique_ptr<store::Store> Runner::_open_store() {
  if (read_only_) {
    auto st = std::make_unique<store::Store>(p.db_path, store::Store::Access::read_only);
    probe(*st);
    return st;
  }
  _check_folder();  // opening makes the file: never in a folder that took the data folder's place
  // What a restore cut off left beside either exchange's database goes with the first run that
  // opens one (the job lock keeps every other restore of this folder out; this process's own are
  // spared).
  for (const char* exchange : {"NSE", "BSE"})
    maintenance::remove_restore_leftovers(config::ExchangePaths(s, exchange).db_path);
  const std::string file = p.db_path.filename().string();
  std::error_code ec;
  // SQLite would only say that it cannot open the file.
  if (std::filesystem::is_directory(p.db_path, ec))
    throw store::StoreError(SQLITE_CANTOPEN,
                            fmt::format("{} database {} is a folder, not a database file: move that folder out of "
                                        "the data folder (if the database file is inside it, put the file back in "
                                        "its place); {} is not updated until then",
                                        x, file, x));
  // An emptied file would open as a new database and start the history anew: with a checked
  // backup at hand it is damage like any other.
  const bool emptied = std::filesystem::is_regular_file(p.db_path, ec) &&
                       std::filesystem::file_size(p.db_path, ec) == 0 && !ec;
  if (emptied && !maintenance::backups(p.db_path).empty()) {
    log().error("{} database {} is empty; trying the backup", x, file);
    // A restore that fails on the way (maintenance::RestoreFailed) leaves the empty file and
    // passes on: this exchange stops rather than start the history anew while a backup is at hand.
    if (maintenance::restore_latest(p.db_path, x)) {
      restored = true;
    } else {
      unrepaired_ = true;
      log().error("{} database {} is empty and no backup passes its check: it is started anew and the whole "
                  "history is downloaded again",
                  x, file);
    }
  }
  // A damage mark of an emptied file is answered once it is begun anew: nothing is left to check.
  if (emptied && !restored) util::remove_path(maintenance::damaged_flag(p.db_path), ec);
  // A restore here answers a damage flag too: the safety check must not restore once more,
  // which would put the good copy in place of the damaged file kept for inspection.
  const auto unflag = [&] {
    std::error_code ec;
    if (restored) util::remove_path(maintenance::damaged_flag(p.db_path), ec);
  };
  try {
    auto st = std::make_unique<store::Store>(p.db_path);
    probe(*st);
    mark_exchange(*st);
    unflag();
    return st;
  } catch (const store::StoreError& e) {
    // Only a damaged file is replaced: a database that another program holds is healthy.
    if (is_busy_error(e.code()))
      throw maintenance::DatabaseBusy(
          e.code(), fmt::format("{} database is in use by another program ({}). Close the other copy of {} "
                                "and try again.",
                                x, e.what(), APP_NAME));
    if (!maintenance::is_damage_error(e.code())) throw;
    log().error("{} database could not be opened ({}); trying the backup", x, e.what());
    if (!maintenance::restore_latest(p.db_path, x)) {
      log().error("{} database {} is damaged and no backup passes its check: {} is not updated until the file is "
                  "replaced",
                  x, file, x);
      throw;
    }
    restored = true;
    auto st = std::make_unique<store::Store>(p.db_path);
    unflag();
    return st;
  }
}

std::string Runner::safety_check() {
  const std::string state = safety_steps();
  return unrepaired_ && state != "restored" ? std::string(maintenance::DAMAGED) : state;
}

void Runner::log_unrestored(const std::filesystem::path& db) const {
  log().error("Database {} is damaged and no backup passes its check; the update goes on with the damaged database",
              db.filename().string());
}

std::string Runner::safety_steps() {
  const auto db = p.db_path;
  const bool low = maintenance::free_bytes(db.parent_path()) < maintenance::MIN_FREE_BYTES;
  if (low)
    log().warning(
        "Less than 1 GB free on the data drive - free some space or move the data folder; a full disk can "
        "damage the database.");
  // A damaged database is looked at first: its restore needs room only for the backup.
  if (std::filesystem::exists(maintenance::damaged_flag(db))) {
    // The mark may be older than a repair, or left by a check that met something else than
    // damage: a database that passes the full check now is kept. The quick check would not do:
    // it cannot see an index that no longer matches its table, which a query meets as
    // "database disk image is malformed" on every update.
    const std::optional<bool> sound = maintenance::database_intact(db);
    if (sound != false) {
      if (sound) {
        std::error_code ec;
        util::remove_path(maintenance::damaged_flag(db), ec);
        log().info("Database {} was marked damaged but passes SQLite's full integrity check now; it is kept",
                   db.filename().string());
      } else {
        log().warning("Database {} is marked damaged but could not be checked now; it is kept for this update",
                      db.filename().string());
      }
      return low ? low_space_backup(db) : weekly(db);
    }
    if (restore(db)) return "restored";
    if (low) return std::string(maintenance::DAMAGED);
    const std::string state = weekly(db);
    return state == "restored" ? state : std::string(maintenance::DAMAGED);
  }
  if (low) return low_space_backup(db);
  return weekly(db);
}

std::string Runner::low_space_backup(const std::filesystem::path& db) const {
  // The week's backup is not made on such a drive: when one was due, that is an error.
  if (!maintenance::backup_wanted(db, x)) return "low_space";
  log().error("Backup of {} not made: less than 1 GB free on the data drive", db.filename().string());
  return std::string(maintenance::BACKUP_FAILED);
}

bool Runner::restore(const std::filesystem::path& db) {
  store.reset();
  bool ok = false;
  try {
    ok = maintenance::restore_latest(db, x);
  } catch (const maintenance::RestoreFailed& e) {
    // The database stayed where it was, marked: the next update tries again.
    log().error("{}", e.what());
    store = std::make_unique<store::Store>(db);
    return false;
  }
  // Kept while nothing could restore the database: the next update checks it again.
  std::error_code ec;
  if (ok) util::remove_path(maintenance::damaged_flag(db), ec);
  store = std::make_unique<store::Store>(db);
  if (!ok) log_unrestored(db);
  return ok;
}

std::string Runner::weekly(const std::filesystem::path& db) {
  auto say = [this](const std::string& message, std::int64_t i, std::int64_t n) {
    auto [done, total] = progress_counts(i, n);
    progress(message, done, total);
  };
  std::string state = maintenance::weekly_backup(db, s.backups_keep, false, say, x);
  // The week's backup not made for want of space is an error like any other failed backup (the
  // run goes on); "low_space" stays the data drive's own warning.
  if (state == maintenance::LOW_SPACE) return std::string(maintenance::BACKUP_FAILED);
  if (state == maintenance::DAMAGED && restore(db)) return "restored";
  return state;
}

void Runner::close() {
  if (store) store->close();
}

util::DateTime Runner::india_now() const { return util::india_now(clock_.wall()); }

void Runner::_check_folder() const {
  try {
    util::check_folder_of(p.db_path);
  } catch (const util::FolderLost&) {
    // Every thread of the run waiting for its turn at the exchange stops now, not after its request.
    stop->set();
    throw;
  }
}

nse_client::NSEClient& Runner::_thread_client() {
  // Every request of the run's pools takes its client here: none once the data folder is gone.
  _check_folder();
  if (_fixed_client) return *_fixed_client;
  auto& c = thread_clients()[id_];
  if (!c) c = std::make_unique<nse_client::NSEClient>(1.5, 30, gate, home, limits_);
  return *c;
}

// ---- Step order and timing ---------------------------------------------------------------

std::string_view Runner::slow_why(std::string_view step) {
  if (step == "safety check")
    return "the weekly database check and backup (once a week, reads the whole database on your PC; nothing "
           "is downloaded in this step)";
  if (step == "export") return "writing your program files";
  if (step == "splits/bonuses") return "reading the exchange's corporate actions";
  return "usually waiting for the exchange's server or reading a large table";
}

bool note_damage(const std::filesystem::path& db, int code, std::string_view exchange) {
  if (!maintenance::is_damage_error(code)) return false;
  maintenance::flag_damaged(db);
  // SQLite reports a read error of the drive as damage; the next update checks the marked file
  // again, and keeps it once it reads whole.
  const auto fault = maintenance::read_error(db);
  const std::string what = fault ? *fault : "is damaged";
  const auto good = maintenance::restorable_backup(db, exchange);
  const auto room = good ? maintenance::restore_room_problem(db, *good) : std::nullopt;
  if (good && !room && fault)
    log().error("Database {} {}; the next update checks it again and, if it still cannot be read, restores the "
                "newest good backup",
                db.filename().string(), what);
  else if (good && !room)
    log().error("Database {} {}; the newest good backup is restored at the next start", db.filename().string(), what);
  else if (good)
    log().error("Database {} {}; {}: free some space, and the next update restores it", db.filename().string(), what,
                *room);
  else
    log().error("Database {} {} and no backup passes its check: the next update cannot restore it and ends with an "
                "error",
                db.filename().string(), what);
  return true;
}

std::vector<std::int64_t> Runner::note_days_waiting() {
  std::vector<std::int64_t> days;
  for (const WaitingDay& w : days_without_file(india_now())) days.push_back(w.day);
  try {
    store->set_meta(store::DAYS_WAITING_KEY, Record(days).dump());
  } catch (const store::StoreError& e) {
    // Only the Status box's mark: the next run writes it again.
    log().warning("{}: the days without a file could not be noted: {}", x, e.what());
  }
  return days;
}

void Runner::note_history_complete(const std::string& from) {
  try {
    store->set_meta(store::HISTORY_COMPLETE_KEY, from);
  } catch (const store::StoreError& e) {
    // Only the wording of the next update's first note: the next run writes it again.
    log().warning("{}: how far the history is complete could not be noted: {}", x, e.what());
  }
}

std::optional<bool> Runner::first_download_open() {
  const auto mark = store->get_meta(store::HISTORY_COMPLETE_KEY);
  if (!mark) return std::nullopt;
  return mark->empty();
}

RunResult Runner::run_all() {
  // The NinjaTrader 8 DAILY set that the last export replaced is freed while this run
  // downloads (freeing thousands of files can take seconds); ends with the run at the latest.
  const std::jthread freeing = exporters::nt8::remove_replaced_daily(p.export_dir("nt8"));
  try {
    // Each step writes into the data folder: each begins by finding it still there.
    _check_folder();
    std::string safety = _timed("safety check", [&] { return safety_check(); });
    _check_folder();
    // A first download is open until it has fetched every day down to its start date, however
    // many runs that takes.
    if (!store->last_ok_day()) note_history_complete("");
    int new_days = _timed("download", [&] { return download(); });
    _check_folder();
    std::vector<std::int64_t> waiting;
    if (!stop->is_set()) {
      waiting = note_days_waiting();
      const auto first = store->first_ok_day();
      const std::vector<std::int64_t> left = pending_days();
      if (first && (left.empty() || left.front() > *first)) note_history_complete(std::to_string(*first));
    }
    BackfillResult history = _timed("older history", [&] { return backfill_history(); });
    _check_folder();
    Record indices = _timed("indices", [&] { return refresh_indices(); });
    if (!stop->is_set()) {
      _check_folder();
      try {
        _timed("splits/bonuses", [&] { refresh_actions(false); });
      } catch (const nse_client::Cancelled&) {
      }
    }
    RunResult result = Record::object();
    if (!stop->is_set()) result = _timed("export", [&] { return export_(false); });
    _check_folder();  // a run that lost its folder on the way does not end as done
    // The download's pages are in the database file and on the disk before the run ends.
    store->wait_for_checkpoint();
    if (!result.is_object()) result = Record::object();
    result["new_days"] = new_days;
    auto last = store->last_ok_day();
    result["last_day"] = last ? Record(*last) : Record(nullptr);
    result["history"] = bse_history::to_json(history);
    result["indices"] = indices.is_object() ? indices : Record::object();
    result["safety"] = safety;
    result["days_waiting"] = waiting;
    if (download_failure_) std::rethrow_exception(download_failure_);
    return result;
  } catch (const nse_client::Blocked& e) {
    log().error("{}", e.what());
    throw;
  } catch (const store::StoreError& e) {
    note_damage(p.db_path, e.code(), x);
    throw;
  }
}

void Runner::mark_exchange(store::Store& st) const {
  // The mark by which a backup of this database is told from the other exchange's.
  // Only a write: a full or busy drive leaves it for the next run.
  try {
    if (!st.get_meta(maintenance::EXCHANGE_KEY)) st.set_meta(maintenance::EXCHANGE_KEY, x);
  } catch (const store::StoreError& e) {
    if (maintenance::is_damage_error(e.code())) throw;
  }
}

void Runner::_watch(platform::Clock& clock, util::Event& done, std::string_view name, double t0) {
  for (;;) {
    if (!clock.sleep(SLOW_NOTE_EVERY, &done) || done.is_set()) return;
    int minutes = static_cast<int>((clock.monotonic() - t0) / 60);
    log().info("still in '{}' after {} min - {}", name, minutes, slow_why(name));
  }
}

struct Runner::StepScope::State {
  Runner& runner;
  std::string name;
  double t0 = 0;
  util::Event done;
  std::thread watch;
};

Runner::StepScope::StepScope(Runner& runner, std::string_view name)
    : st_(new State{runner, std::string(name), 0, {}, {}}) {
  st_->t0 = runner.step_clock_.monotonic();
  log().info("starting: {}", st_->name);
  runner.progress(st_->name + "\u2026", 0, 0);
  State* st = st_.get();
  st_->watch = std::thread([st] {
    logging::set_thread_name(util::ascii_lower(st->runner.x) + "-watch");
    _watch(st->runner.step_clock_, st->done, st->name, st->t0);
  });
}

Runner::StepScope::~StepScope() {
  st_->done.set();
  if (st_->watch.joinable()) st_->watch.join();
  double secs = st_->runner.step_clock_.monotonic() - st_->t0;
  log().info("{} step '{}' took {} s", st_->runner.x, st_->name, util::cformat("%.0f", secs));
}

}  // namespace kestrix::pipeline
