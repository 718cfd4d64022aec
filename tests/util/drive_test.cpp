// Which drive a folder lives on, and what a missing folder is: removed on its drive, or on a
// drive that is away. Drives are given their identities through the disk's statfs and mount
// table (FaultDisk), as the system would for two file systems.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "kestrix/util/drive.hpp"
#include "support/fault_disk.hpp"
#include "support/files.hpp"

namespace kestrix::util {
namespace {

namespace fs = std::filesystem;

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

TEST(DriveText, ReadsBackWhatItWrites) {
  const Drive d{"fuseblk", "source:/dev/sdb1", "/media/user/DRIVE"};
  const auto back = drive_from_text(drive_text(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, d.type);
  EXPECT_EQ(back->id, d.id);
  EXPECT_EQ(back->mount, d.mount);
  for (const char* bad : {"", "fuseblk", "ext4\t\t/mnt"}) EXPECT_FALSE(drive_from_text(bad)) << bad;
}

// Two drives on one test disk: the folder `mount` is the drive's mount point while `mounted` is
// true; everything else is the system disk. A drive known by its fsid (ext4) answers it from
// statfs; one mounted through FUSE answers 0 and is known by its mount's source.
struct TwoDrives {
  testing::TempDir t;
  fs::path mount = t.path() / "media" / "DRIVE";
  bool mounted = true;
  bool fuse = false;
  testing::FaultDisk disk;

  TwoDrives() {
    fs::create_directories(mount);
    disk.statfs_with = [this](const fs::path& p, struct statvfs& out) {
      const int rc = disk.base().statfs(p, out);
      if (rc == 0 && on_drive(p)) out.f_fsid = fuse ? 0 : 0xd1;
      else if (rc == 0) out.f_fsid = 0x5157;
      return rc;
    };
    disk.mounts_with = [this](std::string& out) {
      struct stat st {};
      ::stat(t.path().c_str(), &st);
      out = fmt::format("1 0 {}:{} / / rw - ext4 /dev/sda1 rw\n", major(st.st_dev), minor(st.st_dev));
      if (mounted)
        out += fmt::format("2 1 {}:{} / {} rw - {} {} rw\n", major(st.st_dev), minor(st.st_dev), mount.string(),
                           fuse ? "fuseblk" : "ext4", fuse ? "/dev/sdb1" : "/dev/sdb1");
      for (const auto& [at, point] : elsewhere)
        out += fmt::format("{} 1 {}:{} / {} rw - {} /dev/sdb1 rw\n", at, major(st.st_dev), minor(st.st_dev),
                           point.string(), fuse ? "fuseblk" : "ext4");
      return 0;
    };
  }
  bool on_drive(const fs::path& p) const {
    for (const auto& [at, point] : elsewhere)
      if (p.string().starts_with(point.string())) return true;
    return mounted && p.string().starts_with(mount.string());
  }
  std::vector<std::pair<int, fs::path>> elsewhere;  // the drive's mounts at other places
};

TEST(Absence, AFolderMissingOnItsDriveWasRemovedOneOnAnotherDriveIsAway) {
  struct Case {
    const char* what;
    bool fuse;
    bool folder_gone;     // else emptied
    bool drive_mounted;   // else its mount point stays, empty, on the system disk
    bool mount_gone;      // the mount point removed too
    Absence want;
  };
  const Case cases[] = {
      {"removed on a present ext4 drive", false, true, true, false, Absence::removed},
      {"emptied on a present ext4 drive", false, false, true, false, Absence::removed},
      {"removed on a present FUSE drive", true, true, true, false, Absence::removed},
      {"ext4 drive away, its mount point empty", false, true, false, false, Absence::away},
      {"FUSE drive away, its mount point empty", true, true, false, false, Absence::away},
      {"drive away and its mount point gone", false, true, false, true, Absence::away},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoDrives d;
    d.fuse = c.fuse;
    const fs::path folder = d.mount / "Exports" / "NT8";
    fs::create_directories(folder);
    const auto recorded = drive_of(folder);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->mount, d.mount);
    EXPECT_EQ(recorded->id, c.fuse ? "source:/dev/sdb1" : "fsid:d1");
    if (c.folder_gone) fs::remove_all(folder);
    else fs::remove_all(folder / "x");
    if (!c.drive_mounted) {
      d.mounted = false;
      fs::remove_all(d.mount / "Exports");  // what is left is the empty mount point
    }
    if (c.mount_gone) fs::remove(d.mount);
    EXPECT_EQ(absence_of(folder, *recorded), c.want);
  }
}

// A FUSE program that names no device or file as its source (fusefat) gives every drive the same
// source: such a drive is known with its mount point, so that another drive of that program is
// never taken for it, at its old mount point or another.
TEST(DriveOf, ASourceThatIsNoPathNamesTheDriveWithItsMountPoint) {
  testing::TempDir t;
  const fs::path a = t.path() / "A", b = t.path() / "B";
  fs::create_directories(a / "Exports");
  fs::create_directories(b / "Exports");
  testing::FaultDisk disk;
  disk.statfs_with = [&](const fs::path& p, struct statvfs& out) {
    const int rc = disk.base().statfs(p, out);
    out.f_fsid = 0;
    return rc;
  };
  struct stat st {};
  ::stat(t.path().c_str(), &st);
  disk.mounts_with = [&](std::string& out) {
    out = fmt::format("2 1 {0}:{1} / {2} rw - fuse.fusefat fusefat rw\n3 1 {0}:{1} / {3} rw - fuse.fusefat fusefat rw\n",
                      major(st.st_dev), minor(st.st_dev), a.string(), b.string());
    return 0;
  };
  const auto on_a = drive_of(a / "Exports"), on_b = drive_of(b / "Exports");
  ASSERT_TRUE(on_a && on_b);
  EXPECT_EQ(on_a->id, "source:fusefat@" + a.string());
  EXPECT_FALSE(on_a->same_drive(*on_b));
  EXPECT_FALSE(moved_folder(a / "Exports", *on_a));
}

// The drive back at another mount point is named with the folder that stands for the old one
// there; mounted where it was, or not at all, nothing is named.
TEST(MovedFolder, NamesTheDriveAtItsNewMountPoint) {
  for (const bool fuse : {false, true}) {
    SCOPED_TRACE(fuse ? "FUSE" : "ext4");
    TwoDrives d;
    d.fuse = fuse;
    const fs::path folder = d.mount / "Exports" / "NT8";
    fs::create_directories(folder);
    const auto recorded = drive_of(folder);
    ASSERT_TRUE(recorded);
    EXPECT_FALSE(moved_folder(folder, *recorded));
    d.mounted = false;
    EXPECT_FALSE(moved_folder(folder, *recorded));
    const fs::path other = d.t.path() / "media" / "DRIVE1";
    fs::create_directories(other);
    d.elsewhere.emplace_back(3, other);
    const auto moved = moved_folder(folder, *recorded);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->mount, other);
    EXPECT_EQ(moved->folder, other / "Exports" / "NT8");
    EXPECT_EQ(absence_of(folder, *recorded), Absence::away);  // still nothing written at the old path
  }
}

}  // namespace
}  // namespace kestrix::util
