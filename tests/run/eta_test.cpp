#include "kestrix/run/eta.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrix::eta {
namespace {

const std::string kEstimating = "estimating time left\u2026";

TEST(FmtDuration, WordsForEverySpan) {
  const struct { double sec; const char* want; } cases[] = {
      {59.9, "under a minute"}, {-5, "under a minute"}, {60, "1 min"},
      {89, "1 min"},            {90, "2 min"},          {150, "2 min"},
      {210, "4 min"},           {5369, "89 min"},       {5370, "1 h 30 min"},
      {7200, "2 h"},            {7230, "2 h"},          {7290, "2 h 2 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_duration(c.sec), c.want) << c.sec;
}

TEST(StageKey, FirstTwoWordsJoinedByOneBlank) {
  const struct { const char* msg; const char* want; } cases[] = {
      {"NSE: Downloaded 140/7400 days (03-01-2024)", "NSE: Downloaded"},
      {"   NSE: Downloaded 3", "NSE: Downloaded"},
      {"NSE:  \t Exporting\t\tstocks", "NSE: Exporting"},
      {"Finished", "Finished"},
      {"  Finished \t", "Finished"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stage_key(c.msg), c.want) << c.msg;
}

// An Eta whose clocks read the fixture's fields.
class EtaTest : public ::testing::Test {
 protected:
  double now = 1000.0;
  util::DateTime local{20240708, 19, 40, 0, 0};
  Eta eta{[this] { return now; }, [this] { return local; }};

  std::string at(double t, const char* msg, int i, int n) {
    now = t;
    return eta.update(msg, i, n);
  }
};

TEST_F(EtaTest, WorkedExampleOfADownloadStage) {
  EXPECT_EQ(at(1000.0, "NSE: Downloaded 100", 100, 7400), kEstimating);
  EXPECT_EQ(at(1004.0, "NSE: Downloaded 140", 140, 7400), kEstimating);
  EXPECT_EQ(at(1010.0, "NSE: Downloaded 200", 200, 7400), "about 12 min left (done around 19:52)");
}

TEST_F(EtaTest, NothingToEstimateGivesEmptyText) {
  EXPECT_EQ(at(1000, "NSE: Starting", 0, 0), "");
  EXPECT_EQ(at(1000, "NSE: One", 0, 1), "");
  EXPECT_EQ(at(1000, "NSE: Exporting 5", 5, 10), kEstimating);
  EXPECT_EQ(at(1100, "NSE: Exporting 10", 10, 10), "");
}

TEST_F(EtaTest, EstimatesFromExactlyTwoStepsAndFiveSeconds) {
  at(1000, "NSE: Exporting", 0, 100);
  EXPECT_EQ(at(1004.99, "NSE: Exporting", 50, 100), kEstimating);  // enough steps, too soon
  EXPECT_EQ(at(1005, "NSE: Exporting", 2, 100), kEstimating);     // went back: new stage
  EXPECT_EQ(at(1010, "NSE: Exporting", 3, 100), kEstimating);     // one step since
  // 2 steps in exactly 5 s: 2.5 s a step, 96 left.
  EXPECT_EQ(at(1010, "NSE: Exporting", 4, 100), "about 4 min left (done around 19:44)");
}

TEST_F(EtaTest, DoneAroundAtTheMinuteBoundary) {
  local = {20240708, 19, 51, 0, 0};
  at(1000, "BSE: Exporting", 0, 12);
  // 2 steps in 12 s, 10 left: 60 s.
  EXPECT_EQ(at(1012, "BSE: Exporting", 2, 12), "about 1 min left (done around 19:52)");
  // 2 steps in 11.998 s, 10 left: 59.99 s.
  at(2000, "BSE: Indices", 0, 12);
  EXPECT_EQ(at(2011.998, "BSE: Indices", 2, 12), "less than a minute left (done around 19:51)");
}

TEST_F(EtaTest, DoneAroundPastMidnightShowsTheTimeOfDay) {
  local = {20240708, 23, 58, 30, 0};
  at(1000, "NSE: Downloaded", 0, 102);
  // 2 steps in 6 s, 100 left: 300 s, ends at 00:03:30.
  EXPECT_EQ(at(1006, "NSE: Downloaded", 2, 102), "about 5 min left (done around 00:03)");
}

TEST_F(EtaTest, NewStageOnNewKeyNewSizeAndStartRun) {
  at(1000, "NSE: Downloaded", 0, 100);
  ASSERT_NE(at(1010, "NSE: Downloaded", 10, 100), kEstimating);

  // Another key at the same size and count goes on: a new stage.
  EXPECT_EQ(at(1020, "NSE: Exporting", 20, 100), kEstimating);
  ASSERT_NE(at(1030, "NSE: Exporting", 30, 100), kEstimating);

  // Same key, new size.
  EXPECT_EQ(at(1040, "NSE: Exporting", 40, 200), kEstimating);
  ASSERT_NE(at(1050, "NSE: Exporting", 50, 200), kEstimating);

  // A new job: the stage starts again although key and size are the same.
  eta.start_run();
  EXPECT_EQ(at(1060, "NSE: Exporting", 60, 200), kEstimating);
  EXPECT_NE(at(1070, "NSE: Exporting", 70, 200), kEstimating);
}

TEST_F(EtaTest, CountGoingBackStartsTheStageAgain) {
  at(1000, "NSE: Downloaded", 0, 100);
  ASSERT_NE(at(1010, "NSE: Downloaded", 10, 100), kEstimating);
  EXPECT_EQ(at(1011, "NSE: Downloaded", 5, 100), kEstimating);
  EXPECT_EQ(at(1015, "NSE: Downloaded", 20, 100), kEstimating);  // 4 s since the restart
  // 15 steps in 5 s since the restart, 80 left: 26.7 s.
  EXPECT_EQ(at(1016, "NSE: Downloaded", 20, 100), "less than a minute left (done around 19:40)");
}

TEST_F(EtaTest, ElapsedOnlyWhileAJobRuns) {
  EXPECT_EQ(eta.elapsed(), "");
  eta.start_run();
  EXPECT_EQ(eta.elapsed(), "under a minute");
  now += 125 * 60;
  EXPECT_EQ(eta.elapsed(), "2 h 5 min");
  eta.run_start.reset();
  EXPECT_EQ(eta.elapsed(), "");
}

}  // namespace
}  // namespace kestrix::eta
