// What the mailer makes and finds: the attachments folder, the log extract and newest health
// report, the total size, and the attachments archive read back with libzip.
#include "kestrix/online/mailer.hpp"

#include "kestrix/store/config.hpp"
#include "kestrix/util/dates.hpp"
#include "support/files.hpp"
#include "support/zip_files.hpp"

#include <gtest/gtest.h>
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

#include <fmt/format.h>

namespace kestrix::mailer {
namespace {

namespace fs = std::filesystem;
using kestrix::testing::read_file;
using kestrix::testing::TempDir;

// The process makes its attachments folder once, in the system temporary folder of its first
// call: a private folder of this test program, removed when it ends.
const fs::path& test_tmp() {
  struct Tmp {
    TempDir dir{"kestrix-mailer-test-"};
    // The member dir is initialised before this body runs, so the folder's path is known when
    // TMPDIR is set to it.
    Tmp() { setenv("TMPDIR", dir.path().c_str(), 1); }
  };
  static Tmp tmp;
  return tmp.dir.path();
}

using Entry = kestrix::testing::ZipEntry;
using kestrix::testing::read_zip;
using kestrix::testing::set_mtime;
// A reference to the function gives it a short name here, and an unqualified write in this
// namespace finds it before the system call of that name.
const auto& write = kestrix::testing::write_bytes;

// A data folder in a private folder; local time is UTC while a test runs, and the settings
// folder lies there too.
class MailerFiles : public ::testing::Test {
 protected:
  // The temporary folder comes first, so that TMPDIR is set before a test makes the mailer choose
  // its folder. Both variables are saved before they are changed, or the restore would bring back
  // the test's own values. The tzset call makes the C library take up the new zone.
  void SetUp() override {
    test_tmp();
    save("TZ");
    save("APPDATA");
    setenv("TZ", "UTC0", 1);
    tzset();
    setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
    s_.data_dir = (dir_ / "data").string();
  }
  // TMPDIR is not among the saved variables, so it stays set from one test to the next, as the
  // mailer's folder does.
  void TearDown() override { env_.restore(); }
  void save(const char* name) { env_.save(name); }
  fs::path log() const { return dir_ / "data/logs/kestrix.log"; }
  fs::path health(const std::string& name) const { return dir_ / "data/health" / name; }

  TempDir dir_;
  config::Settings s_;
  kestrix::testing::EnvGuard env_;
};

// 2024-01-15 18:30:05 UTC, a Monday.
const Clock::time_point NOW = Clock::from_time_t(1705343405);
// The date of NOW in UTC, the zone the fixture sets; the two constants have to change together.
const std::string TODAY = "2024-01-15";

TEST_F(MailerFiles, OutDirIsAPrivateFolderInTheTemporaryFolderMadeAgainWhenRemoved) {
  const fs::path out = out_dir();
  EXPECT_EQ(out.filename(), "Corvantis message");
  EXPECT_EQ(out.parent_path().parent_path(), test_tmp());
  // The middle folder carries the protection: it lies between the temporary folder and the
  // attachments folder, and nobody but its owner has rights on it.
  EXPECT_EQ(fs::status(out.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove_all(out);
  EXPECT_EQ(out_dir(), out);
  EXPECT_TRUE(fs::is_directory(out));
}

TEST_F(MailerFiles, TheLogExtractHoldsTheLast5000LinesOfTodayAndNothingElse) {
  std::string text = "2024-01-14 23:59:59,999 INFO [NSE] kestrix: yesterday\n";
  std::vector<std::string> today;
  // The line ends follow the remainder by three: LF, CRLF, then a lone CR. Every thousandth record
  // is followed by two lines without a date, which must not reach the extract nor count towards
  // its 5000 lines.
  for (int i = 0; i < 6000; ++i) {
    today.push_back(fmt::format("{} 10:00:00,000 INFO [-] kestrix: line {}", TODAY, i));
    // Line ends of every kind, and continuation lines of a record that spans several.
    text += today.back() + (i % 3 == 0 ? "\n" : i % 3 == 1 ? "\r\n" : "\r");
    if (i % 1000 == 0) text += "Traceback (most recent call last):\n  File \"x\"\n";
  }
  today.back() += " caf\xE9";  // a byte that is no UTF-8
  // The last record is number 5999, whose remainder by three is 2, so it ends in a single CR and
  // the bytes go in just before it. With another record count the end could be CRLF, and this
  // would insert between its two characters.
  text.insert(text.size() - 1, " caf\xE9");
  // A line of another day after today's lines shows that each line is judged by its own date, not
  // by its place in the file.
  text += "2024-01-14 late line of yesterday\n";
  write(log(), text);

  const Paths got = support_extras(s_, NOW);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], out_dir() / ("log_" + TODAY + ".txt"));
  std::string want;
  for (std::size_t i = 1000; i < today.size(); ++i) want += (i > 1000 ? "\r\n" : "") + today[i];
  // The last byte, the stray 0xE9, is expected as the three bytes of U+FFFD, the replacement
  // character, so the extract is valid UTF-8.
  want.replace(want.size() - 1, 1, "\xEF\xBF\xBD");
  EXPECT_EQ(read_file(got[0]), want);
}

TEST_F(MailerFiles, NoLogOrNoLineOfTodayGivesNoExtract) {
  EXPECT_TRUE(support_extras(s_, NOW).empty());
  // The indented line holds today's date, but not at its start, so it does not count as a line of
  // today.
  write(log(), "2024-01-14 10:00:00,000 INFO [-] kestrix: yesterday\nTraceback\n  " + TODAY + " indented\n");
  // The attachments folder is shared by all tests of the process, so an extract left by an earlier
  // test has to go before its absence can prove anything.
  fs::remove(out_dir() / ("log_" + TODAY + ".txt"));
  EXPECT_TRUE(support_extras(s_, NOW).empty());
  EXPECT_FALSE(fs::exists(out_dir() / ("log_" + TODAY + ".txt")));
}

TEST_F(MailerFiles, TheNewestHealthReportComesAfterTheExtractWithLetterCaseIgnored) {
  write(log(), TODAY + " 10:00:00,000 INFO [-] kestrix: hello");
  // The 2023 report is written after the full report of 2 January 2024 and still loses, so the
  // date in the name decides and not the order of writing. The .csv of 2099 would win if the
  // extension were not checked.
  for (const char* name : {"health_20240101_101010.txt", "health_20240102_090000.txt", "health_20240102_090000_full.txt",
                           "HEALTH_20231231_000000.TXT", "health.txt", "last.json", "zz_other.txt",
                           "health_20991231_000000.csv", "accuracy_NSE.csv"})
    write(health(name), "report");
  // The full text sorts after the shown text of the same run: a dot sorts before an underscore.
  EXPECT_EQ(support_extras(s_, NOW), (Paths{out_dir() / ("log_" + TODAY + ".txt"), health("health_20240102_090000_full.txt")}));
  // In plain byte order capitals sort before small letters, and this name would lose to the
  // lowercase ones; it wins only when case is ignored.
  write(health("HEALTH_20240105_000000.TXT"), "newest");
  EXPECT_EQ(support_extras(s_, NOW).back(), health("HEALTH_20240105_000000.TXT"));
}

TEST_F(MailerFiles, WithoutADataFolderNoHealthReportIsSought) {
  // A "health" folder in the current folder must not be taken for the data folder's.
  const fs::path old_cwd = fs::current_path();
  write(dir_ / "cwd/health/health_20240101_000000.txt", "stray");
  fs::current_path(dir_ / "cwd");
  s_.data_dir.clear();
  // With no data folder set, the log is read from below APPDATA, which the fixture points into the
  // test's own folder.
  write(dir_ / "appdata/KESTRIX_Tool/logs/kestrix.log", TODAY + " 10:00:00,000 INFO [-] kestrix: no data folder\n");
  const Paths got = support_extras(s_, NOW);
  // Goes back before the assertions, since a failed ASSERT leaves the test at once and later tests
  // would start in a folder that is removed.
  fs::current_path(old_cwd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(read_file(got[0]), TODAY + " 10:00:00,000 INFO [-] kestrix: no data folder");
}

TEST_F(MailerFiles, TotalSizeCountsEachListedFileAndNothingForTheRest) {
  write(dir_ / "a", std::string(1000, 'a'));
  write(dir_ / "b", std::string(7, 'b'));
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(total_size({}), 0u);
  EXPECT_EQ(total_size({dir_ / "missing"}), 0u);
  // A file listed twice counts twice. Below, the missing file and the folder add nothing: 1000 + 7
  // = 1007.
  EXPECT_EQ(total_size({dir_ / "a", dir_ / "a"}), 2000u);
  EXPECT_EQ(total_size({dir_ / "a", dir_ / "missing", dir_ / "folder", dir_ / "b"}), 1007u);
}

TEST_F(MailerFiles, ZipEntriesKeepTheirOrderAndGetNumberedNamesOnAClash) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"d1", "report.txt"}, {"d2", "REPORT.TXT"}, {"d3", "report.txt"}, {"d4", "report_2.txt"}, {"d1", "notes"},
      {"d2", "notes"},      {"d1", "memo."},      {"d2", "memo."},      {"d1", ".profile"},    {"d2", ".profile"}};
  Paths list;
  for (std::size_t i = 0; i < files.size(); ++i) {
    list.push_back(dir_ / files[i].first / files[i].second);
    write(list.back(), "content " + std::to_string(i));
  }
  fs::create_directory(dir_ / "folder");
  // Neither a folder nor a missing file gets an entry or uses up a number. The contents were
  // numbered before this insertion, so they still tell which file each entry came from.
  list.insert(list.begin() + 2, {dir_ / "folder", dir_ / "missing.txt"});

  const auto zip = make_zip(list, NOW);
  ASSERT_TRUE(zip);
  EXPECT_EQ(*zip, out_dir() / "Corvantis_attachments_20240115_183005.zip");
  // Clashes ignore case: REPORT.TXT becomes REPORT_2.TXT, which takes that name, so the next
  // report.txt gets 3 and the real report_2.txt becomes report_2_2.txt. A dot at the very end or
  // start begins no extension, so the number goes after the whole name.
  const std::vector<std::string> names = {"report.txt", "REPORT_2.TXT", "report_3.txt", "report_2_2.txt", "notes",
                                          "notes_2",    "memo.",        "memo._2",      ".profile",       ".profile_2"};
  const auto entries = read_zip(*zip);
  ASSERT_EQ(entries.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].data, "content " + std::to_string(i));
    EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE);
  }
}

// A file name holding "\\" would be a path on Windows, where the archive is unpacked: every
// entry stays at the root.
TEST_F(MailerFiles, ZipEntryNamesHoldNoSeparator) {
  // On POSIX systems a backslash is an ordinary character, so this is one file directly in the
  // test folder and not a path leading out of it.
  write(dir_ / "..\\..\\evil.txt", "a");
  write(dir_ / "d1" / "a\\b.txt", "b");
  write(dir_ / "d2" / "a_b.txt", "c");
  const auto entries = read_zip(*make_zip({dir_ / "..\\..\\evil.txt", dir_ / "d1" / "a\\b.txt", dir_ / "d2" / "a_b.txt"}, NOW));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, ".._.._evil.txt");
  EXPECT_EQ(entries[1].name, "a_b.txt");
  EXPECT_EQ(entries[2].name, "a_b_2.txt");  // the clash is seen after the replacement
}

TEST_F(MailerFiles, ZipEntriesCarryTheFilesDatesAndAnythingBefore1980AsItsFirstMoment) {
  write(dir_ / "new.txt", "new");
  write(dir_ / "old.txt", "old");
  write(dir_ / "target.txt", "through a link");
  fs::create_symlink(dir_ / "target.txt", dir_ / "link.txt");
  // The times are set after all writing, which would change them again. The DOS time of a ZIP
  // entry is local time in steps of two seconds, so the even values and the fixture's UTC zone let
  // them be read back exactly.
  set_mtime(dir_ / "new.txt", 1700000000);
  set_mtime(dir_ / "old.txt", 8640000);  // 1970-04-11
  set_mtime(dir_ / "target.txt", 1600000000);
  const auto entries = read_zip(*make_zip({dir_ / "new.txt", dir_ / "old.txt", dir_ / "link.txt"}, NOW));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].mtime, 1700000000);
  // The DOS date of a ZIP entry cannot go below 1980, so a file of 1970 gets the earliest moment
  // it can hold.
  EXPECT_EQ(entries[1].mtime, 315532800);  // 1980-01-01 00:00:00
  EXPECT_EQ(entries[2].name, "link.txt");
  EXPECT_EQ(entries[2].data, "through a link");
  EXPECT_EQ(entries[2].mtime, 1600000000);
}

TEST_F(MailerFiles, ASecondArchiveOfTheSameSecondReplacesTheFirst) {
  write(dir_ / "one.txt", "1");
  write(dir_ / "two.txt", "2");
  const auto first = make_zip({dir_ / "one.txt"}, NOW);
  const auto second = make_zip({dir_ / "two.txt"}, NOW);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  const auto entries = read_zip(*second);
  // The archive's name is exact to the second, so both calls write to one path; a single entry
  // shows that the second archive was not added to the first.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "two.txt");
}

TEST_F(MailerFiles, NoRegularFileGivesNoArchiveAndNoFolder) {
  // Asking for the path also makes the folder, so it is removed again before the calls under test.
  // The last check uses this saved path, because another call of out_dir() would create the folder
  // it looks for.
  const fs::path out = out_dir();
  fs::remove_all(out);
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(make_zip({}, NOW), std::nullopt);
  EXPECT_EQ(make_zip({dir_ / "folder", dir_ / "missing.txt"}, NOW), std::nullopt);
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace kestrix::mailer
