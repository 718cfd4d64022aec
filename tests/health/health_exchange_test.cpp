#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
#include "support/fake_clock.hpp"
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
  for (const char* text : {"", "not json", "[]", "\"text\""}) {
    db->set_meta("display_map", text);
    EXPECT_TRUE(e._display().empty()) << text;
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

  // Before the last day a missing day says nothing, an error day does.
  rep = Report();
  Exchange& f = opened(utc(20250110, 15));
  days(weekdays(20250101, 20250110));
  sql("DELETE FROM days WHERE date=20250106");
  day(20250107, "error");
  f.last = 20250110;
  f.check_fresh();
  EXPECT_EQ(lines(), (L{"ok Data is up to date: last trading day 10-01-2025",
                        "fail 1 recent day(s) could not be downloaded or read"}));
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
  EXPECT_TRUE(is_holiday(20261225));
  EXPECT_FALSE(is_holiday(20251225));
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

TEST_F(HealthExchange, NewestBackupAge) {
  const fs::path dir = tmp / "backups";
  const auto backup = [&](const std::string& stamp) { std::ofstream(dir / ("kestrix.sqlite." + stamp + ".bak")) << "x"; };
  const auto run = [&](std::vector<std::string> stamps) {
    rep = Report();
    fs::remove_all(dir);
    if (!stamps.empty()) fs::create_directories(dir);
    for (const auto& st : stamps) backup(st);
    Exchange& e = make(utc(20250120, 15));
    e.check_backup();
    return rep.items().at(0);
  };
  const std::string no_backup = "warn No database backup yet";
  const auto line = [](const HealthFinding& f) { return f.level + " " + f.title; };
  EXPECT_EQ(line(run({})), no_backup);
  EXPECT_EQ(run({}).fix, "A backup is made automatically once a week during an update.");
  fs::create_directories(dir);
  std::ofstream(dir / "other.sqlite.20250119.bak") << "x";
  EXPECT_EQ(line(run({})), no_backup);
  EXPECT_EQ(line(run({"20250106"})), "ok Database backup 14 day(s) old");
  const HealthFinding old = run({"20250105"});
  EXPECT_EQ(line(old), "warn Newest database backup is 15 days old");
  EXPECT_EQ(old.detail, (dir / "kestrix.sqlite.20250105.bak").string());
  EXPECT_EQ(line(run({"20241201", "20250113", "20250101"})), "ok Database backup 7 day(s) old");
  EXPECT_EQ(line(run({"20250121"})), "ok Database backup 0 day(s) old");
  // A name without a valid date proves no backup.
  EXPECT_EQ(line(run({"old", "20241221"})), "warn Newest database backup is 30 days old");
  EXPECT_EQ(line(run({"old", "20251301"})), no_backup);
}

TEST_F(HealthExchange, IntegrityOfAHealthyDatabase) {
  Exchange& e = opened(utc(20250120, 15));
  days(weekdays(20250101, 20250117));
  e.check_integrity();
  EXPECT_EQ(lines(), L{"ok Database integrity OK (0 s)"});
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
