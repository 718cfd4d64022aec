#include "kestrix/run/cause.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "kestrix/store/store.hpp"
#include "kestrix/util/drive.hpp"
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

std::optional<std::string> cause_of(const std::exception& e) {
  const auto* se = dynamic_cast<const store::StoreError*>(&e);
  if (!se || !grows_a_file(se->code()) || !refuses_to_grow(se->sys_errno())) return std::nullopt;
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
