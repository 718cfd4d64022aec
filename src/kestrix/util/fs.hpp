// Whole-file reading and atomic replacement.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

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

// The whole file as bytes. Throws std::system_error naming the path and the OS error.
std::string read_file(const std::filesystem::path& path);

// Replaces path with bytes so that readers see either the old file or the whole new one:
// writes a uniquely named temporary file in the same folder, flushes and fsyncs it, renames
// it over path and syncs the folder. On any failure the temporary file is removed, the old
// file is left as it was, and std::system_error names the path and the OS error.
// A replaced file keeps its permission bits; a new file gets the usual 0666 less the umask.
// Once the new file is in place, temporary files of path that a killed writer left behind
// (".<name>.tmp.*": those of a process that is gone, or older than STALE_TEMP_AGE) are
// removed, quietly and as far as the system lets them go.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The names of the entries of a folder ("." and ".." left out), read straight from the system's
// listing: for folders of thousands of files, where a path per entry costs more than the
// listing. Nothing when the folder cannot be listed (missing, not a folder, refused), with the
// reason in ec.
std::optional<std::unordered_set<std::string>> folder_names(const std::filesystem::path& dir, std::error_code& ec);

// Whether this process may make files in the folder dir: the empty code when it may, else the
// system's reason (permission denied, read-only file system, no such folder). Asks the system
// (access), writes nothing.
std::error_code folder_writable(const std::filesystem::path& dir);

// Age after which a temporary file of write_file_atomic is left over whoever made it: a live
// writer renames its own within moments.
inline constexpr std::chrono::minutes STALE_TEMP_AGE{10};

// A new folder only this user may enter (mode 0700), made with mkdtemp under the system
// temp folder ($TMPDIR when it names an absolute path, else /tmp), named "<prefix>XXXXXX".
// Throws std::invalid_argument when prefix holds a '/', std::system_error on OS errors.
std::filesystem::path make_private_temp_dir(std::string_view prefix);

// Whether code says that the disk or folder refuses to take a file: full (ENOSPC, EDQUOT), the
// file over the system's size limit (EFBIG), read-only (EROFS) or permissions that refuse this
// user (EACCES, EPERM). None of these is another program holding the file or folder open; the
// exporters count such files as not written and the health report says what to fix.
bool disk_refuses(const std::error_code& code);
// The part of disk_refuses that more free space mends: ENOSPC, EDQUOT and EFBIG.
bool disk_full(const std::error_code& code);

// Test seam: while set, write_file_atomic asks the hook before each step ("open", "write",
// "fsync", "rename"), and folder_writable before it asks the system ("access"); a non-zero
// return makes that step fail with that errno value.
// Pass an empty function to remove it. Safe to call from any thread.
using FsFaultHook = std::function<int(std::string_view step)>;
void set_fs_fault_hook(FsFaultHook hook);

}  // namespace kestrix::util
