// Which drive a folder lives on, and what a missing folder is: removed on its drive, or on a
// drive that is away. Drives are given their mounts and identities by a stand-in for the system
// (FakeDrives).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrix/util/disk.hpp"
#include "kestrix/util/drive.hpp"
#include "support/fake_drives.hpp"
#include "support/files.hpp"

namespace kestrix::util {
namespace {

namespace fs = std::filesystem;
using testing::FakeMount;

TEST(MountTable, ReadsEachLineWithItsEscapesAndSkipsBrokenOnes) {
  const std::string text =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "46 28 7:0 / /media/user/MY\\040DRIVE rw,nosuid shared:7 master:1 - fuseblk /dev/loop0 rw,user_id=0\n"
      "not a line\n"
      "47 28 8:1 /sub /srv/bind rw - ext4 /dev/sda1 rw";
  const auto t = parse_mount_table(text);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1].id, 46);
  EXPECT_EQ(t[1].major, 7u);
  EXPECT_EQ(t[1].minor, 0u);
  EXPECT_EQ(t[1].point, "/media/user/MY DRIVE");
  EXPECT_EQ(t[1].type, "fuseblk");
  EXPECT_EQ(t[1].source, "/dev/loop0");
  EXPECT_EQ(t[2].root, "/sub");
  EXPECT_EQ(t[2].source, "/dev/sda1");  // no newline at the end
}

TEST(DriveText, ReadsBackWhatItWritesAndAnEarlierVersionsRecord) {
  const Drive d{"fuseblk", "uuid:1A2B-3C4D", "/media/user/MY\tDRIVE", "/sub\\dir"};
  const auto back = drive_from_text(drive_text(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, d.type);
  EXPECT_EQ(back->id, d.id);
  EXPECT_EQ(back->mount, d.mount);
  EXPECT_EQ(back->root, d.root);
  const auto old = drive_from_text("ext4\tfsid:d1\t/media/user/DRIVE");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->mount, "/media/user/DRIVE");
  EXPECT_EQ(old->root, "");
  for (const char* bad : {"", "fuseblk", "ext4\t\t/mnt", "ext4\tuuid:x\t/mnt\t"}) EXPECT_FALSE(drive_from_text(bad)) << bad;
}

// A drive mounted at `mount` (a folder of the test's disk), the system disk everywhere else.
struct OneDrive {
  testing::TempDir t;
  fs::path mount = t.path() / "media" / "DRIVE";
  fs::path folder = mount / "Exports" / "NT8";
  testing::FakeDrives drives;

  explicit OneDrive(FakeMount m) {
    fs::create_directories(folder);
    m.point = mount;
    drives.mounted.push_back(std::move(m));
  }
  // The drive unmounted: what is left is its empty mount point.
  void unplug() {
    drives.mounted.clear();
    fs::remove_all(mount / "Exports");
  }
};

const FakeMount EXT4{{}, "/", "ext4", "/dev/sdb1", "", 0xd1};
const FakeMount EXFAT{{}, "/", "fuseblk", "/dev/loop0", "1A2B-3C4D", 0};

TEST(DriveOf, KnowsAVolumeByTheIdentityItGivesItselfElseByAnFsidMadeFromIt) {
  struct Case {
    const char* what;
    FakeMount m;
    const char* want;  // "none": no identity (NO_IDENTITY), the mount still recorded
  };
  const Case cases[] = {
      {"ext4 whose device can be read", {{}, "/", "ext4", "/dev/sdb1", "c0ffee-uuid", 0xd1}, "uuid:c0ffee-uuid"},
      {"ext4 whose device cannot be read", EXT4, "fsid:d1"},
      {"exFAT through FUSE, its loop device read", EXFAT, "uuid:1A2B-3C4D"},
      {"FUSE whose device cannot be read", {{}, "/", "fuseblk", "/dev/loop0", "", 0}, "none"},
      {"fusefat, which names no device", {{}, "/", "fuse.fusefat", "fusefat", "", 0}, "none"},
      {"kernel vfat, its fsid only a device number", {{}, "/", "vfat", "/dev/sdc1", "", 0x801}, "none"},
      {"tmpfs, no device behind it", {{}, "/", "tmpfs", "tmpfs", "", 0x77}, "fsid:77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OneDrive d(c.m);
    const auto drive = drive_of(d.folder);
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->id, c.want);
    EXPECT_EQ(drive->identified(), c.want != NO_IDENTITY);
    EXPECT_EQ(drive->mount, d.mount);
    EXPECT_EQ(drive->root, "/");
    EXPECT_EQ(drive->type, c.m.type);
  }
}

TEST(Absence, AFolderIsRemovedOnlyInsideTheMountAndVolumeItWasRecordedOn) {
  struct Case {
    const char* what;
    FakeMount first, now;  // the mount the folder was recorded on, and what is mounted there now
    bool unplug;           // nothing mounted there now, the mount point left empty
    bool mount_gone;       // the mount point removed too
    Absence want;
  };
  FakeMount stranger_exfat = EXFAT;
  stranger_exfat.volume = "5E6F-7A8B";  // another volume given the same loop device
  FakeMount other_ext4 = EXT4;
  other_ext4.fsid = 0xe2;
  FakeMount bind_a{{}, "/srv/a", "ext4", "/dev/sda1", "", 0x5157};  // a folder of the system disk
  FakeMount bind_b = bind_a;
  bind_b.root = "/srv/b";
  const Case cases[] = {
      {"ext4 present", EXT4, EXT4, false, false, Absence::removed},
      {"exFAT present", EXFAT, EXFAT, false, false, Absence::removed},
      {"ext4 away, its mount point empty", EXT4, {}, true, false, Absence::away},
      {"exFAT away, its mount point empty", EXFAT, {}, true, false, Absence::away},
      {"drive away and its mount point gone", EXT4, {}, true, true, Absence::away},
      {"another ext4 drive at the same path", EXT4, other_ext4, false, false, Absence::away},
      {"another exFAT drive on the same device name", EXFAT, stranger_exfat, false, false, Absence::away},
      // The same file system, with the same fsid, is still reached through the system disk.
      {"a bind mount unmounted", bind_a, {}, true, false, Absence::away},
      {"a bind mount of another folder there", bind_a, bind_b, false, false, Absence::away},
      {"a bind mount present", bind_a, bind_a, false, false, Absence::removed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OneDrive d(c.first);
    const auto recorded = drive_of(d.folder);
    ASSERT_TRUE(recorded);
    fs::remove_all(d.folder);
    if (c.unplug) {
      d.unplug();
    } else {
      d.drives.mounted.front() = c.now;
      d.drives.mounted.front().point = d.mount;
    }
    if (c.mount_gone) fs::remove(d.mount);
    EXPECT_EQ(absence_of(d.folder, *recorded), c.want);
    EXPECT_EQ(absence_of(d.mount / "Exports", *recorded), c.want);  // emptied rather than removed
  }
}

// A record of an earlier version kept no root: it stands for the whole file system at its mount
// point, and an identity no longer given (a FUSE mount's source) is never that drive again.
TEST(Absence, AnEarlierVersionsRecordIsTakenOnlyForTheWholeVolumeAtItsMountPoint) {
  OneDrive d(EXT4);
  fs::remove_all(d.folder);
  const std::string at = d.mount.string();
  EXPECT_EQ(absence_of(d.folder, *drive_from_text("ext4\tfsid:d1\t" + at)), Absence::removed);
  EXPECT_EQ(absence_of(d.folder, *drive_from_text("fuseblk\tsource:/dev/sdb1\t" + at)), Absence::away);
  d.drives.mounted.front().root = "/srv/a";
  EXPECT_EQ(absence_of(d.folder, *drive_from_text("ext4\tfsid:d1\t" + at)), Absence::away);
  d.unplug();
  EXPECT_EQ(absence_of(d.folder, *drive_from_text("ext4\tfsid:d1\t" + at)), Absence::away);
}

// A drive of no identity (fusefat), and an earlier version's record of a FUSE drive by its
// source: a folder missing inside the mount it was recorded on cannot be told removed from a
// folder of another drive mounted there; away, or another kind of drive there, it is away. Such
// a drive is never named at another mount point either.
TEST(Absence, ADriveOfNoIdentityCannotBeToldFromAnotherAtItsPlace) {
  const FakeMount FUSEFAT{{}, "/", "fuse.fusefat", "fusefat", "", 0};
  struct Case {
    const char* what;
    bool unplug, mount_gone, ext4_there;
    Absence want;
  };
  const Case cases[] = {
      {"the drive there", false, false, false, Absence::unknown},
      {"away, its mount point empty", true, false, false, Absence::away},
      {"away, its mount point gone", true, true, false, Absence::away},
      {"an ext4 drive at its place", false, false, true, Absence::away},
  };
  for (const bool earlier : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (earlier ? ", an earlier version's record" : ""));
      OneDrive d(FUSEFAT);
      auto recorded = drive_of(d.folder);
      ASSERT_TRUE(recorded);
      EXPECT_FALSE(recorded->identified());
      if (earlier) recorded = drive_from_text("fuse.fusefat\tsource:fusefat\t" + d.mount.string());
      fs::remove_all(d.folder);
      if (c.unplug) d.unplug();
      if (c.ext4_there) d.drives.mounted.front() = {d.mount, "/", "ext4", "/dev/sdb1", "", 0xd1};
      if (c.mount_gone) fs::remove(d.mount);
      EXPECT_EQ(absence_of(d.folder, *recorded), c.want);
      EXPECT_FALSE(moved_folder(d.folder, *recorded));
    }
  }
}

// Where no record tells a folder's drive, its path shows a drive that is away: the first missing
// part lies directly in a folder the desktop mounts drives in (the mount point it removed), or
// the nearest existing parent is an empty folder no drive is mounted on (one it left behind).
// Only the test's own drive folders count, whatever this machine's /media holds.
TEST(DriveMountPoint, TheFirstMissingPartOfAPathShowsADriveThatIsAway) {
  testing::TempDir t;
  testing::FakeDrives drives;
  const fs::path media = t.path() / "media", user = media / "user", mnt = t.path() / "mnt";
  drives.drive_folders = {media, user, mnt};
  fs::create_directories(user / "OTHER");  // an empty folder, and a second stick's mount point
  fs::create_directories(user / "STICK2");
  drives.mounted.push_back({user / "STICK2", "/", "vfat", "/dev/sdc1", "1234-ABCD", 0});
  fs::create_directories(mnt);
  fs::create_directories(t.path() / "home" / "u" / "notes");
  struct Case {
    const char* what;
    fs::path folder;
    bool at_mount_point, below_empty;
  };
  const Case cases[] = {
      {"the drive's mount point removed", user / "DRIVE" / "CorvTool", true, false},
      {"the mount point itself removed", user / "DRIVE", true, false},
      {"the user's folder gone too", media / "u2" / "DRIVE" / "CorvTool", true, false},
      {"directly in an empty /mnt", mnt / "Daybook", true, true},
      {"on a drive that is there", user / "STICK2" / "CorvTool", false, false},
      {"in a folder of the user's", t.path() / "home" / "u" / "Daybook", false, false},
      {"below an empty mount point left behind", user / "OTHER" / "CorvTool", false, true},
      {"a folder that is there", user / "OTHER", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(at_drive_mount_point(c.folder), c.at_mount_point);
    EXPECT_EQ(below_empty_folder(c.folder), c.below_empty);
  }
  // A drive mounted on the drive folder itself: what is missing there is a folder of that drive.
  drives.mounted.push_back({mnt, "/", "ext4", "/dev/sdd1", "", 0xe3});
  EXPECT_FALSE(at_drive_mount_point(mnt / "Daybook"));
}

// The desktop's drive folders, told by the path alone.
TEST(DriveMountPoint, TheDesktopsDriveFoldersAreMediaItsUsersFoldersAndMnt) {
  Disk& system = system_disk();
  for (const char* yes : {"/media", "/media/user", "/media/user/", "/run/media", "/run/media/user", "/mnt"})
    EXPECT_TRUE(system.drive_folder(yes)) << yes;
  for (const char* no : {"/", "/media/user/STICK", "/run", "/run/user", "/mnt/data", "/home/user", "media/user"})
    EXPECT_FALSE(system.drive_folder(no)) << no;
}

// The drive back at another mount point is named with the folder that stands for the old one
// there; mounted where it was, or not at all, or another volume there, nothing is named.
TEST(MovedFolder, NamesTheDriveAtItsNewMountPoint) {
  for (const auto& m : {EXT4, EXFAT}) {
    SCOPED_TRACE(m.type);
    OneDrive d(m);
    const auto recorded = drive_of(d.folder);
    ASSERT_TRUE(recorded);
    EXPECT_FALSE(moved_folder(d.folder, *recorded));
    d.unplug();
    EXPECT_FALSE(moved_folder(d.folder, *recorded));
    const fs::path other = d.t.path() / "media" / "DRIVE1";
    fs::create_directories(other);
    FakeMount stranger = m;
    stranger.point = other;
    stranger.volume = m.volume.empty() ? "" : "5E6F-7A8B";
    stranger.fsid = m.fsid == 0 ? 0 : 0xe2;
    d.drives.mounted.push_back(stranger);
    EXPECT_FALSE(moved_folder(d.folder, *recorded));
    FakeMount back = m;
    back.point = other;
    d.drives.mounted.front() = back;
    const auto moved = moved_folder(d.folder, *recorded);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->mount, other);
    EXPECT_EQ(moved->folder, other / "Exports" / "NT8");
    EXPECT_EQ(absence_of(d.folder, *recorded), Absence::away);  // still nothing written at the old path
  }
}

}  // namespace
}  // namespace kestrix::util
