// A health check context over a small exchange database of its own, for the accuracy checks.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrix/accuracy/accuracy.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"

namespace kestrix::accuracy::testing {

using Json = nlohmann::ordered_json;

class AccuracyDb : public ::testing::Test {
 protected:
  AccuracyDb() { s.data_dir = tmp.path().string(); }

  // The NSE context, opened on the data folder's database (made on first use). Like a health
  // check it only reads; the test's data goes in through db().
  health::Exchange& ctx() {
    if (!ex) {
      db();
      ex = std::make_unique<health::Exchange>(s, "NSE", rep, prev, now, sample, seed, false, nullptr, clock);
      ex->open();
    }
    return *ex;
  }
  // A writing store on the same database.
  store::Store& db() {
    if (!writer) writer = std::make_unique<store::Store>(s.paths("NSE").db_path);
    return *writer;
  }

  void sql(const std::string& text) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db().con(), text.c_str(), nullptr, nullptr, &err);
    ASSERT_EQ(rc, SQLITE_OK) << (err ? err : "") << "\n" << text;
    sqlite3_free(err);
  }
  void bar(const std::string& sym, std::int64_t date, double open, double close, const std::string& series = "EQ") {
    sql(fmt::format("INSERT INTO bars (symbol, series, date, open, high, low, close, volume, isin) "
                    "VALUES ('{}', '{}', {}, {}, {}, {}, {}, 1000, 'INE000000000')",
                    sym, series, date, open, std::max(open, close), std::min(open, close), close));
  }
  void day(std::int64_t date, const char* status = "ok") {
    sql(fmt::format("INSERT OR REPLACE INTO days (date, status, rows) VALUES ({}, '{}', 1000)", date, status));
  }
  void action(const std::string& sym, std::int64_t ex_date, double factor, const std::string& subject = "") {
    db().add_corp_actions({{sym, ex_date, "split", factor, subject}});
  }
  void prev_close(const std::string& sym, std::int64_t date, double prev, const std::string& series = "EQ") {
    sql(fmt::format("INSERT INTO prev_close (symbol, series, date, prev) VALUES ('{}', '{}', {}, {})", sym, series,
                    date, prev));
  }
  void change(const std::string& old, const std::string& new_, std::int64_t date) {
    db().set_symbol_changes({{old, new_, date}});
  }
  void commit() { db().commit(); }

  // The accuracy step over the data so far; last is the newest "ok" day unless set.
  ExchangeAccuracy& acc(std::optional<std::int64_t> last = std::nullopt) {
    commit();
    health::Exchange& e = ctx();
    e.last = last ? *last : db().last_ok_day().value_or(0);
    // The context keeps its engine for its life; a test that adds data between two steps
    // wants it worked out again.
    e._pieces.reset();
    e._smap.reset();
    e._events = {};
    step = std::make_unique<ExchangeAccuracy>(e);
    return *step;
  }

  // Findings as "level title".
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& f : rep.items()) out.push_back(f.level + " " + f.title);
    return out;
  }
  const health::HealthFinding& only() const {
    EXPECT_EQ(rep.items().size(), 1u);
    return rep.items().back();
  }

  kestrix::testing::TempDir tmp;
  kestrix::testing::FakeClock clock;
  config::Settings s;
  health::Report rep;
  Json prev = Json::object();
  std::chrono::system_clock::time_point now = util::to_sys_days(20240301) + std::chrono::hours(12);
  int sample = health::SAMPLE;
  std::optional<std::uint64_t> seed = 7;
  std::unique_ptr<store::Store> writer;
  std::unique_ptr<health::Exchange> ex;
  std::unique_ptr<ExchangeAccuracy> step;
};

}  // namespace kestrix::accuracy::testing
