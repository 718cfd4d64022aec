// One job at a time per data folder.
//
// A job that writes into the data folder (the update, the re-export) holds an exclusive
// advisory lock (flock) on JOB_LOCK_FILE in that folder for its whole length. A second job, in
// this process or another, does not wait: it learns at once that the folder is busy and ends
// without touching anything. The operating system drops the lock when the holder ends, however
// it ends, so a crashed job never leaves the folder locked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kestrix/util/fs.hpp"

namespace kestrix::platform {

inline constexpr const char* JOB_LOCK_FILE = "kestrix.lock";

class JobLock {
 public:
  // Takes the lock of `folder` without waiting (the folder is made when missing); nothing when
  // another holder has it. Throws std::system_error or std::filesystem::filesystem_error when
  // the folder or the lock file cannot be made.
  static std::optional<JobLock> try_take(const std::filesystem::path& folder);

  JobLock(JobLock&&) noexcept = default;
  JobLock& operator=(JobLock&&) noexcept = default;
  ~JobLock() = default;  // closing the file releases the lock

 private:
  explicit JobLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

// "Another update is running on <folder>; try again when it has finished."
std::string busy_message(const std::filesystem::path& folder);

}  // namespace kestrix::platform
