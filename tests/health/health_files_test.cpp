/*
 * Checks how a health record is saved to the reports folder, how old reports are pruned and how
 * the last record is read back. Each test builds a record, passes it to _save and then looks at
 * the files in a temporary data folder. The record's "created" stamp becomes the file name, so the
 * order of the names is the order of age that pruning relies on. Besides the dated files, a save
 * rewrites last.json, the one file previous() reads, so a record stays readable there even after
 * its dated files are gone.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrix/store/config.hpp"
#include "kestrix/health/health.hpp"
#include "support/fake_exchange.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace kestrix::health {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using kestrix::testing::read_file;

// A record as the health run leaves it before saving: every key, the text last.
HealthReport record(bool full, std::string created = "2025-12-05T19:30:12") {
  HealthReport r = Json::object();
  r["app"] = "Corvantis Daybook";
  r["version"] = "1.3.24";
  r["created"] = created;
  // The accented letter here and the middle dot in the headline are there to show that the JSON
  // files escape what is not ASCII.
  r["data_dir"] = "C:\\d\u00e9";
  r["result"] = "warn";
  r["headline"] = "1 warning  \u00b7  0 checks passed";
  r["exchanges"] = Json::object();
  r["exchanges"]["NSE"] = {{"last_day", 20251205}, {"new_days", {20251204, 20251205}}, {"rebuild_checked", ""}};
  r["exchanges"]["BSE"] = Json::object();
  r["items"] = Json::array({HealthFinding{"General", "warn", "Say \"hi\"", "a\nb", ""}});
  r["full"] = full;
  // Only the simple view carries the findings of the full report next to its own; the second text
  // file is made from these keys.
  if (!full) {
    r["all_items"] = Json::array();
    r["full_result"] = "warn";
    r["full_headline"] = "1 warning  \u00b7  0 checks passed";
  }
  // Made last, since the text is built from the keys above. A test that changes one of them
  // afterwards has to build the text again.
  r["text"] = to_text(r);
  return r;
}

class HealthFiles : public ::testing::Test {
 protected:
  HealthFiles() { s.data_dir = tmp.path().string(); }

  fs::path dir() const { return tmp / "health"; }

  // Also creates the reports folder, so a test that needs the folder to be absent must not call it
  // first.
  void touch(const std::string& name) {
    fs::create_directories(dir());
    std::ofstream(dir() / name) << "x";
  }
  // n old reports, each a text file with its ".json", named by day from start.
  void old_reports(int n, int start = 0) {
    // Day 0 gives health_20240000_000000. These need not be real dates, because only the order of
    // the names counts, and four digits keep that order the same as the order of the numbers.
    for (int i = start; i < start + n; ++i) {
      const std::string base = fmt::format("health_2024{:04}_000000", i);
      touch(base + ".txt");
      touch(base + ".json");
    }
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.insert(e.path().filename().string());
    return out;
  }
  // Full texts count too, as they share the prefix and the ending. The match is case-sensitive, so
  // look-alikes with other capitals are left out.
  int report_texts() const {
    const auto all = names();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [](const std::string& n) {
      return n.starts_with("health_") && n.ends_with(".txt");
    }));
  }

  kestrix::testing::TempDir tmp;
  config::Settings s;
};

bool has_bare_lf(const std::string& text) {
  // A line feed at the very start has no character before it, so it counts as bare without looking
  // back.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
  return false;
}

TEST_F(HealthFiles, SimpleViewWritesFourFilesWithCrLfTexts) {
  const HealthReport r = record(false);
  const fs::path txt = _save(s, r);
  // The stamp 2025-12-05T19:30:12 loses its dashes and colons, and the T becomes an underscore.
  EXPECT_EQ(txt, dir() / "health_20251205_193012.txt");
  EXPECT_EQ(names(), (std::set<std::string>{"health_20251205_193012.txt", "health_20251205_193012_full.txt",
                                            "health_20251205_193012.json", "last.json"}));
  const std::string shown = read_file(txt);
  const std::string full = read_file(dir() / "health_20251205_193012_full.txt");
  for (const std::string* t : {&shown, &full}) {
    EXPECT_TRUE(t->ends_with("\r\n"));
    EXPECT_FALSE(has_bare_lf(*t));
  }
  // The line break inside the detail becomes CR LF as well, and the second line gets the same
  // indent as the first.
  EXPECT_NE(shown.find("  [WARN] Say \"hi\"\r\n           a\r\n           b\r\n"), std::string::npos);
  EXPECT_NE(full.find(" - HEALTH STATUS (FULL REPORT)\r\n"), std::string::npos);
}

TEST_F(HealthFiles, FullViewAndRecordWithoutFullWriteThreeFiles) {
  _save(s, record(true, "2025-12-05T19:30:12"));
  HealthReport no_full = record(true, "2025-12-06T08:00:00");
  // A record without the key is treated like a full one: no _full.txt is written. Two saves make
  // two files each and share one last.json, five in all.
  no_full.erase("full");
  _save(s, no_full);
  EXPECT_EQ(names(), (std::set<std::string>{"health_20251205_193012.txt", "health_20251205_193012.json",
                                            "health_20251206_080000.txt", "health_20251206_080000.json",
                                            "last.json"}));
}

TEST_F(HealthFiles, JsonFilesKeepTheKeyOrderInAsciiAndPreviousReadsTheRecordBack) {
  const HealthReport r = record(false);
  _save(s, r);
  // The dated file is indented by one space per level with CR LF breaks and no break at the end.
  // Empty lists and objects stay on one line, and the "text" key is left out because the .txt file
  // already holds it.
  const std::string want =
      "{\r\n"
      " \"app\": \"Corvantis Daybook\",\r\n"
      " \"version\": \"1.3.24\",\r\n"
      " \"created\": \"2025-12-05T19:30:12\",\r\n"
      " \"data_dir\": \"C:\\\\d\\u00e9\",\r\n"
      " \"result\": \"warn\",\r\n"
      " \"headline\": \"1 warning  \\u00b7  0 checks passed\",\r\n"
      " \"exchanges\": {\r\n"
      "  \"NSE\": {\r\n"
      "   \"last_day\": 20251205,\r\n"
      "   \"new_days\": [\r\n"
      "    20251204,\r\n"
      "    20251205\r\n"
      "   ],\r\n"
      "   \"rebuild_checked\": \"\"\r\n"
      "  },\r\n"
      "  \"BSE\": {}\r\n"
      " },\r\n"
      " \"items\": [\r\n"
      "  {\r\n"
      "   \"section\": \"General\",\r\n"
      "   \"level\": \"warn\",\r\n"
      "   \"title\": \"Say \\\"hi\\\"\",\r\n"
      "   \"detail\": \"a\\nb\",\r\n"
      "   \"fix\": \"\"\r\n"
      "  }\r\n"
      " ],\r\n"
      " \"full\": false,\r\n"
      " \"all_items\": [],\r\n"
      " \"full_result\": \"warn\",\r\n"
      " \"full_headline\": \"1 warning  \\u00b7  0 checks passed\"\r\n"
      "}";
  EXPECT_EQ(read_file(dir() / "health_20251205_193012.json"), want);

  const std::string last = read_file(dir() / "last.json");
  EXPECT_TRUE(last.starts_with(R"({"app": "Corvantis Daybook", "version": "1.3.24", )")) << last;
  EXPECT_NE(last.find(R"("exchanges": {"NSE": {"last_day": 20251205, "new_days": [20251204, 20251205], )"
                      R"("rebuild_checked": ""}, "BSE": {}}, )"),
            std::string::npos)
      << last;
  // Every character is printable ASCII, which also proves that last.json is a single line without
  // any break.
  EXPECT_TRUE(std::all_of(last.begin(), last.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << last;

  HealthReport without_text = r;
  without_text.erase("text");
  EXPECT_EQ(previous(s), without_text);
  EXPECT_EQ(previous(s).dump(), without_text.dump());  // key order too
}

TEST_F(HealthFiles, AReportOfTheSameSecondReplacesTheEarlierFiles) {
  HealthReport first = record(true);
  // The text was already built inside record(), so it is made again to carry the changed headline.
  // Otherwise the search for "earlier" in the text file would prove nothing.
  first["headline"] = "earlier";
  first["text"] = to_text(first);
  _save(s, first);
  _save(s, record(true));
  EXPECT_EQ(read_file(dir() / "health_20251205_193012.txt").find("earlier"), std::string::npos);
  EXPECT_EQ(previous(s)["headline"], "1 warning  \u00b7  0 checks passed");
}

TEST_F(HealthFiles, PruningKeepsTheNewest180TextFilesByName) {
  // With the new report there are 181 texts, one too many, so day 0 goes together with its ".json"
  // and day 1 stays. The look-alikes touched below are neither counted nor deleted.
  old_reports(180);
  touch("last.json");
  touch("rebuild_NSE.txt");
  touch("accuracy_BSE.json");
  touch("Health_20240000_000000.txt");
  touch("health_20240000_000000.TXT");
  touch("health_20240000_000000.txt.bak");
  _save(s, record(true));
  const auto left = names();
  EXPECT_EQ(left.count("health_20240000_000000.txt"), 0u);
  EXPECT_EQ(left.count("health_20240000_000000.json"), 0u);
  EXPECT_EQ(left.count("health_20240001_000000.txt"), 1u);
  EXPECT_EQ(left.count("health_20240001_000000.json"), 1u);
  EXPECT_EQ(left.count("health_20251205_193012.txt"), 1u);
  for (const char* other : {"rebuild_NSE.txt", "accuracy_BSE.json", "Health_20240000_000000.txt",
                            "health_20240000_000000.TXT", "health_20240000_000000.txt.bak"})
    EXPECT_EQ(left.count(other), 1u) << other;
  EXPECT_EQ(report_texts(), 180);
}

TEST_F(HealthFiles, NothingIsDeletedUpTo180TextFiles) {
  old_reports(179);
  _save(s, record(true));
  EXPECT_EQ(report_texts(), 180);
  // 180 reports of two files each and last.json make 361.
  EXPECT_EQ(names().size(), 2u * 180 + 1);
}

TEST_F(HealthFiles, TheBoundaryMayFallBetweenAReportsTextAndItsFullText) {
  touch("health_20230101_000000.txt");
  touch("health_20230101_000000_full.txt");
  touch("health_20230101_000000.json");
  // The two texts of 2023, these 178 and the new one make 181, so just one has to go. A dot sorts
  // before an underscore, so the plain text is the oldest name; its ".json" goes with it while the
  // full text stays.
  old_reports(178);
  _save(s, record(true));
  const auto left = names();
  EXPECT_EQ(left.count("health_20230101_000000.txt"), 0u);
  EXPECT_EQ(left.count("health_20230101_000000.json"), 0u);
  EXPECT_EQ(left.count("health_20230101_000000_full.txt"), 1u);
}

TEST_F(HealthFiles, AReportOlderThanTheKeptOnesIsDeletedByItsOwnSave) {
  // Days 1 to 180 already fill the limit, and the new report of 2023 sorts before them all. Its
  // dated files are removed in the same save, so the returned path no longer exists, but last.json
  // still holds the record.
  old_reports(180, 1);
  const fs::path txt = _save(s, record(true, "2023-06-01T10:00:00"));
  EXPECT_FALSE(fs::exists(txt));
  EXPECT_FALSE(fs::exists(dir() / "health_20230601_100000.json"));
  EXPECT_EQ(previous(s)["created"], "2023-06-01T10:00:00");
}

TEST_F(HealthFiles, AnOldReportThatCannotBeDeletedLeavesTheReportSaved) {
  // A folder with something in it cannot be removed like a file, which makes the deletion fail.
  // With 180 old reports and the new one there are 182 names, two over the limit, so the folder
  // and day 0 are both due.
  fs::create_directories(dir() / "health_20230101_000000.txt");
  touch("health_20230101_000000.txt/inside");
  touch("health_20230101_000000.json");
  old_reports(180);
  // Has to be in place before the save, because the warning is logged during it.
  kestrix::testing::LogCapture log("kestrix.health");
  const fs::path txt = _save(s, record(true));
  EXPECT_TRUE(fs::exists(txt));
  EXPECT_EQ(previous(s)["created"], "2025-12-05T19:30:12");
  // The folder stays with its ".json"; the next oldest report still goes.
  EXPECT_TRUE(fs::exists(dir() / "health_20230101_000000.txt/inside"));
  EXPECT_TRUE(fs::exists(dir() / "health_20230101_000000.json"));
  EXPECT_FALSE(fs::exists(dir() / "health_20240000_000000.txt"));
  EXPECT_FALSE(fs::exists(dir() / "health_20240000_000000.json"));
  const auto warned = log.with("health_20230101_000000.txt");
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(warned[0].starts_with("WARNING Could not delete the old health report ")) << warned[0];
}

TEST_F(HealthFiles, AFileInPlaceOfTheFolderFailsTheSave) {
  // The reports folder cannot be created where a file has its name. The save must fail and leave
  // that file's content as it was.
  std::ofstream(tmp / "health") << "not a folder";
  EXPECT_THROW(_save(s, record(false)), SaveError);
  EXPECT_EQ(read_file(tmp / "health"), "not a folder");
}

TEST_F(HealthFiles, AWriteThatFailsFailsTheSaveAndLeavesLastJson) {
  _save(s, record(true, "2025-12-04T10:00:00"));
  // A folder in the place of the dated ".json" blocks that write. last.json must still hold the
  // record of the day before, so a failed save does not replace the last good one.
  fs::create_directories(dir() / "health_20251205_193012.json" / "blocked");
  EXPECT_THROW(_save(s, record(true)), SaveError);
  EXPECT_EQ(previous(s)["created"], "2025-12-04T10:00:00");
}

TEST_F(HealthFiles, ARecordWithoutItsStampOrTextIsRefusedBeforeAnyFile) {
  HealthReport no_created = record(true);
  no_created.erase("created");
  HealthReport bad_created = record(true);
  // A space instead of the T is enough to refuse the stamp. The check comes before the folder is
  // created, so a refused record leaves nothing on disk.
  bad_created["created"] = "2025-12-05 19:30:12";
  HealthReport no_text = record(true);
  no_text.erase("text");
  for (const auto& r : {no_created, bad_created, no_text}) EXPECT_THROW(_save(s, r), std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(HealthFiles, PreviousIsEmptyForAnyLastJsonThatIsNotARecord) {
  EXPECT_EQ(previous(s), Json::object());
  // The deep one, nested 60,000 levels, used to overflow the stack of every health run.
  const std::string deep = kestrix::testing::gunzip(
      read_file(fs::path(KESTRIX_SOURCE_DIR) / "tests/data/hostile/health_last_json_deep_60000.json.gz"));
  // Among these are cut JSON, valid JSON that is not an object, a byte that is not UTF-8 and text
  // after a complete object. None may throw, since a damaged last.json would otherwise stop the
  // next run.
  for (const std::string content : {"{\"app\": ", "[]", "", "42", "{\"a\": \"\xff\"}", "\xef\xbb\xbf{} x", deep.c_str()}) {
    touch("last.json");
    std::ofstream(dir() / "last.json", std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(previous(s), Json::object()) << content;
  }
  fs::remove(dir() / "last.json");
  // A folder of that name can be found but not read as a file; it too counts as no record.
  fs::create_directories(dir() / "last.json");
  EXPECT_EQ(previous(s), Json::object());
}

TEST(HealthFilesDir, WithoutADataFolderTheFolderIsRelative) {
  config::Settings s;
  // With no data folder set the path stays relative, so it depends on the working directory.
  EXPECT_EQ(reports_dir(s), fs::path("health"));
  s.data_dir = "/data/day";
  EXPECT_EQ(reports_dir(s), fs::path("/data/day/health"));
}

}  // namespace
}  // namespace kestrix::health
