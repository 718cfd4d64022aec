// The real disk's whole-tree removal, which the program's temporary folders use.
#include "kestrix/util/disk.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "support/fault_disk.hpp"
#include "support/files.hpp"

namespace kestrix::util {
namespace {

namespace fs = std::filesystem;
using ::kestrix::testing::TempDir;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Everything inside goes, and a link inside is removed as a link: the folder it leads to and its
// files stay. A missing path is nothing to remove.
TEST(RemoveTree, RemovesTheTreeAndNeverFollowsALink) {
  TempDir d;
  const fs::path outside = d.path() / "outside", tree = d.path() / "tree";
  fs::create_directories(outside);
  touch(outside / "keep.txt");
  fs::create_directories(tree / "a" / "b");
  touch(tree / "a" / "b" / "f.txt");
  touch(tree / "g.txt");
  fs::create_directory_symlink(outside, tree / "a" / "link");
  std::error_code ec;
  EXPECT_EQ(remove_tree(tree, ec), 6u);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_EQ(remove_tree(tree, ec), 0u);
  EXPECT_FALSE(ec);
}

// A removal the disk refuses stops the walk and is told, and what it could not remove stays.
TEST(RemoveTree, ARefusalIsToldAndLeavesTheRest) {
  TempDir d;
  const fs::path tree = d.path() / "tree";
  fs::create_directories(tree / "sub");
  touch(tree / "sub" / "f.txt");
  ::kestrix::testing::FaultDisk disk;
  disk.fault = [&](std::string_view op, const fs::path& p) { return op == "remove" && p == tree / "sub" ? EBUSY : 0; };
  std::error_code ec;
  remove_tree(tree, ec);
  EXPECT_EQ(ec, std::errc::device_or_resource_busy);
  EXPECT_TRUE(fs::exists(tree / "sub"));
  EXPECT_FALSE(fs::exists(tree / "sub" / "f.txt"));
}

}  // namespace
}  // namespace kestrix::util
