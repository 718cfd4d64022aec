// A stand-in for the drives of the machine: the mounts a test gives, each at a folder of the
// test's own disk, with the identity its volume gives itself and its file system's fsid. The
// system disk ("/", ext4 from /dev/sda1) holds everything else. While a FakeDrives lives, the
// program's questions of mounts, statfs, volume identities, mount roots and the desktop's drive
// folders go to it (a FaultDisk, so that its other faults can be set too).
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/fault_disk.hpp"

namespace kestrix::testing {

struct FakeMount {
  std::filesystem::path point;
  std::string root = "/";       // the folder of the file system mounted there
  std::string type = "ext4";
  std::string source = "/dev/sdb1";
  std::string volume;           // what the volume names itself; empty: it cannot be read
  unsigned long fsid = 0;       // what statfs answers inside it (FUSE: 0)
};

class FakeDrives : public FaultDisk {
 public:
  FakeMount system{"/", "/", "ext4", "/dev/sda1", "", 0x5157};
  std::vector<FakeMount> mounted;  // the drives mounted now, besides the system disk
  // The folders the desktop mounts removable drives in (its /media/<user> and /mnt), folders of
  // the test's own; none unless the test names them, whatever this machine's /media holds.
  std::vector<std::filesystem::path> drive_folders;

  FakeDrives() {
    statfs_with = [this](const Path& p, struct statvfs& out) {
      const int rc = base().statfs(p, out);
      if (rc == 0) out.f_fsid = holder(p).fsid;
      return rc;
    };
    mounts_with = [this](std::string& out) {
      struct stat st {};
      ::stat(std::filesystem::temp_directory_path().c_str(), &st);
      // Ids far from those of the real table, so that the mount is found by its place.
      const auto line = [&](long id, const FakeMount& m) {
        return fmt::format("{} 1 {}:{} {} {} rw - {} {} rw\n", id, major(st.st_dev), minor(st.st_dev), m.root,
                           m.point.string(), m.type, m.source);
      };
      out = line(900001, system);
      long id = 900002;
      for (const auto& m : mounted) out += line(id++, m);
      return 0;
    };
    volume_id_with = [this](const Path& source, std::string& out) {
      for (const auto* m : all())
        if (m->source == source.string() && !m->volume.empty()) return out = m->volume, 0;
      return errno = ENODATA, -1;
    };
    drive_folder_with = [this](const Path& folder) {
      for (const auto& f : drive_folders)
        if (f.lexically_normal() == folder.lexically_normal()) return true;
      return false;
    };
    mount_root_with = [this](const Path& folder) {
      for (const auto& m : mounted)
        if (m.point == folder) return true;
      return false;
    };
  }

 private:
  std::vector<const FakeMount*> all() const {
    std::vector<const FakeMount*> out{&system};
    for (const auto& m : mounted) out.push_back(&m);
    return out;
  }
  // The mount whose point is the longest start of the path.
  const FakeMount& holder(const Path& p) const {
    const FakeMount* best = &system;
    for (const auto& m : mounted) {
      const auto below = p.lexically_normal().lexically_relative(m.point);
      if (!below.empty() && *below.begin() != ".." && m.point.native().size() >= best->point.native().size()) best = &m;
    }
    return *best;
  }
};

}  // namespace kestrix::testing
