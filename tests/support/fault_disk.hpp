// A disk that fails on request: while a FaultDisk lives, every file operation of the program
// (util::disk()) goes through it to the disk that was in use when it was made (the real one, or
// an outer FaultDisk), so that FaultDisks nest (an inner one goes first). Set its members before
// the code under test runs and leave them while it runs; they may be called from several
// threads at once.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "kestrix/util/disk.hpp"

namespace kestrix::testing {

class FaultDisk : public util::Disk {
 public:
  using Path = std::filesystem::path;

  FaultDisk() : base_(util::disk()) { util::set_disk(this); }
  ~FaultDisk() override { util::set_disk(&base_ == &util::system_disk() ? nullptr : &base_); }
  FaultDisk(const FaultDisk&) = delete;
  FaultDisk& operator=(const FaultDisk&) = delete;

  // Asked before an operation runs, with its name and the file it is for; a non-zero errno
  // value makes it fail with that, before anything is done. The names: "open" (an opening that
  // may write or create; the path is the file meant, never a temporary name of it), "write"
  // (the file meant), "sync", "syncfs", "start_writeback" (the file or folder open on the
  // descriptor), "rename" (from), "link" (from; for a file made without a name, the name it
  // takes), "make_folder", "remove", "access", "chmod"
  // (also of an open file, with no path), "chown" (no path), "set_times", "truncate" (the file
  // meant), "temporary" (a temporary file or folder; the path is the file it stands for, or the
  // folder it is made in).
  std::function<int(std::string_view op, const Path& path)> fault;
  // How many of a write's bytes the disk takes (at most bytes; the file meant, never its
  // temporary name): those are written, and when they are fewer the write fails with ENOSPC.
  std::function<std::size_t(const Path& path, std::size_t bytes)> room;
  // Stand-ins for whole operations (each may call the disk below, base()).
  std::function<int(const Path& path, std::filesystem::space_info& out)> space_of;
  std::function<ssize_t(int fd, void* buf, std::size_t n)> read_with;
  std::function<int(int fd, std::string_view bytes, const Path& path, off_t at)> write_with;
  std::function<int(const Path& from, const Path& to, unsigned flags)> rename_with;
  std::function<int(int fd, off_t size, const Path& shown)> truncate_with;
  std::function<int(const Path& path)> remove_with;
  std::function<bool(const Path& folder)> mount_root_with;
  std::function<int(const Path& path, struct statvfs& out)> statfs_with;
  std::function<void(double seconds)> pause_with;
  std::function<int(std::string& out)> mounts_with;
  std::function<int(const Path& source, std::string& out)> volume_id_with;
  std::function<bool(const Path& folder)> drive_folder_with;

  util::Disk& base() const { return base_; }

  // The disk lost written pages (a write-back error err), as the system tells it: each folder
  // descriptor open now fails its next syncfs with err, once; a descriptor opened later is told
  // nothing, as when another process's flush has already seen the error.
  void lose_writes(int err) {
    const std::lock_guard lock(mu_);
    for (const auto& [fd, id] : folders_) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_dev == id.first && st.st_ino == id.second) lost_[fd] = err;
    }
  }

  int open(const Path& path, int flags, mode_t mode = 0, const Path& shown = {}) override {
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0)
      if (const int e = asked("open", shown.empty() ? path : shown); e != 0) return errno = e, -1;
    const int fd = base_.open(path, flags, mode, shown);
    if (fd >= 0) {
      struct stat st {};
      const std::lock_guard lock(mu_);
      lost_.erase(fd);
      folders_.erase(fd);
      const bool unnamed_file = (flags & O_TMPFILE) == O_TMPFILE;
      if ((flags & O_DIRECTORY) != 0 && !unnamed_file && ::fstat(fd, &st) == 0) folders_[fd] = {st.st_dev, st.st_ino};
    }
    return fd;
  }
  ssize_t read(int fd, void* buf, std::size_t n) override {
    return read_with ? read_with(fd, buf, n) : base_.read(fd, buf, n);
  }
  int write(int fd, std::string_view bytes, const Path& shown, off_t at = -1) override {
    if (const int e = asked("write", shown); e != 0) return errno = e, -1;
    const std::size_t fits = room ? std::min(bytes.size(), room(shown, bytes.size())) : bytes.size();
    const std::string_view part = bytes.substr(0, fits);
    if (const int rc = write_with ? write_with(fd, part, shown, at) : base_.write(fd, part, shown, at); rc != 0)
      return rc;
    return fits < bytes.size() ? (errno = ENOSPC, -1) : 0;
  }
  int sync(int fd) override {
    if (const int e = asked("sync", open_on(fd)); e != 0) return errno = e, -1;
    return base_.sync(fd);
  }
  int start_writeback(int fd) override {
    if (const int e = asked("start_writeback", open_on(fd)); e != 0) return errno = e, -1;
    return base_.start_writeback(fd);
  }
  int truncate(int fd, off_t size, const Path& shown) override {
    if (const int e = asked("truncate", shown); e != 0) return errno = e, -1;
    return truncate_with ? truncate_with(fd, size, shown) : base_.truncate(fd, size, shown);
  }
  int temporary_file(std::string& name, int suffix_len, const Path& shown) override {
    if (const int e = asked("temporary", shown); e != 0) return errno = e, -1;
    return base_.temporary_file(name, suffix_len, shown);
  }
  int temporary_folder(std::string& name) override {
    if (const int e = asked("temporary", Path(name).parent_path()); e != 0) return errno = e, -1;
    return base_.temporary_folder(name);
  }
  int syncfs(int fd) override {
    if (const int e = asked("syncfs", open_on(fd)); e != 0) return errno = e, -1;
    if (const int rc = base_.syncfs(fd); rc != 0) return rc;
    const std::lock_guard lock(mu_);
    const auto it = lost_.find(fd);
    if (it == lost_.end()) return 0;
    errno = it->second;
    lost_.erase(it);
    return -1;
  }
  int rename(const Path& from, const Path& to, unsigned flags = 0) override {
    if (const int e = asked("rename", from); e != 0) return errno = e, -1;
    return rename_with ? rename_with(from, to, flags) : base_.rename(from, to, flags);
  }
  int link(const Path& from, const Path& to) override {
    if (const int e = asked("link", from); e != 0) return errno = e, -1;
    return base_.link(from, to);
  }
  int link_open(int fd, const Path& to) override {
    if (const int e = asked("link", to); e != 0) return errno = e, -1;
    return base_.link_open(fd, to);
  }
  int make_folder(const Path& path, mode_t mode = 0777) override {
    if (const int e = asked("make_folder", path); e != 0) return errno = e, -1;
    return base_.make_folder(path, mode);
  }
  int remove(const Path& path) override {
    if (const int e = asked("remove", path); e != 0) return errno = e, -1;
    return remove_with ? remove_with(path) : base_.remove(path);
  }
  int remove_folder(const Path& path) override {
    if (const int e = asked("remove", path); e != 0) return errno = e, -1;
    return base_.remove_folder(path);
  }
  int access(const Path& path, int mode) override {
    if (const int e = asked("access", path); e != 0) return errno = e, -1;
    return base_.access(path, mode);
  }
  int set_times(const Path& path, const struct timespec times[2]) override {
    if (const int e = asked("set_times", path); e != 0) return errno = e, -1;
    return base_.set_times(path, times);
  }
  int chmod(const Path& path, mode_t mode) override {
    if (const int e = asked("chmod", path); e != 0) return errno = e, -1;
    return base_.chmod(path, mode);
  }
  int set_mode(int fd, mode_t mode) override {
    if (const int e = asked("chmod", {}); e != 0) return errno = e, -1;
    return base_.set_mode(fd, mode);
  }
  int set_owner(int fd, uid_t owner, gid_t group) override {
    if (const int e = asked("chown", {}); e != 0) return errno = e, -1;
    return base_.set_owner(fd, owner, group);
  }
  int statfs(const Path& path, struct statvfs& out) override {
    return statfs_with ? statfs_with(path, out) : base_.statfs(path, out);
  }
  int space(const Path& path, std::filesystem::space_info& out) override {
    return space_of ? space_of(path, out) : base_.space(path, out);
  }
  bool mount_root(const Path& folder) override {
    return mount_root_with ? mount_root_with(folder) : base_.mount_root(folder);
  }
  int mounts(std::string& out) override { return mounts_with ? mounts_with(out) : base_.mounts(out); }
  int volume_id(const Path& source, std::string& out) override {
    return volume_id_with ? volume_id_with(source, out) : base_.volume_id(source, out);
  }
  bool drive_folder(const Path& folder) override {
    return drive_folder_with ? drive_folder_with(folder) : base_.drive_folder(folder);
  }
  void pause(double seconds) override { pause_with ? pause_with(seconds) : base_.pause(seconds); }

 private:
  // The path the descriptor is open on, as the system gives it; empty when it does not.
  static Path open_on(int fd) {
    std::error_code ec;
    Path p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? Path() : p;
  }
  int asked(std::string_view op, const Path& path) const { return fault ? fault(op, path) : 0; }

  util::Disk& base_;
  std::mutex mu_;
  std::map<int, std::pair<dev_t, ino_t>> folders_;  // folder descriptors opened here; guarded by mu_
  std::map<int, int> lost_;                         // descriptor -> the error its syncfs tells; guarded by mu_
};

}  // namespace kestrix::testing
