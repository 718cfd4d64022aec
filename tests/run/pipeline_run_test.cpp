// Whole runs of one exchange against the fake exchange: first run, second run, refusal, Stop.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "kestrix/util/dates.hpp"

namespace kestrix::pipeline {
namespace {

using testing::FakeExchange;
using testing::FakeResponse;
using testing::LogLines;
using testing::keys;
using testing::weekdays;

// The fake clock's "now" is Monday 2024-07-08 17:30 in India: the last day expected is Friday
// 2024-07-05.
class RunTest : public testing::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    settings.start_date = "2024-06-10";
    fx->serve("/api/corporates-corporateActions", FakeResponse::json("[]"));
    fx->serve("/nsearchives/content/equities/symbolchange.csv", FakeResponse::ok("SYMBOL,OLD,NEW,DATE\n"));
  }
  std::size_t daily_requests() const {
    std::size_t n = 0;
    for (const auto& r : fx->requests())
      if (r.path.find("bhav") != std::string::npos || r.path.find("BhavCopy") != std::string::npos) ++n;
    return n;
  }
  std::map<std::int64_t, std::string> committed_days() {
    store::Store st(settings.paths("NSE").db_path);
    return st.day_status();
  }
};

TEST_F(RunTest, FirstRunStoresEveryServedDayAndASecondRunFetchesNothing) {
  std::vector<std::int64_t> served;
  for (auto d : weekdays(20240610, 20240705))
    if (d != 20240617 && d != 20240702 && d != 20240703) served.push_back(d);
  for (auto d : served) fx->serve_nse_day(d, rows(static_cast<double>(d % 1000)));

  auto r = make_runner();
  RunResult first = r->run_all();
  EXPECT_EQ(keys(first), (std::vector<std::string>{"symbols", "gaps", "changed", "moved", "warnings", "locked",
                                                   "quality", "days_added", "new_days", "last_day", "history",
                                                   "indices", "safety", "days_waiting"}));
  EXPECT_EQ(first["new_days"], static_cast<int>(served.size()));
  // The days inside the history without a file are noted for the Status box (none here: the
  // closes around 03-07 prove it a holiday); the first download has reached its start date.
  EXPECT_EQ(first["days_waiting"], RunResult::array());
  EXPECT_EQ(r->store->get_meta(store::DAYS_WAITING_KEY), "[]");
  EXPECT_EQ(r->first_download_open(), false);
  EXPECT_EQ(first["last_day"], 20240705);
  EXPECT_EQ(first["safety"], "") << "nothing stored yet: nothing to back up";

  std::map<std::int64_t, std::string> want;
  for (auto d : served) want[d] = "ok";
  want[20240617] = "holiday";  // old enough
  want[20240702] = "holiday";  // 6 days before the run
  // 2024-07-03, 5 days before the run, stays pending without a mark.
  EXPECT_EQ(committed_days(), want);
  EXPECT_FALSE(r->stop->is_set());
  r->close();

  fx->clear_log();
  LogLines log;
  auto again = make_runner();
  RunResult second = again->run_all();
  EXPECT_EQ(second["new_days"], 0);
  EXPECT_EQ(second["safety"], "backed_up") << "the first backup holds the days";
  // Only the day still pending was asked for, at both of its addresses.
  EXPECT_EQ(daily_requests(), 2u);
  EXPECT_EQ(fx->count(FakeExchange::nse_old_path(20240703)), 1u);
  EXPECT_EQ(log.with("INFO NSE: splits/bonuses checked 0:00:").size(), 1u);
}

TEST_F(RunTest, RefusalEndsTheRunAndKeepsTheDaysFetched) {
  settings.download_speed = "Safe";  // one download thread: newest first
  for (auto d : weekdays(20240610, 20240705)) fx->serve_nse_day(d, rows());
  fx->serve(FakeExchange::nse_old_path(20240703), FakeResponse::with_status(429));
  LogLines log;
  auto r = make_runner();
  EXPECT_THROW(r->run_all(), nse_client::Blocked);
  EXPECT_EQ(committed_days(), (std::map<std::int64_t, std::string>{{20240704, "ok"}, {20240705, "ok"}}));
  EXPECT_EQ(log.with("ERROR NSE refused requests (HTTP 429). Try again later or choose a slower download speed.")
                .size(),
            1u);
  EXPECT_TRUE(log.with("starting: older history").empty());
  EXPECT_TRUE(fx->requests_to("/api/corporates-corporateActions").empty());
  // The first download is open until a run reaches its start date.
  EXPECT_EQ(r->first_download_open(), true);
}

TEST_F(RunTest, StopEndsRealPacingWaitsAndSkipsTheLastSteps) {
  // Real clock and the slowest speed: the hundreds of days up to today would take many minutes
  // of pacing. The first daily file asked for presses Stop.
  settings.download_speed = "Safe";
  auto stop = std::make_shared<util::Event>();
  fx->handle_prefix(std::string(FakeExchange::ARCHIVES_PREFIX) + "/content/", [stop](const testing::LoggedRequest&) {
    stop->set();
    return FakeResponse::with_status(404);
  });
  LogLines log;
  Runner r(settings, nullptr, nullptr, stop, "NSE");
  RunResult result = r.run_all();
  EXPECT_EQ(keys(result),
            (std::vector<std::string>{"new_days", "last_day", "history", "indices", "safety", "days_waiting"}));
  EXPECT_EQ(result["new_days"], 0);
  EXPECT_EQ(daily_requests(), 1u);
  EXPECT_TRUE(log.with("starting: splits/bonuses").empty());
  EXPECT_TRUE(log.with("starting: export").empty());
  EXPECT_EQ(log.with("starting: indices").size(), 1u);
}

}  // namespace
}  // namespace kestrix::pipeline
