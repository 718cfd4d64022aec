#include "kestrix/util/disk.hpp"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrix::util {

// The unnamed last parameter is the file the caller means; the real disk has no use for it. A call
// broken off by a signal is repeated, and any other failure returns with its errno untouched.
int Disk::open(const std::filesystem::path& path, int flags, mode_t mode, const std::filesystem::path&) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

ssize_t Disk::read(int fd, void* buf, std::size_t n) {
  for (;;) {
    // May return fewer bytes than asked for, so a caller that needs them all must call again until
    // it gets 0.
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// The system may take only part of the bytes, so the loop goes on with the rest. With 10 bytes for
// offset 100 and 6 taken, the next round writes 4 at offset 106. Empty input returns 0 without a
// system call.
int Disk::write(int fd, std::string_view bytes, const std::filesystem::path&, off_t at) {
  while (!bytes.empty()) {
    // pwrite leaves the descriptor's own position alone; write uses and advances it.
    const ssize_t n = at < 0 ? ::write(fd, bytes.data(), bytes.size()) : ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // No progress on a non-empty rest would loop forever, so it becomes an I/O error.
    if (n == 0) return errno = EIO, -1;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (at >= 0) at += n;
  }
  return 0;
}

int Disk::sync(int fd) { return ::fsync(fd); }

// Offset 0 with length 0 means from the start through to the end of the file.
int Disk::start_writeback(int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int Disk::truncate(int fd, off_t size, const std::filesystem::path&) {
  for (;;) {
    const int rc = ::ftruncate(fd, size);
    if (rc == 0 || errno != EINTR) return rc;
  }
}

int Disk::syncfs(int fd) { return ::syncfs(fd); }

int Disk::rename(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
  // The plain call needs no support for flags from the file system; rename_new falls back on this
  // path.
  if (flags == 0) return ::rename(from.c_str(), to.c_str());
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

int Disk::link(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::link(from.c_str(), to.c_str());
}

int Disk::link_open(int fd, const std::filesystem::path& to) {
  // Through the descriptor's name in /proc: linkat's AT_EMPTY_PATH asks for a privilege.
  char proc[48];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  // The /proc name is a symbolic link, so it must be followed to reach the open file instead of
  // linking the link itself.
  return ::linkat(AT_FDCWD, proc, AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
}

int Disk::make_folder(const std::filesystem::path& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }

int Disk::temporary_file(std::string& name, int suffix_len, const std::filesystem::path&) {
  for (;;) {
    // The name is rewritten in place, so the caller's string must already hold the six X.
    // O_CLOEXEC keeps the descriptor from programs started later.
    const int fd = ::mkostemps(name.data(), suffix_len, O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int Disk::temporary_folder(std::string& name) { return ::mkdtemp(name.data()) != nullptr ? 0 : -1; }

int Disk::remove(const std::filesystem::path& path) { return ::unlink(path.c_str()); }

int Disk::remove_folder(const std::filesystem::path& path) { return ::rmdir(path.c_str()); }

int Disk::access(const std::filesystem::path& path, int mode) {
  // Plain access(2) would test the real user; AT_EACCESS tests the effective one, whose rights
  // apply when a file is opened.
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS);
}

int Disk::set_times(const std::filesystem::path& path, const struct timespec times[2]) {
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

int Disk::chmod(const std::filesystem::path& path, mode_t mode) { return ::chmod(path.c_str(), mode); }

int Disk::set_mode(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int Disk::set_owner(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }

int Disk::statfs(const std::filesystem::path& path, struct statvfs& out) { return ::statvfs(path.c_str(), &out); }

int Disk::space(const std::filesystem::path& path, std::filesystem::space_info& out) {
  std::error_code ec;
  out = std::filesystem::space(path, ec);
  if (!ec) return 0;
  // Turns the library's error code back into errno, so this call fails in the same way as the
  // others.
  errno = ec.value();
  return -1;
}

bool Disk::mount_root(const std::filesystem::path& folder) {
  struct statx sx {};
  // The mask says whether the system reports this attribute at all. Without that test, an
  // unsupported attribute would read as "not a mount root" and the device comparison below would
  // never run.
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // A system that does not tell: a folder on another device than its parent is a mount root
  // (a bind mount within one file system is not seen this way).
  struct stat self {}, parent {};
  return ::stat(folder.c_str(), &self) == 0 && ::stat((folder / "..").c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

namespace {

// The UUID tag of the file system whose superblock is at the start of the device or file.
int probe_volume(const char* name, std::string& out) {
  blkid_probe pr = blkid_new_probe_from_filename(name);
  if (pr == nullptr) return -1;
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  int rc = -1;
  const char* uuid = nullptr;
  std::size_t len = 0;
  // The safe probe returns 0 only for one unambiguous result; a device with no known signature, or
  // with conflicting ones, gets no identity.
  if (blkid_do_safeprobe(pr) == 0 && blkid_probe_lookup_value(pr, "UUID", &uuid, &len) == 0 && uuid && *uuid) {
    // The value belongs to the probe, so it is copied before the probe is freed. The length may
    // count a closing zero byte, which strnlen leaves out.
    out.assign(uuid, strnlen(uuid, len));
    rc = 0;
  }
  blkid_free_probe(pr);
  // Set after the probe is freed, so that freeing it cannot change the errno the caller sees.
  if (rc != 0) errno = ENODATA;
  return rc;
}

}  // namespace

int Disk::volume_id(const std::filesystem::path& source, std::string& out) {
  // The source of a mount without a device, such as tmpfs, is a bare word and not a path to read.
  if (source.empty() || !source.is_absolute()) return errno = ENOENT, -1;
  if (probe_volume(source.c_str(), out) == 0) return 0;
  // A loop device another user attached: the file behind it may be readable where it is not.
  const std::string name = source.filename().string();
  if (!source.string().starts_with("/dev/loop") || name.find('/') != std::string::npos) return -1;
  // For /dev/loop3 this reads /sys/block/loop3/loop/backing_file, which holds the path of the
  // attached file.
  const int fd = ::open(("/sys/block/" + name + "/loop/backing_file").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return errno = ENODATA, -1;
  std::string backing(buf, static_cast<std::size_t>(n));
  while (!backing.empty() && backing.back() == '\n') backing.pop_back();
  // A file replaced or removed after it was attached is no longer the volume.
  if (backing.empty() || backing.front() != '/' || backing.ends_with(" (deleted)")) return errno = ENODATA, -1;
  return probe_volume(backing.c_str(), out);
}

bool Disk::drive_folder(const std::filesystem::path& folder) {
  std::filesystem::path at = folder.lexically_normal();
  if (!at.has_filename() && at.has_relative_path()) at = at.parent_path();  // "/media/user/"
  if (at == "/media" || at == "/run/media" || at == "/mnt") return true;
  const std::filesystem::path up = at.parent_path();
  // Only a direct child counts: /media/user is such a folder, but /media/user/DISK is a drive's
  // own folder and gives false. /mnt matches only as itself, above.
  return at.has_relative_path() && at.filename() != ".." && (up == "/media" || up == "/run/media");
}

int Disk::mounts(std::string& out) {
  // The table's size is not known before it is read: its file reads in pieces until the end.
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  out.clear();
  char buf[16384];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept aside because close may change errno. After a failure, out can hold the part read so
      // far.
      err = errno;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0) return errno = err, -1;
  return 0;
}

void Disk::pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Has three outcomes: true when something was removed, false with ec clear when nothing was there,
// and false with ec set when the system refused.
bool remove_path(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  Disk& d = disk();
  if (d.remove(path) == 0) return true;
  // Linux answers EISDIR when unlink is given a folder. If rmdir fails as well, errno is now its
  // own, so a folder with content is reported as not empty.
  if (errno == EISDIR && d.remove_folder(path) == 0) return true;
  if (errno == ENOENT) return false;
  ec.assign(errno, std::generic_category());
  return false;
}

bool remove_path(const std::filesystem::path& path) {
  std::error_code ec;
  const bool removed = remove_path(path, ec);
  if (ec) throw std::filesystem::filesystem_error("cannot remove", path, ec);
  return removed;
}

int rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  Disk& d = disk();
  if (d.rename(from, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL comes from a file system without the flag, ENOSYS from a kernel without the call. Other
  // errors, EEXIST among them, are final.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st {};
  // lstat also finds a link whose target is gone, which a plain rename would replace.
  if (::lstat(to.c_str(), &st) == 0) return errno = EEXIST, -1;
  return d.rename(from, to);
}

// Works depth first, since a folder can be removed only once it is empty. A folder with two files
// and an empty subfolder counts 4; a missing path counts 0 and is no error.
std::uintmax_t remove_tree(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  std::uintmax_t count = 0;
  struct stat st {};
  // lstat does not follow links, so a link to a folder is not taken for a folder: the link goes
  // and its target stays.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) ec.assign(errno, std::generic_category());
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    // The names are gathered before anything is removed, because a listing read while its entries
    // disappear may or may not show them.
    std::vector<std::filesystem::path> inside;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      inside.push_back(it->path());
    if (ec) return count;
    for (const auto& p : inside) {
      count += remove_tree(p, ec);
      if (ec) return count;
    }
  }
  if (remove_path(path, ec)) ++count;
  return count;
}

namespace {
std::atomic<Disk*> g_disk{nullptr};  // a test's stand-in, set while no file is written
}  // namespace

Disk& system_disk() {
  static Disk* real = new Disk;  // never destroyed: threads still running at exit may use it
  return *real;
}

Disk& disk() {
  // Pairs with the release store in set_disk: a thread that sees the new pointer also sees the
  // object behind it fully built. The pointer is not owned here.
  Disk* d = g_disk.load(std::memory_order_acquire);
  return d ? *d : system_disk();
}

void set_disk(Disk* d) { g_disk.store(d, std::memory_order_release); }

}  // namespace kestrix::util
