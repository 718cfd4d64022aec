// One job on the data folder: the frame that the run without a window and the window's update and
// re-export share.
//
// A job claims the data folder, takes its job lock, runs every ticked exchange on a thread of its
// own, looks whether the folder is still the one it claimed, and says how it ended. The frame
// holds the order of these steps and every rule between them; where the lines go (the log and
// standard error, or the window's queue and notes) and what one exchange's run does are the
// Sink's.
//
// The frame, in order:
//  1. A data folder found lost (data_folder_lost): Sink::not_started(folder_lost, the lost-folder
//     line); nothing is made at its path. One on a drive mounted read-only: not_started(read_only,
//     config::read_only_data_folder_message).
//  2. The folder is held (util::FolderGuard) from here to the job's end, so that a folder taking
//     its place meanwhile gets nothing: one that holds the data before the lock's file goes in, a
//     new one once the lock has made it. The job lock is taken; a health check holding the folder
//     is waited for, after Sink::waiting. The folder lost meanwhile: not_started(folder_lost, the
//     guard's line); any other error: not_started(unusable, "Data folder <path> cannot be used:
//     <error>"); another job on the folder: not_started(busy, platform::busy_message).
//  3. Sink::started, then one thread per exchange of the settings' enabled_exchanges, named the
//     exchange in lower case followed by "-run", each calling Sink::exchange. With run_parallel
//     and more than one exchange all run at once; otherwise one after the other, the next one
//     started only while Sink::stop_requested is false. A sink runs its exchange through
//     attempt, which tells how it ended (Outcome).
//  4. When every thread has ended: the data folder gone from its path or replaced means the runs
//     stopped at their first write after it went; the log moves to the settings folder, the
//     background checks are waited for and Sink::folder_lost_during_run gets the lost-folder
//     line. Otherwise the NSE/BSE cross-check runs (EndChecks::cross_check), then
//     Sink::finished with the rows it listed; then the background checks started during the job
//     (the weekly backup's check) are waited for, and Sink::checks_ended gets those that failed.
// The lock and the hold end when run returns, after the last call of the sink.
//
// Threads: run is called on the job's thread and calls every Sink function there, but for
// Sink::exchange, which runs on that exchange's thread, at the same time as the other exchanges'
// when they run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrix/store/config.hpp"
#include "kestrix/store/maintenance.hpp"

namespace kestrix::job {

// Why a job did not start.
enum class NotStarted {
  folder_lost,  // the data folder cannot be found (an unplugged drive, a moved folder)
  read_only,    // the data folder's drive is mounted read-only
  unusable,     // the folder or its lock file cannot be made or read
  busy,         // another update or export holds the folder
};

// The exit statuses of the run without a window that an exchange's outcome gives (exit_status).
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_ERROR = 1;
inline constexpr int EXIT_REFUSED = 2;

// What a run that returned left undone, read from its result (pipeline::RunResult): each is told
// at both ends, as an exit status of 1 and in the window's notes.
struct Undone {
  bool files = false;     // files_not_written
  bool backup = false;    // the weekly backup could not be made (safety BACKUP_FAILED)
  bool database = false;  // the database is damaged and no backup could restore it (safety DAMAGED)
  // Of the files, some wait for the user, not for the next run: formats whose folders are away or
  // on a drive mounted read-only, files with something that is no file in their place ("refused").
  bool files_wait = false;
  bool any() const { return files || backup || database; }
};
Undone undone(const nlohmann::ordered_json& result);

// How one exchange's run ended: what it returned, or the exception it threw, read once.
struct Outcome {
  enum class Kind {
    done,                 // returned; its result tells of nothing left undone
    incomplete,           // returned, but left something undone (Undone)
    refused,              // nse_client::Blocked: the exchange refused the program
    download_failed,      // pipeline::DownloadFailed: days failed (the download step logged them)
    unreachable,          // pipeline::Unreachable: the exchange could not be reached
    trading_day_missing,  // pipeline::TradingDayMissing: a trading day has no file
    folder_lost,          // util::FolderLost: the data folder or an export folder went
    failed,               // any other exception
    unknown,              // something thrown that is not an exception
  };
  Kind kind = Kind::done;
  // done and incomplete: the run's result, and what it left undone.
  nlohmann::ordered_json result;
  Undone undone;
  // The exception's text; empty for done, incomplete and unknown.
  std::string what;
  // failed: the short name of the exception's type, and its cause (cause_of, or the data
  // folder's drive found mounted read-only after the error: the write it refused).
  std::string type;
  std::optional<std::string> cause;
  bool read_only_drive = false;
  // failed and unknown: the log's error line (run_failed_line, "<x> run failed\nunknown error").
  std::string failed_line;
  // folder_lost: the folder that went.
  std::filesystem::path folder;
  // folder_lost: the lost folder is the data folder, or the data folder is gone; failed: the
  // data folder is gone (the failure is a write after it went).
  bool data_folder_gone = false;
  // download_failed and its kinds: some days were stored (DownloadFailed::got_days).
  bool got_days = true;
  // unreachable: why, and the trading days left missing.
  std::string reason;
  std::int64_t missing = 0;
};

// Runs body, one run of exchange x over the settings s, and says how it ended. Nothing body
// throws leaves attempt.
Outcome attempt(const config::Settings& s, std::string_view x, const std::function<nlohmann::ordered_json()>& body);

// The outcome of a run that returned result: done, or incomplete with what it left undone.
Outcome returned(nlohmann::ordered_json result);

// How the job's end weighs each kind of outcome, the same at both ends: the run without a window
// exits with the highest status of its exchanges, EXIT_DONE for done alone, EXIT_REFUSED for
// refused and EXIT_ERROR for every other kind; the window ends a job in which any exchange's
// status is not EXIT_DONE "Finished with a problem", its bar at 0.
int exit_status(Outcome::Kind kind);

// Whether what the outcome left needs the user before a later run can mend it, so that "try
// again later" is no advice: files waiting for the user (Undone::files_wait), a backup not made,
// a database no backup restored, an export folder that went, a data folder's drive that cannot
// hold the database or is mounted read-only. False for done and for what the next run may mend
// by itself (the exchange, the network, a file the disk did not take).
bool needs_the_user(const Outcome& o);

class Sink {
 public:
  virtual ~Sink() = default;
  // A health check holds the folder; the job starts when it has finished. line: "A health check
  // is running on <folder>; the update (or export) starts when it has finished."
  virtual void waiting(const std::string& line) = 0;
  // The job ended before any exchange ran; nothing was written into the data folder.
  virtual void not_started(NotStarted why, const std::string& line) = 0;
  // The job holds the folder and its lock; no exchange has run yet.
  virtual void started() = 0;
  // Whether the user asked the job to stop: the exchanges not begun yet are not run.
  virtual bool stop_requested() { return false; }
  // Runs exchange i of the enabled exchanges (x) on its own thread. Must not throw.
  virtual void exchange(const std::string& x, std::size_t i) = 0;
  // The data folder went away during the runs; line: the lost-folder line. The log is in the
  // settings folder by now.
  virtual void folder_lost_during_run(const std::string& line) = 0;
  // Every exchange has ended and the data folder is still the claimed one (and still held); the
  // cross-check listed `differ` rows (0 also when it did not run or failed).
  virtual void finished(std::int64_t differ) = 0;
  // After finished: the background checks of the job have ended; failed lists those that found
  // a problem, each with the line it logged.
  virtual void checks_ended(const std::vector<maintenance::CheckFailure>& failed) = 0;
};

// The checks of a job's end.
struct EndChecks {
  // The NSE/BSE close cross-check: the number of rows it listed. None runs when null; an
  // exception counts as 0 rows (the check reports its own failures).
  std::function<std::int64_t(const config::Settings&)> cross_check;
  // Waits for the background checks and takes those that failed; null: maintenance's own
  // (wait_for_checks, take_check_failures).
  std::function<std::vector<maintenance::CheckFailure>()> background;
};

// Whether one exchange's run result (pipeline::RunResult) tells of files its export could not
// write or put on the disk ("not_written", "not_saved"), or of formats it left out because their
// folders cannot be found or lie on a drive mounted read-only ("lost_folders",
// "read_only_folders", "unknown_drive_folders"): the run did not do its whole job, however the
// rest of it went.
bool files_not_written(const nlohmann::ordered_json& result);

// Runs one job over the settings s, which outlive it. export_only names it a re-export in the
// waiting line. Throws only when an exchange's thread cannot be started, after joining those
// that were.
void run(const config::Settings& s, bool export_only, Sink& sink, const EndChecks& checks = {});

}  // namespace kestrix::job
