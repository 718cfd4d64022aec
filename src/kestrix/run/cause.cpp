#include "kestrix/run/cause.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "kestrix/store/store.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/drive.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/type_name.hpp"

namespace kestrix::job {
namespace {

// SQLite's codes for a failed call that makes a file longer: writing past its end, setting its
// length, sizing the shared-memory file (its first 3 bytes, then each new region).
bool grows_a_file(int code) {
  switch (code) {
    case SQLITE_IOERR_WRITE:
    case SQLITE_IOERR_TRUNCATE:
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
      return true;
    default:
      return false;
  }
}

// The system's answers of a file system that will not make a file longer: refused outright, not
// supported, or past its largest file.
bool refuses_to_grow(int sys_errno) {
  return sys_errno == EPERM || sys_errno == EOPNOTSUPP || sys_errno == ENOSYS || sys_errno == EFBIG;
}

}  // namespace

bool refused_read_only(const std::exception& e) {
  if (const auto* se = dynamic_cast<const store::StoreError*>(&e)) return se->sys_errno() == EROFS;
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e))
    return sys->code() == std::errc::read_only_file_system;
  return false;
}

namespace {

// The file an error names: a StoreError's database, a filesystem_error's first path.
std::filesystem::path file_of(const std::exception& e) {
  if (const auto* se = dynamic_cast<const store::StoreError*>(&e)) return se->file();
  if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return fe->path1();
  return {};
}

std::optional<std::string> read_only_cause(const std::exception& e) {
  if (!refused_read_only(e)) return std::nullopt;
  const std::filesystem::path file = file_of(e);
  return read_only_drive_cause(file.empty() ? file : file.parent_path());
}

}  // namespace

std::string read_only_drive_cause(const std::filesystem::path& folder) {
  const std::string why = std::make_error_code(std::errc::read_only_file_system).message();
  std::optional<util::Mount> m;
  if (!folder.empty()) m = util::mount_of(util::nearest_existing(folder));
  if (!m) return fmt::format("its drive is read-only: it refuses every write ({})", why);
  return fmt::format("the drive of {} is read-only: it refuses every write ({})", m->point.string(), why);
}

bool refuses_writes(const std::filesystem::path& folder) {
  try {
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return false;
    std::string name = (folder / ".kestrix-write-probe-XXXXXX").string();
    if (util::disk().temporary_folder(name) == 0) {
      util::disk().remove_folder(name);
      return false;
    }
    return errno == EROFS;
  } catch (...) {
    return false;  // the folder is no longer the one held: not this question's to answer
  }
}

std::optional<std::string> cause_of(const std::exception& e) {
  const auto* se = dynamic_cast<const store::StoreError*>(&e);
  if (!se || !grows_a_file(se->code()) || !refuses_to_grow(se->sys_errno())) return read_only_cause(e);
  const std::string why = std::error_code(se->sys_errno(), std::generic_category()).message();
  std::optional<util::Mount> m;
  if (!se->file().empty()) m = util::mount_of(se->file().parent_path());
  if (!m) return fmt::format("the database cannot grow: its file system refuses to make a file longer ({})", why);
  return fmt::format("the database cannot grow: the file system of {} ({}) refuses to make a file longer ({})",
                     m->point.string(), m->type, why);
}

std::string run_failed_line(std::string_view x, const std::exception& e) { return run_failed_line(x, e, cause_of(e)); }

std::string run_failed_line(std::string_view x, const std::exception& e, const std::optional<std::string>& cause) {
  return fmt::format("{} run failed{}\n{}: {}", x, cause ? ": " + *cause : std::string(), util::type_name(typeid(e)),
                     e.what());
}

}  // namespace kestrix::job
