// Whole-file reading and atomic replacement, through util::disk() (disk.hpp).
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace kestrix::util {

// Owns a file descriptor (or none, -1) and closes it when it goes out of scope. Closing never
// retries on EINTR: on Linux the descriptor is gone either way.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }

  int get() const noexcept { return fd_; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes fd.
  void reset(int fd = -1) noexcept;
  // Closes now and returns 0, or the errno value of a failed close (for files whose close
  // must succeed: a write error may surface only here). errno is left as close set it.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Operating-system failures below are std::system_error (a std::runtime_error) whose text names
// the path and the system's reason.

// Throws the failure of an operating-system call on path: std::system_error of err (an errno
// value, the generic category) whose what() reads "<what> <path>: <the system's reason>". The one
// place where the program's code turns errno into an exception.
[[noreturn]] void throw_errno(std::string_view what, const std::filesystem::path& path, int err = errno);

// The whole file as bytes. Throws std::system_error naming the path and the OS error.
std::string read_file(const std::filesystem::path& path);

// How every whole write below replaces a file. The new bytes go into a temporary file made
// beside the file replaced, which is renamed over it only when complete: the old file is never
// written into again, so a hard link to it (a backup made of links) and a reader holding it
// open keep its old bytes. The temporary file is named ".<name>.tmp.<pid>.<n>.<8 hex>" (the
// hex digits are this process's own mark, temp_suffix); where that would not fit the folder's
// name limit, <name> is the start of the name followed by "~" and 16 hex digits of its SHA-256
// (the same for the same name in every run, so that the sweeps find what a killed writer
// left). A symbolic link (a chain of them) at the path is treated as AtLink says. The file
// replaced keeps its permission bits, and its owner and group as far as this process may set
// them (a run as root keeps another user's file that user's); a new file, and one that replaces
// a link, gets the usual 0666 less the umask. A name longer than the folder's limit fails with
// ENAMETOOLONG before anything is made.

// What a whole write does with a symbolic link at the path it replaces.
enum class AtLink {
  // The file the link points to is written, through a temporary file in that file's folder,
  // and the link stays as it is: a stock's export file that the user pointed elsewhere.
  follow,
  // The link itself is replaced by the new file, and what it points to is never opened or
  // written: the program's own files (settings, states, the export token, lists, review and
  // health files).
  replace,
};

// Replaces path, one of the program's own files, with bytes so that readers see either the old
// file or the whole new one (see above; a link at path is replaced, AtLink::replace), with an
// fsync of the file and of its folder: a ReplacingFile written once and committed with sync. On
// any failure the temporary file is
// removed, the old file is left as it was, and std::system_error names the path and the OS
// error. Once the new file is in place, temporary files of path that a killed writer left
// behind (see remove_stale_temp_files) are removed, quietly and as far as the system lets them
// go.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// A file written whole through a temporary file (see above), renamed over the path only when
// it is complete: readers and a failure at any point see either the old file as it was or the
// whole new one. write() adds bytes to the temporary file, commit() puts it in place; one
// destroyed before commit() removes its temporary file, so the old file stays and a new file is
// simply not made. Failures throw std::system_error naming the path (not the temporary name)
// and the system's reason, and remove the temporary file. Not for several threads at once.
//
// NewFile::unnamed_when_absent, for the many files of an export that mostly do not exist yet:
// where nothing stands at the path, the temporary file is made without a name (O_TMPFILE) and
// commit() gives it the path (linkat), one change of the folder instead of a named temporary
// file made and renamed. Readers see no file or the whole new one, as before, and a kill leaves
// nothing behind. Where the file system makes no such file, or something took the path
// meanwhile, the named temporary file is used.
enum class NewFile { named_temporary, unnamed_when_absent };

class ReplacingFile {
 public:
  // Makes the temporary file; throws when it cannot ("cannot write <path>").
  explicit ReplacingFile(std::filesystem::path path, AtLink at_link = AtLink::follow,
                         NewFile new_file = NewFile::named_temporary);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // The temporary file's descriptor, for hints to the system; -1 once committed or failed.
  int fd() const noexcept { return fd_.get(); }
  const std::filesystem::path& path() const noexcept { return path_; }
  // Writes all of bytes at the end of the temporary file.
  void write(std::string_view bytes);
  // Closes the temporary file (after an fsync when sync is true) and renames it over the file.
  // sync=false is the export's policy: exported files are derived data and get no fsync each.
  void commit(bool sync = false);

 private:
  [[noreturn]] void fail(const char* what, int err);
  // Moves the bytes of the file without a name into a named temporary file, which then takes
  // its place: 0, or the error met (the temporary file is then named in tmp_, for removal).
  int name_the_file();
  std::filesystem::path path_;    // as the caller named it
  std::filesystem::path target_;  // the file replaced: path_, or where its links lead
  AtLink at_link_;
  std::filesystem::path tmp_;  // empty while the file has no name
  UniqueFd fd_;
  bool done_ = false;  // committed, or the temporary file already removed
};

// Writes path whole through a temporary file in its folder, renamed over path only when
// complete (a ReplacingFile written once). On failure the temporary file is removed and the
// old file left as it was; throws std::system_error. sync=false keeps the export's policy (no
// fsync per file).
void replace_file(const std::filesystem::path& path, std::string_view bytes, bool sync = false,
                  AtLink at_link = AtLink::follow);

// A folder whose whole set of files is replaced at once. The new set is written into a new
// folder beside it, named ".<name>.tmp.<pid>.<n>.<8 hex>" as a temporary file would be, which
// then changes places with the folder in one rename that swaps the two: readers of the folder
// see the old set or the new one, never a mix, and a failure or a kill before the swap leaves
// the folder as it was. No old file is written into or reused: a file kept as it is is linked
// into the new folder (the same file), every other one is a new file. Where the folder's file
// system makes no links (exFAT, vfat, many network shares), a kept file is copied instead; one
// that cannot swap two folders is found out when the new folder is made (two empty folders of
// its own are swapped as a trial), and the folder is then not replaced this way. After the swap the old
// folder waits beside the new one, renamed ".<name>.old.<pid>.<n>.<8 hex>", with every file
// whole for whoever holds it, until remove_replaced_folders removes its names (freeing
// thousands of files can take seconds on a disk that discards freed blocks at once: that need
// not hold up the writer). write() and keep() may run on several threads at once for different
// names; the constructor, commit() and the destructor on one thread, before and after them.
// Failures throw std::system_error naming the folder or dir / name (never the new folder).
class ReplacingFolder {
 public:
  // Whether dir can be replaced this way: a folder, not a link to one; on the mount of the
  // folder that holds it, not a mount point of its own; without access lists or other
  // attributes of its own that a new folder would not get. Never throws.
  static bool possible(const std::filesystem::path& dir);

  // Makes the new folder with dir's owner, group and permission bits, after swapping two empty
  // folders of its own beside dir to learn that the file system swaps folders; throws when it
  // cannot make it, give it those or swap those two (nothing is left then).
  explicit ReplacingFolder(std::filesystem::path dir);
  // Before commit(): removes the new folder and what was written or linked into it.
  ~ReplacingFolder();
  ReplacingFolder(const ReplacingFolder&) = delete;
  ReplacingFolder& operator=(const ReplacingFolder&) = delete;

  const std::filesystem::path& path() const noexcept { return dir_; }
  // Writes the file `name` of the new set whole: a new file that gets, with `like` (the status
  // of the file it replaces), that file's owner, group and permission bits as far as this
  // process may set them, as ReplacingFile does. util::disk() is told dir / name. A
  // failed write leaves no file.
  void write(std::string_view name, std::string_view bytes, const struct stat* like = nullptr) const;
  // Takes dir's file `name` into the new set as it is: a second link to the same file, or, where
  // the system makes no link to it, a new file of its bytes with its owner, group and mode (as
  // write() with its status). `bytes`, when given, are the file's bytes as the caller read them:
  // such a copy takes those instead of reading the file again. Once the file system refused a
  // link as such (not for one file's reasons), the later keeps copy at once.
  void keep(std::string_view name, std::optional<std::string_view> bytes = std::nullopt) const;
  // Takes the file `name` out of the new set again (one written or kept); never throws.
  void drop(std::string_view name) const noexcept;
  // Swaps the new folder in and returns where the old one now is; after a failure the folder
  // is as it was and the destructor removes the new one.
  std::filesystem::path commit();

 private:
  std::filesystem::path dir_;
  std::filesystem::path next_;  // the new folder, under its temporary name
  std::string suffix_;          // "<pid>.<n>.<8 hex>" of next_
  bool done_ = false;           // swapped in
  mutable std::atomic<bool> no_links_{false};  // the file system refused a link as such
};

// Who else may be writing in a folder that a sweep of left-over temporaries looks at. A
// temporary file or folder is named after the process that makes it (its id and this process's
// own mark, temp_suffix): one of this process is its own and goes only once it is older than
// STALE_TEMP_AGE (a writer stuck or failed), and one carrying this process's id with another
// mark is a killed process's whose id came again (a system restarted, a sandbox or container
// giving each run the same id), left over at once.
enum class Sweep {
  // Other processes may write there (the settings, a file the window writes): a temporary of a
  // process that is still there is its own until it is older than STALE_TEMP_AGE; that of a
  // process gone is left over.
  shared,
  // REQUIRES: the caller holds the job lock of the data folder whose folder this is, so no other
  // process writes there (the export folders during an export): every temporary of another
  // process is left over, whatever is running under its process id now.
  exclusive,
};

// Removes the folders that ReplacingFolder left beside dir: the old ones it swapped out, and
// new ones that the sweep finds left over (see Sweep); their files on up to `threads` threads.
// A folder found inside one stays, and so does that one. Returns how many files went. Never
// throws; what cannot go stays for the next call.
std::size_t remove_replaced_folders(const std::filesystem::path& dir, int threads = 1, Sweep sweep = Sweep::shared);
// The two halves of remove_replaced_folders: the folders it would free now (one listing of dir's
// folder), and freeing them. Freeing a list made earlier leaves a folder replaced meanwhile for
// the next call. Never throw.
std::vector<std::filesystem::path> replaced_folders(const std::filesystem::path& dir, Sweep sweep = Sweep::shared);
std::size_t remove_folders(const std::vector<std::filesystem::path>& folders, int threads = 1);

// Removes from the folder dir every temporary file that a writer killed half-way left behind
// (any ".<name>.tmp.<pid>.<n>.<8 hex>" that the sweep finds left over, see Sweep; no other
// name), with one listing of the folder; returns how many went. Never throws: what cannot go
// stays.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir, Sweep sweep = Sweep::shared);

// "<pid>.<n>.<8 hex>": the end of the name of this process's temporary file or folder numbered
// n (its process id, n, and the mark this process gives all of its temporaries).
std::string temp_suffix(unsigned n);

// The names of the entries of a folder ("." and ".." left out), read straight from the system's
// listing: for folders of thousands of files, where a path per entry costs more than the
// listing. Nothing when the folder cannot be listed (missing, not a folder, refused), with the
// reason in ec.
std::optional<std::unordered_set<std::string>> folder_names(const std::filesystem::path& dir, std::error_code& ec);

// One entry of a folder's listing: its name, and whether it is a regular file (not a folder,
// a link or anything else).
struct FolderEntry {
  std::string name;
  bool regular = false;
};
// The entries of a folder ("." and ".." left out), read straight from the system's listing, as
// folder_names reads them. Nothing when the folder cannot be listed, with the reason in ec.
std::optional<std::vector<FolderEntry>> folder_entries(const std::filesystem::path& dir, std::error_code& ec);

// Whether this process may make files in the folder dir: the empty code when it may, else the
// system's reason (permission denied, read-only file system, no such folder). Asks the system
// (access), writes nothing.
std::error_code folder_writable(const std::filesystem::path& dir);
// The path itself when it exists, else its nearest existing parent (a relative path that has
// none gives "."). Never throws.
std::filesystem::path nearest_existing(const std::filesystem::path& path);
// Whether nothing can be made at path because its file system (that of its nearest existing
// parent while it is missing) is mounted read-only: folder_writable answers EROFS. A folder
// refused for its permissions is not read-only.
bool on_read_only_drive(const std::filesystem::path& path);
// The folder at which the file system of the existing path is mounted: its farthest parent on
// the same device. The path itself when it cannot be looked at.
std::filesystem::path mount_point_of(const std::filesystem::path& path);

// Age after which a temporary file of write_file_atomic is left over whoever made it: a live
// writer renames its own within moments.
inline constexpr std::chrono::minutes STALE_TEMP_AGE{10};

// A new folder only this user may enter (mode 0700), made with mkdtemp under the system
// temp folder ($TMPDIR when it names an absolute path, else /tmp), named "<prefix>XXXXXX".
// Throws std::invalid_argument when prefix holds a '/', std::system_error on OS errors.
std::filesystem::path make_private_temp_dir(std::string_view prefix);

// Makes the renames in dir durable (fsync of the folder), as its files' bytes may already be.
// Best effort: some file systems refuse fsync on folders.
void sync_folder(const std::filesystem::path& dir);

// Whether code says that the disk or folder refuses to take a file: full (ENOSPC, EDQUOT), the
// file over the system's size limit (EFBIG), read-only (EROFS) or permissions that refuse this
// user (EACCES, EPERM). None of these is another program holding the file or folder open; the
// exporters count such files as not written and the health report says what to fix.
bool disk_refuses(const std::error_code& code);
// The part of disk_refuses that more free space mends: ENOSPC, EDQUOT and EFBIG.
bool disk_full(const std::error_code& code);

// Something that stands where a file belongs but is none (a named pipe, a socket, a device, a
// folder), with what it is: such a path is never opened for reading or writing, since opening a
// pipe waits for the other end and opening a device may act on it. The code's message names
// the kind ("it is a named pipe, not a file"). Nullopt for a regular file, a link that leads to
// one, and a path that cannot be looked at (missing: the caller's open tells); with
// AtLink::replace a link at path is none of these either (what it points to is never looked
// at: a whole write replaces the link). Never throws.
std::optional<std::error_code> not_a_file(const std::filesystem::path& path, AtLink at_link = AtLink::follow);
// The same for a path where a folder belongs: a named pipe, a socket, a device or a file there
// (links followed), with what it is ("it is a named pipe, not a folder", "it is a file, not a
// folder"). Nullopt for a folder and a path that cannot be looked at. Never throws.
std::optional<std::error_code> not_a_folder(const std::filesystem::path& path);
// Whether code is one of not_a_file's or not_a_folder's.
bool is_not_a_file(const std::error_code& code);
// Whether code is one of not_a_folder's.
bool is_not_a_folder(const std::error_code& code);
// Throws std::system_error "<what> <path>: it is a named pipe, not a file" when not_a_file.
void refuse_not_a_file(const std::filesystem::path& path, std::string_view what, AtLink at_link = AtLink::follow);

// Opens a file that a user can reach (in the data folder, an export folder, the settings) as
// open(2) does, through util::disk(), without ever waiting on it: something that is no file at
// path (not_a_file) is never opened, and what turns into one between that look and the open
// (opened without blocking and looked at again) is closed at once; either way std::system_error
// "<what> <path>: it is a named pipe, not a file". Other failures give an empty descriptor
// with errno set as open left it. Once open, the descriptor blocks as usual.
UniqueFd open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666,
                   std::string_view what = "cannot open");

}  // namespace kestrix::util
