// The disk of a run that holds its folders (folder_guard.hpp): a wrapper of whatever util::disk()
// was when the first folder was held (the real disk, or a test's FaultDisk) that asks the folder
// check before every operation that would put, replace or take away something on the drive, and
// passes every other one on unchanged.
//
// The rule it holds: nothing is written into a folder that took the place of a held one. A
// drive taken away leaves an empty folder (or nothing) at its path, and a file made there would
// take the data meant for the drive. The check sits here, in one wrapper of the seam every write
// passes, rather than at each writer: a new writer, or a new kind of write in an old one (a
// remove, a chmod), cannot forget to ask. A held folder that is not the one of its start throws
// util::FolderLost from the operation, before anything is done; a path outside every held folder
// passes. The cost is one stat per held folder that holds the path, per operation (both ends of
// a rename or link count once).
//
// What asks: open for writing (any of O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND; a read
// never does), rename and link (both ends), link_open (its name), make_folder, remove, remove_folder, chmod,
// set_times, temporary_file and temporary_folder (the folder they are made in).
//
// Installed by the folder registry for as long as any FolderGuard lives, so that every writer
// of a run, on any thread, goes through it: the job frame's, the health check's, an export a test
// runs with a folder held. Threads: any number at once, as the disk below allows.
#pragma once

#include "kestrix/util/disk.hpp"

namespace kestrix::util {

class GuardedDisk : public Disk {
 public:
  // REQUIRES: base lives for as long as this disk is installed.
  explicit GuardedDisk(Disk& base) : base_(base) {}
  Disk& base() const { return base_; }

  int open(const std::filesystem::path& path, int flags, mode_t mode = 0,
           const std::filesystem::path& shown = {}) override;
  ssize_t read(int fd, void* buf, std::size_t n) override;
  int write(int fd, std::string_view bytes, const std::filesystem::path& shown, off_t at = -1) override;
  int sync(int fd) override;
  int start_writeback(int fd) override;
  int truncate(int fd, off_t size, const std::filesystem::path& shown) override;
  int syncfs(int fd) override;
  int rename(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags = 0) override;
  int link(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int link_open(int fd, const std::filesystem::path& to) override;
  int make_folder(const std::filesystem::path& path, mode_t mode = 0777) override;
  int temporary_file(std::string& name, int suffix_len, const std::filesystem::path& shown) override;
  int temporary_folder(std::string& name) override;
  int remove(const std::filesystem::path& path) override;
  int remove_folder(const std::filesystem::path& path) override;
  int set_times(const std::filesystem::path& path, const struct timespec times[2]) override;
  int access(const std::filesystem::path& path, int mode) override;
  int chmod(const std::filesystem::path& path, mode_t mode) override;
  int set_mode(int fd, mode_t mode) override;
  int set_owner(int fd, uid_t owner, gid_t group) override;
  int statfs(const std::filesystem::path& path, struct statvfs& out) override;
  int space(const std::filesystem::path& path, std::filesystem::space_info& out) override;
  bool mount_root(const std::filesystem::path& folder) override;
  int mounts(std::string& out) override;
  int volume_id(const std::filesystem::path& source, std::string& out) override;
  bool drive_folder(const std::filesystem::path& folder) override;
  void pause(double seconds) override;

 private:
  Disk& base_;
};

// Puts a GuardedDisk over disk() (none when disk() is one already). Called by the folder registry
// when the first folder is held; the caller serialises the two calls.
void guard_disk();
// Takes that GuardedDisk out again when it is still disk(); one a test's disk was put over
// meanwhile stays below it (it asks nothing while no folder is held) until that disk goes.
void unguard_disk();

}  // namespace kestrix::util
