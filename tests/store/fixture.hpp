// Shared fixtures of the store tests: a private folder per test, day rows, and raw SQL.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/exchange/bhavcopy.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/store/store.hpp"

namespace kestrix::store::testing {

// A fresh folder per test, removed afterwards.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "store_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path db_path() const { return dir_ / "kestrix.sqlite"; }

  std::filesystem::path dir_;
};

// The lines logged on "kestrix.store" while it lives, as "LEVEL message".
class StoreLog {
 public:
  StoreLog() {
    id_ = logging::add_handler([this](const logging::Record& r) {
      if (r.logger != "kestrix.store") return;
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(logging::level_name(r.level)) + " " + std::string(r.message));
    });
  }
  ~StoreLog() { logging::remove_handler(id_); }
  StoreLog(const StoreLog&) = delete;
  StoreLog& operator=(const StoreLog&) = delete;
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  int id_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline bhavcopy::DayRow row(std::string symbol, std::string series, std::int64_t date, double close,
                            std::string isin = "", std::string name = "", std::string ticker = "",
                            std::optional<double> prev = std::nullopt) {
  bhavcopy::DayRow r;
  r.symbol = std::move(symbol);
  r.series = std::move(series);
  r.date = date;
  r.open = close - 1;
  r.high = close + 2;
  r.low = close - 2;
  r.close = close;
  r.volume = static_cast<std::int64_t>(close * 10);
  r.isin = std::move(isin);
  r.name = std::move(name);
  r.ticker = std::move(ticker);
  r.prev = prev;
  return r;
}

// Runs SQL on a connection; fails the test on error.
inline void sql(sqlite3* con, const std::string& text) {
  char* err = nullptr;
  int rc = sqlite3_exec(con, text.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  ASSERT_EQ(rc, SQLITE_OK) << msg << " in: " << text;
}

// The rows of a query as texts joined by "|" (NULL as "NULL").
inline std::vector<std::string> rows(sqlite3* con, const std::string& text) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(con, text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(con) << " in: " << text;
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) line += "|";
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      line += p ? p : "NULL";
    }
    out.push_back(line);
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace kestrix::store::testing
