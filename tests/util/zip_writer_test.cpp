// The zip writer: entries read back with libzip (deflate, order, names, dates, contents), dates
// before 1980, and failures that leave no half archive.
#include "kestrix/util/zip_writer.hpp"

#include "support/files.hpp"
#include "support/zip_files.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::util {
namespace {

namespace fs = std::filesystem;
using kestrix::testing::TempDir;

using Entry = kestrix::testing::ZipEntry;
using kestrix::testing::read_zip;

// Local time is UTC while a test runs, so that dates compare as plain numbers.
class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string before setenv, which may invalidate the pointer from
    // getenv. An empty optional records that TZ was not set, so TearDown can unset it again.
    if (const char* tz = getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "UTC0", 1);
    // The C library's zone data is refreshed from TZ here; TearDown does the same after restoring
    // the variable.
    tzset();
  }
  void TearDown() override {
    if (old_tz_) setenv("TZ", old_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  fs::path write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }

  TempDir dir_;
  std::optional<std::string> old_tz_;
};

// The earliest moment that a zip entry's DOS date can hold.
constexpr std::time_t Y1980 = 315532800;  // 1980-01-01 00:00:00 UTC

TEST_F(ZipWriterTest, EntriesAreDeflatedInOrderWithTheirDatesAndContents) {
  const std::string big(100000, 'x');
  const fs::path a = write("a.txt", big);
  {
    ZipWriter zip(dir_ / "out.zip");
    // The times are even because DOS times count in units of two seconds; an odd second could not
    // be read back unchanged.
    zip.add_file("a.txt", a, 1700000000);
    zip.add_bytes("system_info.json", "{}", 1700000002);
    zip.add_bytes("logs/empty.log", "", 1700000004);
    zip.close();
  }
  const auto entries = read_zip(dir_ / "out.zip");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[0].data, big);
  EXPECT_EQ(entries[1].name, "system_info.json");
  EXPECT_EQ(entries[1].data, "{}");
  EXPECT_EQ(entries[2].name, "logs/empty.log");
  EXPECT_EQ(entries[2].data, "");
  // The two-byte and the empty entry must use deflate as well, with no switch to plain storing for
  // small data.
  for (const auto& e : entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  EXPECT_EQ(entries[0].mtime, 1700000000);
  EXPECT_EQ(entries[1].mtime, 1700000002);
}

TEST_F(ZipWriterTest, DatesBefore1980BecomeTheFirstMomentOf1980) {
  struct Case {
    std::time_t t;
    std::time_t stored;
  };
  // The rows sit on both sides of the limit: one second before 1980 is raised to it, 1980 itself
  // is kept, and two seconds later is the next time the format can express.
  const Case cases[] = {{0, Y1980}, {8640000, Y1980}, {Y1980 - 1, Y1980}, {Y1980, Y1980}, {Y1980 + 2, Y1980 + 2}};
  for (const auto& c : cases) {
    ZipWriter zip(dir_ / "d.zip");
    zip.add_bytes("x", "x", c.t);
    zip.close();
    EXPECT_EQ(read_zip(dir_ / "d.zip").at(0).mtime, c.stored) << c.t;
  }
  // The date word comes first: year 0 counted from 1980, month 1, day 1. The time word is 0 for
  // midnight.
  EXPECT_EQ(dos_date_time(Y1980 - 1), (std::pair<std::uint16_t, std::uint16_t>{(1 << 5) | 1, 0}));
  // 2024-01-15 18:30:06: year 44, month 1, day 15; 18 h, 30 min, 3 two-second units.
  EXPECT_EQ(dos_date_time(1705343406), (std::pair<std::uint16_t, std::uint16_t>{(44 << 9) | (1 << 5) | 15,
                                                                                (18 << 11) | (30 << 5) | 3}));
}

TEST_F(ZipWriterTest, ANewArchiveReplacesAnOldOneAndAFailureLeavesTheOldOneAlone) {
  const fs::path target = write("same.zip", "old");
  {
    ZipWriter zip(target);
    zip.add_bytes("new.txt", "new", Y1980);
    zip.close();
  }
  ASSERT_EQ(read_zip(target).at(0).name, "new.txt");

  const fs::path gone = write("gone.txt", "soon gone");
  // The first entry is good and the second loses its file after being added, so the failure comes
  // in close(). The exception leaves the lambda and destroys the writer, so the checks below see
  // the folder after its cleanup.
  auto fails = [&] {
    ZipWriter zip(target);
    zip.add_bytes("first.txt", "1", Y1980);
    zip.add_file("gone.txt", gone, Y1980);
    fs::remove(gone);  // read only when the archive is written
    zip.close();
  };
  EXPECT_THROW(fails(), std::runtime_error);
  EXPECT_EQ(read_zip(target).at(0).name, "new.txt");
  std::vector<std::string> left;
  // The full listing is compared so that a leftover temporary file would show; gone.txt was
  // already removed in the lambda.
  for (const auto& e : fs::directory_iterator(dir_.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"same.zip"});
}

TEST_F(ZipWriterTest, AnArchiveInAMissingFolderIsAnErrorNamingThePath) {
  // The try block spans construction, adding and closing, so the test does not fix which step
  // reports the missing folder.
  try {
    ZipWriter zip(dir_ / "no/such/x.zip");
    zip.add_bytes("a", "a", Y1980);
    zip.close();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("x.zip"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kestrix::util
