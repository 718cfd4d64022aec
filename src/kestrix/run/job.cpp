#include "kestrix/run/job.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "kestrix/logging.hpp"
#include "kestrix/platform/job_lock.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"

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
    sink.not_started(NotStarted::unusable, config::read_only_data_folder_message(s.data_dir));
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

}  // namespace

bool files_not_written(const nlohmann::ordered_json& result) {
  if (!result.is_object()) return false;
  if (result.contains("not_saved")) return true;
  const auto it = result.find("not_written");
  const auto lost = result.find("lost_folders");
  const auto read_only = result.find("read_only_folders");
  return (it != result.end() && it->is_number() && it->get<double>() > 0) ||
         (lost != result.end() && lost->is_array() && !lost->empty()) ||
         (read_only != result.end() && read_only->is_array() && !read_only->empty());
}

void run(const config::Settings& s, bool export_only, Sink& sink) {
  Claim c;
  if (!claim(s, export_only, sink, c)) return;
  sink.started();
  run_exchanges(s, sink);
  if (!util::still_there(*c.held)) {
    // The runs stopped at their first write after the drive went; nothing more goes into the
    // folder's path. The log goes on in the settings folder, where it can be read meanwhile.
    logging::move_log(config::settings_dir() / "logs");
    sink.folder_lost_during_run(config::lost_folder_message(s));
    return;
  }
  sink.finished();
}

}  // namespace kestrix::job
