// One job at a time per data folder, and no health check beside a job.
//
// JOB_LOCK_FILE in the data folder carries two locks, each on one byte of the file: Linux
// open-file-description locks, which the operating system drops when the holder ends, however
// it ends (a crashed job never leaves the folder locked), and which belong to one opening of
// the file, so that two jobs of one process exclude each other as two processes do.
// - The job slot: an update or an export holds it for its whole length. A second update or
//   export does not wait: it learns at once that the folder is busy and ends without touching
//   anything.
// - The folder: held for its whole length by whoever reads the data folder's state as a whole:
//   an update or export (taken after its slot) and a health check. A health check never waits:
//   while an update or export holds or waits for the folder it does not run, since it would
//   judge half-written files. An update or export that finds a health check holding the folder
//   waits for the check to end and then runs: a scheduled update is never lost to a check.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "kestrix/util/fs.hpp"

namespace kestrix::platform {

inline constexpr const char* JOB_LOCK_FILE = "kestrix.lock";

class JobLock {
 public:
  // What keeps a health check from running: an update or export that runs or waits to run, or
  // another health check.
  enum class Busy { job, check };

  // For an update or export: the job slot without waiting (nothing when another update or
  // export has it), then the folder, waiting while a health check holds it; `waiting` is
  // called once before such a wait. The folder is made when missing. Throws std::system_error
  // or std::filesystem::filesystem_error when the folder or the lock file cannot be made.
  static std::optional<JobLock> try_take(const std::filesystem::path& folder,
                                         const std::function<void()>& waiting = {});
  // For a health check: the folder without waiting, unless an update or export holds its slot.
  // Throws as try_take.
  static std::variant<JobLock, Busy> try_take_for_check(const std::filesystem::path& folder);

  JobLock(JobLock&&) noexcept = default;
  JobLock& operator=(JobLock&&) noexcept = default;
  ~JobLock() = default;  // closing the file releases its locks

 private:
  explicit JobLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

// Whether an update, an export or a health check holds the folder now; takes nothing and makes
// nothing. False when that cannot be told (no lock file, a folder that cannot be read).
bool folder_in_use(const std::filesystem::path& folder);

// "Another update is running on <folder>; try again when it has finished."
std::string busy_message(const std::filesystem::path& folder);
// What a health check says when `busy` keeps it from running: "An update is running on
// <folder>; check again when it has finished.", or the same of another health check.
std::string check_busy_message(const std::filesystem::path& folder, JobLock::Busy busy);

}  // namespace kestrix::platform
