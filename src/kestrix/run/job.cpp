#include "kestrix/run/job.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/platform/job_lock.hpp"
#include "kestrix/run/cause.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"
#include "kestrix/util/type_name.hpp"

namespace kestrix::job {
namespace {

// The folder held and its lock taken, or nothing after telling the sink why not.
struct Claim {
  std::optional<util::FolderGuard> held;
  std::optional<platform::JobLock> lock;
};

bool claim(const config::Settings& s, bool export_only, Sink& sink, Claim& c) {
  // Taking the folder's lock would make the folder again, empty, in the wrong place, and a new
  // folder there would fetch the whole history again.
  if (s.data_folder_lost()) {
    sink.not_started(NotStarted::folder_lost, config::lost_folder_message(s));
    return false;
  }
  // A desktop mounts a drive read-only when its file system is damaged: nothing the job does can
  // be kept there, and the drive, not a file, is what the user must see to.
  if (s.data_folder_read_only()) {
    sink.not_started(NotStarted::read_only, config::read_only_data_folder_message(s.data_dir));
    return false;
  }
  try {
    // A folder that holds the data is held before the lock's file goes in; a new one once the
    // lock has made it.
    std::error_code ec;
    if (std::filesystem::is_directory(s.data_dir, ec)) c.held.emplace(config::hold_data_folder(s));
    // One job per data folder, the scheduled update's and the window's alike: two would write
    // the same files at once. A health check holding the folder ends soon: the job waits for it.
    c.lock = platform::JobLock::try_take(s.data_dir, [&] {
      sink.waiting(fmt::format("A health check is running on {}; the {} starts when it has finished.", s.data_dir,
                               export_only ? "export" : "update"));
    });
    if (c.lock && !c.held) c.held.emplace(config::hold_data_folder(s));
  } catch (const util::FolderLost& e) {
    sink.not_started(NotStarted::folder_lost, e.what());
    return false;
  } catch (const std::exception& e) {
    sink.not_started(NotStarted::unusable, fmt::format("Data folder {} cannot be used: {}", s.data_dir, e.what()));
    return false;
  }
  if (!c.lock) {
    sink.not_started(NotStarted::busy, platform::busy_message(s.data_dir));
    return false;
  }
  return true;
}

std::thread exchange_thread(Sink& sink, const std::string& x, std::size_t i) {
  return std::thread([&sink, &x, i] {
    logging::set_thread_name(util::ascii_lower(x) + "-run");
    sink.exchange(x, i);
  });
}

void run_exchanges(const config::Settings& s, Sink& sink) {
  const std::vector<std::string> xs = s.enabled_exchanges();
  if (s.run_parallel && xs.size() > 1) {
    std::vector<std::thread> threads;
    // Joins what was started also when starting the next thread fails.
    struct JoinAll {
      std::vector<std::thread>& ts;
      ~JoinAll() {
        for (auto& t : ts)
          if (t.joinable()) t.join();
      }
    } join_all{threads};
    for (std::size_t i = 0; i < xs.size(); ++i) threads.push_back(exchange_thread(sink, xs[i], i));
  } else {
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (sink.stop_requested()) break;
      exchange_thread(sink, xs[i], i).join();
    }
  }
}

// The job's data folder is not at its path any more, or is lost (an unplugged drive).
bool data_folder_gone(const config::Settings& s) {
  std::error_code ec;
  return !std::filesystem::is_directory(s.data_dir, ec) || s.data_folder_lost();
}

Outcome thrown(Outcome::Kind kind, const std::exception& e) {
  Outcome o;
  o.kind = kind;
  o.what = e.what();
  return o;
}

Outcome download_failed(const pipeline::DownloadFailed& e) {
  Outcome o = thrown(Outcome::Kind::download_failed, e);
  o.got_days = e.got_days();
  if (const auto* u = dynamic_cast<const pipeline::Unreachable*>(&e)) {
    o.kind = Outcome::Kind::unreachable;
    o.reason = u->reason();
    o.missing = u->missing();
  } else if (dynamic_cast<const pipeline::TradingDayMissing*>(&e)) {
    o.kind = Outcome::Kind::trading_day_missing;
  }
  return o;
}

// Cut at exit, the weekly backup's check would leave no backup, and every later run would copy
// the whole database again: it is waited for, unless the user stops the job (a check left
// running is told by the next job that ends).
std::vector<maintenance::CheckFailure> background_checks(Sink& sink) {
  maintenance::wait_for_checks([&sink] { return sink.stop_requested(); });
  return maintenance::take_check_failures();
}

}  // namespace

Outcome attempt(const config::Settings& s, std::string_view x, const std::function<nlohmann::ordered_json()>& body) {
  try {
    return returned(body());
  } catch (const nse_client::Blocked& e) {
    return thrown(Outcome::Kind::refused, e);
  } catch (const pipeline::DownloadFailed& e) {
    return download_failed(e);
  } catch (const util::FolderLost& e) {
    Outcome o = thrown(Outcome::Kind::folder_lost, e);
    o.folder = e.folder();
    o.data_folder_gone =
        e.folder().lexically_normal() == std::filesystem::path(s.data_dir).lexically_normal() || data_folder_gone(s);
    return o;
  } catch (const std::exception& e) {
    Outcome o = thrown(Outcome::Kind::failed, e);
    o.type = util::short_type_name(typeid(e));
    o.cause = cause_of(e);
    o.data_folder_gone = data_folder_gone(s);
    // A drive that went read-only under the run (the system does so when its file system meets
    // an error) refused the write: that is what the user must see to, not the error's own words.
    o.read_only_drive = !o.data_folder_gone && (refused_read_only(e) || (!o.cause && refuses_writes(s.data_dir)));
    if (o.read_only_drive && !o.cause) o.cause = read_only_drive_cause(s.data_dir);
    o.failed_line = run_failed_line(x, e, o.cause);
    return o;
  } catch (...) {
    Outcome o;
    o.kind = Outcome::Kind::unknown;
    o.failed_line = fmt::format("{} run failed\nunknown error", x);
    return o;
  }
}

Outcome returned(nlohmann::ordered_json result) {
  Outcome o;
  o.undone = undone(result);
  o.result = std::move(result);
  if (o.undone.any()) o.kind = Outcome::Kind::incomplete;
  return o;
}

Undone undone(const nlohmann::ordered_json& result) {
  Undone u;
  if (!result.is_object()) return u;
  u.files = files_not_written(result);
  const auto safety = result.find("safety");
  if (safety != result.end() && safety->is_string()) {
    u.backup = *safety == maintenance::BACKUP_FAILED;
    u.database = *safety == maintenance::DAMAGED;
  }
  const auto listed = [&](const char* key) {
    const auto it = result.find(key);
    return it != result.end() && ((it->is_array() && !it->empty()) || (it->is_number() && it->get<double>() > 0));
  };
  u.files_wait = listed("lost_folders") || listed("read_only_folders") || listed("unknown_drive_folders") ||
                 listed("refused");
  return u;
}

int exit_status(Outcome::Kind kind) {
  switch (kind) {
    case Outcome::Kind::done: return EXIT_DONE;
    case Outcome::Kind::refused: return EXIT_REFUSED;
    default: return EXIT_ERROR;
  }
}

bool needs_the_user(const Outcome& o) {
  switch (o.kind) {
    case Outcome::Kind::incomplete: return o.undone.files_wait || o.undone.backup || o.undone.database;
    case Outcome::Kind::folder_lost: return true;
    case Outcome::Kind::failed: return o.cause.has_value();
    default: return false;
  }
}

bool files_not_written(const nlohmann::ordered_json& result) {
  if (!result.is_object()) return false;
  if (result.contains("not_saved")) return true;
  const auto it = result.find("not_written");
  const auto listed = [&](const char* key) {
    const auto at = result.find(key);
    return at != result.end() && at->is_array() && !at->empty();
  };
  return (it != result.end() && it->is_number() && it->get<double>() > 0) || listed("lost_folders") ||
         listed("read_only_folders") || listed("unknown_drive_folders");
}

void run(const config::Settings& s, bool export_only, Sink& sink, const EndChecks& checks) {
  auto background = checks.background;
  if (!background) background = [&sink] { return background_checks(sink); };
  Claim c;
  if (!claim(s, export_only, sink, c)) return;
  sink.started();
  run_exchanges(s, sink);
  if (!util::still_there(*c.held)) {
    // The runs stopped at their first write after the drive went; nothing more goes into the
    // folder's path. The log goes on in the settings folder, where it can be read meanwhile.
    logging::move_log(config::settings_dir() / "logs");
    // A check of a backup in the folder that went has nothing to keep; its line is in the log.
    background();
    sink.folder_lost_during_run(config::lost_folder_message(s));
    return;
  }
  std::int64_t differ = 0;
  try {
    if (checks.cross_check) differ = checks.cross_check(s);
  } catch (...) {
    // The check reports its own failures; nothing stops the job's end.
  }
  sink.finished(differ);
  sink.checks_ended(background());
}

}  // namespace kestrix::job
