// A held folder is known by its identity, not by its path.
#include "kestrix/util/folder_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/util/fs.hpp"

namespace kestrix::util {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace kestrix::util
