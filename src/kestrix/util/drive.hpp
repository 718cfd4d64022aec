// Which file system (drive) a folder lives on, told apart across mounts.
//
// A folder that has held the program's files and is missing now is either removed while its
// drive is present (the user deleted it to get a fresh one) or on a drive that is away (an
// empty mount point, or nothing, at its path). Only the file system can tell the two apart: the
// program records the drive of each folder it writes, and a missing folder whose nearest
// existing parent lies on that same drive was removed; one whose parent lies on another drive
// (the system disk under an empty mount point) is away.
//
// A drive's identity is what stays the same for one volume across mounts and ports and differs
// between two of them; the mount's device number and the device's name do not (the system gives
// them out afresh at each mount, and FUSE mounts share one range). In this order, the first that
// can be had:
//  - "uuid:<UUID>": the identity the volume gives itself (its UUID, or a FAT or exFAT volume's
//    serial), read from the device or image file the mount comes from (Disk::volume_id), also for
//    a FUSE mount that names its device; else the name /dev/disk/by-uuid gives that device.
//  - "fsid:<hex>": the file system's own identity (statfs f_fsid), only where it comes from the
//    volume (ext2/3/4 and btrfs make it from the volume's UUID) or where no device lies behind the
//    mount (tmpfs, overlay): kernel vfat, exFAT and xfs make it from the device number, and FUSE
//    mounts answer 0.
// A mount that gives neither (a FUSE program naming no device, as fusefat does) has no identity:
// its record says so (NO_IDENTITY) and keeps the mount it was seen on. A folder missing there was
// removed, or another drive of that kind is mounted at that place: the program cannot tell
// (Absence::unknown), makes nothing and asks the user; a folder the user made again there, empty,
// is taken.
//
// A drive is also known by the mount it was seen on: its mount point and the folder of the file
// system mounted there (a bind mount shows a folder of a file system at another place). A folder
// missing now is on its drive only when its nearest existing parent lies inside a mount of the
// same point, root and identity: the same file system reached through another mount (a bind
// mount unmounted, the system disk below an empty mount point) is not that drive.
//
// Where no record tells a folder's drive, the path still shows a drive that is away when it passes
// through a drive's mount point: a desktop mounts each removable drive at a folder of its own in
// /media/<user> (and the like, util::Disk::drive_folder) and removes that folder when the drive
// goes, and a mount point left behind is an empty folder that no drive is mounted on.
//
// Every question goes through util::disk() (statfs, volume_id, mounts, drive folders), so tests
// give drives their own identities. Nothing here throws; what cannot be looked at gives nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::util {

// The id of a drive whose mount gives no identity.
inline constexpr std::string_view NO_IDENTITY = "none";

struct Drive {
  std::string type;             // the file system's kind ("ext4", "fuseblk"); may be empty
  std::string id;               // its identity, as above, or NO_IDENTITY; never empty
  std::filesystem::path mount;  // where it was mounted when it was looked at
  // The folder of the file system mounted there ("/": all of it). Empty in a record of an
  // earlier version, which kept none: such a record stands only for a whole file system.
  std::string root;

  // Whether the record names a volume: not a mount of no identity, nor an earlier version's record
  // of a FUSE mount by its source ("source:<device>"), an id no mount is given any more.
  bool identified() const { return id != NO_IDENTITY && !id.starts_with("source:"); }
};

// The drive that holds the existing path (its id NO_IDENTITY when its mount gives none); nothing
// when its mount cannot be found.
std::optional<Drive> drive_of(const std::filesystem::path& existing);

// Where the file system that holds the existing path is mounted, and its kind (mountinfo's
// type: "ext4", "fuse.fusefat"). Nothing when the mount table does not tell.
struct Mount {
  std::filesystem::path point;
  std::string type;
};
std::optional<Mount> mount_of(const std::filesystem::path& existing);

// The text a Drive is stored as ("<type>\t<id>\t<mount>\t<root>", a tab, newline or backslash
// in the two paths written as \ and three octal digits), and back; the three fields of an earlier
// version's record are read too (root left empty). Nothing for a text that is not one (an empty
// one: nothing recorded).
std::string drive_text(const Drive& d);
std::optional<Drive> drive_from_text(std::string_view text);

// What a folder that has held files on `recorded` and is missing at its path or empty now is.
enum class Absence {
  removed,  // its nearest existing parent (or the empty folder itself) lies inside the mount it
            // was recorded on, of the same volume
  away,     // it lies elsewhere: on another drive, another mount, or one whose volume is unknown
  unknown,  // it lies inside a mount of the same point, root and kind, but the record names no
            // volume (Drive::identified): removed there, or another drive mounted at that place
};
Absence absence_of(const std::filesystem::path& folder, const Drive& recorded);

// What the path alone shows of a folder no record tells the drive of. at_drive_mount_point: the
// folder is missing and the first missing part of its path lies directly in a folder the desktop
// mounts removable drives in (util::Disk::drive_folder) and no drive is mounted on: that part is
// the mount point of a drive that is away, which the desktop removed. below_empty_folder: the
// folder is missing and its nearest existing parent is an empty folder that no drive is mounted
// on: a drive's mount point left behind.
bool at_drive_mount_point(const std::filesystem::path& folder);
bool below_empty_folder(const std::filesystem::path& folder);

// Where the recorded drive is mounted now, when it is mounted somewhere else than where it was
// recorded: that mount point, and the folder that stands for `folder` there (the same place below
// the mount). Nothing when it is not mounted, or only where it was, or `folder` did not lie on it,
// or the record names no volume.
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
