#include "kestrix/platform/job_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace kestrix::platform {

std::optional<JobLock> JobLock::try_take(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / JOB_LOCK_FILE;
  util::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0)
    throw std::system_error(errno, std::generic_category(), fmt::format("cannot open {}", file.string()));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return JobLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), fmt::format("cannot lock {}", file.string()));
  }
}

std::string busy_message(const std::filesystem::path& folder) {
  return fmt::format("Another update is running on {}; try again when it has finished.", folder.string());
}

}  // namespace kestrix::platform
