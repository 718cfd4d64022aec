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

bool fuse_type(std::string_view type) { return type == "fuse" || type == "fuseblk" || type.starts_with("fuse."); }

// The kinds of file system whose statfs fsid is made from the volume's UUID.
bool fsid_from_uuid(std::string_view type) {
  for (const char* t : {"ext2", "ext3", "ext4", "btrfs"})
    if (type == t) return true;
  return false;
}

// Whether statfs's fsid names the volume of the mount: made from the volume's UUID, or no
// device behind the mount to tell it by.
bool fsid_names_volume(const MountEntry& entry) {
  return fsid_from_uuid(entry.type) || (!fuse_type(entry.type) && !entry.source.starts_with('/'));
}

std::optional<std::string> fsid_id(const fs::path& path) {
  struct statvfs sv {};
  if (disk().statfs(path, sv) != 0 || sv.f_fsid == 0) return std::nullopt;
  return fmt::format("fsid:{:x}", static_cast<unsigned long long>(sv.f_fsid));
}

// The identity of the volume mounted by the entry (path lies inside it), as the header gives it.
std::optional<std::string> identity(const fs::path& path, const MountEntry& entry) {
  if (std::string uuid; entry.source.starts_with('/') && disk().volume_id(entry.source, uuid) == 0 && !uuid.empty())
    return "uuid:" + uuid;
  if (const auto uuid = uuid_of(entry.source)) return "uuid:" + *uuid;
  if (fsid_names_volume(entry)) return fsid_id(path);
  return std::nullopt;
}

// Whether the entry is the mount the drive was recorded on: the same mount point, and the same
// folder of its file system mounted there (a record without one: the whole file system).
bool same_mount(const MountEntry& entry, const Drive& recorded) {
  return entry.point.lexically_normal() == recorded.mount.lexically_normal() &&
         entry.root == (recorded.root.empty() ? std::string("/") : recorded.root);
}

// Whether the volume mounted by the entry is the recorded one. An earlier version's record named
// an ext4 or btrfs volume by its fsid, which comes from its UUID: that still holds.
bool same_volume(const fs::path& path, const MountEntry& entry, const Drive& recorded) {
  if (identity(path, entry) == recorded.id) return true;
  if (!recorded.root.empty() || !recorded.id.starts_with("fsid:") || entry.type != recorded.type) return false;
  return fsid_from_uuid(entry.type) && fsid_id(path) == recorded.id;
}

// A path field of a record: a tab, newline or backslash as mountinfo writes them.
std::string escape(std::string_view field) {
  std::string out;
  for (const char c : field) {
    if (c == '\t' || c == '\n' || c == '\\') out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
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
  if (entry == nullptr) return std::nullopt;
  auto id = identity(existing, *entry);
  return Drive{entry->type, id ? std::move(*id) : std::string(NO_IDENTITY), entry->point, entry->root};
}

std::optional<Mount> mount_of(const fs::path& existing) {
  const auto table = mount_table();
  const MountEntry* entry = entry_of(existing, table);
  if (!entry) return std::nullopt;
  return Mount{entry->point, entry->type};
}

std::string drive_text(const Drive& d) {
  return fmt::format("{}\t{}\t{}\t{}", d.type, d.id, escape(d.mount.string()), escape(d.root));
}

std::optional<Drive> drive_from_text(std::string_view text) {
  std::vector<std::string_view> f;
  for (std::size_t at = 0;;) {
    const std::size_t tab = text.find('\t', at);
    f.push_back(text.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  if (f.size() < 3 || f[1].empty()) return std::nullopt;
  // An earlier version's record: type, id and the mount point as it was (any tab in it kept).
  if (f.size() != 4) {
    const std::size_t b = text.find('\t', f[0].size() + 1);
    return Drive{std::string(f[0]), std::string(f[1]), fs::path(std::string(text.substr(b + 1))), {}};
  }
  if (f[3].empty()) return std::nullopt;
  return Drive{std::string(f[0]), std::string(f[1]), fs::path(unescape(f[2])), unescape(f[3])};
}

Absence absence_of(const fs::path& folder, const Drive& recorded) {
  const fs::path at = nearest_existing(folder);
  const auto table = mount_table();
  const MountEntry* entry = entry_of(at, table);
  if (!entry || !same_mount(*entry, recorded)) return Absence::away;
  if (!recorded.identified()) return entry->type == recorded.type ? Absence::unknown : Absence::away;
  return same_volume(at, *entry, recorded) ? Absence::removed : Absence::away;
}

namespace {

// The path without a separator at its end ("/media/user/" is "/media/user").
fs::path plain(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace

bool at_drive_mount_point(const fs::path& folder) {
  const fs::path at = plain(nearest_existing(folder));
  if (folder.empty() || at == plain(folder)) return false;
  return disk().drive_folder(at) && !disk().mount_root(at);
}

bool below_empty_folder(const fs::path& folder) {
  const fs::path at = plain(nearest_existing(folder));
  std::error_code ec;
  if (folder.empty() || at == plain(folder)) return false;
  return fs::is_directory(at, ec) && fs::is_empty(at, ec) && !ec && !disk().mount_root(at);
}

std::optional<MovedFolder> moved_folder(const fs::path& folder, const Drive& recorded) {
  if (!recorded.identified()) return std::nullopt;
  const fs::path below = folder.lexically_normal().lexically_relative(recorded.mount.lexically_normal());
  if (below.empty() || *below.begin() == "..") return std::nullopt;
  const std::string root = recorded.root.empty() ? std::string("/") : recorded.root;
  for (const auto& e : mount_table()) {
    // The same folder of the volume, of the recorded kind, mounted elsewhere. Only mounts of that
    // kind are asked (a network share that hangs is never asked for an ext4 drive).
    if (e.root != root || e.type != recorded.type || e.point.lexically_normal() == recorded.mount.lexically_normal())
      continue;
    if (!same_volume(e.point, e, recorded)) continue;
    return MovedFolder{e.point, below == "." ? e.point : (e.point / below).lexically_normal()};
  }
  return std::nullopt;
}

}  // namespace kestrix::util
