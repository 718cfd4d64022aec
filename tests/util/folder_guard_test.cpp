// A held folder is known by its identity, not by its path; while one is held, every write
// through util::disk() asks (guarded_disk.hpp), and a folder that took its place is left as it was.
#include "kestrix/util/folder_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/exporters/metastock.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/guarded_disk.hpp"
#include "support/fault_disk.hpp"
#include "support/files.hpp"

namespace kestrix::util {
namespace {

namespace fs = std::filesystem;

// Everything a write could change in a folder, entry by entry: its kind, mode, time and bytes.
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) what += " " + testing::read_file(entry.path());
    out[entry.path().filename().string()] = what;
  }
  return out;
}

// What each write of the table below needs at n (1: before the folder goes, 2: after): its own
// names, in the held folder and in the folder that takes its place alike.
void fill(const fs::path& dir, int n) {
  const std::string i = std::to_string(n);
  std::ofstream(dir / ("file" + i)) << "the user's " << i;
  ::chmod((dir / ("file" + i)).c_str(), 0644);
  fs::create_directory(dir / ("empty" + i));
}

class FolderGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_private_temp_dir("kestrix_guard_test_");
    data_ = root_ / "mnt/usb";
    fs::create_directories(data_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The drive taken away: its folder goes, and at the path stays the empty mount point, or
  // nothing at all.
  void unplug(bool mount_point_stays) {
    fs::rename(data_, root_ / "away");
    if (mount_point_stays) fs::create_directory(data_);
  }
  static std::string lost_message(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const FolderLost& e) {
      return e.what();
    }
    return "";
  }

  fs::path root_, data_;
};

TEST_F(FolderGuardTest, AFolderThatTookTheHeldOnesPlaceGetsNothingWrittenInto) {
  for (const bool mount_point_stays : {true, false}) {
    SCOPED_TRACE(mount_point_stays ? "an empty folder in its place" : "nothing in its place");
    TearDown();
    SetUp();
    const FolderGuard held(data_, "the drive is away");
    EXPECT_TRUE(still_there(held));
    write_file_atomic(data_ / "before.txt", "1");
    make_folders(data_ / "exports/NSE");
    check_folder_of(data_ / "exports/../exports/NSE/x.csv");
    EXPECT_FALSE(held.lost());

    unplug(mount_point_stays);
    const std::vector<std::pair<const char*, std::function<void()>>> writes{
        {"a whole write", [&] { write_file_atomic(data_ / "after.txt", "1"); }},
        {"a replaced file", [&] { replace_file(data_ / "exports/NSE/x.csv", "1"); }},
        {"a folder made", [&] { make_folders(data_ / "exports/NSE/Stocks"); }},
        {"the folder itself", [&] { check_folder_of(data_); }},
        {"a path written another way", [&] { check_folder_of(fs::path(data_.string() + "//./exports/../x.txt")); }},
    };
    for (const auto& [what, write] : writes) {
      SCOPED_TRACE(what);
      EXPECT_EQ(lost_message(write), "the drive is away");
    }
    EXPECT_TRUE(held.lost());
    EXPECT_FALSE(still_there(held));
    if (mount_point_stays) EXPECT_TRUE(fs::is_empty(data_));
    else EXPECT_FALSE(fs::exists(data_));
    // A path outside the held folder is written as ever.
    write_file_atomic(root_ / "settings.json", "{}");
    make_folders(root_ / "mnt/other");

    // Lost stays lost for the run, also when the drive comes back meanwhile.
    fs::remove_all(data_);
    fs::rename(root_ / "away", data_);
    EXPECT_EQ(lost_message([&] { check_folder_of(data_ / "x"); }), "the drive is away");
  }
}

TEST_F(FolderGuardTest, AGuardHoldsOnlyWhileItLives) {
  fs::remove(data_);
  EXPECT_EQ(lost_message([&] { FolderGuard g(data_, "not there"); }), "not there");
  fs::create_directory(data_);
  std::optional<FolderGuard> held;
  held.emplace(data_, "gone");
  FolderGuard moved = std::move(*held);
  held.reset();  // the moved-from guard holds nothing; the new one still holds the folder
  unplug(true);
  EXPECT_EQ(lost_message([&] { write_file_atomic(data_ / "f", "x"); }), "gone");
  { FolderGuard done = std::move(moved); }
  write_file_atomic(data_ / "f", "x");  // nothing held: the path is simply a folder
  EXPECT_TRUE(fs::exists(data_ / "f"));
}

TEST_F(FolderGuardTest, EveryKindOfWriteStopsOnceTheHeldFolderWentAndLeavesItsPlaceAsItWas) {
  using Write = std::function<int(int n)>;  // >= 0 when the disk did it
  const auto name = [&](const char* stem, int n) { return data_ / (stem + std::to_string(n)); };
  const std::vector<std::pair<const char*, Write>> writes{
      {"open for writing",
       [&](int n) {
         const int fd = disk().open(name("new", n), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         if (fd >= 0) ::close(fd);
         return fd;
       }},
      {"open to append",
       [&](int n) {
         const int fd = disk().open(name("file", n), O_WRONLY | O_APPEND | O_CLOEXEC);
         if (fd >= 0) ::close(fd);
         return fd;
       }},
      {"rename into it", [&](int n) { return disk().rename(root_ / ("outside" + std::to_string(n)), name("moved", n)); }},
      {"rename out of it", [&](int n) { return disk().rename(name("file", n), root_ / ("taken" + std::to_string(n))); }},
      {"link", [&](int n) { return disk().link(root_ / ("outside" + std::to_string(n)), name("linked", n)); }},
      {"make a folder", [&](int n) { return disk().make_folder(name("dir", n)); }},
      {"remove", [&](int n) { return disk().remove(name("file", n)); }},
      {"remove a folder", [&](int n) { return disk().remove_folder(name("empty", n)); }},
      {"chmod", [&](int n) { return disk().chmod(name("file", n), 0600); }},
      {"set times",
       [&](int n) {
         const struct timespec times[2] = {{1, 0}, {1, 0}};
         return disk().set_times(name("file", n), times);
       }},
      {"temporary file",
       [&](int n) {
         std::string t = name("tmp", n).string() + ".XXXXXX";
         const int fd = disk().temporary_file(t, 0, name("tmp", n));
         if (fd >= 0) ::close(fd);
         return fd;
       }},
      {"temporary folder",
       [&](int n) {
         std::string t = name("tmpdir", n).string() + ".XXXXXX";
         return disk().temporary_folder(t);
       }},
  };
  for (const bool replaced : {true, false}) {
    for (const auto& [what, write] : writes) {
      SCOPED_TRACE(std::string(what) + (replaced ? ", the folder replaced" : ", the folder removed"));
      TearDown();
      SetUp();
      for (int n : {1, 2}) {
        fill(data_, n);
        std::ofstream(root_ / ("outside" + std::to_string(n))) << "ours";
      }
      const FolderGuard held(data_, "the data folder is away");
      ASSERT_GE(write(1), 0) << std::strerror(errno);

      unplug(replaced);
      if (replaced) fill(data_, 2);
      const auto before = replaced ? listing(data_) : decltype(listing(data_)){};
      try {
        write(2);
        ADD_FAILURE() << "written into the folder that took the held one's place";
      } catch (const FolderLost& e) {
        EXPECT_STREQ(e.what(), "the data folder is away");
      }
      if (replaced) EXPECT_EQ(listing(data_), before);
      else EXPECT_FALSE(fs::exists(data_));
      EXPECT_TRUE(fs::exists(root_ / "outside2"));
    }
  }
}

TEST_F(FolderGuardTest, WrapsTheDiskInPlaceOnlyWhileAFolderIsHeld) {
  testing::FaultDisk faults;
  faults.fault = [&](std::string_view op, const fs::path& p) { return op == "remove" && p == data_ / "f" ? EACCES : 0; };
  std::ofstream(data_ / "f") << "x";
  {
    const FolderGuard held(data_, "away");
    const FolderGuard inner(root_, "root away");  // a second hold puts no second wrapper
    auto* guarded = dynamic_cast<GuardedDisk*>(&disk());
    ASSERT_NE(guarded, nullptr);
    EXPECT_EQ(&guarded->base(), &faults);
    // The stand-in below still answers: its refusal comes through as the disk's own.
    EXPECT_EQ(disk().remove(data_ / "f"), -1);
    EXPECT_EQ(errno, EACCES);
  }
  EXPECT_EQ(&disk(), &faults);
  // A stand-in put over the guarded disk goes first, and the check still holds below it.
  std::optional<FolderGuard> held;
  held.emplace(data_, "away");
  {
    testing::FaultDisk over;
    unplug(true);
    EXPECT_THROW(disk().make_folder(data_ / "x"), FolderLost);
  }
  held.reset();
  EXPECT_EQ(&disk(), &faults);
  EXPECT_FALSE(fs::exists(data_ / "x"));
}

// The MetaStock writer's removal of an old file asked nothing before: in a data folder that
// another took the place of, it deleted that folder's file of the same name.
TEST_F(FolderGuardTest, AMetaStockRemovalInAReplacedFolderStops) {
  const fs::path stock = data_ / "exports/MetaStock/A";
  fs::create_directories(stock);
  const FolderGuard held(data_, "the data folder is away");
  unplug(true);
  fs::create_directories(stock);
  std::ofstream(stock / "F1.DAT") << "another program's";
  EXPECT_THROW(exporters::metastock::_unlink(stock / "F1.DAT"), FolderLost);
  EXPECT_EQ(testing::read_file(stock / "F1.DAT"), "another program's");
}

}  // namespace
}  // namespace kestrix::util
