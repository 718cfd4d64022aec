// One prepared statement on a connection held outside the Store class: the health and accuracy
// checks' own read-only connections, and the few statements the export layout runs on the store's.
#pragma once

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kestrix/store/store.hpp"

namespace kestrix::store {

// Parameters are bound in order from the first; every failure is a StoreError
// "<what> query failed: <the connection's error>", or the connection's error alone when what is
// empty.
class Query {
 public:
  Query(sqlite3* con, const std::string& sql, std::string_view what = {}) : con_(con), what_(what) {
    if (const int rc = sqlite3_prepare_v2(con, sql.c_str(), -1, &st_, nullptr); rc != SQLITE_OK) fail(rc);
  }
  ~Query() { sqlite3_finalize(st_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(std::int64_t v) {
    check(sqlite3_bind_int64(st_, ++n_, v));
    return *this;
  }
  Query& bind(const std::string& v) {
    check(sqlite3_bind_text(st_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Query& bind(const std::vector<std::string>& vs) {
    for (const auto& v : vs) bind(v);
    return *this;
  }
  // True while a row is there.
  bool step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail(rc);
    return false;
  }
  bool null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  // 0 for NULL.
  std::int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
  // NaN for NULL.
  double real(int col) const { return null(col) ? NAN : sqlite3_column_double(st_, col); }
  // "" for NULL.
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))) : std::string();
  }

 private:
  void check(int rc) const {
    if (rc != SQLITE_OK) fail(rc);
  }
  [[noreturn]] void fail(int rc) const {
    if (what_.empty()) throw StoreError(rc, sqlite3_errmsg(con_));
    throw StoreError(rc, fmt::format("{} query failed: {}", what_, sqlite3_errmsg(con_)));
  }
  sqlite3* con_;
  std::string_view what_;
  sqlite3_stmt* st_ = nullptr;
  int n_ = 0;
};

}  // namespace kestrix::store
