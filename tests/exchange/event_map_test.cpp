#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "kestrix/exchange/corpactions.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/fs.hpp"

namespace ca = kestrix::corpactions;
namespace fs = std::filesystem;
using ca::EventMap;
using ca::EventOverrides;
using ca::ExDateFactors;
using ca::StoredEvent;
using kestrix::testing::LogCapture;

namespace {

class TempDir {
 public:
  TempDir() : path_(kestrix::util::make_private_temp_dir("corp_events_")) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::pair<std::string, ExDateFactors>> as_list(const EventMap& m) {
  return {m.begin(), m.end()};
}
std::vector<std::pair<ca::SymbolDate, double>> as_list(const EventOverrides& m) {
  return {m.begin(), m.end()};
}

// ---- Manual file ------------------------------------------------------------------------

TEST(LoadManual, CreatesTheFileWhenMissingAndReadsItBack) {
  TempDir tmp;
  const fs::path file = tmp.path() / "a" / "b" / "manual_corporate_actions.csv";
  LogCapture logs("kestrix.corpactions");
  EXPECT_TRUE(ca::load_manual(file).empty());
  EXPECT_EQ(kestrix::util::read_file(file),
            "# Manual corporate actions. One line per event. ex_date = YYYY-MM-DD.\n"
            "# factor multiplies prices BEFORE ex_date: 1:5 split = 0.2, 1:1 bonus = 0.5.\n"
            "# factor 1 cancels any automatic event for that symbol and date.\n"
            "symbol,ex_date,factor,note\n");
  EXPECT_TRUE(ca::load_manual(file).empty());
  EXPECT_TRUE(logs.lines().empty());
}

// What stands in the manual file's place but is no file (a named pipe, a folder, a device
// behind a link) is never opened, made or replaced, and holds no manual line; a link to a file
// not made yet is the user's: the new file is made where it points.
TEST(LoadManual, WhatIsNoFileIsLeftAloneAndALinkIsFollowed) {
  TempDir tmp;
  const fs::path pipe = tmp.path() / "pipe.csv", folder = tmp.path() / "folder.csv", device = tmp.path() / "null.csv";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_directories(folder);
  fs::create_symlink("/dev/null", device);
  for (const auto& p : {pipe, folder, device}) EXPECT_TRUE(ca::load_manual(p).empty()) << p;
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(fs::is_symlink(device));

  const fs::path link = tmp.path() / "manual_corporate_actions.csv", elsewhere = tmp.path() / "mine.csv";
  fs::create_symlink(elsewhere, link);
  EXPECT_TRUE(ca::load_manual(link).empty());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(kestrix::util::read_file(elsewhere).substr(0, 25), "# Manual corporate action");
}

TEST(LoadManual, ReadsRowsAndSkipsBadOnesWithAWarning) {
  TempDir tmp;
  const fs::path file = tmp.path() / "manual.csv";
  // Columns in a free order, an extra column, comments and blank lines anywhere, a BOM.
  kestrix::util::write_file_atomic(file,
                                   "\xEF\xBB\xBF# help\n"
                                   "\n"
                                   "note,symbol,factor,ex_date,extra\r\n"
                                   "first,ABC,0.5,2024-01-15\n"
                                   "   # an indented comment\n"
                                   ",DEF,0.2,20240116\n"
                                   ",\" GHI \", 0.25 , 2024 - 01 - 17 \n"
                                   "short,JKL,0.5\n"
                                   "ratio,JKL,1:5,2024-01-15\n"
                                   "dayfirst,JKL,0.5,15-01-2024\n"
                                   "leap,JKL,0.5,2023-02-29\n"
                                   "zero,JKL,0,2024-01-15\n"
                                   "negative,JKL,-0.5,2024-01-15\n"
                                   "infinite,JKL,inf,2024-01-15\n"
                                   "nan,JKL,nan,2024-01-15\n"
                                   "huge,JKL,1e300,2024-01-15\n"
                                   "tiny,JKL,1e-300,2024-01-15\n"
                                   "edges,JKL,1e-6,2024-03-01\n"
                                   "edges,JKL,1e6,2024-03-02\n"
                                   "   \n"
                                   "later,ABC,0.25,2024-01-15\n"
                                   "cancel,XYZ,1.000,2024-02-01\n");
  LogCapture logs("kestrix.corpactions");
  const EventOverrides got = ca::load_manual(file);
  EXPECT_EQ(as_list(got), (std::vector<std::pair<ca::SymbolDate, double>>{
                              {{"ABC", 20240115}, 0.25},
                              {{"DEF", 20240116}, 0.2},
                              {{"GHI", 20240117}, 0.25},
                              {{"JKL", 20240301}, 1e-6},
                              {{"JKL", 20240302}, 1e6},
                              {{"XYZ", 20240201}, 1.0},
                          }));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0],
            "WARNING Skipping bad manual line: {'note': 'short', 'symbol': 'JKL', 'factor': "
            "'0.5', 'ex_date': None, 'extra': None}");
  EXPECT_EQ(lines[1],
            "WARNING Skipping bad manual line: {'note': 'ratio', 'symbol': 'JKL', 'factor': "
            "'1:5', 'ex_date': '2024-01-15', 'extra': None}");
  for (const auto& l : lines) EXPECT_EQ(l.rfind("WARNING Skipping bad manual line: {", 0), 0u);
}

// A factor no split or bonus can have (here 1e300, from the hostile inputs) used to reach the
// adjustment and make the MetaStock export fail on every run.
TEST(LoadManual, HostileFactorIsSkipped) {
  TempDir tmp;
  const fs::path file = tmp.path() / "manual.csv";
  fs::copy_file(fs::path(KESTRIX_SOURCE_DIR) / "tests/data/hostile/manual_factor_1e300.csv", file);
  LogCapture logs("kestrix.corpactions");
  EXPECT_TRUE(ca::load_manual(file).empty());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"WARNING Skipping bad manual line: {'symbol': 'RELIANCE', "
                                                    "'ex_date': '2025-09-01', 'factor': '1e300', 'note': 'hostile'}"}));
}

// The values an announcement can carry, written in the manual file: a factor with thousands
// separators is read as the number; a minus sign, an ex-date outside the years the program
// handles and a factor whose separators are out of place are skipped with the warning.
TEST(LoadManual, SeparatorsMinusSignsAndFarYears) {
  TempDir tmp;
  const fs::path file = tmp.path() / "manual.csv";
  kestrix::util::write_file_atomic(file,
                                   "symbol,ex_date,factor\n"
                                   "ABC,2024-01-15,\"1,000\"\n"
                                   "DEF,2024-01-16,\" 1,00,000.5 \"\n"
                                   "NEG,2024-01-15,\"-1,000\"\n"
                                   "NEG,2024-01-16,-0.5\n"
                                   "ODD,2024-01-15,\"10,00\"\n"
                                   "ODD,2024-01-16,\"1000,000,1\"\n"
                                   "FAR,9999-09-01,0.5\n"
                                   "FAR,0025-09-01,0.5\n"
                                   "FAR,1899-12-31,0.5\n"
                                   "FAR,2100-01-01,0.5\n"
                                   "EDGE,1900-01-01,0.5\n"
                                   "EDGE,2099-12-31,0.5\n");
  LogCapture logs("kestrix.corpactions");
  EXPECT_EQ(as_list(ca::load_manual(file)), (std::vector<std::pair<ca::SymbolDate, double>>{
                                                {{"ABC", 20240115}, 1000.0},
                                                {{"DEF", 20240116}, 100000.5},
                                                {{"EDGE", 19000101}, 0.5},
                                                {{"EDGE", 20991231}, 0.5},
                                            }));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[6], "WARNING Skipping bad manual line: {'symbol': 'FAR', 'ex_date': '1899-12-31', 'factor': '0.5'}");
}

TEST(LoadManual, WarningsStopAfterTwentyLines) {
  TempDir tmp;
  const fs::path file = tmp.path() / "manual.csv";
  std::string text = "symbol,ex_date,factor,note\n";
  for (int i = 0; i < 1000; ++i) text += "BAD,2024-01-15,x\n";
  text += "ABC,2024-01-15,0.5,kept\n";
  kestrix::util::write_file_atomic(file, text);
  LogCapture logs("kestrix.corpactions");
  EXPECT_EQ(ca::load_manual(file).size(), 1u);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[19].rfind("WARNING Skipping bad manual line: {'symbol': 'BAD'", 0), 0u) << lines[19];
  EXPECT_EQ(lines[20], "WARNING \u2026 and 980 more bad lines");
}

TEST(LoadManual, FileWithoutItsHeaderGivesNothing) {
  TempDir tmp;
  const fs::path file = tmp.path() / "manual.csv";
  kestrix::util::write_file_atomic(file, "ABC,2024-01-15,0.5,x\nDEF,2024-01-16,0.2,y\n");
  LogCapture logs("kestrix.corpactions");
  EXPECT_TRUE(ca::load_manual(file).empty());
  EXPECT_EQ(logs.lines().size(), 1u);  // the first row became the header
}

TEST(LoadManual, FileThatIsNotUtf8Throws) {
  TempDir tmp;
  const fs::path file = tmp.path() / "manual.csv";
  kestrix::util::write_file_atomic(file, "symbol,ex_date,factor,note\nABC,2024-01-15,0.5,caf\xe9\n");
  EXPECT_THROW(ca::load_manual(file), std::runtime_error);
}

// ---- Event map --------------------------------------------------------------------------

EventOverrides overrides(std::vector<std::pair<ca::SymbolDate, double>> entries) {
  EventOverrides out;
  for (auto& [k, v] : entries) out.set(k, v);
  return out;
}

// ABC became XYZ on 2020-03-01.
TEST(EventsBySymbol, MergesStoredConfirmedAndManualEvents) {
  const ca::SymbolMap smap({{"ABC", "XYZ", 20200301}});
  const std::string both = "Bonus 1:1 and Face Value Split from Rs 10 to Rs 2";
  const std::vector<StoredEvent> stored = {
      {"ABC", 20180115, "bonus", 0.5, "Bonus 1:1"},
      {"XYZ", 20180115, "bonus", 0.5, "Bonus issue 1:1"},  // same event under the new symbol
      {"XYZ", 20210910, "split", 0.2, both},
      {"XYZ", 20210910, "bonus", 0.5, both},               // same announcement: skipped
      {"XYZ", 20220505, "bonus", 0.5, "Bonus Debentures 1:1"},  // not shares: dropped
  };
  EXPECT_EQ(as_list(ca::events_by_symbol(stored, smap, {})),
            (std::vector<std::pair<std::string, ExDateFactors>>{
                {"XYZ", {{20180115, 0.5}, {20210910, 0.1}}}}));

  const EventOverrides confirmed = overrides({{{"XYZ", 20210912}, 0.1}});
  const EventOverrides manual = overrides({{{"XYZ", 20180115}, 1.0}});
  EXPECT_EQ(as_list(ca::events_by_symbol(stored, smap, manual, &confirmed)),
            (std::vector<std::pair<std::string, ExDateFactors>>{{"XYZ", {{20210912, 0.1}}}}));
}

TEST(EventsBySymbol, StoredRowsCountOnceAndMultiplyAcrossKinds) {
  const std::vector<StoredEvent> stored = {
      // Factors equal to 6 places: one event (the first one's factor is kept).
      {"A", 20240102, "bonus", 0.66666667, ""},
      {"A", 20240102, "bonus", 0.666666671, ""},
      // Same date, other kind: multiplies.
      {"A", 20240102, "split", 0.5, ""},
      // A wording today's parser reads as no event keeps the stored event.
      {"B", 20240103, "split", 0.5, "Sub division approved"},
      // A subject that today reads differently replaces the stored kind and factor.
      {"C", 20240104, "bonus", 0.9, "Bonus 1:3"},
      // One that today reads as an event it cannot use was once stored as 1:2: no longer applied.
      {"D", 20240105, "bonus", 0.66666667, "Bonus -1:2"},
      // So is a face value in no grouping of thousands, once stored as a split from 10 to 2.
      {"E", 20240108, "split", 0.2, "Split From Rs 10/- To Rs 2,5/-"},
  };
  const EventMap got = ca::events_by_symbol(stored, ca::SymbolMap(), {});
  EXPECT_EQ(as_list(got), (std::vector<std::pair<std::string, ExDateFactors>>{
                              {"A", {{20240102, 0.66666667 * 0.5}}},
                              {"B", {{20240103, 0.5}}},
                              {"C", {{20240104, 0.75}}},
                          }));
  EXPECT_TRUE(ca::events_by_symbol(std::vector<StoredEvent>{}, ca::SymbolMap(), {}).empty());
}

TEST(EventsBySymbol, ConfirmedEventsReplaceEventsWithinThreeDays) {
  // 2024-01-08 is a Monday.
  const std::vector<StoredEvent> stored = {
      {"S", 20240104, "split", 0.5, ""},  // Thursday before: 4 days, kept
      {"S", 20240105, "split", 0.5, ""},  // Friday before: 3 days, removed
      {"S", 20240111, "split", 0.5, ""},  // 3 days later: removed
      {"S", 20240112, "split", 0.5, ""},  // 4 days later: kept
  };
  const EventOverrides confirmed = overrides({
      {{"S", 20240108}, 1.0},  // factor 1 is set as given
      {{"T", 20240301}, 0.5},  // removed by the next one, 2 days later
      {{"T", 20240303}, 0.2},
  });
  EXPECT_EQ(as_list(ca::events_by_symbol(stored, ca::SymbolMap(), {}, &confirmed)),
            (std::vector<std::pair<std::string, ExDateFactors>>{
                {"S", {{20240104, 0.5}, {20240108, 1.0}, {20240112, 0.5}}},
                {"T", {{20240303, 0.2}}}}));
}

TEST(EventsBySymbol, ManualLinesWinOnTheirExactDate) {
  const ca::SymbolMap smap({{"OLD", "NEW", 20200301}});
  const std::vector<StoredEvent> stored = {
      {"NEW", 20190101, "split", 0.5, ""},
      {"NEW", 20190201, "split", 0.5, ""},
      {"NEW", 20190301, "split", 0.5, ""},
  };
  const EventOverrides manual = overrides({
      {{"NEW", 20190101}, 1.0},     // cancels exactly that date
      {{"NEW", 20190202}, 1.0},     // a day off: cancels nothing
      {{"NEW", 20190301}, 0.9999},  // replaces
      {{"OLD", 20180101}, 0.2},     // old symbol before the rename: under NEW
      {{"OLD", 20200301}, 0.25},    // on the rename day: under OLD
      {{"NOBODY", 20200101}, 1.0},  // a cancel for a stock with no events: held, empty
  });
  EXPECT_EQ(as_list(ca::events_by_symbol(stored, smap, manual)),
            (std::vector<std::pair<std::string, ExDateFactors>>{
                {"NEW", {{20180101, 0.2}, {20190201, 0.5}, {20190301, 0.9999}}},
                {"OLD", {{20200301, 0.25}}},
                {"NOBODY", {}},
            }));
}

// The store overload reads the store's own rows.
TEST(EventsBySymbol, ReadsTheStore) {
  TempDir tmp;
  kestrix::store::Store store(tmp.path() / "kestrix.sqlite");
  store.add_corp_actions({{"ABC", 20240115, "bonus", 0.5, "Bonus 1:1"},
                          {"ABC", 20240301, "split", 0.2, "Stock Split From Rs.10/- to Rs.2/-"}});
  EXPECT_EQ(ca::events_by_symbol(store, ca::SymbolMap(), {}).at("ABC"),
            (ExDateFactors{{20240115, 0.5}, {20240301, 0.2}}));
}

}  // namespace
