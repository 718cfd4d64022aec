// Which folders and files are MetaStock's, deleting with retries, the in-use probe, clearing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "exporters/metastock_fixture.hpp"
#include "kestrix/exporters/metastock.hpp"

namespace kestrix::exporters::metastock {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests the name rules, deletion with retries, the in-use probe and folder clearing. The name
// tests only pass strings to functions. The Housekeeping tests work on real files in a temporary
// folder while FakeOps stands in for the disk layer: a test fills its sets to have renames or
// deletions refused, then reads calls and sleeps to see what was tried and how long it would have
// waited. FakeOps matches bare file names, so a refusal applies to that name in whatever folder it
// occurs.
TEST(Names, StockFolders) {
  // A letter may follow the number (03b_I-N) but 1A_B is refused, and 00_INDICES is refused in
  // either letter case.
  const std::pair<const char*, bool> cases[] = {
      {"01_A-C", true},  {"03b_I-N", true},    {"100_X-Z", true},  {"7", true},
      {"00_INDICES", false}, {"00_indices", false}, {"WL_NIFTY50", false}, {"MetaStock", false},
      {"1A_B", false},   {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_stock_folder(name), want) << name;
}

TEST(Names, MetaStockFiles) {
  const std::pair<const char*, bool> cases[] = {
      {"F1.DAT", true},  {"f7.mwd", true},   {"F12.DOP", true},   {"f12.dat", true},
      {"MASTER", true},  {"Master", true},   {"EMASTER", true},   {"xmaster", true},
      {"F1.TXT", false}, {"MASTER.BAK", false}, {"XF1.DAT", false}, {"README.TXT", false},
      {"F1.DAT.bak", false}, {".DAT", false},
      // Another program's or the user's files that only look like data files.
      {"Foo.DAT", false}, {"F.DAT", false}, {"F1a.MWD", false}, {"F-1.DAT", false}, {"FINAL.dop", false},
  };
  // Nothing is created under /x, so the answer has to come from the name alone.
  for (const auto& [name, want] : cases) EXPECT_EQ(_is_ms_file(fs::path("/x") / name), want) << name;
}

TEST(Names, FolderCharacterStaysOnePlainName) {
  // A two-byte UTF-8 letter is kept whole, while a stray byte such as FF becomes an underscore.
  // The literals are split before the A because a hex escape would otherwise take it in as another
  // digit.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "A"}, {"M&M", "M"}, {"3IINFO", "3"}, {"&X", "&"},
      {"/etc", "_"}, {"\\x", "_"}, {"..X", "_"}, {".DJX", "_"}, {":A", "_"}, {"*A", "_"},
      {"\x01" "A", "_"}, {"", "_"}, {"\xFF" "A", "_"}, {"\xC3\xA9t\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& [sym, want] : cases) EXPECT_EQ(_folder_char(sym), want) << sym;
  EXPECT_EQ(_block_name(1, "abc", "cde"), "01_A-C");
  EXPECT_EQ(_block_name(100, "X", "../Z"), "100_X-_");
}

class Housekeeping : public ::testing::Test {
 protected:
  // The target folder must already exist, since write_bytes neither creates it nor reports a
  // failed open.
  fs::path touch(const std::string& name, const fs::path& in = {}) {
    const fs::path p = (in.empty() ? dir.path() : in) / name;
    write_bytes(p, "x");
    return p;
  }
  TempDir dir;
  FakeOps ops;
};

TEST_F(Housekeeping, UnlinkClearsReadOnlyFlagFirst) {
  const fs::path p = touch("F1.DAT");
  ::chmod(p.c_str(), S_IRUSR);
  // The fake access test reports read-only by this set, whatever rights the test user has; the
  // fake chmod takes the name out again.
  ops.read_only.insert("F1.DAT");
  _unlink(p, 5);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_THAT(ops.calls, ElementsAre("chmod F1.DAT", "remove F1.DAT"));
  EXPECT_THAT(ops.sleeps, IsEmpty());
}

TEST_F(Housekeeping, UnlinkOfMissingFileReturnsAtOnce) {
  _unlink(dir / "F9.DAT", 5);
  EXPECT_THAT(ops.sleeps, IsEmpty());
}

TEST_F(Housekeeping, UnlinkRetriesWhileHeld) {
  const fs::path p = touch("F1.DAT");
  // Two refusals, then the third try succeeds, which makes two pauses of 0.4 s.
  ops.refuse_remove["F1.DAT"] = 2;  // released after about a second
  _unlink(p, 5);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_THAT(ops.sleeps, ElementsAre(0.4, 0.4));

  const fs::path q = touch("F2.DAT");
  ops.sleeps.clear();
  ops.refuse_remove["F2.DAT"] = -1;  // held throughout
  try {
    _unlink(q, 5);
    FAIL() << "expected the refusal";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::device_or_resource_busy);
  }
  // Five tries have four pauses between them; there is none after the last refusal, which is
  // thrown.
  EXPECT_THAT(ops.sleeps, ElementsAre(0.4, 0.4, 0.4, 0.4));
  EXPECT_TRUE(fs::exists(q));
}

TEST_F(Housekeeping, UnlinkRaisesOtherErrorsWithoutRetry) {
  fs::create_directory(dir / "F3.DAT");  // a folder: deleting it as a file fails, not as refused
  EXPECT_THROW(_unlink(dir / "F3.DAT", 5), std::system_error);
  EXPECT_THAT(ops.sleeps, IsEmpty());
}

TEST_F(Housekeeping, InUseProbe) {
  const fs::path folder = dir / "01_A-C";
  EXPECT_FALSE(_folder_in_use(folder));  // missing: no probe made
  EXPECT_THAT(ops.calls, IsEmpty());

  fs::create_directory(folder);
  touch("F1.DAT", folder);
  EXPECT_FALSE(_folder_in_use(folder));
  EXPECT_THAT(ops.calls, ElementsAre("rename 01_A-C 01_A-C._chk", "rename 01_A-C._chk 01_A-C"));
  EXPECT_TRUE(fs::exists(folder / "F1.DAT"));
  EXPECT_FALSE(fs::exists(dir / "01_A-C._chk"));

  ops.refuse_rename.insert("01_A-C");  // a file inside is open elsewhere
  EXPECT_TRUE(_folder_in_use(folder));
  EXPECT_TRUE(fs::exists(folder / "F1.DAT"));
}

// The system's own answers: "/" is the root of a mount, a folder made in the test's folder is not.
TEST_F(Housekeeping, MountRootsAreTold) {
  // Asks the real disk layer, because FakeOps answers mount_root from its own set.
  util::Disk& real = util::system_disk();
  EXPECT_TRUE(real.mount_root("/"));
  fs::create_directory(dir / "01_A-C");
  EXPECT_FALSE(real.mount_root(dir / "01_A-C"));
  struct statvfs vfs {};
  ASSERT_EQ(real.statfs(dir / "01_A-C", vfs), 0);
  EXPECT_FALSE(vfs.f_flag & ST_RDONLY);
}

TEST_F(Housekeeping, InUseWhenProbeNameIsTaken) {
  const fs::path folder = dir / "01_A-C";
  fs::create_directory(folder);
  fs::create_directory(dir / "01_A-C._chk");  // left by an interrupted probe (and empty)
  // A plain POSIX rename silently replaces an empty directory, so the empty leftover is the hard
  // case: the probe must notice the taken name itself.
  EXPECT_TRUE(_folder_in_use(folder));
  EXPECT_TRUE(fs::exists(folder));
}

TEST_F(Housekeeping, ProbeThatCannotBeUndoneRaisesAndKeepsProbeName) {
  const fs::path folder = dir / "01_A-C";
  fs::create_directory(folder);
  // Matches the source name of the second rename only, so the folder moves away but cannot move
  // back.
  ops.fail_rename_back.insert("01_A-C._chk");
  EXPECT_THROW(_folder_in_use(folder), std::system_error);
  EXPECT_THAT(ops.sleeps, ElementsAre(0.5));
  EXPECT_TRUE(fs::exists(dir / "01_A-C._chk"));
}

TEST_F(Housekeeping, ClearFolderDeletesOnlyMetaStockFiles) {
  // Two levels are missing, so parent folders have to be created as well.
  const fs::path missing = dir / "new" / "02_D-F";
  _clear_folder(missing);
  EXPECT_TRUE(fs::is_directory(missing));

  const fs::path folder = dir / "01_A-C";
  fs::create_directory(folder);
  for (const char* name : {"MASTER", "EMASTER", "F1.DAT", "F256.MWD", "notes.txt"}) touch(name, folder);
  fs::create_directory(folder / "sub");
  fs::create_directory(folder / "F7.DAT");  // a folder with a data-file name stays too
  _clear_folder(folder);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "sub", "F7.DAT"}));
}

TEST_F(Housekeeping, ClearFolderStopsAtFirstHeldFile) {
  const fs::path folder = dir / "01_A-C";
  fs::create_directory(folder);
  touch("F1.DAT", folder);
  ops.refuse_remove["F1.DAT"] = -1;
  // The refusal reaches the caller, so a folder that still holds an old file does not pass as
  // cleared.
  EXPECT_THROW(_clear_folder(folder), std::system_error);
  EXPECT_TRUE(fs::exists(folder / "F1.DAT"));
}

}  // namespace
}  // namespace kestrix::exporters::metastock
