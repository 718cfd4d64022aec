// The status summary and the support file, read back with libzip.
#include "kestrix/online/support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zip.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/store/config.hpp"
#include "kestrix/store/store.hpp"
#include "support/files.hpp"
#include "support/zip_files.hpp"

namespace kestrix::support {
namespace {

namespace fs = std::filesystem;
using kestrix::testing::read_file;
using kestrix::testing::TempDir;
using Clock = std::chrono::system_clock;

using Entry = kestrix::testing::ZipEntry;
using kestrix::testing::read_zip;
using kestrix::testing::set_mtime;
using kestrix::testing::write_bytes;

// Keeps the order of the entries and any duplicates, so comparing the result with a list checks
// the order of the members as well as their presence.
std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// A header and n data lines.
std::string review_file(int n) {
  std::string text = "symbol,date,issue,detail\r\n";
  // The day is the digit i + 1 after a fixed "0", so the dates stay well formed up to n = 9. With
  // n = 3 the text has four lines, of which the header is not counted as an issue.
  for (int i = 0; i < n; ++i) text += "ABC,2024-01-0" + std::to_string(i + 1) + ",gap,x\r\n";
  return text;
}

// A data folder, the settings folder and a home folder in a private folder, local time UTC.
class SupportFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old values are saved before the first setenv, because TearDown can only put back what
    // was recorded here.
    for (const char* name : {"TZ", "APPDATA", "HOME"}) save(name);
    setenv("TZ", "UTC0", 1);
    // The C library reads TZ again at this call; without it, local times could still follow the
    // machine's own zone and the expected file names and "created" text would differ.
    tzset();
    setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    // Only the home folder is made, without a Desktop in it, which the test of the default target
    // relies on.
    fs::create_directories(dir_ / "home");
    s_.data_dir = (dir_ / "data").string();
    fs::create_directories(data());
  }
  void TearDown() override { env_.restore(); }
  void save(const char* name) { env_.save(name); }
  fs::path data() const { return dir_ / "data"; }
  // Builds a new summary at each call, so a test can change files between two calls and see the
  // effect. It returns a copy because the summary that owns the entry ends with the function.
  ExchangeStatus status(const std::string& x) {
    const StatusSummary sum = status_summary(s_);
    const ExchangeStatus* st = sum.find(x);
    // An exchange that is not in the summary ends the test with an exception instead of reading
    // through a null pointer.
    if (st == nullptr) throw std::runtime_error("no status for " + x);
    return *st;
  }

  // Declared first and so destroyed last: the folder outlives the settings and the environment
  // guard that refer to paths inside it.
  TempDir dir_;
  config::Settings s_;
  kestrix::testing::EnvGuard env_;
};

TEST_F(SupportFile, SummaryHoldsTheTickedExchangesOrNseAloneOrNothing) {
  s_.exchanges = {{"NSE", true}, {"BSE", true}};
  StatusSummary sum = status_summary(s_);
  ASSERT_EQ(sum.size(), 2u);
  EXPECT_EQ(sum.begin()->first, "NSE");
  // NSE before BSE is not alphabetical, so the summary keeps an order of its own and not that of a
  // sorted map.
  EXPECT_EQ(std::next(sum.begin())->first, "BSE");

  // Exchanges that are listed but not ticked count as no choice at all, and the summary falls back
  // to NSE alone.
  s_.exchanges = {{"NSE", false}, {"BSE", false}};
  sum = status_summary(s_);
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(sum.begin()->first, "NSE");

  // Without a data folder there is no fallback to NSE either: the summary is empty and its JSON is
  // an empty object, not null.
  s_.data_dir.clear();
  EXPECT_EQ(status_summary(s_).size(), 0u);
  EXPECT_EQ(status_json(status_summary(s_)).dump(), "{}");
}

TEST_F(SupportFile, LastDayIsNoneADayOrADatabaseProblem) {
  const fs::path db = s_.paths("NSE").db_path;
  // No database: none, and nothing is created.
  EXPECT_EQ(status("NSE").last_day, LastDay{});
  EXPECT_FALSE(fs::exists(db));
  {
    // The inner block closes the store before the summary opens the same database, here and in the
    // next block.
    store::Store st(db);
    st.mark_day(20240102, "error");
    st.mark_day(20240103, "holiday");
  }
  // The table now has two rows, but neither an "error" nor a "holiday" day counts as a last day,
  // so the answer is the same as with no database.
  EXPECT_EQ(status("NSE").last_day, LastDay{});
  {
    store::Store st(db);
    st.mark_day(20240104, "ok");
    st.mark_day(20240105, "ok");
    st.mark_day(20240108, "error");
  }
  // The newest "ok" day wins, not the newest row: 20240108 is later but marked "error", so
  // 20240105 is reported.
  EXPECT_EQ(status("NSE").last_day, LastDay{std::int64_t{20240105}});

  // A database without table days.
  fs::remove(db);
  sqlite3* con = nullptr;
  // Plain SQLite is used here to get a valid database that has no table of days, which going
  // through Store might not leave that way.
  ASSERT_EQ(sqlite3_open(db.c_str(), &con), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(con, "CREATE TABLE other(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(con);
  // A database that exists but cannot answer the question is told apart from one that does not
  // exist: the first gives the problem text, the second gives none.
  EXPECT_EQ(status("NSE").last_day, LastDay{std::string(DATABASE_PROBLEM)});

  // A file that is not a database.
  write_bytes(db, std::string(4096, 'x'));
  EXPECT_EQ(status("NSE").last_day, LastDay{std::string(DATABASE_PROBLEM)});
  // In the JSON, last_day can therefore be a number, null or this text, and a reader of it has to
  // handle all three.
  EXPECT_EQ(status_json(status_summary(s_))["NSE"]["last_day"], "database problem");
}

TEST_F(SupportFile, ReviewCountsAreDataLinesOfEachExchangesOwnFolder) {
  s_.exchanges = {{"NSE", true}, {"BSE", true}};
  const fs::path nse = s_.paths("NSE").review_dir, bse = s_.paths("BSE").review_dir;
  // A header alone means no issues, since the first line is not counted.
  write_bytes(nse / "quality_report.csv", review_file(0));
  EXPECT_EQ(status("NSE").quality_issues, 0);
  // An empty file has no header to take off, so the count must stop at 0 and not become -1.
  write_bytes(nse / "quality_report.csv", "");
  EXPECT_EQ(status("NSE").quality_issues, 0);
  write_bytes(nse / "quality_report.csv", review_file(3));
  write_bytes(nse / "corporate_actions_to_review.csv", review_file(3));
  write_bytes(nse / "unexplained_price_jumps.csv", review_file(2));
  write_bytes(bse / "quality_report.csv", review_file(1));
  ExchangeStatus n = status("NSE"), b = status("BSE");
  EXPECT_EQ(n.quality_issues, 3);
  // to_review adds up two files: 3 lines of corporate actions and 2 of price jumps make 5. The
  // quality report is counted apart.
  EXPECT_EQ(n.to_review, 5);
  EXPECT_EQ(n.last_day, LastDay{});
  EXPECT_EQ(b.quality_issues, 1);
  // BSE has neither of the two files, and a missing file counts as 0. The NSE lines must not leak
  // into it although both exchanges share one data folder.
  EXPECT_EQ(b.to_review, 0);
  const auto j = status_json(status_summary(s_));
  // The whole text is compared, so the order of the exchanges and of the keys is fixed too, and a
  // missing day is written as null.
  EXPECT_EQ(j.dump(), R"({"NSE":{"last_day":null,"quality_issues":3,"to_review":5},)"
                      R"("BSE":{"last_day":null,"quality_issues":1,"to_review":0}})");
}

TEST(CountLines, EveryLineEndCountsOnceAndAnOpenLastLineCounts) {
  struct Case {
    std::string text;
    std::int64_t lines;
  };
  // In "h\r\na\rb\nc" the pair \r\n, the lone \r and the lone \n end one line each and the open
  // "c" is the fourth. "\n\r" is two ends, because only \r followed by \n is a pair. Vertical tab,
  // form feed and the UTF-8 next-line character end nothing. The last literal is split because a
  // hex escape would otherwise swallow the following b, c or d as another digit.
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"h", 1},
                                         {"h\n", 1},
                                         {"h\r\n", 1},
                                         {"h\r", 1},
                                         {"h\na", 2},
                                         {"h\r\na\rb\nc", 4},
                                         {"\n\n", 2},
                                         {"\r\n\r\n", 2},
                                         {"\n\r", 2},
                                         {"a\x0b" "b\x0c" "c\xc2\x85" "d", 1}})
    EXPECT_EQ(count_lines(c.text), c.lines) << c.text;
}

TEST_F(SupportFile, AReviewFileThatIsNotUtf8EndsTheSummaryAnUnreadableOneIsPassedOver) {
  const fs::path review = s_.paths("NSE").review_dir;
  write_bytes(review / "unexplained_price_jumps.csv", review_file(2));
  // The byte 0xFF never occurs in UTF-8. Such a file makes the whole summary throw, even though
  // the other review file is good.
  write_bytes(review / "quality_report.csv", "h\nbad \xff\n");
  EXPECT_THROW(status_summary(s_), std::runtime_error);
  fs::remove(review / "quality_report.csv");
  fs::create_directory(review / "quality_report.csv");  // exists, cannot be read as a file
  EXPECT_EQ(status("NSE").quality_issues, 0);
  // The file that cannot be read counts as 0 and does not stop the rest: the two price jumps are
  // still counted.
  EXPECT_EQ(status("NSE").to_review, 2);
}

TEST_F(SupportFile, ZipHoldsTheMembersInOrderAndNeverADatabase) {
  s_.exchanges = {{"NSE", true}, {"BSE", true}};
  s_.install_id = "caf\xc3\xa9";  // non-ASCII text is written as an escape
  // Writes the settings file whose bytes are compared with settings.json further down.
  s_.save();
  { store::Store st(s_.paths("NSE").db_path); st.mark_day(20240105, "ok"); }
  write_bytes(data() / "logs/kestrix.log", "log\n");
  write_bytes(data() / "review/quality_report.csv", review_file(2));
  // NSE uses the review folder itself and BSE a folder inside it, so the zip must hold both files
  // under their own paths and neither twice.
  write_bytes(data() / "review/BSE/quality_report.csv", review_file(1));
  write_bytes(data() / "manual_corporate_actions.csv", "m\n");
  write_bytes(data() / "manual_corporate_actions_bse.csv", "b\n");
  // This file, the export and the backup lie in the data folder but must stay out. This one
  // differs from a wanted member only in its extension.
  write_bytes(data() / "manual_corporate_actions.txt", "not this\n");
  write_bytes(data() / "exports/NSE/Stocks/CSV/ABC.csv", "not this\n");
  write_bytes(data() / "backups/kestrix.sqlite.20240101.bak", "not this\n");
  const std::time_t old = 1600000000;  // 2020-09-13 12:26:40 UTC
  // Set after the file is written, since writing would move the time to the present.
  set_mtime(data() / "logs/kestrix.log", old);
  // Sparse files: one byte under the limit is in, the limit itself is out.
  fs::create_directories(data() / "health");
  write_bytes(data() / "health/last.json", "{}");
  write_bytes(data() / "logs/kestrix.log.1", "");
  // resize_file needs an existing file, hence the empty write before it. The added length reads as
  // zero bytes.
  fs::resize_file(data() / "logs/kestrix.log.1", MAX_SUPPORT_FILE - 1);
  write_bytes(data() / "logs/kestrix.log.2", "");
  fs::resize_file(data() / "logs/kestrix.log.2", MAX_SUPPORT_FILE);

  // 2024-01-15 18:30:05 UTC.
  const Clock::time_point now = Clock::from_time_t(1705343405);
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  const fs::path zip = make_support_zip(s_, out, now);
  // The name takes the local date, hour and minute of the time passed in and leaves out the
  // seconds: 18:30:05 becomes 1830.
  EXPECT_EQ(zip, out / "Corvantis_EOD_support_20240115_1830.zip");
  const auto entries = read_zip(zip);
  // The list is exact, so it also proves what is absent: the database, the backup, the export, the
  // .txt file and kestrix.log.2, which is exactly at the limit.
  EXPECT_EQ(names(entries), (std::vector<std::string>{
                                "system_info.json", "settings.json", "logs/kestrix.log", "logs/kestrix.log.1",
                                "review/quality_report.csv", "review/BSE/quality_report.csv", "health/last.json",
                                "manual_corporate_actions.csv", "manual_corporate_actions_bse.csv"}));
  for (const auto& e : entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  // The classic zip time field holds local time in steps of two seconds. The chosen time ends in
  // 40 seconds, an even number, and the zone is UTC, so it comes back unchanged.
  EXPECT_EQ(entries[2].mtime, old);
  EXPECT_EQ(entries[2].data, "log\n");
  EXPECT_EQ(entries[3].data.size(), MAX_SUPPORT_FILE - 1);
  EXPECT_EQ(entries[1].data, read_file(config::Settings::path()));
  // The search text holds a backslash, u00e9: the two UTF-8 bytes of the last letter must have
  // become one JSON escape.
  EXPECT_NE(entries[1].data.find("caf\\u00e9"), std::string::npos);

  const std::string& info = entries[0].data;
  // The JSON ends at its closing brace, with no line end after it.
  EXPECT_EQ(info.back(), '}');
  // The ordered JSON type keeps the keys as they stand in the text; the plain nlohmann type would
  // sort them and hide a wrong order.
  const auto j = nlohmann::ordered_json::parse(info);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "publisher", "created", "windows", "gcc", "status"}));
  EXPECT_EQ(j["app"], "Corvantis Daybook");
  EXPECT_EQ(j["publisher"], "Corvantis LLP");
  EXPECT_EQ(j["created"], "2024-01-15T18:30:05");
  // The value depends on the machine that runs the test, so only its presence is checked.
  EXPECT_FALSE(j["windows"].get<std::string>().empty());
  // Looks at the raw text, which pins the indent of two spaces per level and the day as a bare
  // number, neither of which parsing would show.
  EXPECT_NE(info.find("\"status\": {\n    \"NSE\": {\n      \"last_day\": 20240105,\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\"BSE\": {\n      \"last_day\": null,\n      \"quality_issues\": 1,\n      \"to_review\": 0\n"),
            std::string::npos)
      << info;
}

TEST_F(SupportFile, ZipGoesToTheDesktopElseHomeAndReplacesOneOfTheSameMinute) {
  const Clock::time_point now = Clock::from_time_t(1705343405);
  write_bytes(data() / "logs/kestrix.log", "first\n");
  // SetUp made no Desktop folder, so the home folder is the answer until one is created below.
  EXPECT_EQ(desktop(), dir_ / "home");
  const fs::path a = make_support_zip(s_, std::nullopt, now);
  EXPECT_EQ(a.parent_path(), dir_ / "home");

  fs::create_directories(dir_ / "home/Desktop");
  EXPECT_EQ(desktop(), dir_ / "home/Desktop");
  const fs::path b = make_support_zip(s_, std::nullopt, now);
  EXPECT_EQ(b.parent_path(), dir_ / "home/Desktop");

  write_bytes(data() / "logs/kestrix.log", "second\n");
  // 40 seconds after 18:30:05 is 18:30:45, still the same minute, so the name is the same and the
  // second zip has to replace the first.
  const fs::path c = make_support_zip(s_, std::nullopt, now + std::chrono::seconds(40));
  EXPECT_EQ(c, b);
  // Entry 2 is the first after the two JSON members. Finding "second" there shows that the old
  // archive was replaced, not kept or added to.
  EXPECT_EQ(read_zip(c)[2].data, "second\n");
  // No logs, review or health folder at all: only the two JSON members.
  fs::remove_all(data() / "logs");
  EXPECT_EQ(names(read_zip(make_support_zip(s_, dir_.path(), now))),
            (std::vector<std::string>{"system_info.json", "settings.json"}));
}

// The folder that held the data is not there (its drive not connected): the error names it and
// says what to do, and nothing is written. A folder chosen but not made yet has nothing to give.
TEST_F(SupportFile, ALostDataFolderIsNamedAndOneNotMadeYetGivesTheJsonMembers) {
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  s_.data_dir = (dir_ / "usb" / "Daybook").string();
  // An equal data_dir_used marks the folder as one that was already in use, which makes its
  // absence an error.
  s_.data_dir_used = s_.data_dir;
  try {
    make_support_zip(s_, out);
    // Reached only when nothing was thrown; without it the test would pass in silence in that
    // case.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), config::lost_folder_message(s_.data_dir));
  }
  EXPECT_TRUE(fs::is_empty(out));

  // With no record of use, the same missing folder is merely one not made yet, and the zip is
  // written.
  s_.data_dir_used.clear();
  EXPECT_EQ(names(read_zip(make_support_zip(s_, out))), (std::vector<std::string>{"system_info.json", "settings.json"}));
  // Making the zip must not create the data folder as a side effect, or a lost drive's folder
  // could later look present and empty.
  EXPECT_FALSE(fs::exists(dir_ / "usb"));
}

TEST_F(SupportFile, AMissingTargetFolderFailsAndLeavesNothing) {
  // Accepts any class derived from std::exception, so the test does not fix which error type
  // reports the missing folder.
  EXPECT_THROW(make_support_zip(s_, dir_ / "absent"), std::exception);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

}  // namespace
}  // namespace kestrix::support
