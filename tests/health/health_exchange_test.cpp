#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrix/store/config.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/store/maintenance.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "support/db_damage.hpp"
#include "support/fake_clock.hpp"
#include "support/fault_disk.hpp"
#include "support/files.hpp"

namespace kestrix::health {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Days = std::vector<std::int64_t>;

// A moment given on the UTC clock; India is 5:30 ahead.
std::chrono::system_clock::time_point utc(std::int64_t date, int hour, int minute = 0) {
  return util::to_sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute);
}

// Weekdays from first to last, both included.
Days weekdays(std::int64_t first, std::int64_t last) {
  Days out;
  for (std::int64_t d = first; d <= last; d = util::add_days(d, 1))
    if (util::weekday(d) < 5) out.push_back(d);
  return out;
}

// A clock whose first reading is 0 and every later one the value of `later`.
class JumpClock final : public platform::Clock {
 public:
  explicit JumpClock(double later) : later_(later) {}
  double monotonic() override { return reads_++ == 0 ? 0.0 : later_; }
  std::chrono::system_clock::time_point wall() override { return {}; }
  bool sleep(double, util::Event*) override { return true; }

 private:
  double later_;
  int reads_ = 0;
};

class HealthExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The PC's clock reads UTC, so the local date of a moment is its UTC date.
    setenv("TZ", "UTC0", 1);
    tzset();
  }

  HealthExchange() {
    s.data_dir = tmp.path().string();
    s.start_date = "2025-01-01";
    s.extra_trading_days.clear();
  }

  Exchange& make(std::chrono::system_clock::time_point now, Json prev = Json::object(),
                 platform::Clock* c = nullptr) {
    ex.reset();
    ex = std::make_unique<Exchange>(s, "NSE", rep, std::move(prev), now, SAMPLE, 7, false, nullptr,
                                    c ? *c : clock);
    return *ex;
  }
  // A new, empty database, and the store that writes the test's data into it (a context only
  // reads, as a health check does).
  store::Store& create_db() {
    ex.reset();
    db.reset();
    for (const char* name : {"kestrix.sqlite", "kestrix.sqlite-wal", "kestrix.sqlite-shm"}) fs::remove(tmp / name);
    db = std::make_unique<store::Store>(tmp / "kestrix.sqlite");
    return *db;
  }
  // A context on a new, empty database.
  Exchange& opened(std::chrono::system_clock::time_point now, Json prev = Json::object()) {
    create_db();
    make(now, std::move(prev)).open();
    return *ex;
  }

  void sql(const std::string& text) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db->con(), text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << text;
  }
  void day(std::int64_t date, const char* status = "ok", std::optional<int> rows = 1000) {
    sql(fmt::format("INSERT OR REPLACE INTO days (date, status, rows) VALUES ({}, '{}', {})", date, status,
                    rows ? std::to_string(*rows) : "NULL"));
  }
  void days(const Days& list, const char* status = "ok") {
    for (auto d : list) day(d, status);
  }
  // The findings of this exchange, as "level title".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& f : rep.items()) out.push_back(f.level + " " + f.title);
    return out;
  }
  using L = std::vector<std::string>;

  kestrix::testing::TempDir tmp;
  kestrix::testing::FakeClock clock;
  config::Settings s;
  Report rep;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<Exchange> ex;
};

// ---- Context ---------------------------------------------------------------------------------

TEST_F(HealthExchange, MakingAContextOpensNothingAndOpenSharesTheRunnersStore) {
  {
    Exchange& e = make(utc(20250114, 14, 30));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_EQ(e.store, nullptr);
    EXPECT_EQ(e.p.db_path, tmp / "kestrix.sqlite");
    EXPECT_THROW(e.open(), store::StoreError);  // a check never makes a database
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
  create_db();
  Exchange& e = make(utc(20250114, 14, 30));
  pipeline::Runner& r = e.open();
  EXPECT_EQ(e.r.get(), &r);
  EXPECT_EQ(e.store, r.store.get());
  EXPECT_EQ(e.con, r.store->con());
  EXPECT_TRUE(e.store->read_only());
  e.add(WARN, "Two arguments");
  EXPECT_EQ(rep.items().back(), (HealthFinding{"NSE", "warn", "Two arguments", "", ""}));
  e.close_runner();
  EXPECT_EQ(e.r, nullptr);
  EXPECT_EQ(e.con, nullptr);
}

TEST_F(HealthExchange, DisplaySymbolsOfTheLastExport) {
  Exchange& e = opened(utc(20250114, 14, 30));
  EXPECT_TRUE(e._display().empty());
  const std::string nested = R"({"A": "A", "B": )" + std::string(500000, '[') + std::string(500000, ']') + "}";
  for (const std::string& text : std::vector<std::string>{"", "not json", "[]", "\"text\"", nested}) {
    db->set_meta("display_map", text);
    EXPECT_TRUE(e._display().empty()) << text.substr(0, 20);
  }
  db->set_meta("display_map", R"({"RELIANCE": "RELIANCE", "500325": "RELI", "X": 5})");
  const auto map = e._display();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(*map.find("500325"), "RELI");
  EXPECT_FALSE(map.contains("X"));
}

// ---- Freshness -------------------------------------------------------------------------------

TEST_F(HealthExchange, TwoRecentDaysMissingGiveTheWarning) {
  // Tuesday 14-01-2025 at 20:00 in India, last day Friday 10-01-2025.
  Exchange& e = opened(utc(20250114, 14, 30));
  days(weekdays(20250101, 20250110));
  e.last = 20250110;
  e.check_fresh();
  EXPECT_EQ(lines(), L{"warn 2 weekday(s) after 10-01-2025 not downloaded yet: 13-01-2025, 14-01-2025"});
  EXPECT_EQ(rep.items()[0].fix, "Click Download / Update now (after about 7 PM for today's file).");
}

TEST_F(HealthExchange, TodayIsPendingFromThePublishingHourOfIndia) {
  // The PC's clock reads UTC: at 14:00 UTC it is 19:30 in India, at 12:00 UTC 17:30.
  for (const auto& [hour, want] :
       {std::pair{14, L{"warn 1 weekday(s) after 13-01-2025 not downloaded yet: 14-01-2025"}},
        std::pair{12, L{"ok Data is up to date: last trading day 13-01-2025"}}}) {
    rep = Report();
    Exchange& e = opened(utc(20250114, hour));
    days(weekdays(20250101, 20250113));
    e.last = 20250113;
    e.check_fresh();
    EXPECT_EQ(lines(), want) << hour;
  }
}

TEST_F(HealthExchange, TwoPendingDaysWarnUpToFiveDaysOld) {
  // Pending Monday 06-01 and Tuesday 07-01; the rest of that week counted as holidays.
  for (const auto& [today, want] :
       {std::pair{20250111LL, "warn 2 weekday(s) after 03-01-2025 not downloaded yet: 06-01-2025, 07-01-2025"},
        std::pair{20250112LL, "fail Data is 2 trading days behind (last 03-01-2025)"}}) {
    rep = Report();
    Exchange& e = opened(utc(today, 15));
    days(weekdays(20250101, 20250103));
    days({20250108, 20250109, 20250110}, "holiday");
    e.last = 20250103;
    e.check_fresh();
    EXPECT_EQ(lines(), L{want}) << today;
  }
}

TEST_F(HealthExchange, ThreeOrMorePendingDaysAreBehind) {
  struct Case {
    std::int64_t today;
    std::string title, detail;
  };
  const Case cases[] = {
      {20250113, "Data is 3 trading days behind (last 08-01-2025)", "Missing: 09-01-2025, 10-01-2025, 13-01-2025"},
      {20250122, "Data is 10 trading days behind (last 08-01-2025)",
       "Missing: 09-01-2025, 10-01-2025, 13-01-2025, 14-01-2025, 15-01-2025, 16-01-2025, 17-01-2025, 20-01-2025, "
       "21-01-2025, 22-01-2025"},
      {20250123, "Data is 11 trading days behind (last 08-01-2025)",
       "Missing: 09-01-2025, 10-01-2025, 13-01-2025, 14-01-2025, 15-01-2025, 16-01-2025, 17-01-2025, 20-01-2025, "
       "21-01-2025, 22-01-2025 ..."},
  };
  for (const auto& c : cases) {
    rep = Report();
    Exchange& e = opened(utc(c.today, 15));
    days(weekdays(20250101, 20250108));
    e.last = 20250108;
    e.check_fresh();
    ASSERT_EQ(rep.items().size(), 1u);
    EXPECT_EQ(rep.items()[0], (HealthFinding{"NSE", "fail", c.title, c.detail,
                                              "Click Download / Update now. If it stays behind, send this report."}));
  }
}

TEST_F(HealthExchange, FailedDaysBeforeAndAfterTheLastDay) {
  // An error day after the last: pending and a recent failure.
  Exchange& e = opened(utc(20250113, 15));
  days(weekdays(20250101, 20250110));
  day(20250113, "error");
  e.last = 20250110;
  e.check_fresh();
  EXPECT_EQ(lines(), (L{"warn 1 weekday(s) after 10-01-2025 not downloaded yet: 13-01-2025",
                        "fail 1 recent day(s) could not be downloaded or read"}));
  EXPECT_EQ(rep.items()[1].detail, "13-01-2025");

  // Before the last day an error day is a failure, and a day without a file yet is named.
  rep = Report();
  Exchange& f = opened(utc(20250110, 15));
  days(weekdays(20250101, 20250110));
  sql("DELETE FROM days WHERE date=20250106");
  day(20250107, "error");
  f.last = 20250110;
  f.check_fresh();
  EXPECT_EQ(lines(),
            (L{"warn 1 day inside the history has no file yet: 06-01-2025 (perhaps a holiday); it is asked again on "
               "each update",
               "fail 1 recent day(s) could not be downloaded or read"}));
}

TEST_F(HealthExchange, ADayInsideTheHistoryWithoutAFileIsNamedAtOnceUnlessThePreviousClosesProveAHoliday) {
  // Checked the evening of Friday 17-07-2020; the days of the week are stored but `without`.
  // Every day trades two stocks whose close moves by 1 a day; a stored day's previous close is
  // the close of the day before it that traded (traded_on_hole: whether the days without a file
  // traded).
  s.start_date = "2020-07-13";
  const std::string one =
      "warn 1 day inside the history has no file yet: 16-07-2020 (a trading day); it is asked again on each update";
  struct Case {
    const char* what;
    Days without;
    bool traded_on_hole;
    std::map<std::int64_t, std::string> recorded;
    L want;
    bool prev_closes = true;  // the files give previous closes
  } cases[] = {
      {"withheld the evening before", {20200716}, true, {}, {one}},
      {"two days withheld", {20200715, 20200716}, true, {},
       {"warn 2 days inside the history have no file yet: 15-07-2020 and 16-07-2020 (at least one of them a trading "
        "day); they are asked again on each update"}},
      // Without previous closes nothing tells whether the day traded.
      {"withheld, no previous closes", {20200716}, true, {},
       {"warn 1 day inside the history has no file yet: 16-07-2020 (perhaps a holiday); it is asked again on each "
        "update"},
       false},
      {"a holiday the previous closes prove", {20200716}, false, {}, {"ok Data is up to date: last trading day 17-07-2020"}},
      // Named during an outage, while the days around it were not all in.
      {"named missing, a holiday proven since", {20200716}, false, {{20200716, "traded"}},
       {"ok Data is up to date: last trading day 17-07-2020"}},
      {"named missing, traded", {20200716}, true, {{20200716, "traded"}},
       {"fail 1 day(s) missing from the history: 16-07-2020 (a trading day)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rep = Report();
    create_db();
    std::optional<double> close;  // of the last day that traded
    for (const std::int64_t d : weekdays(20200713, 20200717)) {
      const bool missing = std::find(c.without.begin(), c.without.end(), d) != c.without.end();
      const double today = 100 + util::days_between(20200713, d);
      if (missing && !c.traded_on_hole) continue;
      for (const auto& [sym, base] : {std::pair{"A", 0.0}, std::pair{"B", 50.0}}) {
        if (missing) continue;
        sql(fmt::format("INSERT INTO bars VALUES ('{}', 'EQ', {}, 1, 1, 1, {}, 10, '')", sym, d, today + base));
        if (close && c.prev_closes)
          sql(fmt::format("INSERT INTO prev_close VALUES ('{}', 'EQ', {}, {})", sym, d, *close + base));
      }
      close = today;
      if (!missing) day(d);
    }
    db->set_missing_days(c.recorded);
    Exchange& e = make(utc(20200717, 15));
    e.open();
    e.last = 20200717;
    e.check_fresh();
    EXPECT_EQ(lines(), c.want);
  }
}

TEST_F(HealthExchange, DaysTheUpdateHoldsMissingAreNamedAndNeverUpToDate) {
  // The week of 06-01-2025 is stored but Tuesday (and Wednesday where `without` says so); the
  // update's record says why a day is missing. Each gap is named with the update's judgement:
  // the previous closes show a session somewhere in it, not on which of its days.
  const std::string traded_detail =
      "The update found no file for them although the exchange's previous closes show a session in their gap; each "
      "update asks for them again.";
  struct Case {
    const char* what;
    std::map<std::int64_t, std::string> recorded;
    Days stored;
    std::int64_t today;
    L want;
    std::string detail;
    Days without = {20250107};
    Days failed = {};
  } cases[] = {
      {"a traded day", {{20250107, "traded"}}, {}, 20250110,
       {"fail 1 day(s) missing from the history: 07-01-2025 (a trading day)"}, traded_detail},
      {"two days of one traded gap, the second perhaps a holiday", {{20250107, "traded"}, {20250108, "traded"}}, {},
       20250110,
       {"fail 2 day(s) missing from the history: 07-01-2025 and 08-01-2025 (at least one of them a trading day)"},
       traded_detail, {20250107, 20250108}},
      // Its other day may be the one that traded.
      {"a traded gap with a day that failed otherwise", {{20250107, "traded"}}, {}, 20250110,
       {"fail 1 day(s) missing from the history: 07-01-2025 (perhaps a holiday)",
        "fail 1 recent day(s) could not be downloaded or read"},
       "", {20250107, 20250108}, {20250108}},
      {"the day stored since", {{20250107, "traded"}}, {20250107}, 20250110,
       {"ok Data is up to date: last trading day 10-01-2025"}, ""},
      {"days after the start date", {{20250101, "unfound"}, {20250102, "unfound"}}, {20250107}, 20250110,
       {"warn 2 day(s) missing from the history: 01-01-2025 and 02-01-2025 (perhaps holidays)"},
       "The update found no file for them although they lie after the start date, before the oldest day "
       "downloaded; each update asks for them again."},
      {"both kinds, and a day not out yet", {{20250102, "unfound"}, {20250107, "traded"}}, {}, 20250113,
       {"warn 1 weekday(s) after 10-01-2025 not downloaded yet: 13-01-2025",
        "fail 2 day(s) missing from the history: 02-01-2025 (perhaps a holiday), 07-01-2025 (a trading day)"},
       "The update found no file for them although the exchange's previous closes show a session in their gap or "
       "they lie after the start date, before the oldest day downloaded; each update asks for them again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rep = Report();
    create_db();
    days(weekdays(20250103, 20250110));
    for (const std::int64_t d : c.without) sql(fmt::format("DELETE FROM days WHERE date={}", d));
    days(c.stored);
    days(c.failed, "error");
    db->set_missing_days(c.recorded);
    Exchange& e = make(utc(c.today, 15));
    e.open();
    e.last = 20250110;
    e.check_fresh();
    EXPECT_EQ(lines(), c.want);
    if (!c.detail.empty()) {
      EXPECT_EQ(rep.items().back().detail, c.detail);
      EXPECT_EQ(rep.items().back().fix, "Click Download / Update now. If they stay missing, send this report.");
    }
  }
}

TEST_F(HealthExchange, RecentFailuresReachBack45Days) {
  const std::int64_t today = 20250317;
  for (const auto& [back, want] : {std::pair{45, "fail 1 recent day(s) could not be downloaded or read"},
                                   std::pair{46, "info 1 old day(s) could not be read from the exchange"}}) {
    rep = Report();
    Exchange& e = opened(utc(today, 15));
    day(util::add_days(today, -back), "error");
    e.last = today;
    e.check_fresh();
    EXPECT_EQ(lines(), (L{"ok Data is up to date: last trading day 17-03-2025", want})) << back;
  }
}

TEST_F(HealthExchange, TwelveFailedDaysListTheOldestTen) {
  const Days recent = weekdays(20250303, 20250318);  // 12 weekdays
  const Days old = weekdays(20250106, 20250121);
  ASSERT_EQ(recent.size(), 12u);
  ASSERT_EQ(old.size(), 12u);
  const std::string ten_recent = "03-03-2025, 04-03-2025, 05-03-2025, 06-03-2025, 07-03-2025, 10-03-2025, "
                                 "11-03-2025, 12-03-2025, 13-03-2025, 14-03-2025";
  const std::string ten_old = "06-01-2025, 07-01-2025, 08-01-2025, 09-01-2025, 10-01-2025, 13-01-2025, "
                              "14-01-2025, 15-01-2025, 16-01-2025, 17-01-2025 ...";
  for (const auto& [list, title, detail] :
       {std::tuple{recent, "12 recent day(s) could not be downloaded or read", ten_recent},
        std::tuple{old, "12 old day(s) could not be read from the exchange", ten_old}}) {
    rep = Report();
    Exchange& e = opened(utc(20250320, 15));
    days(list, "error");
    e.last = 20250320;
    e.check_fresh();
    ASSERT_EQ(rep.items().size(), 2u);
    EXPECT_EQ(rep.items()[1].title, title);
    EXPECT_EQ(rep.items()[1].detail, detail);
  }
}

TEST_F(HealthExchange, ListedHolidaysAreNeverPending) {
  // 26-01 is a listed holiday of 2026 only: Monday 26-01-2026, Tuesday 26-01-2027.
  Exchange& e = opened(utc(20260126, 15));
  e.last = 20260123;
  e.check_fresh();
  Exchange& f = opened(utc(20270126, 15));
  f.last = 20270125;
  f.check_fresh();
  EXPECT_EQ(lines(), (L{"ok Data is up to date: last trading day 23-01-2026",
                        "warn 1 weekday(s) after 25-01-2027 not downloaded yet: 26-01-2027"}));
  EXPECT_TRUE(util::is_holiday(20261225));
  EXPECT_FALSE(util::is_holiday(20251225));
}

TEST_F(HealthExchange, NewestDaySize) {
  struct Case {
    std::vector<std::optional<int>> rows;  // newest first
    std::vector<std::string> want;
  };
  const std::optional<int> none;
  const Case cases[] = {
      {{10, 1000, 1000}, {}},
      {{10, 1000, 1000, 1000}, {"warn The file for 20-01-2025 has only 10 rows (usually about 1,000)"}},
      {{699, 1000, 1000, 1000}, {"warn The file for 20-01-2025 has only 699 rows (usually about 1,000)"}},
      {{700, 1000, 1000, 1000}, {"ok Newest day's file complete: 700 rows"}},
      // Ten earlier counts: the usual count is the sixth smallest, not the mean of the middle two.
      {{1200, 1000, 2000, 1000, 2000, 1000, 2000, 1000, 2000, 1000, 2000},
       {"warn The file for 20-01-2025 has only 1,200 rows (usually about 2,000)"}},
      // Only the ten days before the newest count.
      {{1200, 2000, 2000, 2000, 2000, 1000, 1000, 1000, 1000, 1000, 1000, 5000, 5000, 5000, 5000, 5000},
       {"ok Newest day's file complete: 1,200 rows"}},
      {{3, none, 0, none, none}, {"ok Newest day's file complete: 3 rows"}},
      {{none, 5000, 5000, 5000}, {"warn The file for 20-01-2025 has only 0 rows (usually about 5,000)"}},
  };
  for (const auto& c : cases) {
    rep = Report();
    Exchange& e = opened(utc(20250120, 15));
    std::int64_t d = 20250120;
    for (const auto& rows : c.rows) {
      day(d, "ok", rows);
      d = util::add_days(d, -1);
    }
    day(20250121, "error", 9999);
    e.check_last_day_size();
    EXPECT_EQ(lines(), c.want) << c.rows.size();
  }
}

TEST_F(HealthExchange, DaysSinceTheLastCheck) {
  const Days all = weekdays(20250101, 20250228);  // 43 days
  const auto run = [&](Json prev) {
    Exchange& e = opened(utc(20250228, 15), std::move(prev));
    days(all);
    day(20250301, "error");
    e.last = all.back();
    return e.days_since_last_check();
  };
  EXPECT_EQ(run(Json::object()), Days(all.end() - 30, all.end()));
  EXPECT_EQ(run(Json{{"exchanges", {{"BSE", {{"last_day", 20250227}}}}}}), Days(all.end() - 30, all.end()));
  EXPECT_EQ(run(Json{{"exchanges", {{"NSE", Json::object()}}}}), Days(all.end() - 30, all.end()));
  EXPECT_EQ(run(Json{{"exchanges", {{"NSE", {{"last_day", 20250228}}}}}}), Days{20250228});
  EXPECT_EQ(run(Json{{"exchanges", {{"NSE", {{"last_day", 20250225}}}}}}), (Days{20250226, 20250227, 20250228}));
  EXPECT_EQ(run(Json{{"exchanges", {{"NSE", {{"last_day", "20250226"}}}}}}), (Days{20250227, 20250228}));
  EXPECT_THROW(run(Json{{"exchanges", {{"NSE", {{"last_day", 20250226.5}}}}}}), std::invalid_argument);
  EXPECT_THROW(run(Json{{"exchanges", {{"NSE", {{"last_day", "26-02-2025"}}}}}}), std::invalid_argument);
}

// ---- Indices, backup, integrity --------------------------------------------------------------

TEST_F(HealthExchange, IndexDataAgainstStockData) {
  const auto run = [&](int indices, std::int64_t date) {
    rep = Report();
    Exchange& e = opened(utc(20250120, 15));
    for (int i = 0; i < indices; ++i)
      sql(fmt::format("INSERT INTO index_bars VALUES ('Index {}', {}, 1, 1, 1, 1, 0)", i, date));
    sql("INSERT INTO index_bars VALUES ('Old', 20250101, 1, 1, 1, 1, 0)");
    if (indices == 0) sql("DELETE FROM index_bars");
    e.last = 20250117;
    e.check_indices();
    return rep.items().at(0);
  };
  EXPECT_EQ(run(0, 0), (HealthFinding{"NSE", "warn", "No index data yet", "", "Click Download / Update now."}));
  EXPECT_EQ(run(5, 20250116), (HealthFinding{"NSE", "warn", "Indices are up to 16-01-2025, stocks to 17-01-2025",
                                             "The exchange sometimes publishes index files later.",
                                             "Click Download / Update now later in the evening."}));
  EXPECT_EQ(run(37, 20250117).title, "Indices up to date: 37 indices on 17-01-2025");
  EXPECT_EQ(run(2, 20250120).title, "Indices up to date: 2 indices on 20-01-2025");
}

// A backup as the weekly backup leaves it, or as a disk or an interrupted copy leaves it.
enum class Copy { whole, cut_in_half, damaged_inside };

class HealthBackups : public HealthExchange {
 protected:
  fs::path dir() const { return tmp / "backups"; }
  fs::path file(const std::string& stamp) const { return dir() / ("kestrix.sqlite." + stamp + ".bak"); }
  // A backup file: a copy of a small database of this program of a few dozen pages, or one
  // damaged as asked.
  void backup(const std::string& stamp, Copy kind = Copy::whole) {
    const fs::path model = tmp / "model.sqlite";
    if (!fs::exists(model)) {
      { store::Store made(model); }  // this program's tables, as a real backup has
      sqlite3* con = nullptr;
      ASSERT_EQ(sqlite3_open(model.c_str(), &con), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(con,
                             "INSERT INTO days (date, status, rows) VALUES (20250103, 'ok', 1);"
                             "CREATE TABLE t(x INTEGER, y TEXT);"
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                             "INSERT INTO t SELECT i, printf('%0200d', i) FROM n;",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(con);
    }
    fs::create_directories(dir());
    fs::copy_file(model, file(stamp), fs::copy_options::overwrite_existing);
    const auto size = fs::file_size(file(stamp));
    if (kind == Copy::cut_in_half) fs::resize_file(file(stamp), size / 2);
    if (kind == Copy::damaged_inside) {
      // The headers of four b-tree pages near the end; the file's own header and size stay.
      std::fstream f(file(stamp), std::ios::binary | std::ios::in | std::ios::out);
      for (auto page = static_cast<std::streamoff>(size / 4096) - 6, end = page + 4; page < end; ++page) {
        f.seekp(page * 4096);
        f.write(std::string(32, '\xA5').data(), 32);
      }
    }
  }
  // The findings of check_backup of a context on 20-01-2025, deep or not.
  const std::vector<HealthFinding>& checked(bool deep = false) {
    rep = Report();
    ex.reset();
    ex = std::make_unique<Exchange>(s, "NSE", rep, Json::object(), utc(20250120, 15), SAMPLE, 7, deep, nullptr, clock);
    ex->check_backup();
    return rep.items();
  }
  static std::string line(const HealthFinding& f) { return f.level + " " + f.title; }
  L checked_lines(bool deep = false) { return checked_lines_of(checked(deep)); }
  static L checked_lines_of(const std::vector<HealthFinding>& found) {
    L out;
    for (const auto& f : found) out.push_back(line(f));
    return out;
  }
};

TEST_F(HealthBackups, NewestBackupAge) {
  const auto run = [&](const std::vector<std::string>& stamps) {
    fs::remove_all(dir());
    for (const auto& st : stamps) backup(st);
    if (stamps.empty()) fs::create_directories(dir());
    return checked().at(0);
  };
  const std::string no_backup = "warn No database backup yet";
  fs::remove_all(dir());
  EXPECT_EQ(line(checked().at(0)), no_backup);
  EXPECT_EQ(checked().at(0).fix, "A backup is made automatically once a week during an update.");
  fs::create_directories(dir());
  std::ofstream(dir() / "other.sqlite.20250119.bak") << "x";
  EXPECT_EQ(line(checked().at(0)), no_backup);
  EXPECT_EQ(line(run({"20250106"})), "ok Database backup 14 day(s) old");
  const HealthFinding old = run({"20250105"});
  EXPECT_EQ(line(old), "warn Newest database backup is 15 days old");
  EXPECT_EQ(old.detail, file("20250105").string());
  EXPECT_EQ(line(run({"20241201", "20250113", "20250101"})), "ok Database backup 7 day(s) old");
  EXPECT_EQ(line(run({"20250121"})), "ok Database backup 0 day(s) old");
  // A name without a valid date proves no backup.
  fs::remove_all(dir());
  backup("20241221");
  std::ofstream(dir() / "kestrix.sqlite.old.bak") << "x";
  EXPECT_EQ(line(checked().at(0)), "warn Newest database backup is 30 days old");
  std::ofstream(dir() / "kestrix.sqlite.20251301.bak") << "x";
  fs::remove(file("20241221"));
  EXPECT_EQ(line(checked().at(0)), no_backup);
}

// The age reported is that of the backup the restore would use; a newer one it would skip is
// named, and with none usable at all the report says so and what the update does about it. A
// deep check judges with the restore's own quick check, others by the file's header and size.
TEST_F(HealthBackups, BackupsAreJudgedAsTheRestoreJudgesThem) {
  const std::string replaced = "warn Database backup of 20-01-2025 is damaged; the next weekly backup replaces it";
  const struct {
    const char* what;
    std::vector<std::pair<std::string, Copy>> files;
    bool deep;
    L want;
    std::string last_fix;  // of the last finding
  } cases[] = {
      {"the only backup cut in half", {{"20250120", Copy::cut_in_half}}, false,
       {"warn No usable database backup"}, "The next update makes a new one."},
      {"the only backup cut in half, deep", {{"20250120", Copy::cut_in_half}}, true,
       {"warn No usable database backup"}, "The next update makes a new one."},
      {"newest cut in half", {{"20250120", Copy::cut_in_half}, {"20250113", Copy::whole}}, false,
       {replaced, "ok Database backup 7 day(s) old"}, ""},
      // Damage inside the pages passes the header: only a deep check finds it.
      {"newest damaged inside", {{"20250120", Copy::damaged_inside}, {"20250113", Copy::whole}}, false,
       {"ok Database backup 0 day(s) old"}, ""},
      {"newest damaged inside, deep", {{"20250120", Copy::damaged_inside}, {"20250113", Copy::whole}}, true,
       {replaced, "ok Database backup 7 day(s) old"}, ""},
      {"every backup damaged, deep", {{"20250117", Copy::damaged_inside}, {"20250110", Copy::cut_in_half}}, true,
       {"warn No usable database backup"}, "The weekly backup makes a new one at the first update from 24-01-2025."},
      {"every backup damaged a week ago, deep", {{"20250113", Copy::damaged_inside}}, true,
       {"warn No usable database backup"}, "The next update makes a new one."},
      {"an empty file", {{"20250120", Copy::whole}}, false, {"warn No usable database backup"},
       "The next update makes a new one."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    for (const auto& [stamp, kind] : c.files) backup(stamp, kind);
    if (std::string_view(c.what) == "an empty file") fs::resize_file(file("20250120"), 0);
    EXPECT_EQ(checked_lines(c.deep), c.want);
    if (!c.last_fix.empty()) {
      EXPECT_EQ(rep.items().back().fix, c.last_fix);
    }
  }
  // What is wrong with each backup skipped.
  fs::remove_all(dir());
  backup("20250120", Copy::cut_in_half);
  backup("20250117", Copy::damaged_inside);
  checked(true);
  EXPECT_EQ(rep.items().at(0).detail, file("20250120").string() + ": cut short or not a database\n" +
                                          file("20250117").string() + ": fails SQLite's quick check");
  backup("20250113");
  checked(true);
  EXPECT_EQ(rep.items().at(0).detail, file("20250120").string() + ": cut short or not a database");
  EXPECT_EQ(rep.items().at(0).fix, "Nothing to do; if it stays, send this report.");
}

// In a deep check the database is checked first: the backups' quick checks get only the time
// the integrity step has left, and past it a backup is judged by what was seen before.
TEST_F(HealthBackups, TheBackupsGetOnlyTheTimeTheDatabasesCheckLeft) {
  create_db();
  backup("20250120");
  backup("20250113");
  {
    // The newer backup breaks a rule of a long table in its last row: found only by a quick
    // check that runs to its end.
    sqlite3* con = nullptr;
    ASSERT_EQ(sqlite3_open(file("20250120").c_str(), &con), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(con,
                           "CREATE TABLE u (a, b);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                           "INSERT INTO u SELECT i, CASE WHEN i = 20000 THEN NULL ELSE i END FROM n;"
                           "PRAGMA writable_schema = ON;"
                           "UPDATE sqlite_schema SET sql = 'CREATE TABLE u (a, b NOT NULL)' WHERE name = 'u';"
                           "PRAGMA writable_schema = OFF;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(con);
  }
  for (const double took : {0.0, 121.0}) {
    SCOPED_TRACE(took);
    rep = Report();
    ex = std::make_unique<Exchange>(s, "NSE", rep, Json::object(), utc(20250120, 15), SAMPLE, 7, true, nullptr, clock);
    ex->check_integrity();
    clock.advance(took);  // the database's own check took that long
    ex->check_backup();
    EXPECT_EQ(rep.items().at(0).title, "Database integrity OK (0 s)");
    EXPECT_EQ(line(rep.items().back()),
              took == 0 ? "ok Database backup 7 day(s) old" : "ok Database backup 0 day(s) old");
  }
}

// Backups on a drive where SQLite cannot make their side files are read as they stand; a file
// of the other exchange named like a backup is named as such and never counts.
TEST_F(HealthBackups, ReadOnlyPlacesAndOtherDatabasesAreToldApart) {
  backup("20250113");
  fs::create_directory(file("20250113").string() + "-wal");  // stands in for a read-only drive
  EXPECT_EQ(checked_lines(true), L{"ok Database backup 7 day(s) old"});
  {
    store::Store bse(file("20250120"));
    bse.set_meta(maintenance::EXCHANGE_KEY, "BSE");
  }
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep);
    EXPECT_EQ(checked_lines(deep),
              (L{"warn kestrix.sqlite.20250120.bak in the backups folder is not a backup of the NSE database; it is "
                 "never restored",
                 "ok Database backup 7 day(s) old"}));
    EXPECT_EQ(rep.items().at(0).detail,
              file("20250120").string() + ": not a backup of the NSE database: it is the BSE database");
  }
  // An empty database without a mark (an earlier version's, of either exchange) is no backup
  // of anything: the older one is the backup the restore would use.
  fs::remove(file("20250120"));
  { store::Store empty(file("20250120")); }
  EXPECT_EQ(checked_lines(false), (L{"warn Database backup of 20-01-2025 holds no stored day; it is never restored",
                                     "ok Database backup 7 day(s) old"}));
  EXPECT_EQ(rep.items().at(0).detail, file("20250120").string() + ": it holds no stored day");
}

// The damaged database's finding promises a restore only with a backup the restore would use,
// and names its date; without one it says what the next update does instead.
TEST_F(HealthBackups, TheDamageFindingPromisesOnlyARestoreThatWillHappen) {
  const auto damaged = [&](bool deep) {
    rep = Report();
    ex.reset();
    create_db();
    sql("CREATE TABLE t (a, b)");
    sql("INSERT INTO t VALUES (1, NULL)");
    sql("PRAGMA writable_schema = ON");
    sql("UPDATE sqlite_schema SET sql = 'CREATE TABLE t (a, b NOT NULL)' WHERE name = 't'");
    sql("PRAGMA writable_schema = OFF");
    ex = std::make_unique<Exchange>(s, "NSE", rep, Json::object(), utc(20250120, 15), SAMPLE, 7, deep, nullptr, clock);
    ex->open();
    ex->check_integrity();
    return rep.items().at(0);
  };
  fs::remove_all(dir());
  backup("20250120", Copy::damaged_inside);
  backup("20250113");
  EXPECT_EQ(line(damaged(false)),
            "fail Database integrity problem: kestrix.sqlite is damaged; the newest good backup (13-01-2025) is "
            "restored at the next update");
  backup("20250113", Copy::cut_in_half);
  const HealthFinding none = damaged(true);
  EXPECT_EQ(line(none), "fail Database integrity problem: kestrix.sqlite is damaged and there is no good backup to "
                        "restore");
  EXPECT_EQ(none.fix, "The next update cannot repair it: it goes on with the damaged database as it is and ends "
                      "with an error. Send this report. To start again from the exchange's files, close the program, move kestrix.sqlite "
                      "out of the data folder and click Download / Update now: the whole history is downloaded "
                      "again.");
  // The backups' finding of the same check then points at the database.
  ex->check_backup();
  EXPECT_EQ(line(rep.items().back()), "warn No usable database backup");
  EXPECT_EQ(rep.items().back().fix, "A new backup can only be made of a sound database: see the database problem "
                                    "above.");
  EXPECT_TRUE(fs::exists(maintenance::damaged_flag(ex->p.db_path)));
}

TEST_F(HealthExchange, IntegrityOfAHealthyDatabase) {
  Exchange& e = opened(utc(20250120, 15));
  days(weekdays(20250101, 20250117));
  e.check_integrity();
  EXPECT_EQ(lines(), L{"ok Database integrity OK (0 s)"});
}

// A database marked damaged by an error a query met gets the check that can see such damage: an
// index that no longer matches its table passes the quick check, and was called OK beside the mark.
TEST_F(HealthExchange, AMarkedDatabaseGetsTheFullCheck) {
  create_db();
  for (int i = 0; i < 20; ++i) sql(fmt::format("INSERT INTO names VALUES ('S{}', 'N', 'I')", i));
  db.reset();
  testing::unmatch_names_index(tmp / "kestrix.sqlite", 3);
  const auto checked = [&] {
    rep = Report();
    make(utc(20250120, 15)).open();
    ex->check_integrity();
    return rep.items().at(0).level + " " + rep.items().at(0).title;
  };
  EXPECT_EQ(checked(), "ok Database integrity OK (0 s)") << "the quick check cannot see it";
  std::ofstream(maintenance::damaged_flag(tmp / "kestrix.sqlite")) << "2025-01-20";
  EXPECT_EQ(checked(), "fail Database integrity problem: kestrix.sqlite is damaged and there is no backup to restore");
}

// --health --full reads the database and its newest backup in full, which finds an index that
// no longer matches its table; the normal report keeps the quick check, which passes both.
TEST_F(HealthBackups, AFullCheckReadsTheDatabaseAndTheNewestBackupInFull) {
  create_db();
  day(20250117);
  for (int i = 0; i < 20; ++i) sql(fmt::format("INSERT INTO names VALUES ('S{}', 'N', 'I')", i));
  db.reset();
  testing::unmatch_names_index(tmp / "kestrix.sqlite", 3);
  backup("20250113");
  fs::copy_file(tmp / "kestrix.sqlite", file("20250120"));
  const auto run = [&](bool full) {
    rep = Report();
    ex.reset();
    ex = std::make_unique<Exchange>(s, "NSE", rep, Json::object(), utc(20250120, 15), SAMPLE, 7, true, nullptr, clock);
    ex->full_check = full;
    ex->open();
    ex->check_integrity();
    ex->check_backup();
    return checked_lines_of(rep.items());
  };
  EXPECT_EQ(run(false), (L{"ok Database integrity OK (0 s)", "ok Database backup 0 day(s) old"}));
  EXPECT_EQ(run(true),
            (L{"fail Database integrity problem: kestrix.sqlite is damaged; the newest good backup (13-01-2025) is "
               "restored at the next update",
               "warn Database backup of 20-01-2025 is damaged; the next weekly backup replaces it",
               "ok Database backup 7 day(s) old (kestrix.sqlite.20250113.bak passes SQLite's full integrity check)"}));
  EXPECT_NE(rep.items().at(1).detail.find("fails SQLite's integrity check"), std::string::npos);
}

// A verdict remembered beside the backups only spares reading a file nobody is about to use:
// --health --full reads each backup it would call good as it stands now, and records what it
// found; a backup damaged in place after its check (size and time kept) is named damaged.
TEST_F(HealthBackups, AFullRunReadsTheBackupsWhateverIsRemembered) {
  create_db();
  backup("20250113");
  backup("20250120", Copy::damaged_inside);
  const auto stamp = [&](const std::string& date) {
    struct stat sb {};
    EXPECT_EQ(::stat(file(date).c_str(), &sb), 0);
    return fmt::format("kestrix.sqlite.{}.bak\t{}\t{}", date, sb.st_size,
                       static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec);
  };
  const fs::path verdicts = dir() / "kestrix.sqlite.checked";
  std::ofstream(verdicts) << stamp("20250113") << "\n" << stamp("20250120") << "\n";
  rep = Report();
  ex.reset();
  ex = std::make_unique<Exchange>(s, "NSE", rep, Json::object(), utc(20250120, 15), SAMPLE, 7, true, nullptr, clock);
  ex->full_check = true;
  ex->check_backup();
  EXPECT_EQ(checked_lines_of(rep.items()),
            (L{"warn Database backup of 20-01-2025 is damaged; the next weekly backup replaces it",
               "ok Database backup 7 day(s) old (kestrix.sqlite.20250113.bak passes SQLite's full integrity check)"}));
  std::ifstream in(verdicts);
  const std::string lines{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(lines.find(stamp("20250120") + "\tdamaged\tfails SQLite's integrity check\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(stamp("20250113") + "\n"), std::string::npos) << lines;
  // Recorded bad, it is never the backup the restore would use.
  EXPECT_EQ(maintenance::restorable_backup(tmp / "kestrix.sqlite", "NSE"), file("20250113"));
}

// A bad verdict remembered of a backup is a hint, not a ban: the report says the restore tries
// it after the others, reads it again (as the restore does) when no other would serve, and a
// full run reads it again whatever is remembered, recording what it found.
TEST_F(HealthBackups, ABackupRecordedBadIsReadAgainBeforeItIsCalledBad) {
  create_db();
  const fs::path verdicts = dir() / "kestrix.sqlite.checked";
  const auto recorded_bad = [&](const std::string& date) {
    struct stat sb {};
    ASSERT_EQ(::stat(file(date).c_str(), &sb), 0);
    std::ofstream(verdicts) << fmt::format("kestrix.sqlite.{}.bak\t{}\t{}\tunreadable\tit cannot be read: "
                                           "Input/output error\n",
                                           date, sb.st_size,
                                           static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 +
                                               sb.st_mtim.tv_nsec);
  };
  backup("20250113");
  backup("20250120");  // its bytes are good: the read error has passed
  recorded_bad("20250120");
  EXPECT_EQ(checked_lines(true),
            (L{"warn Database backup of 20-01-2025 could not be read when it was last checked; the restore tries it "
               "again after the others",
               "ok Database backup 7 day(s) old"}));
  EXPECT_EQ(rep.items().at(0).detail,
            file("20250120").string() + ": it cannot be read: Input/output error (when it was last checked)");

  // The only backup: read again as the restore would, it is the one used.
  fs::remove(file("20250113"));
  EXPECT_EQ(checked_lines(true), L{"ok Database backup 0 day(s) old"});

  // A full run reads it whatever is remembered, and records what it found: the bad verdict goes.
  backup("20250113");
  recorded_bad("20250120");
  rep = Report();
  ex.reset();
  ex = std::make_unique<Exchange>(s, "NSE", rep, Json::object(), utc(20250120, 15), SAMPLE, 7, true, nullptr, clock);
  ex->full_check = true;
  ex->check_backup();
  EXPECT_EQ(checked_lines_of(rep.items()),
            L{"ok Database backup 0 day(s) old (kestrix.sqlite.20250120.bak passes SQLite's full integrity check)"});
  std::ifstream in(verdicts);
  const std::string lines{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(lines.find("unreadable"), std::string::npos) << lines;
  EXPECT_NE(lines.find("kestrix.sqlite.20250120.bak\t"), std::string::npos) << lines;
}

// A database the drive does not give whole (SQLite calls what it cannot read damage) is named
// as a read error, with what the next update does: it checks the marked file again and restores
// only if it still cannot be read.
TEST_F(HealthBackups, ADatabaseTheDriveCannotReadIsNamedAsSuch) {
  backup("20250113");
  create_db();
  sql("CREATE TABLE t (a, b)");
  sql("INSERT INTO t VALUES (1, NULL)");
  sql("PRAGMA writable_schema = ON");
  sql("UPDATE sqlite_schema SET sql = 'CREATE TABLE t (a, b NOT NULL)' WHERE name = 't'");
  sql("PRAGMA writable_schema = OFF");
  ex = std::make_unique<Exchange>(s, "NSE", rep, Json::object(), utc(20250120, 15), SAMPLE, 7, true, nullptr, clock);
  ex->open();
  kestrix::testing::FaultDisk disk;
  const fs::path db = fs::absolute(ex->p.db_path);
  disk.read_with = [&](int fd, void* buf, std::size_t n) -> ssize_t {
    std::error_code ec;
    if (fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) == db) return errno = EIO, -1;
    return ::read(fd, buf, n);
  };
  ex->check_integrity();
  const HealthFinding f = rep.items().at(0);
  EXPECT_EQ(f.level + " " + f.title,
            "fail Database kestrix.sqlite cannot be read: Input/output error; the next update checks it again and, "
            "if it still cannot be read, restores the newest good backup (13-01-2025)");
  EXPECT_EQ(f.title.find("damaged"), std::string::npos);
  EXPECT_TRUE(fs::exists(maintenance::damaged_flag(ex->p.db_path))) << "the next update checks it again";
}

// Many files the restore passes over are one finding with their count and the first few.
TEST_F(HealthBackups, ManyUnusableBackupsAreOneFinding) {
  backup("20241230");
  for (int d = 1; d <= 10; ++d) backup(fmt::format("202501{:02}", d), Copy::cut_in_half);
  const auto& found = checked();
  ASSERT_EQ(found.size(), 2u) << ::testing::PrintToString(checked_lines());
  EXPECT_EQ(line(found[0]), "warn 10 files in the backups folder cannot be used; the restore passes over them");
  EXPECT_EQ(std::count(found[0].detail.begin(), found[0].detail.end(), '\n'), 8) << found[0].detail;
  EXPECT_NE(found[0].detail.find("kestrix.sqlite.20250110.bak: cut short or not a database"), std::string::npos);
  EXPECT_TRUE(found[0].detail.ends_with("... and 2 more")) << found[0].detail;
  EXPECT_EQ(line(found[1]), "warn Newest database backup is 21 days old");
}

// A backups folder the next update cannot use says why, as the update's error line does: once,
// in General, as both exchanges share it. A name taken in it is the one database's finding.
TEST_F(HealthBackups, ABackupsFolderThatCannotBeUsedSaysWhy) {
  const auto general_lines = [&] {
    Report general;
    _check_backups_folder(s, general);
    L out;
    for (const auto& f : general.items()) out.push_back(f.section + " " + line(f));
    return out;
  };
  fs::create_directory_symlink("/media/kestrix-drive-away/backups", dir());
  EXPECT_EQ(general_lines(), L{"General warn The weekly backup cannot be made: backups is a link to "
                               "/media/kestrix-drive-away/backups, which cannot be found"});
  EXPECT_EQ(checked_lines(), L{}) << "said once, in General";
  fs::remove(dir());
  std::ofstream(dir()) << "x";
  EXPECT_EQ(general_lines(), L{"General warn The weekly backup cannot be made: backups is a file, not a folder"});
  fs::remove(dir());
  {
    // A drive mounted read-only under the folder.
    kestrix::testing::FaultDisk disk;
    disk.fault = [&](std::string_view op, const fs::path& p) { return op == "access" && p == dir() ? EROFS : 0; };
    backup("20250113");
    EXPECT_EQ(general_lines(), L{"General warn The weekly backup cannot be made: the backups folder cannot take new "
                                 "files (Read-only file system)"});
    EXPECT_EQ(checked_lines(), L{"ok Database backup 7 day(s) old"});
    fs::remove_all(dir());
  }
  EXPECT_EQ(general_lines(), L{});
  backup("20250113");
  fs::create_directories(file("20250120") / "inside");
  EXPECT_EQ(checked_lines(), (L{"warn The weekly backup cannot be made: backups/kestrix.sqlite.20250120.bak is in the "
                                "way (a folder)",
                                "ok Database backup 7 day(s) old"}));
  EXPECT_EQ(checked().at(0).fix, "Move it out of the backups folder, and the backup is made at the next update.");
}

TEST_F(HealthExchange, IntegrityCheckStopsAtTheTimeLimit) {
  JumpClock slow(121.0);
  create_db();
  make(utc(20250120, 15), Json::object(), &slow).open();
  sql("BEGIN");
  for (int i = 0; i < 20000; ++i)
    sql(fmt::format("INSERT INTO index_bars VALUES ('Index {}', 20250101, 1, 1, 1, 1, 0)", i));
  sql("COMMIT");
  ex->check_integrity();
  EXPECT_EQ(rep.items().at(0), (HealthFinding{"NSE", "info", "Database integrity check skipped (took over 2 minutes)",
                                              "", "The weekly automatic check still runs during updates."}));
}

TEST_F(HealthExchange, IntegrityProblemsShowTheFirstCut) {
  Exchange& e = opened(utc(20250120, 15));
  const std::string column(400, 'c');
  sql(fmt::format("CREATE TABLE t (a, {} )", column));
  sql("INSERT INTO t VALUES (1, NULL), (2, NULL)");
  sql("PRAGMA writable_schema = ON");
  sql(fmt::format("UPDATE sqlite_schema SET sql = 'CREATE TABLE t (a, {} NOT NULL)' WHERE name = 't'", column));
  sql("PRAGMA writable_schema = OFF");
  e.check_integrity();
  ASSERT_EQ(rep.items().size(), 1u);
  const HealthFinding& f = rep.items()[0];
  EXPECT_EQ(f.level + " " + f.title,
            "fail Database integrity problem: kestrix.sqlite is damaged and there is no backup to restore");
  EXPECT_EQ(f.detail.size(), 300u);
  EXPECT_TRUE(f.detail.starts_with("NULL value in t.ccc")) << f.detail;
  EXPECT_TRUE(fs::exists(maintenance::damaged_flag(e.p.db_path)));  // the next update restores
}

TEST_F(HealthExchange, AMissingDatabaseCannotBeChecked) {
  Exchange& e = make(utc(20250120, 15));
  e.check_integrity();
  ASSERT_EQ(rep.items().size(), 1u);
  EXPECT_EQ(rep.items()[0].title, "Database could not be opened for checking");
  EXPECT_EQ(rep.items()[0].level, "fail");
  EXPECT_FALSE(rep.items()[0].detail.empty());
  EXPECT_FALSE(fs::exists(e.p.db_path));
}

}  // namespace
}  // namespace kestrix::health
