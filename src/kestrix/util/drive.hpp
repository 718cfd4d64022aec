// Which file system (drive) a folder lives on, told apart across mounts.
//
// A folder that has held the program's files and is missing now is either removed while its
// drive is present (the user deleted it to get a fresh one) or on a drive that is away (an
// empty mount point, or nothing, at its path). Only the file system can tell the two apart: the
// program records the drive of each folder it writes, and a missing folder whose nearest
// existing parent lies on that same drive was removed; one whose parent lies on another drive
// (the system disk under an empty mount point) is away.
//
// A drive's identity is what stays the same for one file system across mounts and differs
// between two of them; the mount's device number does not (the system gives it out afresh at
// each mount, and FUSE mounts share one range). In this order, the first that can be had:
//  - "uuid:<UUID>": the name /dev/disk/by-uuid gives the device the mount comes from (the
//    volume's UUID, or a FAT or exFAT volume's serial): the same for the drive in every port.
//  - "fsid:<hex>": the file system's own identity (statfs f_fsid) where it gives one: ext4 and
//    btrfs make it from the volume's UUID, kernel vfat, exFAT and xfs from the device number.
//  - "source:<source>": file systems mounted through FUSE (exFAT, vfat, NTFS drives) answer 0 as
//    their fsid; their mount's source names them (a device such as /dev/sdb1, or an image file).
//    A source that is no path (only the FUSE program's name, as fusefat gives, the same for every
//    drive it mounts) names the drive with its mount point: "source:<name>@<mount point>". Such a
//    drive is told apart from the system disk under an empty mount point, but is not found again
//    at another mount point.
// The kind of file system (mountinfo's type) goes with it, to look for the drive among the mounts.
//
// Every question goes through util::disk() (statfs, mounts), so tests give drives their own
// identities. Nothing here throws; what cannot be looked at gives nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::util {

struct Drive {
  std::string type;             // the file system's kind ("ext4", "fuseblk"); may be empty
  std::string id;               // its identity, as above; never empty
  std::filesystem::path mount;  // where it was mounted when it was looked at

  bool same_drive(const Drive& o) const { return id == o.id; }
};

// The drive that holds the existing path; nothing when it cannot be looked at.
std::optional<Drive> drive_of(const std::filesystem::path& existing);

// Where the file system that holds the existing path is mounted, and its kind (mountinfo's
// type: "ext4", "fuse.fusefat"). Nothing when the mount table does not tell.
struct Mount {
  std::filesystem::path point;
  std::string type;
};
std::optional<Mount> mount_of(const std::filesystem::path& existing);

// The text a Drive is stored as ("<type>\t<id>\t<mount>"), and back; nothing for a text that is
// not one (an empty one: nothing recorded).
std::string drive_text(const Drive& d);
std::optional<Drive> drive_from_text(std::string_view text);

// What a folder that has held files on `recorded` and is missing at its path or empty now is.
enum class Absence {
  removed,  // its nearest existing parent (or the empty folder itself) lies on that drive
  away,     // it lies on another drive: the recorded one is not mounted there
};
Absence absence_of(const std::filesystem::path& folder, const Drive& recorded);

// Where the recorded drive is mounted now, when it is mounted somewhere else than where it was
// recorded: that mount point, and the folder that stands for `folder` there (the same place below
// the mount). Nothing when it is not mounted, or only where it was, or `folder` did not lie on it.
struct MovedFolder {
  std::filesystem::path mount, folder;
};
std::optional<MovedFolder> moved_folder(const std::filesystem::path& folder, const Drive& recorded);

// One line of the mount table, for tests and the lookups above.
struct MountEntry {
  long id = -1;
  unsigned major = 0, minor = 0;
  std::string root;             // the folder of the file system mounted there ("/" for all of it)
  std::filesystem::path point;  // where it is mounted
  std::string type, source;
};
// The entries of a mountinfo text; lines that cannot be read are left out. Escaped characters
// (\040 for a space and the like) are read back.
std::vector<MountEntry> parse_mount_table(std::string_view text);

}  // namespace kestrix::util
