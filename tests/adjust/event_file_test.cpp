// The confirmed-event file: its place, its text, and reading it back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "kestrix/store/config.hpp"
#include "kestrix/adjust/crossfix.hpp"
#include "kestrix/util/fs.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace kestrix::crossfix {
namespace {

namespace fs = std::filesystem;
using corpactions::EventOverrides;

class EventFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = util::make_private_temp_dir("crossfix_file");
    s_.data_dir = dir_.string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& x, const std::string& text) {
    fs::create_directories(path(s_, x).parent_path());
    util::write_file_atomic(path(s_, x), text);
  }

  fs::path dir_;
  config::Settings s_;
};

TEST_F(EventFile, PlacesFollowTheReviewFolders) {
  EXPECT_EQ(path(s_, "NSE"), dir_ / "review" / "auto_corporate_actions.csv");
  EXPECT_EQ(path(s_, "BSE"), dir_ / "review" / "BSE" / "auto_corporate_actions.csv");
}

TEST(EventFileText, HeaderRowsFactorsAndQuoting) {
  const std::vector<ConfirmedEvent> rows{
      {"ABC", 20240115, 0.5, "BSE", "500001", "-50% raw close on this exchange"},
      {"X,Y", 20230102, 0.33333333, "BSE", "5\"2", "+0% raw close on this exchange; this exchange listed 0.5"},
      {"Z", 20220301, 10.0, "NSE", "Z", "+860% raw close on this exchange"},
  };
  EXPECT_EQ(file_text(rows),
            "symbol,ex_date,factor,confirmed_by,other_symbol,price_move\r\n"
            "ABC,20240115,0.5,BSE,500001,-50% raw close on this exchange\r\n"
            "\"X,Y\",20230102,0.33333333,BSE,\"5\"\"2\",+0% raw close on this exchange; this exchange listed 0.5\r\n"
            "Z,20220301,10.0,NSE,Z,+860% raw close on this exchange\r\n");
  EXPECT_EQ(file_text({}), "symbol,ex_date,factor,confirmed_by,other_symbol,price_move\r\n");
}

TEST_F(EventFile, WrittenRowsReadBack) {
  write("BSE", file_text({{"500001", 20240115, 0.5, "NSE", "ABC", "-50% raw close on this exchange"},
                          {"X,Y", 20230102, 0.33333333, "NSE", "XY", "m"}}));
  EventOverrides want;
  want.set({"500001", 20240115}, 0.5);
  want.set({"X,Y", 20230102}, 0.33333333);
  EXPECT_EQ(load(s_, "BSE"), want);
  EXPECT_TRUE(load(s_, "NSE").empty());  // no file
}

TEST_F(EventFile, LoadSkipsUnusableRowsAndKeepsTheLaterDuplicate) {
  write("NSE",
        "symbol,ex_date,factor,confirmed_by,other_symbol,price_move\r\n"
        "AAA,20240115,0.5,BSE,1,m\r\n"
        "BBB,2024-01-15,0.5,BSE,2,m\r\n"  // date with dashes
        "CCC,20240115,,BSE,3,m\r\n"       // empty factor
        "DDD,20240115\r\n"                // fewer fields than the header
        "EEE,20240115,abc,BSE,5,m\r\n"    // factor no number
        "NNN,20240115,nan,BSE,8,m\r\n"    // NaN is no number either
        ",20240115,0.5,BSE,6,m\r\n"       // no symbol
        "\r\n"
        "AAA,20240115,0.25,BSE,1,m\r\n"   // same key: replaces
        "one,20200101,1,BSE,7,m\r\n");    // factor 1 is returned, case kept
  EventOverrides want;
  want.set({"AAA", 20240115}, 0.25);
  want.set({"one", 20200101}, 1.0);
  EXPECT_EQ(load(s_, "NSE"), want);
}

// A factor no split or bonus has is ignored with a warning: a factor 0 used to replace a real
// split near its date and leave the stock without its adjustment.
TEST_F(EventFile, FactorsOutsideTheSubjectsRangeAreIgnoredWithAWarning) {
  std::string text = testing::read_file(fs::path(KESTRIX_SOURCE_DIR) / "tests/data/hostile/confirmed_factor_0.csv");
  text += "BIG,20240105,1e300,BSE,2,x\nNEG,20240105,-0.5,BSE,3,x\nINF,20240105,inf,BSE,4,x\n"
          "LOW,20240105,1e-6,BSE,5,x\nTOP,20240105,1e6,BSE,6,x\n";
  write("NSE", text);
  testing::LogCapture log("kestrix.crossfix");
  EventOverrides want;
  want.set({"LOW", 20240105}, 1e-6);
  want.set({"TOP", 20240105}, 1e6);
  EXPECT_EQ(load(s_, "NSE"), want);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "WARNING Ignoring the confirmed event of ABC on 20240105 in auto_corporate_actions.csv: factor 0 is not a "
            "split or bonus factor");
}

TEST_F(EventFile, HeaderMustNameTheColumnsExactly) {
  write("NSE", "\xEF\xBB\xBFsymbol,ex_date,factor\r\nAAA,20240115,0.5\r\n");
  EXPECT_TRUE(load(s_, "NSE").empty());
  write("NSE", "sym,ex_date,factor\r\nAAA,20240115,0.5\r\n");
  EXPECT_TRUE(load(s_, "NSE").empty());
  write("NSE", "factor,symbol,ex_date\n0.5,AAA,20240115\n");  // order does not matter, LF is fine
  EventOverrides want;
  want.set({"AAA", 20240115}, 0.5);
  EXPECT_EQ(load(s_, "NSE"), want);
}

TEST_F(EventFile, TextThatStopsBeingUtf8KeepsTheLinesBefore) {
  write("NSE",
        "symbol,ex_date,factor\r\n"
        "AAA,20240115,0.5\r\n"
        "BBB,20240116,0.2\xFF\r\n"
        "CCC,20240117,0.1\r\n");
  EventOverrides want;
  want.set({"AAA", 20240115}, 0.5);
  EXPECT_EQ(load(s_, "NSE"), want);
}

TEST_F(EventFile, UnreadableFileGivesNothing) {
  fs::create_directories(path(s_, "NSE"));  // a folder where the file should be
  EXPECT_TRUE(load(s_, "NSE").empty());
  // A named pipe there is never opened (it would wait for a writer), and stays.
  fs::create_directories(path(s_, "BSE").parent_path());
  ASSERT_EQ(::mkfifo(path(s_, "BSE").c_str(), 0600), 0);
  EXPECT_TRUE(load(s_, "BSE").empty());
  EXPECT_TRUE(fs::is_fifo(path(s_, "BSE")));
}

}  // namespace
}  // namespace kestrix::crossfix
