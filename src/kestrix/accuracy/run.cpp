// The health run: every check of each ticked exchange in its fixed order, the comparison of the
// two exchanges, the checks of the whole installation, then the view, the text and the files.

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <typeinfo>
#include <variant>

#include <fmt/format.h>

#include "kestrix/accuracy/run.hpp"

#include "kestrix/accuracy/accuracy.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/type_name.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/platform/job_lock.hpp"
#include "kestrix/product.hpp"
#include "kestrix/store/store.hpp"

namespace kestrix::health {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

const logging::Logger run_logger = logging::get("kestrix.health");

constexpr std::string_view COMPARISON = "NSE vs BSE";
constexpr std::string_view DOWNLOAD_FIX = "Click Download / Update now.";
constexpr int LOG_FALLBACK_DAYS = 7;

// "StoreError: database is locked"; "unknown error" for what is not a std::exception.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", util::short_type_name(typeid(e)), e.what());
  } catch (...) {
    return "unknown error";
  }
}

// Closes the context's runner on every way out of its run.
class RunnerCloser {
 public:
  explicit RunnerCloser(Exchange& ex) : ex_(ex) {}
  ~RunnerCloser() { ex_.close_runner(); }
  RunnerCloser(const RunnerCloser&) = delete;
  RunnerCloser& operator=(const RunnerCloser&) = delete;

 private:
  Exchange& ex_;
};

// "2025-03-15T19:42:07", optionally with a fraction of a second, as a local moment.
std::optional<util::DateTime> created_time(std::string_view c) {
  const auto number = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    int n = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (c[i] < '0' || c[i] > '9') return std::nullopt;
      n = n * 10 + (c[i] - '0');
    }
    return n;
  };
  if (c.size() < 19 || c[4] != '-' || c[7] != '-' || c[10] != 'T' || c[13] != ':' || c[16] != ':') return std::nullopt;
  if (c.size() > 19 && (c[19] != '.' || c.size() == 20 || !number(20, c.size() - 20))) return std::nullopt;
  const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2);
  const auto h = number(11, 2), mi = number(14, 2), s = number(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const std::int64_t day = util::ymd(*y, *mo, *d);
  if (!util::valid_ymd(day)) return std::nullopt;
  return util::DateTime{day, *h, *mi, *s};
}

bool is_blank(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0);
}

// The moment from which the log is read: the previous report's creation, else a week before
// now. A creation time this program cannot read (the file was edited or damaged) must not stop
// every later run, so it is logged and the week is taken.
util::DateTime log_since(const HealthReport& prev, const util::DateTime& now) {
  util::DateTime week_before{util::add_days(now.date, -LOG_FALLBACK_DAYS), now.hour, now.minute, now.second};
  const auto it = prev.find("created");
  if (it == prev.end() || is_blank(*it)) return week_before;
  if (it->is_string())
    if (const auto t = created_time(it->get_ref<const std::string&>())) return *t;
  run_logger.warning("The previous health report's time {} is not a date and time; the log of the last {} days is read",
                 it->dump(), LOG_FALLBACK_DAYS);
  return week_before;
}

// The previous report's big-rebuild stamp of exchange x, "" when it has none.
std::string previous_rebuild_stamp(const HealthReport& prev, const std::string& x) {
  const auto exchanges = prev.find("exchanges");
  if (exchanges == prev.end() || !exchanges->is_object()) return "";
  const auto info = exchanges->find(x);
  if (info == exchanges->end() || !info->is_object()) return "";
  const auto stamp = info->find("rebuild_checked");
  return stamp != info->end() && stamp->is_string() ? stamp->get<std::string>() : "";
}

// A boundary of the check: ends it once the stop is set.
void stop_point(const RunOptions& o) {
  if (o.stop && o.stop->is_set()) throw nse_client::Cancelled();
}

bool has_data(const Json& exchanges, const char* x) {
  const auto it = exchanges.find(x);
  return it != exchanges.end() && it->is_object() && !it->empty();
}

// Every ticked exchange's checks; one that fails with any error gets its failure finding and
// no entry.
Json check_exchanges(const config::Settings& s, Report& rep, const HealthReport& prev,
                     std::chrono::system_clock::time_point now, const RunOptions& o, const Exchange::ProgressFn& progress,
                     platform::Clock& clock) {
  Json exchanges = Json::object();
  // Every stage of an exchange reports its progress first: the stop is tested there.
  const Exchange::ProgressFn staged = [&o, &progress](const std::string& text) {
    stop_point(o);
    progress(text);
  };
  for (const std::string& x : s.enabled_exchanges()) {
    stop_point(o);
    try {
      Exchange ex(s, x, rep, prev, now, o.sample, o.seed, o.deep, staged, clock);
      ex.full_check = o.deep && o.full_check;
      exchanges[x] = ex.run();
    } catch (const nse_client::Cancelled&) {
      throw;
    } catch (...) {
      const std::string detail = describe(std::current_exception());
      run_logger.error("Health check of {} failed\n{}", x, detail);
      rep.add(x, std::string(FAIL), "The health check itself failed", detail, "Send this report.");
    }
  }
  return exchanges;
}

void compare(const config::Settings& s, Report& rep, std::chrono::system_clock::time_point now, const RunOptions& o,
             const Exchange::ProgressFn& progress) {
  stop_point(o);
  progress(std::string(COMPARISON));
  try {
    accuracy::cross_check(s, rep, now, o.sample, o.seed);
  } catch (...) {
    const std::string detail = describe(std::current_exception());
    run_logger.error("NSE vs BSE comparison failed\n{}", detail);
    rep.add(std::string(COMPARISON), std::string(WARN), "The NSE vs BSE comparison could not run", detail,
            "Send this report.");
  }
}

// The data folder's job lock for a check. A folder in use throws Busy; a lock file that cannot
// be made (a folder on a read-only drive) leaves the check to run without it, as nothing can
// write there either.
std::optional<platform::JobLock> check_lock(const std::string& data_dir) {
  try {
    auto taken = platform::JobLock::try_take_for_check(data_dir);
    if (const auto* busy = std::get_if<platform::JobLock::Busy>(&taken))
      throw Busy(platform::check_busy_message(data_dir, *busy));
    return std::move(std::get<platform::JobLock>(taken));
  } catch (const std::system_error& e) {
    run_logger.warning("The health check runs without the data folder's lock: {}", e.what());
    return std::nullopt;
  }
}

// What to do about report files that could not be written, by the system's reason.
std::string save_fix(std::error_code code) {
  if (util::disk_full(code)) return "Free some space on the data drive, then run Health status again.";
  if (util::disk_refuses(code))
    return fmt::format("The health folder cannot be written ({}): check the data folder's permissions.",
                       code.message());
  return "Check the data folder and its drive, then run Health status again. If it stays, send this report.";
}

// The report record of the findings so far, with its text.
HealthReport record(const config::Settings& s, const Report& rep, const util::DateTime& local, Json exchanges,
                    bool full) {
  const std::vector<HealthFinding> shown = full ? rep.items() : simple_items(rep.items());
  const auto [result, headline] = _view(shown);
  HealthReport r = HealthReport::object();
  r["app"] = APP_NAME;
  r["version"] = VERSION;
  r["created"] = util::iso_stamp(local);
  r["data_dir"] = s.data_dir;
  r["result"] = result;
  r["headline"] = headline;
  r["exchanges"] = std::move(exchanges);
  r["items"] = shown;
  r["full"] = full;
  if (!full) {
    r["all_items"] = rep.items();
    r["full_result"] = rep.result();
    r["full_headline"] = rep.headline();
  }
  r["text"] = to_text(r);
  return r;
}

}  // namespace

HealthExchangeInfo Exchange::run() {
  check_inputs();
  std::error_code ec;
  if (!fs::exists(p.db_path, ec)) {
    add(FAIL, "No data downloaded yet", "", std::string(DOWNLOAD_FIX));
    return HealthExchangeInfo::object();
  }
  if (fs::is_directory(p.db_path, ec)) {
    // SQLite would only say "disk I/O error" of it, which reads like a failing drive.
    const std::string file = p.db_path.filename().string();
    folder_ = true;
    add(FAIL, fmt::format("Database {} is a folder, not a database file", file), "",
        fmt::format("Move the folder {} out of the data folder; if the database file is inside it, put the file "
                    "back in its place. Until then the update stops for {} with an error. Send this report if you "
                    "did not make that folder.",
                    file, x));
    check_backup();
    return HealthExchangeInfo::object();
  }
  const RunnerCloser closer(*this);
  HealthExchangeInfo info;
  try {
    // An emptied file opens as a database without tables: it is damage like any other.
    if (fs::is_regular_file(p.db_path, ec) && fs::file_size(p.db_path, ec) == 0 && !ec) {
      emptied_ = true;
      throw store::StoreError(SQLITE_NOTADB, "the file is empty");
    }
    info = database_checks();
  } catch (const store::StoreError& e) {
    // The checks that need the database stop at their first failing read; what they found
    // stays, and the database itself is named with what happens next.
    close_runner();
    _database_finding(e.code(), e.what());
    check_backup();
    return HealthExchangeInfo::object();
  }
  if (info.empty()) return info;  // no trading day yet: that one finding says it all
  // A deep run checks the backups as the restore would, inside the integrity step: the database
  // first, the backups in the time that is left.
  if (deep && progress) progress(x + ": database integrity");
  if (deep) check_integrity();
  check_backup();
  return info;
}

HealthExchangeInfo Exchange::database_checks() {
  const auto stage = [this](std::string_view piece) {
    if (progress) progress(x + std::string(piece));
  };
  open();
  const auto newest = store->last_ok_day();
  if (!newest) {
    add(FAIL, "No trading day downloaded yet", "", std::string(DOWNLOAD_FIX));
    return HealthExchangeInfo::object();
  }
  last = *newest;
  HealthExchangeInfo info = HealthExchangeInfo::object();
  info["last_day"] = last;

  stage(": data");
  check_fresh();
  check_last_day_size();
  new_days = days_since_last_check();
  info["new_days"] = new_days;

  std::vector<std::string> formats;
  for (const auto& [key, ticked] : s.exports)
    if (ticked) formats.push_back(key);
  display = _display();

  stage(": export folders");
  find_left_out(formats);
  check_folders(formats);
  if (std::find(formats.begin(), formats.end(), "metastock") != formats.end()) check_foreign_metastock();
  check_export_state();
  // The files of a format left out for its folder cannot be looked at, or lack the days the
  // folder finding names: the checks of single files look at the others.
  const std::vector<std::string> shown = present(formats);
  if (std::find(shown.begin(), shown.end(), "metastock") != shown.end()) check_ms_index();
  stage(": sample stocks");
  check_samples(shown);
  stage(": splits / bonuses");
  check_actions(shown);

  stage(": accuracy");
  accuracy::ExchangeAccuracy acc(*this);
  acc.check_ex_dates();
  acc.check_prev_close();
  acc.check_symbol_changes();
  info["rebuild_checked"] = rebuild(acc, shown);
  acc.save_details();

  if (s.indices) check_indices();
  return info;
}

std::string Exchange::rebuild(accuracy::ExchangeAccuracy& acc, const std::vector<std::string>& formats) {
  try {
    return acc.check_rebuild(formats);
  } catch (const std::system_error& e) {
    // The rebuilt files go to a temporary folder: a full or refused disk there says nothing
    // about the exported files, and the other checks still have their say.
    add(WARN, "Rebuild check could not run", e.what(), "Free some disk space, then run Health status again.");
    return previous_rebuild_stamp(prev, x);
  }
}

HealthReport run(const config::Settings& s, const RunOptions& o) {
  platform::Clock& clock = o.clock ? *o.clock : platform::real_clock();
  const Exchange::ProgressFn progress = o.progress ? o.progress : [](const std::string&) {};
  const auto now = o.now.value_or(clock.wall());
  const util::DateTime local = util::local_now(now);

  std::error_code ec;
  // An empty folder where the data folder was (a drive that is away) is looked at no more than
  // a missing one, and gets no lock file or report either.
  const bool lost = s.data_folder_lost();
  const bool have_folder = !s.data_dir.empty() && !lost && fs::is_directory(s.data_dir, ec);
  // Held to the end: the report goes into no folder that takes the data folder's place.
  std::optional<util::FolderGuard> held;
  if (have_folder) {
    try {
      held.emplace(config::hold_data_folder(s));
    } catch (const util::FolderLost&) {
      // Gone this very moment: saving the report says so.
    }
  }
  // Held to the end: an update or export that starts meanwhile waits for this check.
  const std::optional<platform::JobLock> lock = have_folder ? check_lock(s.data_dir) : std::nullopt;
  const bool read_only = have_folder && util::on_read_only_drive(s.data_dir);

  Report rep;
  const HealthReport prev = previous(s);
  Json exchanges = Json::object();
  if (s.data_dir.empty()) {
    rep.add(std::string(GENERAL), std::string(FAIL), "No data folder chosen", "", "Choose it in Settings.");
  } else if (!have_folder) {
    if (!lost && fs::exists(s.data_dir, ec)) {
      rep.add(std::string(GENERAL), std::string(FAIL), fmt::format("Data folder {} is a file, not a folder", s.data_dir),
              "", "Choose the data folder in Settings.");
    } else {
      // Most often an external drive that is not plugged in: choosing a new, empty folder would
      // download the whole history again.
      // Its drive back at another path is named there, as the update names it.
      std::string line = config::lost_folder_message(s);
      const bool unknown = config::unknown_drive_text(s.data_dir, util::drive_from_text(s.data_dir_drive)).has_value();
      if (line != config::lost_folder_message(s.data_dir)) {
        if (line.ends_with('.')) line.pop_back();
        rep.add(std::string(GENERAL), std::string(FAIL), std::move(line), "",
                unknown ? "Make the folder again, or choose it in Settings, then check again."
                        : "Mount the drive where it was, or choose the folder at its new place in Settings, then check "
                          "again.");
      } else {
        rep.add(std::string(GENERAL), std::string(FAIL), fmt::format("Data folder {} cannot be found", s.data_dir), "",
                "If it is on an external drive, connect the drive and check again; choose another folder in Settings "
                "only if you moved it.");
      }
    }
    const HealthFinding disk = _settings_disk_finding();
    rep.add(disk.section, disk.level, disk.title, disk.detail, disk.fix);
    _check_task(rep);
  } else {
    // Nothing can be kept there: not an update's day, an export's file nor this report. The
    // checks still read what is there.
    if (read_only)
      rep.add(std::string(GENERAL), std::string(FAIL), config::read_only_data_folder_message(s.data_dir),
              "No update, export or health report can be saved until the drive can be written again.",
              "A desktop mounts a drive read-only when its file system is damaged: check or repair the drive, or "
              "mount it writable again, then run an update.");
    // A full data drive explains much of what may follow, so it is said first.
    const HealthFinding disk = _disk_finding(s);
    const bool disk_first = disk.level == FAIL;
    if (disk_first) rep.add(disk.section, disk.level, disk.title, disk.detail, disk.fix);
    exchanges = check_exchanges(s, rep, prev, now, o, progress, clock);
    if (s.enabled_exchanges().empty())
      rep.add(std::string(GENERAL), std::string(WARN), "No exchange is ticked", "", "Tick NSE and/or BSE in Settings.");
    if (has_data(exchanges, "NSE") && has_data(exchanges, "BSE")) compare(s, rep, now, o, progress);
    stop_point(o);
    progress("log and disk");
    _check_log(s, rep, log_since(prev, local));
    if (!disk_first) rep.add(disk.section, disk.level, disk.title, disk.detail, disk.fix);
    // A data folder on a read-only drive is said above, its backups folder with it.
    if (!read_only) _check_backups_folder(s, rep);
    _check_task(rep);
  }

  const bool full = o.full.value_or(s.full_health);
  HealthReport r = record(s, rep, local, std::move(exchanges), full);
  if (o.save && have_folder && !read_only) {
    try {
      r["file"] = _save(s, r).string();
    } catch (const SaveError& e) {
      // The report is still shown, with the reason it is not on disk; its result counts it.
      run_logger.warning("Health report not saved: {}", e.what());
      rep.add(std::string(GENERAL), std::string(WARN), fmt::format("The report could not be saved ({})", e.what()),
              "", save_fix(e.code()));
      r = record(s, rep, local, std::move(r["exchanges"]), full);
    }
  }
  return r;
}

}  // namespace kestrix::health
