// The one way to the file system for whatever the program writes: every opening, write, sync,
// rename, link, folder made or file removed goes through one Disk, as do the questions of free
// space, write access and mounts. The program has one real Disk for the whole process; a test
// puts a wrapper of it in its place (tests/support/fault_disk.hpp) to make the disk fail, fill
// or wait, and a rule that every write must obey belongs in such a wrapper of this interface.
//
// Every operation behaves as the system call it stands for: -1 with errno set on failure
// (EINTR retried inside), and reads nothing but its arguments. Safe to call from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrix::util {

class Disk {
 public:
  virtual ~Disk() = default;

  // open(2): the new descriptor. `shown` is the file the caller means when path is a temporary
  // name of it (empty: path itself).
  virtual int open(const std::filesystem::path& path, int flags, mode_t mode = 0,
                   const std::filesystem::path& shown = {});
  // One read(2): the bytes read, 0 at the end.
  virtual ssize_t read(int fd, void* buf, std::size_t n);
  // Writes all of bytes to fd, at its end (at < 0) or from offset at (pwrite). `shown` is the
  // file the caller means (never a temporary name): a test's full disk keeps its account by it.
  // 0, or -1 after the bytes that fitted.
  virtual int write(int fd, std::string_view bytes, const std::filesystem::path& shown, off_t at = -1);
  // fsync(2).
  virtual int sync(int fd);
  // sync_file_range(2) with SYNC_FILE_RANGE_WRITE: starts writing the file's changed pages to
  // the drive and returns at once (a hint; it makes nothing durable).
  virtual int start_writeback(int fd);
  // ftruncate(2): cuts or extends the file to size bytes. `shown` as for write.
  virtual int truncate(int fd, off_t size, const std::filesystem::path& shown);
  // syncfs(2): every file and folder of the file system that holds fd goes to the disk; fails
  // when any of its writes since the last call was lost.
  virtual int syncfs(int fd);
  // renameat2(2): flags 0 replaces to, RENAME_NOREPLACE fails with EEXIST where to exists,
  // RENAME_EXCHANGE swaps the two (a folder swap).
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags = 0);
  // link(2): a second name for the same file.
  virtual int link(const std::filesystem::path& from, const std::filesystem::path& to);
  // linkat(2) of the file open on fd, one made without a name (O_TMPFILE), at to: fails with
  // EEXIST where to exists.
  virtual int link_open(int fd, const std::filesystem::path& to);
  // mkdir(2) of one folder.
  virtual int make_folder(const std::filesystem::path& path, mode_t mode = 0777);
  // mkstemps(3): makes a new file from name, whose last suffix_len characters stay and whose six
  // X before them are replaced (name holds the file's name on return); its descriptor, opened
  // for reading and writing. `shown` is the file the temporary one stands for.
  virtual int temporary_file(std::string& name, int suffix_len, const std::filesystem::path& shown);
  // mkdtemp(3): the same for a new folder (mode 0700); 0 or -1.
  virtual int temporary_folder(std::string& name);
  // unlink(2) of a file, rmdir(2) of an empty folder.
  virtual int remove(const std::filesystem::path& path);
  virtual int remove_folder(const std::filesystem::path& path);
  // utimensat(2) of path itself: its access and modification times.
  virtual int set_times(const std::filesystem::path& path, const struct timespec times[2]);
  // access(2) for the effective user, and chmod(2).
  virtual int access(const std::filesystem::path& path, int mode);
  virtual int chmod(const std::filesystem::path& path, mode_t mode);
  // fchmod(2) and fchown(2) of an open file.
  virtual int set_mode(int fd, mode_t mode);
  virtual int set_owner(int fd, uid_t owner, gid_t group);
  // statvfs(3) of the file system that holds path.
  virtual int statfs(const std::filesystem::path& path, struct statvfs& out);
  // Capacity, free and available bytes of that file system.
  virtual int space(const std::filesystem::path& path, std::filesystem::space_info& out);
  // Whether the folder is itself the root of a mount (a drive or a bind mount): the system
  // refuses to rename or remove it ("busy") whatever holds it open. Never fails.
  virtual bool mount_root(const std::filesystem::path& folder);
  // The process's table of mounts, as /proc/self/mountinfo gives it, into out.
  virtual int mounts(std::string& out);
  // The identity a volume gives itself (its UUID, or a FAT or exFAT volume's serial), read from
  // the volume: the device or image file that source names (a loop device whose own node cannot
  // be read is read through the file it is backed by), into out. -1 when nothing names one.
  virtual int volume_id(const std::filesystem::path& source, std::string& out);
  // Whether the desktop mounts removable drives in the folder, each at a folder of its own that it
  // makes when the drive comes and removes when it goes, or in the user's folders there:
  // /media/<user>, /run/media/<user>, /media, /run/media and /mnt. Told by the path alone; never
  // fails.
  virtual bool drive_folder(const std::filesystem::path& folder);
  // Waits between the attempts of an operation that the system refused for the moment.
  virtual void pause(double seconds);
};

// std::filesystem::remove through disk(): removes a file or an empty folder (not what a link
// leads to); false when nothing was there. The first form gives the system's refusal in ec, the
// second throws std::filesystem::filesystem_error as std::filesystem::remove does.
bool remove_path(const std::filesystem::path& path, std::error_code& ec);
bool remove_path(const std::filesystem::path& path);
// Renames from to to through disk(), never over what stands at to (-1 with EEXIST then): with
// RENAME_NOREPLACE, or, on a file system without that flag, a plain rename once nothing is found
// at to (racy, for folders no one else writes in). 0, or -1 with errno set.
int rename_new(const std::filesystem::path& from, const std::filesystem::path& to);
// std::filesystem::remove_all through disk(): the folder and all inside it (links are removed,
// never followed); the count removed. Stops at the first refusal, given in ec.
std::uintmax_t remove_tree(const std::filesystem::path& path, std::error_code& ec);

// The Disk every writer of the program uses: the real one, or a test's while it is set.
Disk& disk();
// The real file system; lives for the whole process.
Disk& system_disk();
// Test seam: puts d in place of the real disk (nullptr: the real one again). Set it while no
// file is being written, and keep d alive until it is removed.
void set_disk(Disk* d);

}  // namespace kestrix::util
