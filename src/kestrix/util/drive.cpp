#include "kestrix/util/drive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "kestrix/util/disk.hpp"
#include "kestrix/util/fs.hpp"

namespace kestrix::util {

namespace fs = std::filesystem;

namespace {

// mountinfo writes a space, tab, newline and backslash inside a field as \ and three octal digits.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view oct = field.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>(((oct[0] - '0') << 6) | ((oct[1] - '0') << 3) | (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<MountEntry> mount_table() {
  std::string text;
  if (disk().mounts(text) != 0) return {};
  return parse_mount_table(text);
}

// The name /dev/disk/by-uuid has for the device a mount's source names (the volume's UUID, or
// a FAT volume's serial), where the system keeps such names.
std::optional<std::string> uuid_of(const std::string& source) {
  if (!source.starts_with("/dev/")) return std::nullopt;
  std::error_code ec;
  const fs::path device = fs::canonical(source, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator it("/dev/disk/by-uuid", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    const fs::path to = fs::canonical(it->path(), lec);
    if (!lec && to == device) return it->path().filename().string();
  }
  return std::nullopt;
}

// The identity a mount's source gives: a device or an image file names the drive; any other
// source (only the FUSE program's name, as fusefat gives) is shared by every drive that program
// mounts, and names the drive only together with where it is mounted.
std::string plain_source_id(const MountEntry& entry) {
  if (entry.source.starts_with('/')) return "source:" + entry.source;
  return "source:" + entry.source + "@" + entry.point.string();
}

// The identity of a mount's file system known without asking it: the UUID of its device, else its source.
std::string source_id(const MountEntry& entry) {
  if (const auto uuid = uuid_of(entry.source)) return "uuid:" + *uuid;
  return plain_source_id(entry);
}

// The identity of the file system at path: the UUID of its device where the system names it
// (the same for the volume in every port), else its fsid, else the source of its mount entry.
std::optional<std::string> identity(const fs::path& path, const MountEntry* entry) {
  if (entry)
    if (const auto uuid = uuid_of(entry->source)) return "uuid:" + *uuid;
  struct statvfs sv {};
  if (disk().statfs(path, sv) != 0) return std::nullopt;
  if (sv.f_fsid != 0) return fmt::format("fsid:{:x}", static_cast<unsigned long long>(sv.f_fsid));
  if (entry == nullptr || entry->source.empty()) return std::nullopt;
  return plain_source_id(*entry);
}

// The mount entry that holds the existing path: the one of its mount id where the system tells
// it, else the one of its device whose mount point is the longest start of the path.
const MountEntry* entry_of(const fs::path& path, const std::vector<MountEntry>& table) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0) return nullptr;
  if (sx.stx_mask & STATX_MNT_ID)
    for (const auto& e : table)
      if (e.id == static_cast<long>(sx.stx_mnt_id)) return &e;
  std::error_code ec;
  const std::string at = fs::weakly_canonical(path, ec).string();
  const MountEntry* best = nullptr;
  for (const auto& e : table) {
    if (e.major != sx.stx_dev_major || e.minor != sx.stx_dev_minor) continue;
    const std::string p = e.point.string();
    const bool inside = at == p || p == "/" || (at.starts_with(p) && at.size() > p.size() && at[p.size()] == '/');
    if (inside && (!best || p.size() >= best->point.string().size())) best = &e;
  }
  return best;
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const auto f = fields_of(text.substr(at, end - at));
    at = end + 1;
    // id parent major:minor root point options [optional fields...] - type source super-options
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 6 || dash + 2 >= f.size()) continue;
    MountEntry e;
    char* stop = nullptr;
    const std::string id(f[0]), dev(f[2]);
    e.id = std::strtol(id.c_str(), &stop, 10);
    if (*stop != '\0') continue;
    if (std::sscanf(dev.c_str(), "%u:%u", &e.major, &e.minor) != 2) continue;
    e.root = unescape(f[3]);
    e.point = unescape(f[4]);
    e.type = unescape(f[dash + 1]);
    e.source = unescape(f[dash + 2]);
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<Drive> drive_of(const fs::path& existing) {
  const auto table = mount_table();
  const MountEntry* entry = entry_of(existing, table);
  const auto id = identity(existing, entry);
  if (!id) return std::nullopt;
  return Drive{entry ? entry->type : std::string(), *id, entry ? entry->point : mount_point_of(existing)};
}

std::optional<Mount> mount_of(const fs::path& existing) {
  const auto table = mount_table();
  const MountEntry* entry = entry_of(existing, table);
  if (!entry) return std::nullopt;
  return Mount{entry->point, entry->type};
}

std::string drive_text(const Drive& d) { return fmt::format("{}\t{}\t{}", d.type, d.id, d.mount.string()); }

std::optional<Drive> drive_from_text(std::string_view text) {
  const std::size_t a = text.find('\t');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = text.find('\t', a + 1);
  if (b == std::string_view::npos || b == a + 1) return std::nullopt;
  return Drive{std::string(text.substr(0, a)), std::string(text.substr(a + 1, b - a - 1)),
               fs::path(std::string(text.substr(b + 1)))};
}

Absence absence_of(const fs::path& folder, const Drive& recorded) {
  const auto now = drive_of(nearest_existing(folder));
  return now && now->same_drive(recorded) ? Absence::removed : Absence::away;
}

std::optional<MovedFolder> moved_folder(const fs::path& folder, const Drive& recorded) {
  const fs::path below = folder.lexically_normal().lexically_relative(recorded.mount.lexically_normal());
  if (below.empty() || *below.begin() == "..") return std::nullopt;
  const bool by_fsid = recorded.id.starts_with("fsid:");
  for (const auto& e : mount_table()) {
    // The whole file system, of the recorded kind, mounted elsewhere.
    if (e.root != "/" || e.type != recorded.type || e.point == recorded.mount) continue;
    // A source names the drive without asking it; only a drive known by its fsid is asked, and
    // only among the mounts of its own kind (a network share that hangs is never asked).
    if (!by_fsid && source_id(e) != recorded.id) continue;
    if (by_fsid && identity(e.point, &e) != recorded.id) continue;
    return MovedFolder{e.point, below == "." ? e.point : (e.point / below).lexically_normal()};
  }
  return std::nullopt;
}

}  // namespace kestrix::util
