// Evening after evening against a local exchange whose prices move every day and which
// publishes some files late: late days are fetched and never written off, real holidays are.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"

namespace kestrix::pipeline {
namespace {

using testing::FakeExchange;
using testing::FakeResponse;
using testing::LogLines;
using testing::weekdays;

// The exchange's sessions: every weekday but its holidays. A day's close moves with the
// sessions since 2024-01-01, and its previous close is the close of the session before.
struct Sessions {
  std::set<std::int64_t> holidays;
  std::set<std::int64_t> weekend;  // weekend sessions

  bool traded(std::int64_t d) const {
    return (util::weekday(d) < 5 && !holidays.contains(d)) || weekend.contains(d);
  }
  std::int64_t before(std::int64_t d) const {
    do d = util::add_days(d, -1);
    while (!traded(d));
    return d;
  }
  static double close(int stock, std::int64_t d) {
    return 100.0 * (stock + 1) + 0.25 * util::days_between(20240101, d);
  }
  std::vector<testing::BhavRow> rows(const std::string& x, std::int64_t d) const {
    std::vector<testing::BhavRow> out;
    for (int k = 0; k < 3; ++k) {
      const double c = close(k, d);
      out.push_back({.symbol = x == "BSE" ? std::to_string(500001 + k) : std::string("STK") + char('A' + k),
                     .series = x == "BSE" ? "A" : "EQ",
                     .open = c,
                     .high = c + 1,
                     .low = c - 1,
                     .close = c,
                     .volume = 100,
                     .prev = close(k, before(d))});
    }
    return out;
  }
};

class LateDaysTest : public testing::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    fx->serve("/api/corporates-corporateActions", FakeResponse::json("[]"));
    fx->serve("/nsearchives/content/equities/symbolchange.csv", FakeResponse::ok("SYMBOL,OLD,NEW,DATE\n"));
    // BSE answers a file it does not have with a web page.
    fx->serve_prefix(std::string(FakeExchange::BSE_WWW_PREFIX) + "/download/BhavCopy/Equity/",
                     testing::maintenance_page());
    for (auto& [key, on] : settings.exports) on = false;  // the evenings store; the export comes at the end
  }
  void publish(const std::string& x, std::int64_t d) {
    if (x == "BSE")
      fx->serve_bse_day(d, sessions.rows(x, d));
    else
      fx->serve_nse_day(d, sessions.rows(x, d));
  }
  // The evening of day d, 20:30 in India.
  void evening(std::int64_t d) { clock.set_wall(util::to_sys_days(d) + std::chrono::hours(15)); }
  // One evening's update: whether it failed for its download (status 1).
  bool update(const std::string& x) {
    auto r = make_runner(x);
    try {
      r->run_all();
      return false;
    } catch (const DownloadFailed&) {
      return true;
    }
  }
  std::map<std::int64_t, std::string> status(const std::string& x) {
    store::Store st(settings.paths(x).db_path);
    return st.day_status();
  }
  std::size_t asked(const std::string& x, std::int64_t d) const {
    return fx->count(x == "BSE" ? FakeExchange::bse_old_path(d) : FakeExchange::nse_old_path(d)) +
           fx->count(x == "BSE" ? FakeExchange::bse_udiff_path(d) : FakeExchange::nse_udiff_path(d));
  }
  // The day's file taken away again: NSE answers "not found", BSE its page.
  void withhold(const std::string& x, std::int64_t d) {
    const bool bse = x == "BSE";
    for (const std::string& path : {bse ? FakeExchange::bse_old_path(d) : FakeExchange::nse_old_path(d),
                                    bse ? FakeExchange::bse_udiff_path(d) : FakeExchange::nse_udiff_path(d)})
      fx->remove(path);
  }
  // Every stored close equals the exchange's, for each of the days.
  void expect_prices(const std::string& x, const std::vector<std::int64_t>& days) {
    store::Store st(settings.paths(x).db_path);
    for (int k = 0; k < 3; ++k) {
      const std::string sym = sessions.rows(x, days.front())[k].symbol;
      const auto closes = st.closes(sym, days.front(), days.back());
      ASSERT_EQ(closes.size(), days.size()) << sym;
      for (std::size_t i = 0; i < days.size(); ++i) {
        EXPECT_EQ(closes[i].date, days[i]);
        EXPECT_EQ(closes[i].close, Sessions::close(k, days[i])) << sym << " " << days[i];
      }
    }
  }
  // The dates in each stock file of every format ("CSV/STKA.csv" ...) after a run that exports
  // them all.
  std::map<std::string, std::set<std::int64_t>> format_dates(const std::string& x) {
    for (auto& [key, on] : settings.exports) on = true;
    auto r = make_runner(x);
    r->run_all();
    const std::filesystem::path root = r->p.export_root() / "Stocks";
    std::map<std::string, std::set<std::int64_t>> out;
    const std::regex text_date("(?:^|,)(\\d{8})[,;]|^(\\d{4})-(\\d{2})-(\\d{2}),");
    for (const auto& f : std::filesystem::recursive_directory_iterator(root)) {
      const std::string name = std::filesystem::relative(f.path(), root).string();
      const std::string file = f.path().filename().string();
      if (name.starts_with("MetaStock/") && file.starts_with("F") && file.ends_with(".DAT")) {
        for (const auto& row : exporters::metastock::metastock_tail(f.path(), 100000)) out[name].insert(row.date);
        continue;
      }
      const bool stock_text = name.starts_with("CSV/") || name.starts_with("CorvTool/") ||
                              (name.starts_with("AmiBroker/") && file.ends_with(".txt") && !file.starts_with("_")) ||
                              (name.starts_with("NinjaTrader8/01_") && file.ends_with(".Last.txt"));
      if (!stock_text) continue;
      std::istringstream in(util::read_file(f.path()));
      auto& dates = out[name];
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, text_date)) continue;
        dates.insert(m[1].matched ? std::stoll(m[1]) : std::stoll(std::string(m[2]) + std::string(m[3]) + std::string(m[4])));
      }
    }
    return out;
  }

  Sessions sessions;
};

TEST_F(LateDaysTest, AFourDayOutageWhoseBacklogComesThreeEveningsAfterTheNewDaysLosesNothing) {
  settings.start_date = "2024-06-03";
  const auto outage = weekdays(20240610, 20240613);
  const std::string warning =
      "WARNING NSE has no file for the 4 days from 10-06-2024 to 13-06-2024 although trading took place on at least "
      "one of them (the previous closes of 14-06-2024 say so); they are asked again on the next run.";
  for (std::int64_t e : weekdays(20240607, 20240621)) {
    SCOPED_TRACE(e);
    evening(e);
    if (e == 20240607)
      for (auto d : weekdays(20240603, 20240607)) publish("NSE", d);
    else if (e == 20240619)
      for (auto d : outage) publish("NSE", d);  // the backlog, three evenings after the new days
    if (e >= 20240614) publish("NSE", e);
    LogLines log;
    // The newest three days answered "not found"; then a traded day more than five days old.
    const bool fails = e == 20240612 || e == 20240613 || e == 20240617 || e == 20240618;
    EXPECT_EQ(update("NSE"), fails);
    EXPECT_EQ(log.with(warning).size(), e == 20240617 || e == 20240618 ? 1u : 0u);
    for (const auto& [d, st] : status("NSE")) EXPECT_NE(st, "holiday") << d;
  }
  const auto all = weekdays(20240603, 20240621);
  std::map<std::int64_t, std::string> want;
  for (auto d : all) want[d] = "ok";
  EXPECT_EQ(status("NSE"), want);
  expect_prices("NSE", all);
  // A run in which the backlog came before any export: the files hold the four days.
  const auto files = format_dates("NSE");
  EXPECT_EQ(files.size(), 15u);  // three stocks in five formats
  for (const auto& [name, dates] : files) EXPECT_EQ(dates, std::set<std::int64_t>(all.begin(), all.end())) << name;
}

TEST_F(LateDaysTest, AListedHolidayInsideAnOutageIsNotCountedAsATradingDay) {
  // Tuesday 3 March 2026 is a listed holiday; the files around it stay out for a while.
  sessions.holidays = {20260303};
  struct Case {
    const char* what;
    std::vector<std::int64_t> out;
    std::string line;
  } cases[] = {
      {"the rest of the week", {20260302, 20260304, 20260305, 20260306},
       "WARNING NSE has no file for the 4 days from 02-03-2026 to 06-03-2026 although trading took place on at "
       "least one of them (the previous closes of 09-03-2026 say so); they are asked again on the next run."},
      {"the day before it", {20260302},
       "WARNING NSE has no file for 02-03-2026 although it was a trading day (the previous closes of 04-03-2026 say "
       "so); it is asked again on the next run."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings.data_dir = (dir / c.what).string();
    settings.start_date = "2026-02-23";
    for (std::int64_t d = 20260223; d <= 20260310; d = util::add_days(d, 1))
      if (sessions.traded(d)) publish("NSE", d);
    for (auto d : c.out) withhold("NSE", d);
    evening(20260310);
    LogLines log;
    EXPECT_TRUE(update("NSE"));
    EXPECT_EQ(log.with(c.line).size(), 1u) << ::testing::PrintToString(log.with("has no file"));
    EXPECT_EQ(log.with("has no file").size(), 1u);
    store::Store st(settings.paths("NSE").db_path);
    std::map<std::int64_t, std::string> recorded;
    for (auto d : c.out) recorded[d] = "traded";
    EXPECT_EQ(st.missing_days(), recorded);
  }
}

TEST_F(LateDaysTest, ADayLateForSevenEveningsIsStoredWhenItComesAndNeverAHoliday) {
  settings.start_date = settings.bse_start_date = "2024-06-03";
  const std::int64_t late = 20240611;
  for (const std::string x : {"NSE", "BSE"}) {
    SCOPED_TRACE(x);
    for (auto& [key, on] : settings.exports) on = false;
    for (std::int64_t e : weekdays(20240607, 20240621)) {
      SCOPED_TRACE(e);
      evening(e);
      if (e == 20240607)
        for (auto d : weekdays(20240603, 20240607)) publish(x, d);
      if (e != late) publish(x, e);
      if (e == 20240620) publish(x, late);  // seven evenings late
      LogLines log;
      const bool old = e >= 20240617 && e < 20240620;  // more than five days without its file
      // Inside the history from the next evening: named at once, failing the run only once old.
      const bool inside = e > late && e < 20240620;
      EXPECT_EQ(update(x), old);
      EXPECT_EQ(log.with(fmt::format("WARNING {} has no file for 11-06-2024 although it was a trading day (the "
                                     "previous closes of 12-06-2024 say so); it is asked again on the next run.",
                                     x))
                    .size(),
                old ? 1u : 0u);
      EXPECT_EQ(log.with(fmt::format("WARNING {}: 1 day inside the history has no file yet: 11-06-2024 (a trading "
                                     "day); it is asked again on each update.",
                                     x))
                    .size(),
                inside && !old ? 1u : 0u);
      if (e == 20240610) {
        EXPECT_EQ(log.with("INFO Update: 1 new trading day(s) since 07-06-2024").size(), 1u);
      }
      // The Status box's mark: noted while the day waits, gone once it came.
      const auto waiting = store::Store(settings.paths(x).db_path).get_meta(store::DAYS_WAITING_KEY);
      if (inside && !old) {
        EXPECT_EQ(waiting, "[20240611]");
      }
      if (e <= late || e >= 20240620) {
        EXPECT_EQ(waiting, "[]");
      }
      const auto st = status(x);
      EXPECT_EQ(st.count(late), e >= 20240620 ? 1u : 0u);
      if (st.count(late)) {
        EXPECT_EQ(st.at(late), "ok");
      }
    }
    expect_prices(x, weekdays(20240603, 20240621));
    const auto files = format_dates(x);
    EXPECT_EQ(files.size(), 15u);
    for (const auto& [name, dates] : files) EXPECT_TRUE(dates.contains(late)) << name;
  }
}

TEST_F(LateDaysTest, AHolidayNamedMissingDuringAnOutageIsMissingNoMoreOnceThePreviousClosesProveIt) {
  // Monday 20-05-2024 is a holiday. The files of 13-05 to 17-05 come only on the evening of the
  // 22nd; the new days come each evening. On the 21st the gap from 10-05 to 21-05 shows trading,
  // so its days are named missing, the holiday among them; from the 22nd its own gap proves it.
  settings.start_date = "2024-05-06";
  sessions.holidays = {20240520};
  const auto backlog = weekdays(20240513, 20240517);
  for (std::int64_t e : weekdays(20240510, 20240528)) {
    SCOPED_TRACE(e);
    evening(e);
    if (e == 20240510)
      for (auto d : weekdays(20240506, 20240510)) publish("NSE", d);
    if (e == 20240522)
      for (auto d : backlog) publish("NSE", d);
    if (e >= 20240521) publish("NSE", e);
    LogLines log;
    update("NSE");
    EXPECT_EQ(store::Store(settings.paths("NSE").db_path).missing_days().contains(20240520), e == 20240521);
    // Neither missing nor waiting for its file: the holiday age only decides when it is marked.
    if (e >= 20240522 && e < 20240527) {
      EXPECT_TRUE(log.with("20-05-2024").empty()) << log.with("20-05-2024")[0];
    }
    const auto st = status("NSE");
    EXPECT_EQ(st.contains(20240520) ? st.at(20240520) : "", e >= 20240527 ? "holiday" : "");
  }
}

TEST_F(LateDaysTest, TheTradingDayBeforeAHolidayWithheldIsNeverCalledATradingDayWithTheHoliday) {
  // Wednesday 17-04-2024 is a holiday; the file of Tuesday 16-04 comes late. The previous closes
  // of 18-04 show that one of the two days traded, not which: neither is called a trading day
  // alone. Once 16-04 is in, the closes of 18-04 prove 17-04 a holiday.
  settings.start_date = "2024-04-08";
  sessions.holidays = {20240417};
  for (std::int64_t e : weekdays(20240412, 20240419)) {
    SCOPED_TRACE(e);
    evening(e);
    if (e == 20240412)
      for (auto d : weekdays(20240408, 20240412)) publish("NSE", d);
    if (e != 20240416 && sessions.traded(e)) publish("NSE", e);
    if (e == 20240419) publish("NSE", 20240416);
    LogLines log;
    update("NSE");
    EXPECT_EQ(log.with("inside the history").size(), e == 20240418 ? 1u : 0u);
    if (e == 20240418) {
      EXPECT_EQ(log.with("WARNING NSE: 2 days inside the history have no file yet: 16-04-2024 and 17-04-2024 (at "
                         "least one of them a trading day); they are asked again on each update.")
                    .size(),
                1u)
          << ::testing::PrintToString(log.with("inside the history"));
    }
  }
  EXPECT_EQ(status("NSE").at(20240416), "ok");
}

TEST_F(LateDaysTest, RealHolidaysAreMarkedWithinTheHolidayAgeAndThreeDaysAndNotAskedAgain) {
  // Two holidays in one week; BSE answers each with its page, NSE with 404.
  settings.start_date = settings.bse_start_date = "2024-06-03";
  sessions.holidays = {20240612, 20240613};
  for (const std::string x : {"NSE", "BSE"}) {
    SCOPED_TRACE(x);
    std::map<std::int64_t, std::size_t> asks;
    for (std::int64_t e : weekdays(20240607, 20240625)) {
      SCOPED_TRACE(e);
      evening(e);
      if (e == 20240607)
        for (auto d : weekdays(20240603, 20240607)) publish(x, d);
      if (sessions.traded(e)) publish(x, e);
      LogLines log;
      EXPECT_FALSE(update(x));
      EXPECT_TRUE(log.with("12-06-2024 although").empty());
      EXPECT_TRUE(log.with("13-06-2024 although").empty());
      EXPECT_TRUE(log.with("no file yet").empty());
      const auto st = status(x);
      for (auto h : sessions.holidays) {
        // Marked once more than five days old, at the latest three days after that.
        if (util::days_between(h, e) > HOLIDAY_AFTER_DAYS + 3) {
          ASSERT_EQ(st.count(h), 1u) << h;
          EXPECT_EQ(st.at(h), "holiday");
        }
        if (st.count(h) && !asks.contains(h)) {
          asks[h] = asked(x, h);
          EXPECT_EQ(log.with(fmt::format("INFO {}: {} was a holiday", x, util::format_date(h, "%d-%m-%Y"))).size(),
                    1u);
        }
      }
    }
    // Not asked again once marked.
    for (auto [h, n] : asks) EXPECT_EQ(asked(x, h), n) << h;
    EXPECT_EQ(asks.size(), 2u);
  }
}

TEST_F(LateDaysTest, AnUnlistedWeekendSessionIsStoredAndTheHolidayBesideItProven) {
  // Saturday 8 June traded (the settings do not list it), Monday 10 June did not.
  settings.start_date = "2024-06-03";
  sessions.weekend = {20240608};
  sessions.holidays = {20240610};
  for (std::int64_t d = 20240603; d <= 20240617; d = util::add_days(d, 1))
    if (sessions.traded(d)) publish("NSE", d);
  evening(20240617);
  LogLines log;
  EXPECT_FALSE(update("NSE"));
  EXPECT_EQ(log.with("INFO NSE has a file for Saturday 08-06-2024; it is stored as a trading day").size(), 1u);
  EXPECT_EQ(log.with("INFO NSE: 10-06-2024 was a holiday (the previous closes of 11-06-2024 are the closes of "
                     "08-06-2024)")
                .size(),
            1u);
  EXPECT_EQ(asked("NSE", 20240609), 1u);  // the Sunday, once
  const auto st = status("NSE");
  EXPECT_EQ(st.at(20240608), "ok");
  EXPECT_EQ(st.at(20240610), "holiday");
  expect_prices("NSE", {20240607, 20240608, 20240611});
  for (const auto& [name, dates] : format_dates("NSE")) EXPECT_TRUE(dates.contains(20240608)) << name;
}

TEST_F(LateDaysTest, ABseFirstDownloadFromBeforeTheArchiveFindsItsStart) {
  // BSE's archive starts on Friday 1 March 2024; the start date lies months before it.
  settings.bse_start_date = "2023-10-02";
  evening(20240614);
  const auto archive = weekdays(20240301, 20240614);
  for (auto d : archive) publish("BSE", d);
  {
    LogLines log;
    EXPECT_FALSE(update("BSE"));
    EXPECT_EQ(log.with("WARNING BSE: no files found for 60 weekdays before 20240301").size(), 1u);
  }
  evening(20240617);
  publish("BSE", 20240617);
  fx->clear_log();
  EXPECT_FALSE(update("BSE"));
  for (const auto& req : fx->requests()) {
    if (req.path.find("/BhavCopy/") == std::string::npos) continue;
    const std::size_t at = req.path.find("EQ");
    ASSERT_NE(at, std::string::npos) << req.path;
    const std::string ddmmyy = req.path.substr(at + 2, 6);
    const std::int64_t d = util::ymd(2000 + std::stoi(ddmmyy.substr(4)), std::stoi(ddmmyy.substr(2, 2)),
                                     std::stoi(ddmmyy.substr(0, 2)));
    EXPECT_LE(util::days_between(d, 20240617), 5) << req.path;
  }
}

TEST_F(LateDaysTest, AFirstUpdateFromTwentyWeekdaysBeforeTheArchiveAsksForThemOnce) {
  // The archive begins on Monday 1 April 2024, four weeks after the start date: NSE answers the
  // days before it "not found", BSE its page.
  const auto before = weekdays(20240304, 20240329);
  ASSERT_EQ(before.size(), 20u);
  for (const std::string x : {"NSE", "BSE"}) {
    SCOPED_TRACE(x);
    settings.data_dir = (dir / x).string();
    settings.start_date = settings.bse_start_date = "2024-03-04";
    for (auto d : weekdays(20240401, 20240614)) publish(x, d);
    evening(20240614);
    {
      LogLines log;
      EXPECT_FALSE(update(x));
      EXPECT_EQ(log.with(fmt::format("WARNING {}: no files found for the 20 days from the start date 04-03-2024 to "
                                     "29-03-2024 - the free archive starts on 01-04-2024; they are not asked again.",
                                     x))
                    .size(),
                1u);
      EXPECT_TRUE(log.with("has no file").empty());
    }
    evening(20240617);
    publish(x, 20240617);
    {
      LogLines log;
      EXPECT_FALSE(update(x));
      EXPECT_TRUE(log.with("earlier trading day").empty());
    }
    for (auto d : before) EXPECT_EQ(asked(x, d), 1u) << d;
    EXPECT_EQ(status(x).begin()->first, 20240401);
    // Moved further back, the start date asks for every day before the archive once more: what
    // was found held from the old start date on. Saturday 2 March 2024 is a listed session.
    settings.start_date = settings.bse_start_date = "2024-02-26";
    {
      LogLines log;
      EXPECT_FALSE(update(x));
      EXPECT_EQ(log.with("INFO Update: 26 earlier trading day(s) to fetch before 01-04-2024").size(), 1u);
      EXPECT_EQ(log.with("no files found for the 26 days from the start date 26-02-2024 to 29-03-2024 - the free "
                         "archive starts on 01-04-2024")
                    .size(),
                1u);
      EXPECT_TRUE(log.with("earlier trading day(s) added").empty());
    }
    for (auto d : before) EXPECT_EQ(asked(x, d), 2u) << d;
    EXPECT_EQ(asked(x, 20240302), 1u);
  }
}

// An outage that answers "not found" for everything while an earlier start date asks its days is
// no archive start: the oldest stored day's file is asked again and does not come, so the days
// stay pending and are stored once the exchange serves again.
TEST_F(LateDaysTest, AnOutageAtAnEarlierStartDateLosesNoDay) {
  const auto before = weekdays(20240304, 20240329);
  const auto after = weekdays(20240401, 20240614);
  settings.start_date = "2024-04-01";
  for (auto d : after) publish("NSE", d);
  evening(20240614);
  EXPECT_FALSE(update("NSE"));
  settings.start_date = "2024-03-04";
  for (auto d : after) withhold("NSE", d);
  evening(20240617);
  {
    LogLines log;
    EXPECT_TRUE(update("NSE"));
    EXPECT_TRUE(log.with("the free archive starts").empty());
    EXPECT_EQ(log.with("INFO NSE: no file came again for 01-04-2024, the oldest day stored").size(), 1u);
  }
  for (auto d : before) publish("NSE", d);
  for (auto d : after) publish("NSE", d);
  publish("NSE", 20240617);
  evening(20240618);
  EXPECT_FALSE(update("NSE"));
  for (auto d : before) EXPECT_EQ(status("NSE").at(d), "ok") << d;
}

TEST_F(LateDaysTest, AFirstDownloadWhoseOldestDaysComeAsPagesNamesThemAndFails) {
  // NSE's site shows a page for the first eleven days of the history; the files after them come.
  settings.start_date = "2024-05-01";
  const auto paged = weekdays(20240501, 20240515);
  ASSERT_EQ(paged.size(), 11u);
  for (auto d : weekdays(20240516, 20240617)) publish("NSE", d);
  for (auto d : paged) fx->serve(FakeExchange::nse_old_path(d), testing::maintenance_page());
  const std::string warning =
      "WARNING NSE has no file for the 11 days from 01-05-2024 to 15-05-2024; they are asked again on the next run.";
  for (std::int64_t e : {20240614, 20240617}) {
    SCOPED_TRACE(e);
    evening(e);
    LogLines log;
    EXPECT_TRUE(update("NSE"));
    EXPECT_EQ(log.with(warning).size(), 1u);
    for (auto d : paged) EXPECT_EQ(status("NSE").count(d), 0u) << d;
    store::Store st(settings.paths("NSE").db_path);
    std::map<std::int64_t, std::string> recorded;
    for (auto d : paged) recorded[d] = "unfound";
    EXPECT_EQ(st.missing_days(), recorded);
  }
  for (auto d : paged) EXPECT_EQ(asked("NSE", d), 2u) << d;
  // The files come: stored, and nothing is left to warn about or to record.
  for (auto d : paged) publish("NSE", d);
  evening(20240618);
  publish("NSE", 20240618);
  LogLines log;
  EXPECT_FALSE(update("NSE"));
  EXPECT_EQ(log.with("INFO Update: 1 new trading day(s) since 17-06-2024 and 11 earlier trading day(s) to fetch "
                     "before 16-05-2024")
                .size(),
            1u);
  EXPECT_EQ(log.with("INFO Update: 11 earlier trading day(s) added before 16-05-2024").size(), 1u);
  expect_prices("NSE", weekdays(20240501, 20240618));
  store::Store st(settings.paths("NSE").db_path);
  EXPECT_TRUE(st.missing_days().empty());
}

TEST_F(LateDaysTest, AnOutageBelowTheOldestBseDayIsNotTakenForTheArchivesStart) {
  // A first download during which BSE's site goes down: every day below 3 June answers a page,
  // and so does 3 June when asked again.
  settings.bse_start_date = "2024-01-01";
  evening(20240614);
  for (auto d : weekdays(20240603, 20240614)) publish("BSE", d);
  const std::string first = testing::make_zip({{"EQ030624.CSV", testing::bse_old_csv(20240603, sessions.rows("BSE", 20240603))}});
  fx->serve(FakeExchange::bse_old_path(20240603), {FakeResponse::ok(first), testing::maintenance_page()});
  LogLines log;
  EXPECT_TRUE(update("BSE"));
  EXPECT_EQ(log.with("INFO BSE: no file came again for 03-06-2024, the oldest day stored").size(), 1u);
  EXPECT_TRUE(log.with("the free archive starts").empty());
  // The days below it (two listed Saturday sessions among them) are named once, and asked again
  // on the next run.
  EXPECT_EQ(log.with("WARNING BSE has no file for the 112 days from 01-01-2024 to 31-05-2024; they are asked again "
                     "on the next run.")
                .size(),
            1u);
  auto r = make_runner("BSE");
  EXPECT_EQ(r->_history_floor(), 0);
  EXPECT_EQ(r->pending_days().front(), 20240101);
  for (const auto& [d, st] : status("BSE")) EXPECT_NE(st, "holiday") << d;
}

}  // namespace
}  // namespace kestrix::pipeline
