#include "kestrix/util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "kestrix/util/disk.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/writeback.hpp"

namespace kestrix::util {

void throw_errno(std::string_view what, const std::filesystem::path& path, int err) {
  throw std::system_error(err, std::generic_category(), fmt::format("{} {}", what, path.string()));
}

namespace {

// This process's mark, the last part of every temporary name it gives: a process given the id of
// an earlier one (after a restart, or in a sandbox that starts each run with the same id) tells
// the earlier one's temporaries from its own by it.
std::uint32_t process_mark() {
  static const std::uint32_t mark = [] {
    std::random_device random;
    return static_cast<std::uint32_t>(random());
  }();
  return mark;
}

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return temp_suffix(counter.fetch_add(1));
}

// Gives the new file at fd the owner, group and permission bits of the file it replaces, each
// only where it differs (a change of the new file's inode costs the journal). The owner and
// group go as far as this process may set them: root keeps another user's file that user's, a
// user may give it one of its own groups; what the system refuses stays the writer's. Returns
// 0, or the errno value of a failed fstat or fchmod.
int keep_owner_and_mode(int fd, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    if (disk().set_owner(fd, old.st_uid, old.st_gid) != 0) (void)disk().set_owner(fd, static_cast<uid_t>(-1), old.st_gid);
    if (::fstat(fd, &now) != 0) return errno;  // a change of owner may have cleared set-id bits
  }
  if ((now.st_mode & 07777) != (old.st_mode & 07777) && disk().set_mode(fd, old.st_mode & 07777) != 0) return errno;
  return 0;
}

// Links followed before a chain of them counts as a loop (the system's own limit).
constexpr int MAX_LINKS = 40;

// The file that a whole write of path replaces: path itself, or, when path is a symbolic link
// followed, the end of its chain of links (which need not exist yet). Throws std::system_error
// naming path.
std::filesystem::path write_target(const std::filesystem::path& path, AtLink at_link) {
  std::filesystem::path p = path;
  if (at_link == AtLink::replace) return p;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (links == MAX_LINKS) throw_errno("cannot write", path, ELOOP);
    std::error_code ec;
    std::filesystem::path to = std::filesystem::read_symlink(p, ec);
    if (ec) throw_errno("cannot write", path, ec.value());
    p = to.is_absolute() ? std::move(to) : p.parent_path() / to;
  }
  if (!p.has_filename()) throw_errno("cannot write", path, EISDIR);
  return p;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// The longest file name the folder takes (255 bytes on the usual file systems).
std::size_t name_limit(const std::filesystem::path& dir) {
  const long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

// What a temporary name adds to the part taken from the target's name, at its longest: "." in
// front, ".tmp.", a process id and a counter of up to 10 digits each, "." twice, 8 hex digits.
constexpr std::size_t TEMP_EXTRA = 1 + 5 + 10 + 1 + 10 + 1 + 8;
// "~" and 16 hex digits of the name's SHA-256, in place of the end of a name too long to keep.
constexpr std::size_t HASH_TAIL = 1 + 16;

// The part of a temporary name taken from the target's file name: the name itself when the
// longest temporary name fits the folder's limit, else its start (whole UTF-8 characters) and
// "~" with the first 16 hex digits of its SHA-256. The same name and limit give the same part
// in every run.
std::string temp_stem(std::string_view name, std::size_t limit) {
  if (name.size() + TEMP_EXTRA <= limit) return std::string(name);
  std::size_t keep = limit > TEMP_EXTRA + HASH_TAIL ? limit - TEMP_EXTRA - HASH_TAIL : 1;
  keep = std::min(keep, name.size());
  while (keep > 1 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(name.data(), name.size(), md, &len, EVP_sha256(), nullptr) != 1 || len < 8)
    throw std::runtime_error("SHA-256 is not available");
  std::string out(name.substr(0, keep));
  out += '~';
  for (int i = 0; i < 8; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", md[i]);
  return out;
}

// Where a whole write of path goes: the file replaced, its folder and the start of its
// temporary files' names (".<stem>.tmp."). Throws std::system_error naming path, ENAMETOOLONG
// for a name the folder cannot hold.
struct WriteSite {
  std::filesystem::path target, dir;
  std::string prefix;
};

WriteSite write_site(const std::filesystem::path& path, AtLink at_link) {
  if (!path.has_filename()) throw_errno("cannot write", path, EISDIR);
  WriteSite w;
  w.target = write_target(path, at_link);
  w.dir = folder_of(w.target);
  const std::string name = w.target.filename().string();
  const std::size_t limit = name_limit(w.dir);
  if (name.size() > limit) throw_errno("cannot write", path, ENAMETOOLONG);
  w.prefix = "." + temp_stem(name, limit) + ".tmp.";
  return w;
}

// Who named a temporary "<prefix><pid>.<n>.<8 hex>" (rest: from the process id on): this
// process, another process that is still there, or nobody that may still write it (a process
// gone, one before this one that had its id, a name no writer gives).
enum class TempWriter { this_process, other_process, gone };

TempWriter writer_of(std::string_view rest) {
  std::size_t n = 0;
  while (n < rest.size() && n < 9 && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0 || (n < rest.size() && rest[n] != '.')) return TempWriter::gone;  // not a name this writer gives
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, n))));
  if (pid <= 0) return TempWriter::gone;
  if (pid == ::getpid()) {
    const std::string_view mark = rest.size() >= 8 ? rest.substr(rest.size() - 8) : std::string_view();
    return mark == fmt::format("{:08x}", process_mark()) ? TempWriter::this_process : TempWriter::gone;
  }
  return ::kill(pid, 0) == 0 || errno == EPERM ? TempWriter::other_process : TempWriter::gone;
}

// For a name of the form ".<name><mark><pid>.<n>.<8 hex digits>" that unique_suffix gives (mark
// ".tmp." for temporary files and folders, ".old." for the folders a ReplacingFolder replaced),
// the part after the mark; nothing for any other name, which is never taken for one of those.
std::optional<std::string_view> marked_name_rest(std::string_view name, std::string_view mark) {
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
  if (end < mark.size() + 2 || name.substr(end - mark.size(), mark.size()) != mark) return std::nullopt;
  return name.substr(end);
}

constexpr std::string_view TEMP_MARK = ".tmp.";
constexpr std::string_view OLD_MARK = ".old.";

std::optional<std::string_view> temp_name_rest(std::string_view name) { return marked_name_rest(name, TEMP_MARK); }

// Whether st, the status of something a writer named "...<mark><rest>", is left over (see
// Sweep): its writer cannot be writing it any more, or it is long enough ago to be left over
// whoever made it.
bool left_over(const struct stat& st, std::string_view rest, Sweep sweep) {
  const TempWriter writer = writer_of(rest);
  if (writer == TempWriter::gone || (writer == TempWriter::other_process && sweep == Sweep::exclusive)) return true;
  return std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) >= STALE_TEMP_AGE;
}

// Calls f(name, type) or f(name, type, inode) for every entry of the folder but "." and ".."
// (type: the listing's d_type, DT_UNKNOWN where the file system gives none), straight from the
// system's listing, without a path per entry. False when the folder cannot be listed, with
// errno set.
template <class F>
bool each_entry(const std::filesystem::path& dir, F&& f) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      if constexpr (std::is_invocable_v<F, std::string_view, unsigned char, ino_t>) f(name, entry->d_type, entry->d_ino);
      else f(name, entry->d_type);
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  errno = err;
  return err == 0;
}

// Removes the file at path, for a caller that must not throw: false when it stays, also when its
// held folder is lost (nothing of ours is in the folder that took its place).
bool quiet_remove(const std::filesystem::path& path) noexcept {
  try {
    return disk().remove(path) == 0;
  } catch (const FolderLost&) {
    return false;
  }
}

// The same for an empty folder.
bool quiet_remove_folder(const std::filesystem::path& path) noexcept {
  try {
    return disk().remove_folder(path) == 0;
  } catch (const FolderLost&) {
    return false;
  }
}

// Writes bytes to fd, the file shown (or a temporary name of it): 0, or the error the write met.
int seamed_write(int fd, const std::filesystem::path& shown, std::string_view bytes) {
  return disk().write(fd, bytes, shown) == 0 ? 0 : errno;
}

// Removes dir / name when it is a temporary file that its writer left (rest: the part of its
// name after the mark); true when it went. A link to a file counts as that file, as the
// writers follow links; a folder is never one.
bool remove_left_over_file(const std::filesystem::path& dir, std::string_view name, std::string_view rest,
                           Sweep sweep) {
  const std::filesystem::path p = dir / name;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && left_over(st, rest, sweep) && quiet_remove(p);
}

// A new temporary file of the write site, named "<prefix><pid>.<n>.<8 hex digits>", open for
// writing; its name in tmp. Throws std::system_error naming path.
UniqueFd open_temp(const WriteSite& site, const std::filesystem::path& path, std::filesystem::path& tmp) {
  for (int attempt = 0;; ++attempt) {
    tmp = site.dir / (site.prefix + unique_suffix());
    // 0666 so that the umask decides, as for any newly created file.
    const int fd = disk().open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666, path);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EEXIST || attempt > 100) throw_errno("cannot write", path, errno);
  }
}

// Removes the temporary files of the write site that a writer killed half-way left behind:
// "<prefix>..." of a writer that is gone or too long ago, but never the temporary file of
// another name that starts the same (".A.tmp.B.tmp.<pid>.<n>.<hex>" is one of "A.tmp.B").
// Never throws.
void remove_stale_temps(const WriteSite& site) {
  std::vector<std::string> mine;
  each_entry(site.dir, [&](std::string_view name, unsigned char) {
    if (!name.starts_with(site.prefix)) return;
    const std::string_view rest = name.substr(site.prefix.size());
    if (const auto whole = temp_name_rest(name); whole && whole->size() != rest.size()) return;
    mine.emplace_back(name);
  });
  for (const auto& name : mine)
    remove_left_over_file(site.dir, name, std::string_view(name).substr(site.prefix.size()), Sweep::shared);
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
  std::unordered_set<std::string> names;
  if (!each_entry(dir, [&](std::string_view name, unsigned char) { names.emplace(name); })) {
    ec.assign(errno, std::generic_category());
    return std::nullopt;
  }
  return names;
}

std::optional<std::vector<FolderEntry>> folder_entries(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  std::vector<FolderEntry> out;
  const bool listed = each_entry(dir, [&](std::string_view name, unsigned char type) {
    bool regular = type == DT_REG;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::lstat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    out.push_back({std::string(name), regular});
  });
  if (!listed) {
    ec.assign(errno, std::generic_category());
    return std::nullopt;
  }
  return out;
}

std::error_code folder_writable(const std::filesystem::path& dir) {
  // The effective user decides, as for the files written there; write and search rights both.
  if (disk().access(dir, W_OK | X_OK) != 0) return {errno, std::generic_category()};
  return {};
}

std::filesystem::path nearest_existing(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  std::error_code ec;
  while (!std::filesystem::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
  return at.empty() ? std::filesystem::path(".") : at;
}

bool on_read_only_drive(const std::filesystem::path& path) {
  return folder_writable(nearest_existing(path)) == std::errc::read_only_file_system;
}

std::filesystem::path mount_point_of(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path at = std::filesystem::absolute(path, ec);
  if (ec) return path;
  at = at.lexically_normal();
  if (!at.has_filename() && at.has_relative_path()) at = at.parent_path();  // "/a/b/" is "/a/b"
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0) return path;
  while (at.has_relative_path()) {
    const std::filesystem::path up = at.parent_path();
    struct stat parent {};
    if (::stat(up.c_str(), &parent) != 0 || parent.st_dev != st.st_dev) break;
    at = up;
  }
  return at;
}

bool disk_full(const std::error_code& code) {
  return code == std::errc::no_space_on_device || code == std::errc::file_too_large ||
         code.default_error_condition() == std::error_condition(EDQUOT, std::generic_category());
}

bool disk_refuses(const std::error_code& code) {
  return disk_full(code) || code == std::errc::read_only_file_system || code == std::errc::permission_denied ||
         code == std::errc::operation_not_permitted;
}

namespace {

// The kinds of not_a_file (1 to 5) and, from NOT_A_FOLDER on, of not_a_folder, as error values
// of their own category.
constexpr int NOT_A_FOLDER = 10;

class NotAFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "not a file"; }
  std::string message(int kind) const override {
    switch (kind) {
      case 1: return "it is a named pipe, not a file";
      case 2: return "it is a socket, not a file";
      case 3: return "it is a device, not a file";
      case 4: return "it is a folder, not a file";
      case NOT_A_FOLDER + 1: return "it is a named pipe, not a folder";
      case NOT_A_FOLDER + 2: return "it is a socket, not a folder";
      case NOT_A_FOLDER + 3: return "it is a device, not a folder";
      case NOT_A_FOLDER + 4: return "it is a file, not a folder";
      case NOT_A_FOLDER + 5: return "it is not a folder";
      default: return "it is not a file";
    }
  }
};

const std::error_category& not_a_file_category() {
  static const NotAFileCategory c;
  return c;
}

}  // namespace

std::optional<std::error_code> not_a_file(const std::filesystem::path& path, AtLink at_link) {
  struct stat st {};
  if (at_link == AtLink::replace && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::nullopt;
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  const int kind = S_ISFIFO(st.st_mode)                         ? 1
                   : S_ISSOCK(st.st_mode)                       ? 2
                   : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? 3
                   : S_ISDIR(st.st_mode)                        ? 4
                                                                : 5;
  return std::error_code(kind, not_a_file_category());
}

std::optional<std::error_code> not_a_folder(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  const int kind = S_ISFIFO(st.st_mode)                         ? 1
                   : S_ISSOCK(st.st_mode)                       ? 2
                   : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? 3
                   : S_ISREG(st.st_mode)                        ? 4
                                                                : 5;
  return std::error_code(NOT_A_FOLDER + kind, not_a_file_category());
}

bool is_not_a_file(const std::error_code& code) { return code.category() == not_a_file_category(); }

bool is_not_a_folder(const std::error_code& code) { return is_not_a_file(code) && code.value() > NOT_A_FOLDER; }

void refuse_not_a_file(const std::filesystem::path& path, std::string_view what, AtLink at_link) {
  if (const auto code = not_a_file(path, at_link))
    throw std::system_error(*code, fmt::format("{} {}", what, path.string()));
}

UniqueFd open_file(const std::filesystem::path& path, int flags, mode_t mode, std::string_view what) {
  refuse_not_a_file(path, what);
  UniqueFd fd(disk().open(path, flags | O_NONBLOCK | O_CLOEXEC, mode));
  if (fd.get() < 0) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fd.reset();
    refuse_not_a_file(path, what);
    throw std::system_error(EINVAL, std::generic_category(), fmt::format("{} {}", what, path.string()));
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

std::string read_file(const std::filesystem::path& path) {
  UniqueFd fd(open_file(path, O_RDONLY, 0, "cannot read"));
  if (fd.get() < 0) throw_errno("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read", path, errno);
  if (S_ISDIR(st.st_mode)) throw_errno("cannot read", path, EISDIR);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = disk().read(fd.get(), buf, sizeof buf);
    if (n < 0) throw_errno("cannot read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  ReplacingFile file(path, AtLink::replace);
  file.write(bytes);
  file.commit(true);
  try {
    remove_stale_temps(write_site(path, AtLink::replace));
  } catch (const std::system_error&) {  // cannot be looked at now: swept at the next write
  }
}

namespace {

// open(2) answers for a file system that makes no file without a name.
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

}  // namespace

ReplacingFile::ReplacingFile(std::filesystem::path path, AtLink at_link, NewFile new_file)
    : path_(std::move(path)), at_link_(at_link) {
  const WriteSite site = write_site(path_, at_link_);
  target_ = site.target;
  struct stat st {};
  if (new_file == NewFile::unnamed_when_absent && ::lstat(target_.c_str(), &st) != 0 && errno == ENOENT) {
    // Open for reading too: should the name be refused at the end, the bytes are moved.
    const int fd = disk().open(site.dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666, path_);
    if (fd >= 0) {
      fd_ = UniqueFd(fd);
      return;
    }
    if (!no_unnamed_files(errno)) throw_errno("cannot write", path_, errno);
  }
  fd_ = open_temp(site, path_, tmp_);
}

ReplacingFile::~ReplacingFile() {
  if (done_) return;
  fd_.reset();
  if (!tmp_.empty()) quiet_remove(tmp_);
}

void ReplacingFile::fail(const char* what, int err) {
  fd_.reset();
  if (!done_ && !tmp_.empty()) disk().remove(tmp_);
  done_ = true;
  throw_errno(what, path_, err);
}

int ReplacingFile::name_the_file() {
  std::filesystem::path tmp;
  UniqueFd named = open_temp(write_site(path_, at_link_), path_, tmp);
  tmp_ = tmp;
  std::string buf(1 << 16, '\0');
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    // The bytes were counted once, as they were written: this is the same file again.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(named.get(), buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
    at += n;
  }
  fd_ = std::move(named);
  return 0;
}

void ReplacingFile::write(std::string_view bytes) {
  if (fd_.get() < 0) fail("cannot write", EBADF);
  if (int e = seamed_write(fd_.get(), path_, bytes); e != 0) fail("cannot write", e);
}

void ReplacingFile::commit(bool sync) {
  if (fd_.get() < 0) fail("cannot write", EBADF);
  if (tmp_.empty()) {
    if (sync && disk().sync(fd_.get()) != 0) fail("cannot sync", errno);
    if (disk().link_open(fd_.get(), target_) == 0) {
      done_ = true;
      // A write error may surface only at the close: the new file goes again, the path is as it was.
      if (int e = fd_.close(); e != 0) {
        disk().remove(target_);
        throw_errno("cannot write", path_, e);
      }
      if (sync) sync_folder(folder_of(target_));
      return;
    }
    // Something took the path meanwhile (it is then replaced, or refused, as any file is), or
    // this system gives no name to such a file: the bytes go by a named temporary file.
    if (int e = name_the_file(); e != 0) fail("cannot write", e);
  }
  struct stat old_st {};
  const bool old_there = ::lstat(target_.c_str(), &old_st) == 0;
  const bool old_regular = old_there && S_ISREG(old_st.st_mode);
  // A link at the name of one of the program's own files is replaced, never followed.
  const bool link = old_there && S_ISLNK(old_st.st_mode) && at_link_ == AtLink::replace;
  // A pipe, socket, device or folder in the file's place is not ours to replace: it stays.
  if (old_there && !old_regular && !link) {
    fd_.reset();
    disk().remove(tmp_);
    done_ = true;
    refuse_not_a_file(target_, "cannot replace");
  }
  if (old_regular) {
    if (int e = keep_owner_and_mode(fd_.get(), old_st); e != 0) fail("cannot set the mode of", e);
  }
  if (sync && disk().sync(fd_.get()) != 0) fail("cannot sync", errno);
  // A write error may surface only at the close.
  if (int e = fd_.close(); e != 0) fail("cannot write", e);
  // The old file is renamed over, never written into: whoever holds it keeps its bytes. Held
  // open across the rename, it is let go only after it: the rename then frees nothing while it
  // holds the folder, and the writers of one folder free their old files side by side instead
  // of one after the other (freeing a file's blocks can take milliseconds, as on a disk that
  // discards freed blocks at once).
  const UniqueFd old_file(old_regular ? disk().open(target_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
  if (disk().rename(tmp_, target_) != 0) fail("cannot replace", errno);
  done_ = true;
  if (sync) sync_folder(folder_of(target_));
}

void replace_file(const std::filesystem::path& path, std::string_view bytes, bool sync, AtLink at_link) {
  ReplacingFile f(path, at_link);
  f.write(bytes);
  f.commit(sync);
}

// ---- Folders replaced whole ----------------------------------------------------------------

namespace {

// Whether a and b are on one mount: one device, and one mount where the system says which
// (a folder bound over another of the same device is a mount of its own). False when either
// cannot be looked at.
bool same_mount(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct statx sa {}, sb {};
  if (::statx(AT_FDCWD, a.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sa) != 0 ||
      ::statx(AT_FDCWD, b.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sb) != 0)
    return false;
  if (sa.stx_dev_major != sb.stx_dev_major || sa.stx_dev_minor != sb.stx_dev_minor) return false;
  return !(sa.stx_mask & sb.stx_mask & STATX_MNT_ID) || sa.stx_mnt_id == sb.stx_mnt_id;
}

// Whether the folder carries extended attributes a new folder would not get: access lists
// (which also shape the files made in it) and the user's own; the system's security labels
// are given to a new folder by the system itself.
bool own_attributes(const std::filesystem::path& dir) {
  const ssize_t n = ::llistxattr(dir.c_str(), nullptr, 0);
  if (n == 0) return false;
  if (n < 0) return errno != ENOTSUP && errno != ENOSYS;
  std::string names(static_cast<std::size_t>(n), '\0');
  const ssize_t got = ::llistxattr(dir.c_str(), names.data(), names.size());
  if (got < 0) return true;  // changed meanwhile: taken as having some
  names.resize(static_cast<std::size_t>(got));
  for (std::size_t at = 0; at < names.size();) {
    const std::string_view name(names.c_str() + at);
    if (!name.starts_with("security.")) return true;
    at += name.size() + 1;
  }
  return false;
}

// Whether a link(2) refused with err says that the file system makes no links at all (rather
// than something about the one file): exFAT and vfat answer EPERM, other systems EXDEV or that
// the operation is not supported.
bool links_refused(int err) {
  return err == EPERM || err == EXDEV || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

// The start of the names that ReplacingFolder gives the folders beside dir: "." + the part of
// dir's name that fits + mark.
std::string folder_prefix(const std::filesystem::path& dir, std::string_view mark) {
  const std::string name = dir.filename().string();
  return "." + temp_stem(name, name_limit(folder_of(dir))) + std::string(mark);
}

// Removes every entry of the folder that is not a folder (on `threads` threads: each removal
// of a file can wait for the disk, and the disk takes several at once), then the folder when
// that emptied it. Returns how many entries went. Never throws.
std::size_t remove_folder_files(const std::filesystem::path& dir, int threads) {
  // In the order of their inode numbers, which is mostly the order in which the files were made
  // and their blocks given: neighbouring blocks freed side by side can go to the disk together.
  std::vector<std::pair<ino_t, std::string>> names;
  each_entry(dir, [&](std::string_view name, unsigned char type, ino_t ino) {
    if (type != DT_DIR) names.emplace_back(ino, name);
  });
  std::sort(names.begin(), names.end());
  std::atomic<std::size_t> next{0}, removed{0};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < names.size();)
      if (quiet_remove(dir / names[i].second)) ++removed;
  };
  {
    std::vector<std::jthread> pool;
    const auto n = static_cast<std::size_t>(std::max(1, threads));
    try {
      for (std::size_t t = 1; t < n && t * 64 < names.size(); ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {  // no more threads: the ones there are do it
    }
    work();
  }
  quiet_remove_folder(dir);  // only an emptied folder goes
  return removed;
}

// Makes two empty folders in `parent` under temporary names (prefix + a suffix), swaps them and
// removes them: 0 when the file system swapped them, else the reason it gave. Neither is the
// folder replaced, so nobody sees the trial.
int trial_swap(const std::filesystem::path& parent, const std::string& prefix) {
  std::filesystem::path made[2];
  int err = 0;
  for (auto& folder : made) {
    for (int attempt = 0;; ++attempt) {
      folder = parent / (prefix + unique_suffix());
      if (disk().make_folder(folder) == 0) break;
      if (errno != EEXIST || attempt > 100) {
        err = errno;
        folder.clear();
        break;
      }
    }
    if (err != 0) break;
  }
  if (err == 0 && disk().rename(made[0], made[1], RENAME_EXCHANGE) != 0) err = errno;
  for (const auto& folder : made)
    if (!folder.empty()) disk().remove_folder(folder);
  return err;
}

}  // namespace

bool ReplacingFolder::possible(const std::filesystem::path& dir) {
  struct stat st {};
  if (!dir.has_filename() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return same_mount(dir, folder_of(dir)) && !own_attributes(dir);
}

ReplacingFolder::ReplacingFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
  struct stat old {};
  if (::lstat(dir_.c_str(), &old) != 0) throw_errno("cannot write", dir_, errno);
  if (!S_ISDIR(old.st_mode)) throw_errno("cannot write", dir_, ENOTDIR);
  const std::string prefix = folder_prefix(dir_, TEMP_MARK);
  if (int e = trial_swap(folder_of(dir_), prefix); e != 0) throw_errno("cannot replace", dir_, e);
  for (int attempt = 0;; ++attempt) {
    suffix_ = unique_suffix();
    next_ = folder_of(dir_) / (prefix + suffix_);
    if (disk().make_folder(next_) == 0) break;
    if (errno != EEXIST || attempt > 100) throw_errno("cannot write", dir_, errno);
  }
  // The new folder takes the old one's owner, group and permission bits, or is not used.
  UniqueFd fd(disk().open(next_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int err = fd.get() < 0 ? errno : keep_owner_and_mode(fd.get(), old);
  struct stat now {};
  if (err == 0 && ::fstat(fd.get(), &now) != 0) err = errno;
  if (err == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid || (now.st_mode & 07777) != (old.st_mode & 07777)))
    err = EPERM;
  if (err != 0) {
    disk().remove_folder(next_);
    throw_errno("cannot write", dir_, err);
  }
}

ReplacingFolder::~ReplacingFolder() {
  if (!done_) remove_folder_files(next_, 1);
}

void ReplacingFolder::write(std::string_view name, std::string_view bytes, const struct stat* like) const {
  const std::filesystem::path shown = dir_ / name, file = next_ / name;
  // 0666 so that the umask decides, as for any newly created file.
  UniqueFd fd(disk().open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666, shown));
  if (fd.get() < 0) throw_errno("cannot write", shown, errno);
  const auto failed = [&](const char* what, int e) {
    fd.reset();
    disk().remove(file);
    throw_errno(what, shown, e);
  };
  if (like != nullptr && S_ISREG(like->st_mode))
    if (int e = keep_owner_and_mode(fd.get(), *like); e != 0) failed("cannot set the mode of", e);
  if (int e = seamed_write(fd.get(), shown, bytes); e != 0) failed("cannot write", e);
  hint_writeback(fd.get());
  if (int e = fd.close(); e != 0) failed("cannot write", e);
}

void ReplacingFolder::keep(std::string_view name, std::optional<std::string_view> bytes) const {
  // A second name for the same file where the system makes one: whoever holds it sees one file.
  if (!no_links_.load(std::memory_order_relaxed)) {
    if (disk().link(dir_ / name, next_ / name) == 0) return;
    if (links_refused(errno)) no_links_.store(true, std::memory_order_relaxed);
  }
  // The link was only quicker: a copy gives the new set the same file.
  const std::filesystem::path from = dir_ / name;
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw_errno("cannot write", from, errno);
  if (!S_ISREG(st.st_mode)) throw_errno("cannot write", from, EISDIR);
  if (bytes) return write(name, *bytes, &st);
  write(name, read_file(from), &st);
}

void ReplacingFolder::drop(std::string_view name) const noexcept {
  try {
    disk().remove(next_ / name);
  } catch (...) {  // a path that cannot be made: nothing to take out
  }
}

std::filesystem::path ReplacingFolder::commit() {
  if (done_) throw_errno("cannot replace", dir_, EBADF);
  if (disk().rename(next_, dir_, RENAME_EXCHANGE) != 0)
    throw_errno("cannot replace", dir_, errno);
  done_ = true;
  // The old files now stand where the new ones were made: named as a replaced folder, for
  // remove_replaced_folders. Should that rename fail, the temporary name is swept in its time.
  std::filesystem::path old = folder_of(dir_) / (folder_prefix(dir_, OLD_MARK) + suffix_);
  if (disk().rename(next_, old) != 0) old = next_;
  return old;
}

std::vector<std::filesystem::path> replaced_folders(const std::filesystem::path& dir, Sweep sweep) {
  std::vector<std::filesystem::path> out;
  if (!dir.has_filename()) return out;
  const std::filesystem::path parent = folder_of(dir);
  const std::string old_prefix = folder_prefix(dir, OLD_MARK), tmp_prefix = folder_prefix(dir, TEMP_MARK);
  // The whole name must be one of dir's: ".A.old.B.old.<pid>.<n>.<hex>" is one of "A.old.B".
  const auto mine = [](std::string_view name, const std::string& prefix, std::string_view mark) {
    const auto rest = marked_name_rest(name, mark);
    return name.starts_with(prefix) && rest && rest->size() == name.size() - prefix.size();
  };
  std::vector<std::string> gone;
  each_entry(parent, [&](std::string_view name, unsigned char type) {
    if (type != DT_DIR && type != DT_UNKNOWN) return;
    if (mine(name, old_prefix, OLD_MARK) || mine(name, tmp_prefix, TEMP_MARK)) gone.emplace_back(name);
  });
  for (const auto& name : gone) {
    const std::filesystem::path p = parent / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A new folder still being written is its writer's.
    if (name.starts_with(tmp_prefix) && !left_over(st, std::string_view(name).substr(tmp_prefix.size()), sweep))
      continue;
    out.push_back(p);
  }
  return out;
}

std::size_t remove_folders(const std::vector<std::filesystem::path>& folders, int threads) {
  std::size_t removed = 0;
  for (const auto& p : folders) removed += remove_folder_files(p, threads);
  return removed;
}

std::size_t remove_replaced_folders(const std::filesystem::path& dir, int threads, Sweep sweep) {
  return remove_folders(replaced_folders(dir, sweep), threads);
}

std::size_t remove_stale_temp_files(const std::filesystem::path& dir, Sweep sweep) {
  // Folders of thousands of files: only the names of the temporary form become paths.
  std::vector<std::string> left;
  each_entry(dir, [&](std::string_view name, unsigned char) {
    if (temp_name_rest(name)) left.emplace_back(name);
  });
  std::size_t removed = 0;
  for (const auto& name : left)
    if (remove_left_over_file(dir, name, *temp_name_rest(name), sweep)) ++removed;
  return removed;
}

std::string temp_suffix(unsigned n) { return fmt::format("{}.{}.{:08x}", ::getpid(), n, process_mark()); }

void sync_folder(const std::filesystem::path& dir) {
  UniqueFd dfd(disk().open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) disk().sync(dfd.get());
}

std::filesystem::path make_private_temp_dir(std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos) {
    throw std::invalid_argument(fmt::format("temporary folder prefix holds a '/': {}", prefix));
  }
  std::filesystem::path base = "/tmp";
  if (const char* env = ::getenv("TMPDIR"); env != nullptr && env[0] == '/') base = env;
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  if (disk().temporary_folder(templ) != 0) throw_errno("cannot make a temporary folder in", base, errno);
  return templ;
}

}  // namespace kestrix::util
