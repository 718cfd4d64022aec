// Pending days, the archive floor and the download of missing days, against the fake exchange.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "fixture.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"
#include "support/fake_website.hpp"

namespace kestrix::pipeline {
namespace {

using testing::FakeExchange;
using testing::FakeResponse;
using testing::ist;
using testing::LogLines;
using testing::ProgressLog;
using testing::weekdays;

class DownloadTest : public testing::PipelineTest {
 protected:
  void serve(const std::vector<std::int64_t>& days) {
    for (auto d : days) fx->serve_nse_day(d, rows());
  }
  std::size_t daily_requests() const {
    std::size_t n = 0;
    for (const auto& r : fx->requests())
      if (r.path.find("bhav") != std::string::npos || r.path.find("BhavCopy") != std::string::npos) ++n;
    return n;
  }
  // The days marked with status, read through a connection of its own (what is committed).
  std::vector<std::int64_t> marked(const std::string& status) {
    store::Store st(settings.paths("NSE").db_path);
    std::vector<std::int64_t> out;
    for (const auto& [d, s] : st.day_status())
      if (s == status) out.push_back(d);
    return out;
  }
  // SQL run on a connection of its own (a writer beside the run's store).
  void exec_beside(const std::string& sql) {
    sqlite3* con = nullptr;
    ASSERT_EQ(sqlite3_open(settings.paths("NSE").db_path.c_str(), &con), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(con, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(con);
    sqlite3_close(con);
  }
  // The "ok" days that another connection sees: what has been committed.
  int committed_ok() {
    sqlite3* con = nullptr;
    int n = -1;
    if (sqlite3_open_v2(settings.paths("NSE").db_path.c_str(), &con, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
      sqlite3_exec(
          con, "SELECT COUNT(*) FROM days WHERE status = 'ok'",
          [](void* out, int, char** v, char**) {
            *static_cast<int*>(out) = std::atoi(v[0]);
            return 0;
          },
          &n, nullptr);
    sqlite3_close(con);
    return n;
  }
};

// ---- Pending days and the archive floor ----

TEST_F(DownloadTest, PendingSkipsOkAndHolidayDaysOnly) {
  settings.start_date = "2024-05-06";
  auto r = make_runner();
  r->store->mark_day(20240506, "ok");
  r->store->mark_day(20240507, "holiday");
  r->store->mark_day(20240508, "error");
  EXPECT_EQ(r->pending_days(ist(20240509)), (std::vector<std::int64_t>{20240508, 20240509}));
}

TEST_F(DownloadTest, FloorMarks) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"", 0},
      {"{\"scheme\": 1, \"date\": 20070102}", 20070102},
      {"{\"date\": 20070102}", 20070102},  // written before schemes existed
      {"{\"scheme\": 0, \"date\": 20070102}", 0},
      {"not json", 0},
      {"[20070102]", 0},
      {"{\"scheme\": 1, \"date\": \"20070102\"}", 0},
      {"{\"scheme\": 1}", 0},
  };
  auto r = make_runner();
  for (auto [text, floor] : cases) {
    r->store->set_meta("history_floor", text);
    EXPECT_EQ(r->_history_floor(), floor) << text;
  }
}

TEST_F(DownloadTest, NoDayBeforeTheFloorIsPending) {
  auto r = make_runner("BSE");  // calendar from 1990-01-01
  r->store->set_meta("history_floor", "{\"scheme\": 1, \"date\": 19941103}");
  auto days = r->pending_days(ist(19941110));
  EXPECT_EQ(days, (std::vector<std::int64_t>{19941103, 19941104, 19941107, 19941108, 19941109, 19941110}));
}

TEST_F(DownloadTest, HistoryEndedSetsTheFloorAndDropsEarlierHolidays) {
  LogLines log;
  auto r = make_runner();
  r->store->mark_day(20061229, "holiday");
  r->store->mark_day(20070101, "holiday");
  r->store->mark_day(20070102, "ok");
  r->store->mark_day(20070126, "holiday");
  r->_history_ended();
  EXPECT_EQ(r->store->day_status(),
            (std::map<std::int64_t, std::string>{{20070102, "ok"}, {20070126, "holiday"}}));
  EXPECT_EQ(r->store->get_meta("history_floor"), "{\"scheme\": 1, \"date\": 20070102}");
  EXPECT_EQ(log.with("WARNING NSE: no files found for 60 weekdays before 20070102 - the free archive starts there; "
                     "older dates will not be requested.")
                .size(),
            1u);
}

TEST_F(DownloadTest, HistoryEndedWithoutAnyFileFails) {
  auto r = make_runner();
  r->store->set_meta("history_floor", "{\"scheme\": 1, \"date\": 20000103}");
  r->store->mark_day(20070101, "holiday");
  r->store->mark_day(20070102, "error");
  try {
    r->_history_ended();
    ADD_FAILURE() << "no ok day must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "No NSE bhavcopy files were found. The exchange may have changed its download location - please "
                 "check for a tool update.");
  }
  EXPECT_EQ(r->store->day_status(), (std::map<std::int64_t, std::string>{{20070102, "error"}}));
  EXPECT_EQ(r->store->get_meta("history_floor"), "{\"scheme\": 1, \"date\": 20000103}");
}

// ---- The download ----

TEST_F(DownloadTest, NothingPendingStartsNothing) {
  settings.start_date = "2024-05-06";
  ProgressLog progress;
  LogLines log;
  auto r = make_runner("NSE", progress.callback());
  for (auto d : weekdays(20240506, 20240508)) r->store->mark_day(d, "ok");
  EXPECT_EQ(r->download(ist(20240508)), 0);
  EXPECT_EQ(log.with("INFO Already up to date (last day 08-05-2024)").size(), 1u);
  ASSERT_EQ(progress.calls().size(), 1u);
  EXPECT_EQ(progress.calls()[0].message, "Already up to date");
  EXPECT_EQ(progress.calls()[0].i, 1);
  EXPECT_EQ(progress.calls()[0].n, 1);
  EXPECT_TRUE(fx->requests().empty());
}

TEST_F(DownloadTest, ProgressEveryTwentyDaysAndAtTheEnd) {
  struct Case {
    std::int64_t last;
    int days;
    std::vector<int> steps;
  };
  const Case cases[] = {{20240503, 45, {20, 40}}, {20240328, 19, {}}};
  for (const auto& c : cases) {
    settings.data_dir = (dir / std::to_string(c.days)).string();
    settings.start_date = "2024-03-04";
    auto days = weekdays(20240304, c.last);
    ASSERT_EQ(days.size(), static_cast<std::size_t>(c.days));
    serve(days);
    ProgressLog progress;
    std::vector<int> committed;  // "ok" days committed when each progress call came
    auto record = progress.callback();
    auto callback = [&](const std::string& m, int i, int n) {
      committed.push_back(committed_ok());
      record(m, i, n);
    };
    LogLines log;
    auto r = make_runner("NSE", callback);
    EXPECT_EQ(r->download(ist(c.last)), c.days);
    EXPECT_EQ(log.with("INFO First run: downloading " + std::to_string(c.days) + " trading days of history").size(),
              1u);
    auto calls = progress.calls();
    ASSERT_EQ(calls.size(), c.steps.size() + 1) << c.days;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(calls[i].message.rfind("Downloaded " + std::to_string(c.steps[i]) + " days (", 0), 0u)
          << calls[i].message;
      EXPECT_EQ(calls[i].message.size(), std::string("Downloaded 20 days (05-Jan-2024)").size()) << calls[i].message;
      EXPECT_EQ(calls[i].i, c.steps[i]);
      EXPECT_EQ(calls[i].n, c.days);
      // Every day handled so far is committed before it is reported.
      EXPECT_EQ(committed[i], c.steps[i]);
      // The day in the text is one of the days handled, as 05-Jan-2024.
      const std::string when = calls[i].message.substr(calls[i].message.find('(') + 1, 11);
      EXPECT_TRUE(std::any_of(days.begin(), days.end(),
                              [&](std::int64_t d) { return util::format_date(d, "%d-%b-%Y") == when; }))
          << calls[i].message;
    }
    EXPECT_EQ(committed.back(), c.days);
    EXPECT_EQ(calls.back().message, "Download finished");
    EXPECT_EQ(calls.back().i, c.days);
    EXPECT_EQ(calls.back().n, c.days);
    EXPECT_EQ(marked("ok"), days);
  }
}

TEST_F(DownloadTest, MissingDayBecomesAHolidayOnlyWhenOlderThanFiveDays) {
  settings.start_date = "2024-05-06";
  serve({20240506, 20240508, 20240509, 20240510});  // Tuesday 2024-05-07 is never served
  {
    auto r = make_runner();
    EXPECT_EQ(r->download(ist(20240512)), 4);  // 5 days after the Tuesday
    EXPECT_EQ(r->store->day_status().count(20240507), 0u);
    EXPECT_EQ(r->pending_days(ist(20240512)), std::vector<std::int64_t>{20240507});
  }
  LogLines log;
  auto r = make_runner();
  EXPECT_EQ(r->download(ist(20240513)), 0);  // 6 days after; Monday 13 May is not out yet
  EXPECT_EQ(log.with("INFO NSE: 07-05-2024 was a holiday (the previous closes of 08-05-2024 are the closes of "
                     "06-05-2024)")
                .size(),
            1u);
  EXPECT_EQ(marked("holiday"), std::vector<std::int64_t>{20240507});
}

TEST_F(DownloadTest, NoFileForTheStartDateBelowTheOldestStoredDayIsTheArchivesStartOnceItIsOld) {
  // Nothing stored before it can show that nobody traded on it; every day from the start date to
  // the oldest stored one without a file: the archive starts after it.
  settings.start_date = "2024-05-06";
  serve(weekdays(20240507, 20240510));
  EXPECT_EQ(make_runner()->download(ist(20240511)), 4);
  EXPECT_EQ(make_runner()->pending_days(ist(20240511)).front(), 20240506);  // not old yet
  {
    LogLines log;
    auto r = make_runner();
    EXPECT_EQ(r->download(ist(20240512)), 0);
    EXPECT_EQ(log.with("INFO Update: 1 earlier trading day(s) to fetch before 07-05-2024").size(), 1u);
    EXPECT_TRUE(log.with("added").empty());
    EXPECT_EQ(log.with("WARNING NSE: no file found for the start date 06-05-2024 - the free archive starts on "
                       "07-05-2024; it is not asked again.")
                  .size(),
              1u);
    EXPECT_TRUE(marked("holiday").empty());
    EXPECT_TRUE(r->pending_days(ist(20240512)).empty());
  }
  // An earlier start date is not covered: its days are asked, and a file found there is stored.
  settings.start_date = "2024-05-02";
  serve({20240503, 20240506});
  LogLines log;
  auto r = make_runner();
  EXPECT_EQ(r->pending_days(ist(20240512)), (std::vector<std::int64_t>{20240502, 20240503, 20240506}));
  EXPECT_EQ(r->download(ist(20240512)), 2);
  EXPECT_EQ(log.with("INFO Update: 2 earlier trading day(s) added before 07-05-2024").size(), 1u);
  EXPECT_EQ(log.with("the free archive starts on 03-05-2024").size(), 1u);
  EXPECT_TRUE(r->pending_days(ist(20240512)).empty());
}

TEST_F(DownloadTest, EachAddressOfADay) {
  // 2024-07-01 lies within 14 days of the layout change: the old address first, the new one next.
  const std::int64_t day = 20240701;
  const std::string good = testing::make_zip({{"x.csv", testing::nse_udiff_csv(day, rows())}});
  struct Case {
    const char* what;
    std::vector<FakeResponse> old_answer;  // none: not served (404)
    bool serve_new;
    const char* status;     // the day's mark afterwards, "" for none
    std::size_t new_asked;  // requests to the second address
  };
  const Case cases[] = {
      {"old 404, new good", {}, true, "ok", 1},
      {"old 500", {FakeResponse::with_status(500)}, true, "error", 0},
      {"old empty", {FakeResponse::ok("")}, true, "error", 0},
      {"old unreadable", {FakeResponse::ok("a,b,c\n1,2,3\n")}, true, "error", 0},
      {"both 404, recent", {}, false, "", 1},
  };
  settings.start_date = "2024-07-01";
  for (const auto& c : cases) {
    settings.data_dir = (dir / c.what).string();
    fx->clear_routes();
    fx->clear_log();
    if (!c.old_answer.empty()) fx->serve(FakeExchange::nse_old_path(day), c.old_answer);
    if (c.serve_new) fx->serve(FakeExchange::nse_udiff_path(day), FakeResponse::ok(good));
    LogLines log;
    auto r = make_runner();
    // The download threads are named after the exchange: their lines carry its tag whatever
    // run was made last.
    logging::set_current_exchange("BSE");
    EXPECT_EQ(r->download(ist(day)), std::string(c.status) == "ok" ? 1 : 0) << c.what;
    logging::set_current_exchange("NSE");
    auto st = r->store->day_status();
    EXPECT_EQ(st.count(day) ? st[day] : "", c.status) << c.what;
    EXPECT_EQ(fx->count(FakeExchange::nse_udiff_path(day)), c.new_asked) << c.what;
    if (std::string(c.what) == "old unreadable") {
      auto errors = log.with("ERROR Could not read bhavcopy for 2024-07-01: ");
      EXPECT_EQ(errors.size(), 1u);
      for (const auto& e : log.entries()) {
        if (e.message.starts_with("Could not read bhavcopy")) {
          EXPECT_EQ(e.exch, "NSE");
        }
      }
      // An error day is tried again on the next run.
      EXPECT_EQ(r->pending_days(ist(day)), std::vector<std::int64_t>{day});
    }
  }
}

TEST_F(DownloadTest, RefusalStoresWhatCameBeforeAndRaises) {
  settings.download_speed = "Safe";  // one thread: newest first, one after the other
  settings.start_date = "2024-05-06";
  auto days = weekdays(20240506, 20240517);
  serve(days);
  fx->serve(FakeExchange::nse_old_path(20240513), FakeResponse::with_status(403));
  auto r = make_runner();
  try {
    r->download(ist(20240517));
    ADD_FAILURE() << "a lasting refusal must raise";
  } catch (const nse_client::Blocked& e) {
    EXPECT_EQ(std::string(e.what()).rfind("NSE refused requests (HTTP 403)", 0), 0u) << e.what();
  }
  EXPECT_TRUE(r->stop->is_set());
  EXPECT_EQ(marked("ok"), (std::vector<std::int64_t>{20240514, 20240515, 20240516, 20240517}));
  EXPECT_TRUE(marked("error").empty());
  // The days after the refusal were never asked for.
  EXPECT_EQ(fx->count(FakeExchange::nse_old_path(20240510)), 0u);
}

TEST_F(DownloadTest, StoreErrorEndsTheDownloadKeepingWhatWasHandled) {
  settings.download_speed = "Safe";  // one thread: newest first, one after the other
  settings.start_date = "2024-05-06";
  serve(weekdays(20240506, 20240517));
  ProgressLog progress;
  auto r = make_runner("NSE", progress.callback());
  // The fourth day cannot be written.
  exec_beside(
      "CREATE TRIGGER refuse BEFORE INSERT ON days WHEN NEW.date = 20240514 "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  EXPECT_THROW(r->download(ist(20240517)), store::StoreError);
  // The three days handled before it are committed; it and the rest of the chunk stay pending.
  EXPECT_EQ(marked("ok"), (std::vector<std::int64_t>{20240515, 20240516, 20240517}));
  EXPECT_EQ(r->pending_days(ist(20240517)), weekdays(20240506, 20240514));
  for (const auto& c : progress.calls()) EXPECT_NE(c.message, "Download finished");
}

TEST_F(DownloadTest, StopBeforeTheFirstChunkFetchesNothing) {
  settings.start_date = "2024-05-06";
  serve(weekdays(20240506, 20240510));
  ProgressLog progress;
  auto r = make_runner("NSE", progress.callback());
  r->stop->set();
  EXPECT_EQ(r->download(ist(20240510)), 0);
  EXPECT_EQ(daily_requests(), 0u);
  ASSERT_EQ(progress.calls().size(), 1u);
  EXPECT_EQ(progress.calls()[0].message, "Download finished");
  EXPECT_EQ(progress.calls()[0].i, 5);
  EXPECT_EQ(progress.calls()[0].n, 5);
}

TEST_F(DownloadTest, StoppedRunContinuesWhereItStopped) {
  settings.download_speed = "Safe";
  settings.start_date = "2024-05-06";
  auto days = weekdays(20240506, 20240517);
  serve(days);
  std::unique_ptr<Runner> r = make_runner();
  // Stop is pressed while the fourth day is being asked for. (Whether that request completes
  // or is cut short, a recent day without a file gets no mark.)
  fx->handle(FakeExchange::nse_old_path(20240514), [stop = r->stop](const testing::LoggedRequest&) {
    stop->set();
    return FakeResponse::with_status(404);
  });
  EXPECT_EQ(r->download(ist(20240517)), 3);
  EXPECT_EQ(marked("ok"), (std::vector<std::int64_t>{20240515, 20240516, 20240517}));
  EXPECT_EQ(r->store->day_status().size(), 3u);
  r.reset();

  fx->serve_nse_day(20240514, rows());
  auto again = make_runner();
  EXPECT_EQ(again->download(ist(20240517)), 7);
  EXPECT_EQ(marked("ok"), days);
  for (auto d : days) EXPECT_EQ(fx->count(FakeExchange::nse_old_path(d)), d == 20240514 ? 2u : 1u) << d;
}

TEST_F(DownloadTest, LongRunOfOldMissingDaysFindsTheArchiveFloor) {
  settings.start_date = "2023-06-01";
  auto served = weekdays(20240401, 20240705);
  serve(served);
  LogLines log;
  auto r = make_runner();
  EXPECT_EQ(r->download(ist(20240705)), static_cast<int>(served.size()));
  EXPECT_EQ(r->_history_floor(), 20240401);
  EXPECT_EQ(log.with("WARNING NSE: no files found for 60 weekdays before 20240401").size(), 1u);
  // Holidays before the floor were dropped; the chunk after the end was never submitted.
  EXPECT_EQ(marked("ok"), served);
  EXPECT_TRUE(marked("holiday").empty());
  EXPECT_EQ(fx->count(FakeExchange::nse_old_path(20230601)), 0u);

  // A second run asks for nothing.
  fx->clear_log();
  auto again = make_runner();
  EXPECT_EQ(again->download(ist(20240705)), 0);
  EXPECT_EQ(daily_requests(), 0u);
}

TEST_F(DownloadTest, PagesFromNseNeverMarkTheArchivesStart) {
  settings.start_date = "2023-06-01";
  auto served = weekdays(20240401, 20240705);
  serve(served);
  fx->serve_prefix(std::string(FakeExchange::ARCHIVES_PREFIX) + "/content/historical/", testing::maintenance_page());
  auto r = make_runner();
  EXPECT_EQ(r->download(ist(20240705)), static_cast<int>(served.size()));
  EXPECT_EQ(r->_history_floor(), 0);
  EXPECT_EQ(r->pending_days(ist(20240705)).front(), 20230601);
  EXPECT_TRUE(marked("holiday").empty());
}

TEST_F(DownloadTest, ErrorDaysDoNotBreakTheRunOfMisses) {
  settings.start_date = "2023-06-01";
  auto served = weekdays(20240401, 20240705);
  serve(served);
  // The first chunk reaches back to 2023-12-11 and holds 80 old days without a file below the
  // oldest file; the 30th of them answers with an error instead. Only 49 misses lie beyond it.
  fx->serve(FakeExchange::nse_old_path(20240219), FakeResponse::with_status(500));
  auto r = make_runner();
  EXPECT_EQ(r->download(ist(20240705)), static_cast<int>(served.size()));
  EXPECT_EQ(r->_history_floor(), 20240401);
  EXPECT_EQ(fx->count(FakeExchange::nse_old_path(20230601)), 0u);  // no second chunk
  EXPECT_EQ(marked("error"), std::vector<std::int64_t>{20240219});
  EXPECT_TRUE(marked("holiday").empty());
}

TEST_F(DownloadTest, ArchiveEndWithoutAnyFileFailsTheDownload) {
  settings.start_date = "2024-03-01";  // nothing is served
  ProgressLog progress;
  auto r = make_runner("NSE", progress.callback());
  try {
    r->download(ist(20240705));
    ADD_FAILURE() << "a download that finds no file at all must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "No NSE bhavcopy files were found. The exchange may have changed its download location - please "
                 "check for a tool update.");
  }
  // The holiday marks of the download are gone again, and no floor was written.
  EXPECT_TRUE(marked("holiday").empty());
  EXPECT_EQ(r->store->get_meta("history_floor"), std::nullopt);
  for (const auto& c : progress.calls()) EXPECT_NE(c.message, "Download finished");
}

TEST_F(DownloadTest, AnOlderFileInTheSameChunkResetsTheRunOfMisses) {
  settings.start_date = "2023-06-01";
  auto served = weekdays(20240401, 20240705);
  served.insert(served.begin(), 20240102);  // 64 calendar days without a file lie between
  serve(served);
  auto r = make_runner();
  EXPECT_EQ(r->download(ist(20240705)), static_cast<int>(served.size()));
  // The next chunk was fetched, and the floor is the older file.
  EXPECT_EQ(fx->count(FakeExchange::nse_old_path(20230601)), 1u);
  EXPECT_EQ(r->_history_floor(), 20240102);
}

// ---- Hostile answers ----

class FaultTest : public DownloadTest {
 protected:
  // A run whose clients have the given limits and whose download commits every
  // commit_seconds on the real clock.
  std::unique_ptr<Runner> make_limited_runner(nse_client::ClientLimits limits, double commit_seconds = COMMIT_SECONDS) {
    RunnerOptions o;
    o.clock = &clock;
    o.limits = limits;
    o.commit_seconds = commit_seconds;
    return std::make_unique<Runner>(settings, nullptr, nullptr, nullptr, "NSE", o);
  }
  // A line of /proc/self/status in MB ("VmRSS", "VmHWM"); -1 when it cannot be read.
  static long status_mb(std::string_view key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
        return std::atol(line.c_str() + key.size() + 1) / 1024;
    return -1;
  }
  // The resident memory that the process gained at its peak since reset_peak_rss; what
  // earlier tests of the same process left resident does not count.
  long peak_rss_mb() const {
    const long hwm = status_mb("VmHWM");
    if (hwm >= 0 && rss_at_reset_ >= 0) return hwm - rss_at_reset_;
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
  }
  void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
    rss_at_reset_ = status_mb("VmHWM") == status_mb("VmRSS") ? status_mb("VmRSS") : -1;
  }
  long rss_at_reset_ = -1;
};

// Whether the whole run failed for its download (the update's status 1).
bool run_fails(Runner& r) {
  try {
    r.run_all();
    return false;
  } catch (const DownloadFailed&) {
    return true;
  }
}

std::string not_found_line(int days, const std::string& since) {
  return "WARNING NSE answered \"not found\" for the last " + std::to_string(days) + " trading day(s) (since " + since +
         "); they are asked again on the next run. If this goes on, check that the exchange's site works in a "
         "browser.";
}

TEST_F(FaultTest, ABodyOverTheCapIsAnErrorDayRefusedWhileReceivedAndFetchedAgainNextRun) {
  settings.start_date = "2024-05-06";
  const auto days = weekdays(20240506, 20240517);
  const std::int64_t big = 20240510;
  for (auto d : days)
    if (d != big) fx->serve_nse_day(d, rows());
  // A well-formed daily file of 100 MB, sent chunked: no size is declared.
  const std::string csv = testing::nse_old_csv(big, rows());
  const std::string header = csv.substr(0, csv.find('\n') + 1);
  const std::string row = csv.substr(header.size(), csv.find('\n', header.size()) + 1 - header.size());
  fx->serve(FakeExchange::nse_old_path(big), testing::oversized_answer(header, row, 100'000'000));
  reset_peak_rss();
  {
    LogLines log;
    auto r = make_runner();  // "Maximum": 8 threads
    EXPECT_EQ(r->download(ist(20240517)), static_cast<int>(days.size()) - 1);
    EXPECT_EQ(log.with("ERROR NSE file for 2024-05-10 is larger than 64 MiB; the day is asked again next run").size(),
              1u);
    EXPECT_EQ(log.with("WARNING NSE: 1 day(s) could not be downloaded (the answer is larger than 64 MiB); they are "
                       "fetched again on the next run")
                  .size(),
              1u);
  }
  EXPECT_EQ(marked("error"), std::vector<std::int64_t>{big});
  EXPECT_EQ(fx->count(FakeExchange::nse_old_path(big)), 1u) << "a body over the cap is not asked again";
  // Loosely: the refused body never sat in memory whole, let alone once per thread. The
  // sanitizers keep freed memory on purpose, so their builds say nothing here.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak_rss_mb(), 400);
#endif

  fx->serve_nse_day(big, rows());
  auto r = make_runner();
  EXPECT_EQ(r->download(ist(20240517)), 1);
  EXPECT_EQ(marked("ok"), days);
}

TEST_F(FaultTest, ATricklingAnswerEndsAtItsDeadlineAndTheFinishedDaysAreCommittedMeanwhile) {
  settings.start_date = "2024-05-06";
  const auto days = weekdays(20240506, 20240517);
  const std::int64_t slow = 20240517;  // the newest: asked first
  for (auto d : days)
    if (d != slow) fx->serve_nse_day(d, rows());
  const std::string zip = testing::make_zip({{"x.csv", testing::nse_old_csv(slow, rows())}});
  // Ten bytes every 50 ms passes any low-speed check and takes far longer than the deadline.
  fx->serve(FakeExchange::nse_old_path(slow), testing::trickling_answer(zip + std::string(100000, ' '), 10, 0.05));
  nse_client::ClientLimits limits;
  limits.file_deadline = 3;
  auto r = make_limited_runner(limits, 0.2);
  int committed_while_slow = -1;
  std::thread watch([&] {
    // What another connection sees while the slow day is still being received.
    for (int i = 0; i < 100 && committed_while_slow < static_cast<int>(days.size()) - 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      committed_while_slow = std::max(committed_while_slow, committed_ok());
    }
  });
  LogLines log;
  EXPECT_EQ(r->download(ist(20240517)), static_cast<int>(days.size()) - 1);
  watch.join();
  EXPECT_EQ(committed_while_slow, static_cast<int>(days.size()) - 1);
  EXPECT_EQ(marked("error"), std::vector<std::int64_t>{slow});
  EXPECT_EQ(fx->count(FakeExchange::nse_old_path(slow)), 1u) << "a request past its deadline is not asked again";
  EXPECT_EQ(log.with("WARNING No complete answer within 3 s on ").size(), 1u);
  EXPECT_EQ(log.with("WARNING NSE: 1 day(s) could not be downloaded (no complete answer within 3 s)").size(), 1u);
}

TEST_F(FaultTest, EmptyAndTruncatedAnswersAreErrorDaysAndARunThatStoresNothingFails) {
  settings.start_date = "2024-05-13";
  settings.download_speed = "Safe";  // one thread: newest first, so the last error is the empty answer
  const std::string zip = testing::make_zip({{"x.csv", testing::nse_old_csv(20240515, rows())}});
  fx->serve(FakeExchange::nse_old_path(20240513), testing::empty_answer());
  fx->serve(FakeExchange::nse_old_path(20240514), testing::truncated_zip(zip, zip.size() / 2));
  fx->serve(FakeExchange::nse_old_path(20240515), FakeResponse::with_status(503));
  LogLines log;
  auto r = make_runner();
  try {
    r->run_all();
    ADD_FAILURE() << "a run that stored nothing while days failed must not succeed";
  } catch (const DownloadFailed& e) {
    EXPECT_STREQ(e.what(),
                 "NSE: 3 day(s) could not be downloaded (an empty answer); they are fetched again on the next run");
  }
  EXPECT_EQ(log.with("ERROR NSE answered an empty file for 2024-05-13; the day is asked again next run").size(), 1u);
  EXPECT_EQ(log.with("ERROR Could not read bhavcopy for 2024-05-14").size(), 1u);
  EXPECT_EQ(log.with("ERROR NSE: 3 day(s) could not be downloaded").size(), 1u);
  EXPECT_EQ(marked("error"), weekdays(20240513, 20240515));
}

TEST_F(FaultTest, DaysAnsweredWithAPageStayPendingWhenNoDayGotAFile) {
  settings.start_date = "2024-05-06";
  const auto days = weekdays(20240506, 20240510);  // more than five days old on the 16th
  for (auto d : days) fx->serve(FakeExchange::nse_old_path(d), testing::maintenance_page());
  LogLines log;
  auto r = make_runner();
  EXPECT_EQ(r->download(ist(20240516)), 0);
  EXPECT_EQ(log.with("WARNING NSE answered \"not found\" for the last 9 trading day(s) (since 06-05-2024)").size(), 1u);
  EXPECT_TRUE(marked("holiday").empty());
  EXPECT_EQ(r->pending_days(ist(20240516)), weekdays(20240506, 20240516));
}

TEST_F(FaultTest, DaysAnsweredWithAPageStayPendingWhenAnotherDayGotAFile) {
  // A maintenance window: the first eleven days get a page, the twelfth its file.
  settings.start_date = "2024-05-06";
  settings.download_speed = "Safe";  // one thread, newest first: the file comes first
  const auto days = weekdays(20240506, 20240521);
  ASSERT_EQ(days.size(), 12u);
  for (std::size_t i = 0; i + 1 < days.size(); ++i) fx->serve(FakeExchange::nse_old_path(days[i]), testing::maintenance_page());
  fx->serve_nse_day(days.back(), rows());
  {
    LogLines log;
    EXPECT_EQ(make_runner()->download(ist(20240521)), 1);
    // Below the oldest stored day: no holiday, and no archive's start either.
    EXPECT_TRUE(marked("holiday").empty());
    EXPECT_EQ(make_runner()->_history_floor(), 0);
  }
  serve(days);
  EXPECT_EQ(make_runner()->download(ist(20240521)), 11);
  EXPECT_EQ(marked("ok"), days);
}

TEST_F(FaultTest, ASinglePageAmongFilesIsBsesNotFound) {
  // BSE answers a holiday with its "not found" page; the other days have files or none (404).
  settings.start_date = "2024-05-06";
  const std::int64_t holiday = 20240508;
  for (auto d : weekdays(20240506, 20240510))
    if (d == holiday)
      fx->serve(FakeExchange::bse_old_path(d), testing::maintenance_page());
    else if (d != 20240507)
      fx->serve_bse_day(d, {{.symbol = "500001", .series = "A", .open = 1, .high = 1, .low = 1, .close = 1}});
  LogLines log;
  auto r = make_runner("BSE");
  EXPECT_EQ(r->download(ist(20240520)), 3);
  EXPECT_EQ(r->store->day_status()[holiday], "holiday");
  EXPECT_EQ(r->store->day_status()[20240507], "holiday");
  EXPECT_TRUE(log.with("web page").empty());
}

TEST_F(FaultTest, APageForATradingDayIsNeverAHoliday) {
  // A maintenance page, then 404, for a day the exchange traded: prices move every day, so the
  // next day's previous closes are the paged day's closes, not those of the day before it.
  settings.start_date = settings.bse_start_date = "2024-05-06";
  // Monday 20 May 2024, 20:30 in India: the 20th is not out yet, and is not old.
  clock.set_wall(std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(2024), std::chrono::May,
                                                                   std::chrono::day(20))) +
                 std::chrono::hours(15));
  const auto days = weekdays(20240506, 20240517);
  const std::int64_t paged = 20240508;
  for (std::size_t i = 0; i < days.size(); ++i) fx->serve_nse_day(days[i], rows(100 + static_cast<double>(i)));
  fx->serve(FakeExchange::nse_old_path(paged), {testing::maintenance_page(), testing::FakeResponse::with_status(404)});
  for (const char* x : {"NSE", "BSE"}) {
    SCOPED_TRACE(x);
    if (std::string_view(x) == "BSE") {
      for (std::size_t i = 0; i < days.size(); ++i)
        fx->serve_bse_day(days[i], {{.symbol = "500001", .series = "A", .open = 9, .high = 9, .low = 9,
                                     .close = 9 + static_cast<double>(i)},
                                    {.symbol = "500002", .series = "A", .open = 5, .high = 5, .low = 5,
                                     .close = 5 + static_cast<double>(i)}});
      fx->serve(FakeExchange::bse_old_path(paged), testing::maintenance_page());
    }
    for (int run = 0; run < 2; ++run) {
      LogLines log;
      auto r = make_runner(x);
      EXPECT_TRUE(run_fails(*r));
      EXPECT_EQ(log.with(fmt::format("WARNING {} has no file for 08-05-2024 although it was a trading day (the "
                                     "previous closes of 09-05-2024 say so); it is asked again on the next run.",
                                     x))
                    .size(),
                1u);
      EXPECT_EQ(r->store->day_status().count(paged), 0u);
    }
  }
  fx->serve_nse_day(paged, rows(102));
  EXPECT_EQ(make_runner()->download(ist(20240520)), 1);
  EXPECT_EQ(marked("ok"), days);
}

TEST_F(FaultTest, DaysAnsweredWithAPageAreStoredOnceTheFilesCome) {
  settings.start_date = "2024-05-06";
  const auto days = weekdays(20240506, 20240508);
  for (auto d : days) fx->serve(FakeExchange::nse_old_path(d), testing::maintenance_page());
  EXPECT_EQ(make_runner()->download(ist(20240520)), 0);
  serve(days);
  EXPECT_EQ(make_runner()->download(ist(20240520)), 3);
  EXPECT_EQ(marked("ok"), days);
}

TEST_F(FaultTest, EightThreadsGivenHugeBodiesStayWithinTheRunsBudget) {
  settings.start_date = "2024-05-06";
  const auto days = weekdays(20240506, 20240515);
  ASSERT_EQ(days.size(), 8u);
  // Well-formed daily files of 100 MB each, each of its own day, sent chunked: no size is declared.
  for (auto d : days) {
    const std::string csv = testing::nse_old_csv(d, rows());
    const std::string header = csv.substr(0, csv.find('\n') + 1);
    const std::string row = csv.substr(header.size(), csv.find('\n', header.size()) + 1 - header.size());
    fx->serve(FakeExchange::nse_old_path(d), testing::oversized_answer(header, row, 100'000'000));
  }
  nse_client::ClientLimits limits;
  limits.budget = std::make_shared<nse_client::BodyBudget>(nse_client::RUN_BODY_BYTES);
  reset_peak_rss();
  {
    LogLines log;
    auto r = make_limited_runner(limits);  // "Maximum": 8 threads
    ASSERT_EQ(r->threads, 8);
    EXPECT_EQ(r->download(ist(20240531)), 0);
    for (auto d : days) {
      const std::string date = util::format_date(d, "%Y-%m-%d");
      EXPECT_EQ(log.with("ERROR NSE file for " + date + " is larger than 64 MiB").size() +
                    log.with("ERROR NSE file for " + date + " found no room within the 128 MiB kept for files in flight")
                        .size(),
                1u)
          << date;
    }
  }
  EXPECT_EQ(marked("error"), days);
  EXPECT_LE(limits.budget->peak(), limits.budget->limit());
  EXPECT_EQ(limits.budget->in_use(), 0u);
  // Loosely: the bodies in flight never held much more than the budget. The sanitizers keep
  // freed memory on purpose, so their builds say nothing here.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak_rss_mb(), 300);
#endif

  serve(days);
  EXPECT_EQ(make_runner()->download(ist(20240531)), 8);
  EXPECT_EQ(marked("ok"), days);
}

TEST_F(FaultTest, ADroppedConnectionInARunWithAnswersIsTriedAgainAndStored) {
  settings.start_date = "2024-05-06";
  settings.download_speed = "Safe";  // one thread, newest first: the dropped day comes third
  const auto days = weekdays(20240506, 20240510);
  const std::int64_t dropped = 20240508;
  serve(days);
  const std::string zip = testing::make_zip({{"x.csv", testing::nse_old_csv(dropped, rows())}});
  fx->serve(FakeExchange::nse_old_path(dropped),
            std::vector<FakeResponse>{testing::dropped_answer(zip, zip.size() / 2), FakeResponse::ok(zip)});
  LogLines log;
  EXPECT_EQ(make_runner()->download(ist(20240520)), 5);
  EXPECT_EQ(marked("ok"), days);
  EXPECT_EQ(fx->count(FakeExchange::nse_old_path(dropped)), 2u);
  EXPECT_TRUE(log.with("cannot be reached").empty());
}

// ---- An exchange that cannot be reached ----

TEST_F(FaultTest, AnUnreachableExchangeEndsTheDownloadAfterThreeDaysAndTheRunGoesOn) {
  // "Safe" asks one day after another; "Maximum" has eight days asked at once, and asks no
  // further day once the first has found no exchange.
  struct Case {
    const char* speed;
    std::size_t max_tries;  // the first day's five, then one try per day
  } cases[] = {{"Safe", 5 + 2}, {"Maximum", 5 + 7}};
  settings.start_date = "2024-05-27";  // 30 weekdays up to the clock's last complete day
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    settings.download_speed = c.speed;
    settings.data_dir = (dir / c.speed).string();
    std::vector<std::int64_t> pending;
    {
      testing::ScopedExchangeEnv unplugged(testing::closed_port_base());
      LogLines log;
      auto r = make_runner();
      pending = r->pending_days();
      ASSERT_EQ(pending.size(), 30u);
      const double t0 = clock.monotonic();
      try {
        r->run_all();
        ADD_FAILURE() << "a run that reached nothing must fail";
      } catch (const Unreachable& e) {
        EXPECT_STREQ(e.what(),
                     "NSE cannot be reached (connection refused); check the internet connection. 30 missing day(s) "
                     "are fetched on the next run.");
        EXPECT_EQ(e.reason(), "connection refused");
        EXPECT_EQ(e.missing(), 30);
      }
      EXPECT_LT(clock.monotonic() - t0, 60);
      std::size_t tries = 0;
      for (const auto& line : log.with("WARNING Network error on "))
        if (line.find("cm") != std::string::npos && line.find("bhav.csv.zip") != std::string::npos) ++tries;
      EXPECT_GE(tries, 5u + 2u);
      EXPECT_LE(tries, c.max_tries);
      EXPECT_EQ(log.with("ERROR NSE cannot be reached (connection refused)").size(), 1u);
      EXPECT_TRUE(log.has("INFO starting: export")) << "the other steps run as after any failed download";
      EXPECT_TRUE(r->store->day_status().empty()) << "no day was asked of the exchange: no day is marked";
    }
    serve(pending);
    auto r = make_runner();
    EXPECT_EQ(r->run_all()["new_days"], 30);
  }
}

// ---- Damage found mid-run ----

// Every bar of the NSE database of a data folder, as text, in key order.
std::vector<std::string> all_bars(const std::filesystem::path& db) {
  store::Store st(db);
  std::vector<std::string> out;
  sqlite3_exec(
      st.con(), "SELECT symbol, series, date, open, high, low, close, volume FROM bars ORDER BY 1, 2, 3",
      [](void* v, int n, char** cols, char**) {
        std::string row;
        for (int i = 0; i < n; ++i) row += std::string(cols[i] ? cols[i] : "NULL") + "|";
        static_cast<std::vector<std::string>*>(v)->push_back(row);
        return 0;
      },
      &out, nullptr);
  return out;
}

// Flips the bytes of the page header of table's root page (the database must be closed).
void flip_root_page(const std::filesystem::path& db, const std::string& table) {
  int page = 0;
  {
    store::Store st(db);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(st.con(), "SELECT rootpage FROM sqlite_schema WHERE name = ?", -1, &q, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(q, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    page = sqlite3_column_int(q, 0);
    sqlite3_finalize(q);
  }
  ASSERT_GT(page, 1);
  std::fstream f(db, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(page - 1) * 4096);
  f.write(std::string(32, '\xA5').data(), 32);
}

TEST_F(FaultTest, DamageFoundMidRunIsRestoredAtTheNextStartAndTheDaysAfterTheBackupComeAgain) {
  // The run's clock starts on Monday 2024-07-08 before the publish hour: the newest day is the
  // Friday before. A week passes between the runs.
  settings.start_date = "2024-07-01";
  const auto db = settings.paths("NSE").db_path;
  auto serve_week = [&](std::int64_t monday) {
    for (auto d : weekdays(monday, util::add_days(monday, 4)))
      fx->serve_nse_day(d, rows(100 + static_cast<double>(d % 100)));
  };
  const std::int64_t week = 7 * 86400;
  serve_week(20240701);
  make_runner()->run_all();
  // The week's checked backup, holding the first week (a run backs up before it downloads).
  ASSERT_EQ(maintenance::weekly_backup(db, 2, true), "backed_up");
  maintenance::wait_for_checks();
  ASSERT_EQ(maintenance::backups(db).size(), 1u);
  serve_week(20240708);
  clock.advance(week);
  EXPECT_EQ(make_runner()->run_all()["new_days"], 5);
  flip_root_page(db, "bars");

  serve_week(20240715);
  clock.advance(week);
  {
    LogLines log;
    auto r = make_runner();
    EXPECT_THROW(r->run_all(), store::StoreError);
    EXPECT_EQ(log.with("ERROR Database kestrix.sqlite is damaged; the newest good backup is restored at the next "
                       "start")
                  .size(),
              1u);
  }
  EXPECT_TRUE(std::filesystem::exists(maintenance::damaged_flag(db)));

  {
    auto r = make_runner();
    RunResult result = r->run_all();
    EXPECT_EQ(result["safety"], "restored");
    EXPECT_EQ(result["new_days"], 10);  // the days after the backup, again
  }
  EXPECT_FALSE(std::filesystem::exists(maintenance::damaged_flag(db)));

  // The bars equal those of a run that met no damage.
  settings.data_dir = (dir / "undamaged").string();
  make_runner()->run_all();
  EXPECT_EQ(all_bars(db), all_bars(settings.paths("NSE").db_path));
  EXPECT_EQ(all_bars(db).size(), 2u * 15);
}

TEST_F(FaultTest, AnEmptiedDatabaseWithACheckedBackupIsRestored) {
  settings.start_date = "2024-05-06";
  const auto db = settings.paths("NSE").db_path;
  serve(weekdays(20240506, 20240510));
  make_runner()->download(ist(20240510));
  ASSERT_EQ(maintenance::weekly_backup(db, 2, true), "backed_up");
  maintenance::wait_for_checks();
  ASSERT_EQ(maintenance::backups(db).size(), 1u);
  std::filesystem::resize_file(db, 0);
  auto r = make_runner();
  EXPECT_TRUE(r->restored);
  EXPECT_EQ(r->pending_days(ist(20240510)), std::vector<std::int64_t>{});
}

// ---- An exchange that answers "not found", or another day's file ----

TEST_F(FaultTest, AFirstUpdateAnsweredNotFoundEverywhereMarksNoHolidayAndFails) {
  // The home page answers; every daily-file address answers 404 (a filter on the way, a moved
  // archive). The clock's newest day is Friday 2024-07-05.
  settings.start_date = "2024-05-27";
  const auto days = weekdays(20240527, 20240705);
  ASSERT_EQ(days.size(), 30u);
  {
    LogLines log;
    auto r = make_runner();
    EXPECT_TRUE(run_fails(*r));
    EXPECT_EQ(log.with(not_found_line(30, "27-05-2024")).size(), 1u);
    EXPECT_TRUE(r->store->day_status().empty());
    EXPECT_EQ(r->pending_days(), days);
  }
  serve(days);
  {
    auto r = make_runner();
    EXPECT_EQ(r->run_all()["new_days"], 30);
  }
  EXPECT_EQ(marked("ok"), days);
  const auto db = settings.paths("NSE").db_path;
  settings.data_dir = (dir / "clean").string();
  make_runner()->run_all();
  EXPECT_EQ(all_bars(db), all_bars(settings.paths("NSE").db_path));
}

TEST_F(FaultTest, EveningUpdatesAnsweredNotFoundWarnFromTheThirdAndLoseNoDay) {
  settings.start_date = "2024-06-24";
  serve(weekdays(20240624, 20240705));
  ASSERT_FALSE(run_fails(*make_runner()));  // Monday 2024-07-08 before the publish hour: up to Friday
  const double day = 86400;
  // Ten weekday evenings: the newest day moves from Monday 8 to Friday 19 July.
  for (int evening = 1; evening <= 10; ++evening) {
    clock.advance(evening == 6 ? 3 * day : day);
    SCOPED_TRACE(evening);
    LogLines log;
    auto r = make_runner();
    EXPECT_EQ(run_fails(*r), evening >= 3);
    EXPECT_EQ(log.with(not_found_line(evening, "08-07-2024")).size(), evening >= 3 ? 1u : 0u);
    EXPECT_TRUE(marked("holiday").empty());
    EXPECT_EQ(r->pending_days().size(), static_cast<std::size_t>(evening));
  }
  const auto late = weekdays(20240708, 20240719);
  serve(late);
  {
    LogLines log;
    auto r = make_runner();
    EXPECT_FALSE(run_fails(*r));
    EXPECT_TRUE(log.with("not found").empty());
  }
  EXPECT_EQ(marked("ok"), weekdays(20240624, 20240719));
  const auto db = settings.paths("NSE").db_path;
  settings.data_dir = (dir / "clean").string();
  make_runner()->run_all();
  EXPECT_EQ(all_bars(db), all_bars(settings.paths("NSE").db_path));
}

TEST_F(FaultTest, AClockTwoWeeksAheadForOneRunMarksNoHoliday) {
  settings.start_date = "2024-06-24";
  serve(weekdays(20240624, 20240705));
  ASSERT_FALSE(run_fails(*make_runner()));
  const double two_weeks = 14 * 86400;
  clock.advance(two_weeks);  // the PC thinks it is Monday 22 July: ten days seem due
  {
    LogLines log;
    EXPECT_TRUE(run_fails(*make_runner()));
    EXPECT_EQ(log.with(not_found_line(10, "08-07-2024")).size(), 1u);
  }
  EXPECT_TRUE(marked("holiday").empty());
  clock.advance(-two_weeks + 86400);  // put right, a day later: Monday 8 July is published
  serve({20240708});
  auto r = make_runner();
  EXPECT_FALSE(run_fails(*r));
  EXPECT_TRUE(marked("holiday").empty());
  EXPECT_EQ(marked("ok"), weekdays(20240624, 20240708));
  EXPECT_TRUE(r->pending_days().empty());
}

TEST_F(FaultTest, AFileThatIsNotTheDaysIsRefusedAndTheRightOneStoredNextRun) {
  if (!std::filesystem::exists(KESTRIX_REALDATA)) GTEST_SKIP() << "real data folder absent";
  const std::filesystem::path nse = std::filesystem::path(KESTRIX_REALDATA) / "nse_bhav_old";
  const std::string right = util::read_file(nse / "14JUL2020.csv");
  // The file of 13 July with each of its date cells written another way.
  const auto dated = [&](std::string_view cell) {
    std::string text = util::read_file(nse / "13JUL2020.csv");
    for (std::size_t at; (at = text.find("13-Jul-20")) != std::string::npos;) text.replace(at, 9, cell);
    return text;
  };
  struct Case {
    const char* name;
    std::string body;
    std::string line;
  } cases[] = {
      {"the day before", util::read_file(nse / "13JUL2020.csv"),
       "ERROR NSE answered the file of 13-07-2020 for 14-07-2020; it is asked again next run"},
      {"the day before, dated with dots", dated("13.07.2020"),
       "ERROR NSE answered the file of 13-07-2020 for 14-07-2020; it is asked again next run"},
      {"a date in no known form", dated("13th July 2020"),
       "ERROR Could not read bhavcopy for 2020-07-14: the file's trade date \"13th July 2020\" is in no form known "
       "here"},
      {"three years old", util::read_file(nse / "10JUL2017.csv"),
       "ERROR NSE answered the file of 10-07-2017 for 14-07-2020; it is asked again next run"},
      {"a zip of two files",
       testing::make_zip({{"cm14JUL2020bhav.csv", right}, {"cm13JUL2020bhav.csv", util::read_file(nse / "13JUL2020.csv")}}),
       "ERROR NSE answered a zip of 2 price files for 14-07-2020 (cm14JUL2020bhav.csv, cm13JUL2020bhav.csv); it is "
       "asked again next run"},
  };
  // Tuesday 14 July 2020, 20:30 in India.
  clock.set_wall(std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(2020), std::chrono::July,
                                                                   std::chrono::day(14))) +
                 std::chrono::hours(15));
  settings.start_date = "2020-07-14";
  // Only the download is looked at: a real day's files in every format would cost most of the time.
  for (auto& [key, on] : settings.exports) on = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.data_dir = (dir / c.name).string();
    const bool zipped = c.body.starts_with("PK");
    fx->serve_nse_old_day(20200714, zipped ? c.body : testing::make_zip({{"cm14JUL2020bhav.csv", c.body}}));
    {
      LogLines log;
      auto r = make_runner();
      EXPECT_TRUE(run_fails(*r));
      EXPECT_EQ(log.with(c.line).size(), 1u);
      EXPECT_EQ(r->store->day_status()[20200714], "error");
    }
    EXPECT_TRUE(all_bars(settings.paths("NSE").db_path).empty());
    fx->serve_nse_old_day(20200714, testing::make_zip({{"cm14JUL2020bhav.csv", right}}));
    auto r = make_runner();
    EXPECT_FALSE(run_fails(*r));
    EXPECT_EQ(r->store->day_status()[20200714], "ok");
    EXPECT_EQ(all_bars(settings.paths("NSE").db_path).size(), bhavcopy::parse(right, 20200714).size());
  }
}

TEST_F(FaultTest, ADayTheReaderRefusesFailsTheRunAsAFileOfAnotherDayDoes) {
  // Friday 10 May 2024, 20:30 in India; the other days of the week have their files.
  clock.set_wall(util::to_sys_days(20240510) + std::chrono::hours(15));
  settings.start_date = "2024-05-06";
  for (auto& [key, on] : settings.exports) on = false;
  serve(weekdays(20240506, 20240509));
  std::string csv = testing::nse_old_csv(20240510, rows());
  for (std::size_t at; (at = csv.find("10-MAY-2024")) != std::string::npos;) csv.replace(at, 11, "01/09/25");
  fx->serve_nse_old_day(20240510, testing::make_zip({{"cm10MAY2024bhav.csv", csv}}));
  LogLines log;
  auto r = make_runner();
  EXPECT_TRUE(run_fails(*r));
  EXPECT_EQ(log.with("ERROR Could not read bhavcopy for 2024-05-10: the file's trade date \"01/09/25\" is in no "
                     "form known here")
                .size(),
            1u);
  EXPECT_EQ(log.with("ERROR NSE: 1 day(s) could not be downloaded (the file's trade date \"01/09/25\" is in no form "
                     "known here); they are fetched again on the next run")
                .size(),
            1u);
  EXPECT_EQ(marked("ok"), weekdays(20240506, 20240509));
  EXPECT_EQ(marked("error"), std::vector<std::int64_t>{20240510});
}

TEST_F(FaultTest, RowsThatDisagreeAreNamedInOneWarningOfTheirDay) {
  settings.start_date = "2024-05-06";
  const std::int64_t d = 20240506;
  std::string csv = testing::nse_old_csv(d, rows());
  csv += testing::nse_old_csv(d, rows(101)).substr(csv.find('\n') + 1);  // ABC again, at another price
  fx->serve_nse_old_day(d, testing::make_zip({{"x.csv", csv}}));
  LogLines log;
  EXPECT_EQ(make_runner()->download(ist(d)), 1);
  EXPECT_EQ(log.with("WARNING NSE file of 06-05-2024 gives 1 symbol(s) twice with other prices (ABC EQ); the first "
                     "row of each is kept")
                .size(),
            1u);
}

TEST_F(FaultTest, RealFilesShowWhichGapsWereTraded) {
  if (!std::filesystem::exists(KESTRIX_REALDATA)) GTEST_SKIP() << "real data folder absent";
  const std::filesystem::path real = KESTRIX_REALDATA;
  // The share of stored stocks (every series kept) whose previous close on the later day is the
  // earlier day's close. (NSE's EQ rows alone: 1,387 stocks, 100 % and 2.5 %; BSE's rows by scrip
  // code, the groups the reader drops included: 3,108 scrips, 100 % and 4.6 %.)
  struct Case {
    const char* x;
    std::vector<std::pair<std::int64_t, std::string>> files;
    std::int64_t earlier, later, listed;
    double share;
  } cases[] = {
      {"NSE",
       {{20200710, "nse_bhav_old/10JUL2020.csv"}, {20200713, "nse_bhav_old/13JUL2020.csv"}},
       20200710, 20200713, 1711, 1.0},  // a weekend
      {"NSE",
       {{20200713, "nse_bhav_old/13JUL2020.csv"}, {20200714, "nse_bhav_old/14JUL2020.csv"}},
       20200713, 20200714, -1, 1.0},
      {"NSE",
       {{20200710, "nse_bhav_old/10JUL2020.csv"}, {20200714, "nse_bhav_old/14JUL2020.csv"}},
       20200710, 20200714, -1, 0.0356},  // 13 July left out
      {"BSE",
       {{20210430, "bse_bhav_old/EQ300421.CSV"}, {20210503, "bse_bhav_old/EQ030521.CSV"}},
       20210430, 20210503, 2983, 1.0},
      {"BSE",
       {{20210503, "bse_bhav_old/EQ030521.CSV"}, {20210506, "bse_bhav_old/EQ060521_CSV.ZIP"}},
       20210503, 20210506, -1, 0.0389},  // 4 and 5 May left out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.x, c.earlier, c.later));
    store::Store st(dir / fmt::format("{}-{}-{}.db", c.x, c.earlier, c.later));
    for (const auto& [d, file] : c.files) st.save_day(d, bhavcopy::parse(util::read_file(real / file), d, c.x));
    const auto [listed, carried] = st.closes_carried(c.earlier, c.later);
    if (c.listed > 0) {
      EXPECT_EQ(listed, c.listed);
    }
    EXPECT_NEAR(static_cast<double>(carried) / static_cast<double>(listed), c.share, 0.0005);
  }
}

TEST_F(FaultTest, RealBseFilesAroundTradedDaysKeepThemPendingWithAWarning) {
  if (!std::filesystem::exists(KESTRIX_REALDATA)) GTEST_SKIP() << "real data folder absent";
  const std::filesystem::path bse = std::filesystem::path(KESTRIX_REALDATA) / "bse_bhav_old";
  // BSE's own files of Friday 30 April, Monday 3 May and Thursday 6 May 2021 (the last as BSE
  // zips it); BSE's "not found" page for the 4th and 5th, which were trading days; small files
  // for the days after, up to Wednesday 12 May.
  const std::map<std::int64_t, std::string> real = {
      {20210430, util::read_file(bse / "EQ300421.CSV")},
      {20210503, util::read_file(bse / "EQ030521.CSV")},
      {20210506, util::read_file(bse / "EQ060521_CSV.ZIP")}};
  for (const auto& [d, bytes] : real) fx->serve_bse_old_day(d, bytes);
  for (auto d : {20210504, 20210505}) fx->serve(FakeExchange::bse_old_path(d), testing::maintenance_page());
  for (auto d : weekdays(20210507, 20210512))
    fx->serve_bse_day(d, {{.symbol = "500002", .series = "A", .open = 1, .high = 1, .low = 1, .close = 1}});
  settings.bse_start_date = "2021-04-30";
  clock.set_wall(std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(2021), std::chrono::May,
                                                                   std::chrono::day(12))) +
                 std::chrono::hours(15));
  LogLines log;
  auto r = make_runner("BSE");
  EXPECT_EQ(r->download(), 7);
  auto bars_on = [&](std::int64_t d) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(r->store->con(), "SELECT COUNT(*) FROM bars WHERE date = ?", -1, &q, nullptr);
    sqlite3_bind_int64(q, 1, d);
    sqlite3_step(q);
    const std::int64_t n = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    return n;
  };
  const auto status = r->store->day_status();
  EXPECT_EQ(status.count(20210504), 0u);
  EXPECT_EQ(status.count(20210505), 0u);
  for (const auto& [d, bytes] : real) {
    EXPECT_EQ(status.at(d), "ok") << d;
    EXPECT_EQ(bars_on(d), static_cast<std::int64_t>(bhavcopy::parse(bytes, d, "BSE").size())) << d;
  }
  EXPECT_EQ(log.with("WARNING BSE has no file for the 2 days from 04-05-2021 to 05-05-2021 although trading took place "
                     "on at least one of them (the previous closes of 06-05-2021 say so); they are asked again on the "
                     "next run.")
                .size(),
            1u);
  // The weekends around were asked once: the one inside the gap's span only.
  EXPECT_EQ(fx->count(FakeExchange::bse_old_path(20210501)), 0u);
  EXPECT_TRUE(log.with("holiday").empty());
}

}  // namespace
}  // namespace kestrix::pipeline
