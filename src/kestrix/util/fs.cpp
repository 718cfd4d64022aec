#include "kestrix/util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "kestrix/util/folder_guard.hpp"

namespace kestrix::util {

namespace {

std::mutex g_hook_mu;
FsFaultHook g_hook;               // guarded by g_hook_mu
std::atomic<bool> g_hook_set{false};  // whether g_hook holds a function: spares the lock per step
SpaceHook g_space_hook;           // set by tests while no file is written

// errno to inject for step, or 0.
int injected(std::string_view step) {
  if (!g_hook_set.load(std::memory_order_acquire)) return 0;
  FsFaultHook hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  return hook ? hook(step) : 0;
}

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path, int err) {
  // what() reads "<what> <path>: <the system's reason>".
  throw std::system_error(err, std::system_category(), fmt::format("{} {}", what, path.string()));
}

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}.{}.{:08x}", ::getpid(), counter.fetch_add(1), static_cast<std::uint32_t>(rng()));
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes, syncs and renames the temporary file; returns the failing step and errno.
struct StepError {
  const char* what = nullptr;
  int err = 0;
};

StepError write_and_rename(const std::filesystem::path& tmp, const std::filesystem::path& path,
                           std::string_view bytes, UniqueFd& fd) {
  struct stat old_st {};
  if (::stat(path.c_str(), &old_st) == 0 && S_ISREG(old_st.st_mode)) {
    if (::fchmod(fd.get(), old_st.st_mode & 07777) != 0) return {"cannot set the mode of", errno};
  }
  if (int e = injected("write"); e != 0) return {"cannot write", e};
  if (int e = write_all(fd.get(), bytes); e != 0) return {"cannot write", e};
  if (int e = injected("fsync"); e != 0) return {"cannot sync", e};
  if (::fsync(fd.get()) != 0) return {"cannot sync", errno};
  if (int e = fd.close(); e != 0) return {"cannot write", e};
  if (int e = injected("rename"); e != 0) return {"cannot replace", e};
  if (::rename(tmp.c_str(), path.c_str()) != 0) return {"cannot replace", errno};
  return {};
}

// ".<name>.tmp." followed by the writer's process id: the start of the temporary files of path.
std::string temp_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp."; }

// Whether the process that named a temporary file "<prefix><pid>..." may still be writing it:
// this process (another thread), or a process of that id that is still there.
bool writer_alive(std::string_view rest) {
  std::size_t n = 0;
  while (n < rest.size() && n < 9 && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0 || (n < rest.size() && rest[n] != '.')) return false;  // not a name this writer gives
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, n))));
  if (pid <= 0) return false;
  return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
}

// For a name of the form ".<name>.tmp.<pid>.<n>.<8 hex digits>" that unique_suffix gives, the
// part after ".tmp."; nothing for any other name, which is never taken for a temporary file.
std::optional<std::string_view> temp_name_rest(std::string_view name) {
  const auto digits_back = [&](std::size_t& end) {  // digits ending at end, 1 to 19 of them
    std::size_t n = 0;
    while (n < end && n < 20 && name[end - 1 - n] >= '0' && name[end - 1 - n] <= '9') ++n;
    if (n == 0 || n > 19) return false;
    end -= n;
    return true;
  };
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  std::size_t end = name.size();
  if (end < 9) return std::nullopt;
  for (std::size_t i = end - 8; i < end; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
  end -= 8;
  if (name[--end] != '.' || !digits_back(end) || end == 0 || name[--end] != '.' || !digits_back(end))
    return std::nullopt;
  constexpr std::string_view MARK = ".tmp.";
  if (end < MARK.size() + 2 || name.substr(end - MARK.size(), MARK.size()) != MARK) return std::nullopt;
  return name.substr(end);
}

// Whether the folder entry is a temporary file left over by a writer that is gone, or one old
// enough to be left over whoever made it; rest is the part of its name after ".tmp.".
bool stale_temp(const std::filesystem::directory_entry& entry, std::string_view rest,
                std::filesystem::file_time_type now) {
  std::error_code fec;
  if (!entry.is_regular_file(fec)) return false;
  if (!writer_alive(rest)) return true;
  const auto mtime = entry.last_write_time(fec);
  return !fec && now - mtime >= STALE_TEMP_AGE;
}

// A new temporary file for path in dir, named ".<name>.tmp.<pid>.<n>.<8 hex digits>", open for
// writing; its name in tmp. Throws std::system_error naming path.
UniqueFd open_temp(const std::filesystem::path& dir, const std::filesystem::path& path, std::filesystem::path& tmp) {
  check_folder_of(path);  // nothing goes into a folder that took a held folder's place
  for (int attempt = 0;; ++attempt) {
    tmp = dir / (temp_prefix(path) + unique_suffix());
    if (int e = injected("open"); e != 0) fail("cannot write", path, e);
    // 0666 so that the umask decides, as for any newly created file.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EEXIST || attempt > 100) fail("cannot write", path, errno);
  }
}

// Removes the temporary files of path that a writer killed half-way left behind. Never throws.
void remove_stale_temps(const std::filesystem::path& dir, const std::filesystem::path& path) {
  const std::string prefix = temp_prefix(path);
  const auto now = std::filesystem::file_time_type::clock::now();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::error_code fec;
    if (stale_temp(*it, std::string_view(name).substr(prefix.size()), now)) std::filesystem::remove(it->path(), fec);
  }
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

std::optional<std::unordered_set<std::string>> folder_names(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    ec.assign(errno, std::generic_category());
    return std::nullopt;
  }
  std::unordered_set<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    ec.assign(err, std::generic_category());
    return std::nullopt;
  }
  return names;
}

std::error_code folder_writable(const std::filesystem::path& dir) {
  if (int e = injected("access"); e != 0) return {e, std::generic_category()};
  // The effective user decides, as for the files written there; write and search rights both.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return {errno, std::generic_category()};
  return {};
}

bool disk_full(const std::error_code& code) {
  return code == std::errc::no_space_on_device || code == std::errc::file_too_large ||
         code.default_error_condition() == std::error_condition(EDQUOT, std::generic_category());
}

bool disk_refuses(const std::error_code& code) {
  return disk_full(code) || code == std::errc::read_only_file_system || code == std::errc::permission_denied ||
         code == std::errc::operation_not_permitted;
}

std::string read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("cannot read", path, errno);
  if (S_ISDIR(st.st_mode)) fail("cannot read", path, EISDIR);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  if (!path.has_filename()) fail("cannot write", path, EISDIR);
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::filesystem::path tmp;
  UniqueFd fd = open_temp(dir, path, tmp);
  const StepError e = write_and_rename(tmp, path, bytes, fd);
  if (e.what != nullptr) {
    ::unlink(tmp.c_str());
    fail(e.what, path, e.err);
  }
  // Make the rename itself durable. Best effort: some file systems refuse fsync on folders.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  remove_stale_temps(dir, path);
}

namespace {
thread_local SpareFiles* t_spares = nullptr;
}  // namespace

SpareFiles::Use::Use(SpareFiles& pool) : before_(std::exchange(t_spares, &pool)) {}
SpareFiles::Use::~Use() { t_spares = before_; }

SpareFiles::~SpareFiles() {
  for (const auto& [dir, spares] : by_dir_)
    for (const auto& spare : spares) ::unlink(spare.c_str());
}

std::optional<std::filesystem::path> SpareFiles::take(const std::filesystem::path& dir) {
  std::lock_guard lock(mu_);
  const auto it = by_dir_.find(dir.native());
  if (it == by_dir_.end() || it->second.empty()) return std::nullopt;
  std::filesystem::path spare = std::move(it->second.back());
  it->second.pop_back();
  return spare;
}

void SpareFiles::give(std::filesystem::path spare) {
  const std::string dir = spare.parent_path().native();
  std::lock_guard lock(mu_);
  by_dir_[dir].push_back(std::move(spare));
}

ReplacingFile::ReplacingFile(std::filesystem::path path) : path_(std::move(path)), spares_(t_spares) {
  if (!path_.has_filename()) util::fail("cannot write", path_, EISDIR);
  const std::filesystem::path dir = path_.has_parent_path() ? path_.parent_path() : ".";
  if (spares_) {
    if (auto spare = spares_->take(dir)) {
      if (int e = injected("open"); e != 0) {
        ::unlink(spare->c_str());
        util::fail("cannot write", path_, e);
      }
      // Written over from its start and cut at the end: its blocks serve again.
      fd_.reset(::open(spare->c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
      if (fd_.get() >= 0) {
        tmp_ = std::move(*spare);
        reused_ = true;
        return;
      }
    }
  }
  fd_ = open_temp(dir, path_, tmp_);
}

ReplacingFile::~ReplacingFile() {
  if (done_) return;
  fd_.reset();
  ::unlink(tmp_.c_str());
}

void ReplacingFile::fail(const char* what, int err) {
  fd_.reset();
  if (!done_) ::unlink(tmp_.c_str());
  done_ = true;
  util::fail(what, path_, err);
}

void ReplacingFile::write(std::string_view bytes) {
  if (fd_.get() < 0) fail("cannot write", EBADF);
  if (int e = injected("write"); e != 0) fail("cannot write", e);
  // The bytes a test's full disk takes: those are written, then the write fails as it would.
  const std::size_t room = space_for(path_, bytes.size());
  if (int e = write_all(fd_.get(), bytes.substr(0, room)); e != 0) fail("cannot write", e);
  if (room < bytes.size()) fail("cannot write", ENOSPC);
  size_ += bytes.size();
}

void ReplacingFile::commit(bool sync) {
  if (fd_.get() < 0) fail("cannot write", EBADF);
  if (reused_ && ::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) fail("cannot write", errno);
  struct stat old_st {}, new_st {};
  // The mode is set only where it differs: a change of the new file's inode costs the journal.
  const bool old_regular = ::lstat(path_.c_str(), &old_st) == 0 && S_ISREG(old_st.st_mode);
  if (old_regular &&
      (::fstat(fd_.get(), &new_st) != 0 || (new_st.st_mode & 07777) != (old_st.st_mode & 07777))) {
    if (::fchmod(fd_.get(), old_st.st_mode & 07777) != 0) fail("cannot set the mode of", errno);
  }
  if (sync) {
    if (int e = injected("fsync"); e != 0) fail("cannot sync", e);
    if (::fsync(fd_.get()) != 0) fail("cannot sync", errno);
  }
  // A write error may surface only at the close.
  if (int e = fd_.close(); e != 0) fail("cannot write", e);
  if (int e = injected("rename"); e != 0) fail("cannot replace", e);
  bool swapped = false;
  if (spares_ && old_regular) {
    // The old file takes the temporary name at once and becomes the next write's spare.
    if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0) {
      swapped = true;
    } else if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != EXDEV) {
      fail("cannot replace", errno);
    }
  }
  if (!swapped && ::rename(tmp_.c_str(), path_.c_str()) != 0) fail("cannot replace", errno);
  done_ = true;
  if (swapped) spares_->give(std::move(tmp_));
  if (sync) {
    // Make the rename itself durable. Best effort: some file systems refuse fsync on folders.
    const std::filesystem::path dir = path_.has_parent_path() ? path_.parent_path() : ".";
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) ::fsync(dfd.get());
  }
}

void replace_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  ReplacingFile f(path);
  f.write(bytes);
  f.commit(sync);
}

std::size_t remove_stale_temp_files(const std::filesystem::path& dir) {
  const auto now = std::filesystem::file_time_type::clock::now();
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<std::string_view> rest = temp_name_rest(name);
    if (!rest) continue;
    std::error_code fec;
    if (stale_temp(*it, *rest, now) &&
        std::filesystem::remove(it->path(), fec))
      ++removed;
  }
  return removed;
}

std::filesystem::path make_private_temp_dir(std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos) {
    throw std::invalid_argument(fmt::format("temporary folder prefix holds a '/': {}", prefix));
  }
  std::filesystem::path base = "/tmp";
  if (const char* env = ::getenv("TMPDIR"); env != nullptr && env[0] == '/') base = env;
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) fail("cannot make a temporary folder in", base, errno);
  return templ;
}

void set_fs_fault_hook(FsFaultHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
  g_hook = std::move(hook);
}

void set_space_hook(SpaceHook hook) { g_space_hook = std::move(hook); }

std::size_t space_for(const std::filesystem::path& path, std::size_t bytes) {
  return g_space_hook ? std::min(bytes, g_space_hook(path, bytes)) : bytes;
}

}  // namespace kestrix::util
