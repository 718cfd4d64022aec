// The rebuild list: what the export reads, and what it clears at its end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "kestrix/accuracy/accuracy.hpp"
#include "kestrix/store/config.hpp"
#include "support/files.hpp"

namespace kestrix::testing {
namespace {

namespace fs = std::filesystem;
using accuracy::clear_rebuild;
using accuracy::pending_rebuild;

// Each test gets a temporary folder of its own as data_dir, so every test starts with no list on
// disk.
class RebuildListTest : public ::testing::Test {
 protected:
  void SetUp() override { s.data_dir = tmp.path().string(); }
  fs::path list() const { return accuracy::rebuild_path(s, "NSE"); }
  // The parent folder is made here because rebuild_path only computes a name. Binary mode keeps
  // the bytes as given, and the temporary stream closes at the end of the statement, so the text
  // is on disk before the next read.
  void write(const std::string& bytes) {
    fs::create_directories(list().parent_path());
    std::ofstream(list(), std::ios::binary) << bytes;
  }

  TempDir tmp;
  config::Settings s;
};

TEST_F(RebuildListTest, PlaceOfTheList) {
  EXPECT_EQ(accuracy::rebuild_file(s), tmp.path() / "health");
  EXPECT_EQ(accuracy::rebuild_path(s, "BSE"), tmp.path() / "health" / "rebuild_BSE.json");
  EXPECT_FALSE(fs::exists(tmp.path() / "health"));
}

TEST_F(RebuildListTest, ReadsTheTextElementsOfAnArray) {
  EXPECT_TRUE(pending_rebuild(s, "NSE").empty());  // no file
  // Only a well-formed array gives entries. Elements that are not text are skipped one by one, but
  // a fault in the text itself, such as the bad byte after AB, empties the whole result.
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {R"(["*"])", {"*"}},
      {R"(["ABC", "XYZ", "ABC"])", {"ABC", "XYZ"}},
      {R"(["M&M", "\u00c9X", 5, null])", {"M&M", "\xc3\x89X"}},
      {"", {}},
      {"null", {}},
      {"5", {}},
      {R"("ABC")", {}},
      {R"({"ABC": 1})", {}},
      {"[\"AB\xff\"]", {}},  // not UTF-8
      {"[\"ABC\"", {}},      // cut short
      {"[\"ABC\", " + std::string(500000, '[') + std::string(500000, ']') + "]", {}},  // nested far too deeply
  };
  for (const auto& [text, expected] : cases) {
    write(text);
    EXPECT_EQ(pending_rebuild(s, "NSE"), expected) << text.substr(0, 40);
  }
  EXPECT_TRUE(pending_rebuild(s, "BSE").empty());
}

TEST_F(RebuildListTest, ClearingKeepsWhatWasAddedDuringTheExport) {
  clear_rebuild(s, "NSE", {"ABC"});  // no list: nothing happens
  EXPECT_FALSE(fs::exists(list()));

  write(R"(["ABC", "XYZ"])");
  const auto read = pending_rebuild(s, "NSE");
  // The set in read is older than this write. Clearing must subtract it from the file as it is
  // now: {ABC, XYZ, NEW} less {ABC, XYZ} leaves NEW.
  write(R"(["ABC", "XYZ", "NEW"])");  // a health check added a stock meanwhile
  clear_rebuild(s, "NSE", read);
  EXPECT_EQ(read_file(list()), R"(["NEW"])");

  clear_rebuild(s, "NSE", {"NEW"});
  // A list that becomes empty is deleted, not left as an empty array.
  EXPECT_FALSE(fs::exists(list()));

  write("null");  // nothing readable is left to keep
  clear_rebuild(s, "NSE", {});
  EXPECT_FALSE(fs::exists(list()));
}

}  // namespace
}  // namespace kestrix::testing
