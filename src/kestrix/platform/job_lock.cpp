#include "kestrix/platform/job_lock.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kestrix/util/disk.hpp"
#include "kestrix/util/folder_guard.hpp"

namespace kestrix::platform {

namespace {

// The bytes of JOB_LOCK_FILE that stand for the two locks.
constexpr off_t SLOT_BYTE = 0;
constexpr off_t FOLDER_BYTE = 1;

struct flock byte_lock(off_t byte, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fl;  // l_pid stays 0, as locks of an open file description require
}

[[noreturn]] void fail(int err, const std::filesystem::path& file) {
  throw std::system_error(err, std::generic_category(), fmt::format("cannot lock {}", file.string()));
}

util::UniqueFd open_lock_file(const std::filesystem::path& folder) {
  util::make_folders(folder);
  const std::filesystem::path file = folder / JOB_LOCK_FILE;
  util::UniqueFd fd(util::disk().open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0)
    throw std::system_error(errno, std::generic_category(), fmt::format("cannot open {}", file.string()));
  return fd;
}

// Takes the byte's write lock; false when another holder has it and `wait` is false.
bool lock_byte(int fd, off_t byte, bool wait, const std::filesystem::path& folder) {
  struct flock fl = byte_lock(byte, F_WRLCK);
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (!wait && (errno == EAGAIN || errno == EACCES)) return false;
    fail(errno, folder / JOB_LOCK_FILE);
  }
}

// Whether another opening of the file holds the byte; takes nothing.
bool byte_held(int fd, off_t byte, const std::filesystem::path& folder) {
  struct flock fl = byte_lock(byte, F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) fail(errno, folder / JOB_LOCK_FILE);
  return fl.l_type != F_UNLCK;
}

}  // namespace

std::optional<JobLock> JobLock::try_take(const std::filesystem::path& folder, const std::function<void()>& waiting) {
  util::UniqueFd fd = open_lock_file(folder);
  if (!lock_byte(fd.get(), SLOT_BYTE, false, folder)) return std::nullopt;
  if (!lock_byte(fd.get(), FOLDER_BYTE, false, folder)) {
    if (waiting) waiting();
    lock_byte(fd.get(), FOLDER_BYTE, true, folder);
  }
  return JobLock(std::move(fd));
}

std::variant<JobLock, JobLock::Busy> JobLock::try_take_for_check(const std::filesystem::path& folder) {
  util::UniqueFd fd = open_lock_file(folder);
  if (!lock_byte(fd.get(), FOLDER_BYTE, false, folder))
    return byte_held(fd.get(), SLOT_BYTE, folder) ? Busy::job : Busy::check;
  // An update that holds its slot waits for the folder: it goes first. Looking takes nothing,
  // so an update starting now never finds its slot taken by this test.
  if (byte_held(fd.get(), SLOT_BYTE, folder)) return Busy::job;
  return JobLock(std::move(fd));
}

bool folder_in_use(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / JOB_LOCK_FILE;
  const util::UniqueFd fd(util::disk().open(file, O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return false;
  try {
    return byte_held(fd.get(), SLOT_BYTE, folder) || byte_held(fd.get(), FOLDER_BYTE, folder);
  } catch (const std::system_error&) {
    return false;
  }
}

std::string busy_message(const std::filesystem::path& folder) {
  return fmt::format("Another update is running on {}; try again when it has finished.", folder.string());
}

std::string check_busy_message(const std::filesystem::path& folder, JobLock::Busy busy) {
  return fmt::format("{} is running on {}; check again when it has finished.",
                     busy == JobLock::Busy::job ? "An update" : "Another health check", folder.string());
}

}  // namespace kestrix::platform
