// Whether a MetaStock folder's index files are whole: cut files and header counts that disagree
// with their records, on folders the writer made and on real folders other programs wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exporters/metastock_fixture.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/exporters/ms_check.hpp"
#include "kestrix/util/fs.hpp"

namespace kestrix::exporters::ms_check {
namespace {

namespace fs = std::filesystem;
namespace ms = exporters::metastock;
using kestrix::testing::TempDir;

std::vector<std::string> texts(const std::vector<Problem>& problems) {
  std::vector<std::string> out;
  for (const auto& p : problems) out.push_back(p.file + ": " + p.what);
  return out;
}

class IndexCheck : public ::testing::Test {
 protected:
  // The index files of a folder listing F1, F2 (MASTER, EMASTER) and F300 (XMASTER).
  void SetUp() override {
    ms::_write_index(folder, {{1, "A", "A LTD", 20240102, 20240105},
                              {2, "B", "B LTD", 20240102, 20240105},
                              {300, "C", "C LTD", 20240102, 20240105}});
  }
  std::string bytes(const char* name) const { return util::read_file(folder / name); }
  void put(const char* name, const std::string& b) const { util::write_file_atomic(folder / name, b); }
  // The u16 at `at` of the file set to v.
  void count(const char* name, std::size_t at, unsigned v) const {
    std::string b = bytes(name);
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
    put(name, b);
  }
  std::vector<std::string> problems(Needed needed = {true, true}) const { return texts(index_problems(folder, needed)); }

  TempDir tmp;
  fs::path folder = tmp.path();
};

TEST_F(IndexCheck, WhatTheWriterWritesIsWhole) { EXPECT_TRUE(problems().empty()); }

TEST_F(IndexCheck, CutFilesAndCountsThatDisagreeAreNamed) {
  using L = std::vector<std::string>;
  struct Case {
    const char* what;
    std::function<void()> plant;
    L want;
  };
  const std::vector<Case> cases = {
      {"MASTER cut inside a record", [&] { put("MASTER", bytes("MASTER").substr(0, 3 * 53 - 20)); },
       {"MASTER: it is cut short: 139 bytes are not its 53-byte header and whole 53-byte records"}},
      {"MASTER cut after a record: its count is one more", [&] { put("MASTER", bytes("MASTER").substr(0, 2 * 53)); },
       {"MASTER: its header counts 2 records, it holds 1"}},
      {"MASTER cut inside its header", [&] { put("MASTER", bytes("MASTER").substr(0, 40)); },
       {"MASTER: it is cut short: 40 bytes, less than its 53-byte header"}},
      {"an empty EMASTER", [&] { put("EMASTER", ""); },
       {"EMASTER: it is cut short: 0 bytes, less than its 192-byte header"}},
      {"EMASTER counts one more", [&] { count("EMASTER", 0, 3); }, {"EMASTER: its header counts 3 records, it holds 2"}},
      {"XMASTER's two counts differ", [&] { count("XMASTER", 10, 2); },
       {"XMASTER: its header counts 2 and 1 records, it holds 1"}},
      {"XMASTER with a record more than it counts", [&] { put("XMASTER", bytes("XMASTER") + std::string(150, '\0')); },
       {"XMASTER: its header counts 1 record, it holds 2"}},
      {"two files at once", [&] {
         count("MASTER", 0, 300);
         put("XMASTER", bytes("XMASTER").substr(0, 200));
       },
       {"MASTER: its header counts 300 records, it holds 2",
        "XMASTER: it is cut short: 200 bytes are not its 150-byte header and whole 150-byte records"}},
      {"a needed MASTER missing", [&] { fs::remove(folder / "MASTER"); }, {"MASTER: it is missing"}},
      {"a needed XMASTER of other bytes", [&] { put("XMASTER", std::string("broken file\n") + std::string(138, 'x')); },
       {"XMASTER: it does not begin as an XMASTER file does"}},
      // What records hold is no concern of the counts: a record of zeros, an F number 0.
      {"a record of zeros, counted", [&] {
         put("MASTER", bytes("MASTER") + std::string(53, '\0'));
         count("MASTER", 0, 3);
       },
       {}},
      {"an F number 0", [&] {
         std::string b = bytes("EMASTER");
         b[192 + 2] = 0;
         put("EMASTER", b);
       },
       {}},
      {"EMASTER missing", [&] { fs::remove(folder / "EMASTER"); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.plant();
    EXPECT_EQ(problems(), c.want);
  }
}

TEST_F(IndexCheck, FilesNotNeededAreJudgedOnlyWhenTheyAreThere) {
  fs::remove(folder / "MASTER");
  fs::remove(folder / "XMASTER");
  EXPECT_TRUE(problems({false, false}).empty());
  EXPECT_EQ(problems({true, true}), (std::vector<std::string>{"MASTER: it is missing", "XMASTER: it is missing"}));
  // Other bytes at XMASTER in a folder that needs none: no reader takes them for entries.
  put("XMASTER", "broken file\n");
  EXPECT_TRUE(problems({false, false}).empty());
  // An XMASTER that begins as one is judged wherever it is.
  SetUp();
  count("XMASTER", 14, 5);
  EXPECT_EQ(problems({true, false}), std::vector<std::string>{"XMASTER: its header counts 1 and 5 records, it holds 1"});
}

TEST_F(IndexCheck, WhatCannotBeReadIsAProblemAndAPipeIsNeverOpened) {
  fs::remove(folder / "EMASTER");
  ASSERT_EQ(mkfifo((folder / "EMASTER").c_str(), 0600), 0);
  EXPECT_EQ(problems(), std::vector<std::string>{"EMASTER: it is a named pipe, not a file"});
  fs::remove(folder / "EMASTER");

  std::optional<kestrix::testing::FaultDisk> disk(std::in_place);
  disk->read_with = [](int, void*, std::size_t) -> ssize_t { return errno = EIO, -1; };
  const auto seen = problems();
  disk.reset();
  EXPECT_EQ(seen, (std::vector<std::string>{"MASTER: it cannot be read: Input/output error",
                                            "XMASTER: it cannot be read: Input/output error"}));
}

// Folders that other programs wrote, some of them deliberately odd (entries that MASTER and
// EMASTER list apart, a 12-byte XMASTER of other bytes where no F number needs one, no EMASTER):
// none is cut or miscounted.
TEST(IndexCheckRealFolders, NoneHasAProblem) {
  const fs::path root = fs::path(KESTRIX_REALDATA) / "metastock";
  if (!fs::exists(root)) GTEST_SKIP() << "real MetaStock folders not found under " << root;
  int folders = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!entry.is_directory()) continue;
    bool above_255 = false;  // an .MWD data file: an F number XMASTER lists
    for (const auto& f : fs::directory_iterator(entry.path())) above_255 = above_255 || f.path().extension() == ".MWD";
    ++folders;
    EXPECT_EQ(texts(index_problems(entry.path(), {true, above_255})), std::vector<std::string>{}) << entry.path();
    EXPECT_EQ(texts(index_problems(entry.path())), std::vector<std::string>{}) << entry.path();
  }
  EXPECT_EQ(folders, 4);
}

}  // namespace
}  // namespace kestrix::exporters::ms_check
