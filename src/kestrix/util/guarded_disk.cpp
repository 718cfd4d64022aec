/*
 * Puts a path check in front of disk operations by wrapping one Disk in another. Path operations
 * that change something call check_folder_of or check_folders_of, then forward to base_; queries
 * and calls on an open descriptor forward directly. guard_disk finds or makes the wrapper for the
 * current disk and installs it, and unguard_disk restores the base, with made() and installed as
 * the state the two share.
 */
#include "kestrix/util/guarded_disk.hpp"

#include <fcntl.h>

#include <map>
#include <memory>

#include "kestrix/util/folder_guard.hpp"

namespace kestrix::util {

namespace fs = std::filesystem;

namespace {

// Tested as a mask, where one bit is enough: O_RDONLY | O_CREAT asks because it can make a file,
// while O_RDONLY | O_CLOEXEC gives 0 and goes straight through.
constexpr int WRITING = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

// The GuardedDisk over each disk it was put over, made once and never destroyed: a writer on
// another thread may still be inside one as it is taken out. Guarded by the folder registry's
// lock (the caller of guard_disk and unguard_disk).
std::map<Disk*, std::unique_ptr<GuardedDisk>>& made() {
  // Allocated and not deleted, so no destructor at exit can pull a wrapper from under a thread
  // still using it.
  static auto* m = new std::map<Disk*, std::unique_ptr<GuardedDisk>>;
  return *m;
}
GuardedDisk* installed = nullptr;  // the one guard_disk put in place, while it is there

}  // namespace

int GuardedDisk::open(const fs::path& path, int flags, mode_t mode, const fs::path& shown) {
  if ((flags & WRITING) != 0) check_folder_of(path);
  return base_.open(path, flags, mode, shown);
}

ssize_t GuardedDisk::read(int fd, void* buf, std::size_t n) { return base_.read(fd, buf, n); }

// The descriptor is bound to its file whatever now stands at the path, so asking belongs to the
// call that opened it.
int GuardedDisk::write(int fd, std::string_view bytes, const fs::path& shown, off_t at) {
  return base_.write(fd, bytes, shown, at);
}

int GuardedDisk::sync(int fd) { return base_.sync(fd); }

int GuardedDisk::start_writeback(int fd) { return base_.start_writeback(fd); }

int GuardedDisk::truncate(int fd, off_t size, const fs::path& shown) { return base_.truncate(fd, size, shown); }

int GuardedDisk::syncfs(int fd) { return base_.syncfs(fd); }

int GuardedDisk::rename(const fs::path& from, const fs::path& to, unsigned flags) {
  check_folders_of(from, to);
  return base_.rename(from, to, flags);
}

int GuardedDisk::link(const fs::path& from, const fs::path& to) {
  check_folders_of(from, to);
  return base_.link(from, to);
}

int GuardedDisk::link_open(int fd, const fs::path& to) {
  check_folder_of(to);
  return base_.link_open(fd, to);
}

int GuardedDisk::make_folder(const fs::path& path, mode_t mode) {
  check_folder_of(path);
  return base_.make_folder(path, mode);
}

int GuardedDisk::temporary_file(std::string& name, int suffix_len, const fs::path& shown) {
  // Asked before the base call, which may rewrite name; the folder part is what counts here.
  check_folder_of(name);
  return base_.temporary_file(name, suffix_len, shown);
}

int GuardedDisk::temporary_folder(std::string& name) {
  check_folder_of(name);
  return base_.temporary_folder(name);
}

int GuardedDisk::remove(const fs::path& path) {
  check_folder_of(path);
  return base_.remove(path);
}

int GuardedDisk::remove_folder(const fs::path& path) {
  check_folder_of(path);
  return base_.remove_folder(path);
}

int GuardedDisk::set_times(const fs::path& path, const struct timespec times[2]) {
  check_folder_of(path);
  return base_.set_times(path, times);
}

int GuardedDisk::access(const fs::path& path, int mode) { return base_.access(path, mode); }

int GuardedDisk::chmod(const fs::path& path, mode_t mode) {
  check_folder_of(path);
  return base_.chmod(path, mode);
}

int GuardedDisk::set_mode(int fd, mode_t mode) { return base_.set_mode(fd, mode); }

int GuardedDisk::set_owner(int fd, uid_t owner, gid_t group) { return base_.set_owner(fd, owner, group); }

int GuardedDisk::statfs(const fs::path& path, struct statvfs& out) { return base_.statfs(path, out); }

int GuardedDisk::space(const fs::path& path, fs::space_info& out) { return base_.space(path, out); }

bool GuardedDisk::mount_root(const fs::path& folder) { return base_.mount_root(folder); }

int GuardedDisk::mounts(std::string& out) { return base_.mounts(out); }

int GuardedDisk::volume_id(const fs::path& source, std::string& out) { return base_.volume_id(source, out); }

bool GuardedDisk::drive_folder(const fs::path& folder) { return base_.drive_folder(folder); }

void GuardedDisk::pause(double seconds) { base_.pause(seconds); }

void guard_disk() {
  Disk& now = disk();
  if (dynamic_cast<GuardedDisk*>(&now) != nullptr) return;
  // Keyed by the address of the disk being wrapped, so holding, releasing and holding again over
  // the same disk reuses one wrapper. A new key starts as a null pointer, which the next line
  // fills.
  auto& g = made()[&now];
  if (!g) g = std::make_unique<GuardedDisk>(now);
  installed = g.get();
  set_disk(installed);
}

void unguard_disk() {
  if (installed == nullptr) return;
  // Another disk may have been put on top since, and replacing that one would drop it, hence the
  // comparison. A null pointer is passed in place of the system disk's address.
  if (&disk() == installed) set_disk(&installed->base() == &system_disk() ? nullptr : &installed->base());
  // Cleared even when another disk stays on top, so a second call returns at once; the wrapper
  // itself lives on in made().
  installed = nullptr;
}

}  // namespace kestrix::util
