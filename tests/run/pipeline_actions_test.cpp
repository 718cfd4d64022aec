// The corporate-action step: its time gate, its stamp, refusals and the BSE list reset.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace kestrix::pipeline {
namespace {

using testing::FakeResponse;
using testing::LogLines;

const std::string NSE_CA = "/api/corporates-corporateActions";
const std::string NSE_SYMBOLS = "/nsearchives/content/equities/symbolchange.csv";
const std::string BSE_CA = "/bseapi/BseIndiaAPI/api/DefaultData/w";
// The fake clock's wall time when a test starts.
const std::string START = "2024-07-08T12:00:00+00:00";

class ActionsTest : public testing::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    settings.start_date = "2023-11-03";
    settings.bse_start_date = "2021-01-01";
    fx->serve(NSE_CA, FakeResponse::json("[]"));
    fx->serve(NSE_SYMBOLS, FakeResponse::ok("SYMBOL,OLD,NEW,DATE\n"));
    fx->serve(BSE_CA, FakeResponse::json("{\"Table\": []}"));
  }
  // Paths of the list requests, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& r : fx->requests())
      if (r.path == NSE_CA || r.path == NSE_SYMBOLS || r.path == BSE_CA) out.push_back(r.path);
    return out;
  }
};

TEST_F(ActionsTest, FirstCheckFetchesSymbolChangesThenEachYearAndStampsTheStart) {
  auto r = make_runner();
  r->refresh_actions();
  auto paths = asked();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], NSE_SYMBOLS);
  auto ca = fx->requests_to(NSE_CA);
  ASSERT_EQ(ca.size(), 2u);
  EXPECT_EQ(ca[0].param("from_date"), "01-01-2023");  // the start date's year
  EXPECT_EQ(ca[1].param("from_date"), "01-01-2024");
  EXPECT_EQ(r->store->get_meta("ca_checked_at"), START);
}

// The PC's local date of an ISO moment, as DD-MM-YYYY.
std::string local_day(const std::string& iso) {
  return util::format_date(util::local_now(*parse_iso_instant(iso)).date, "%d-%m-%Y");
}

TEST_F(ActionsTest, TimeGate) {
  struct Case {
    const char* what;
    std::string stamp;
    bool force;
    bool runs;
    std::string line;  // the skip line, when skipped
  };
  const Case cases[] = {
      {"5 h 59 min", "2024-07-08T06:01:00+00:00", false, false, "INFO NSE: splits/bonuses checked 5:59:00 ago - skipped"},
      {"same moment, other offset", "2024-07-08T11:31:00.5+05:30", false, false,
       "INFO NSE: splits/bonuses checked 5:58:59 ago - skipped"},
      {"exactly 6 h", "2024-07-08T06:00:00+00:00", false, true, ""},
      {"1 min, forced", "2024-07-08T11:59:00+00:00", true, true, ""},
      // A stamp later than the clock: the line gives its date (the PC's local date of it).
      {"clock set back", "2024-07-08T12:01:00+00:00", false, false, "INFO NSE: splits/bonuses checked on " + local_day("2024-07-08T12:01:00+00:00") + " - skipped"},
      {"clock set back 5 h 59 min", "2024-07-08T17:59:00+00:00", false, false, "INFO NSE: splits/bonuses checked on " + local_day("2024-07-08T17:59:00+00:00") + " - skipped"},
      // One 6 hours or more ahead holds nothing off, or a clock once ahead would for that long.
      {"clock set back a day", "2024-07-09T11:59:58+00:00", false, true, ""},
      {"clock set back 6 h", "2024-07-08T18:00:00+00:00", false, true, ""},
      {"unreadable", "yesterday", false, true, ""},
      {"no offset", "2024-07-08T11:59:00", false, true, ""},
  };
  for (const auto& c : cases) {
    settings.data_dir = (dir / c.what).string();
    fx->clear_log();
    testing::FakeClock fresh;  // wall time START
    auto r = std::make_unique<Runner>(settings, nullptr, nullptr, nullptr, "NSE", RunnerOptions{&fresh, nullptr});
    r->store->set_meta("ca_checked_at", c.stamp);
    LogLines log;
    r->refresh_actions(c.force);
    EXPECT_EQ(asked().empty(), !c.runs) << c.what;
    EXPECT_EQ(r->store->get_meta("ca_checked_at"), c.runs ? START : c.stamp) << c.what;
    if (!c.runs) {
      EXPECT_EQ(log.with("skipped"), std::vector<std::string>{c.line}) << c.what;
    }
  }
}

TEST_F(ActionsTest, RefusalIsToleratedAndLeavesNoStamp) {
  fx->serve(NSE_SYMBOLS, FakeResponse::with_status(403));
  auto r = make_runner();
  r->store->set_meta("ca_checked_at", "2024-07-01T00:00:00+00:00");
  LogLines log;
  r->refresh_actions();
  EXPECT_FALSE(r->stop->is_set());
  EXPECT_EQ(r->store->get_meta("ca_checked_at"), "2024-07-01T00:00:00+00:00");
  EXPECT_TRUE(fx->requests_to(NSE_CA).empty());  // the refusal ended the refresh
  auto warnings = log.with("WARNING NSE: split/bonus list not available now (NSE refused requests (HTTP 403)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(") - using the list already known; it is fetched again on the next run."),
            std::string::npos);

  // The next run checks again at once.
  fx->serve(NSE_SYMBOLS, FakeResponse::ok("SYMBOL,OLD,NEW,DATE\n"));
  const std::string now = iso_utc(clock.wall());  // the refusal's pauses moved the fake time on
  r->refresh_actions();
  EXPECT_EQ(r->store->get_meta("ca_checked_at"), now);
}

TEST_F(ActionsTest, StopPassesOutWithoutStamp) {
  auto r = make_runner();
  r->stop->set();
  EXPECT_THROW(r->refresh_actions(), nse_client::Cancelled);
  EXPECT_EQ(r->store->get_meta("ca_checked_at"), std::nullopt);
}

TEST_F(ActionsTest, FirstBseRefreshFetchesEveryYearAgain) {
  auto r = make_runner("BSE");
  r->store->set_meta("ca_years_done", "2021,2022");
  r->refresh_actions();
  EXPECT_EQ(r->store->get_meta("ca_scheme"), "2");
  auto ca = fx->requests_to(BSE_CA);
  ASSERT_EQ(ca.size(), 4u);  // 2021 to 2024
  EXPECT_EQ(ca[0].param("Fdate"), "20210101");
  EXPECT_TRUE(fx->requests_to(NSE_SYMBOLS).empty());

  // Under scheme 2 the finished years stay finished.
  fx->clear_log();
  r->refresh_actions(true);
  EXPECT_EQ(fx->requests_to(BSE_CA).size(), 2u);  // the current and the previous year
}

}  // namespace
}  // namespace kestrix::pipeline
