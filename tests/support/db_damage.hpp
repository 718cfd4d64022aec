// Damage planted in a test database, of the kinds a real disk or a crash leaves.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace kestrix::testing {

// Deletes n rows of `names` behind the back of its primary-key index, so that the index names rows
// that are gone: "database disk image is malformed" for a query that meets them, which SQLite's
// quick check does not see (PRAGMA integrity_check does).
inline void unmatch_names_index(const std::filesystem::path& db, int n) {
  const auto run = [&](const std::string& sql) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err);
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(c);
    ASSERT_EQ(rc, SQLITE_OK) << msg << " in " << sql;
  };
  // Each step on a connection of its own, so that the next one reads the schema as changed.
  run("PRAGMA wal_checkpoint(TRUNCATE); CREATE TABLE keep_root AS SELECT rootpage FROM sqlite_master WHERE name = "
      "'sqlite_autoindex_names_1'; PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE names "
      "(symbol TEXT, name TEXT, isin TEXT)' WHERE name = 'names'; DELETE FROM sqlite_master WHERE name = "
      "'sqlite_autoindex_names_1'; PRAGMA writable_schema = OFF;");
  run("DELETE FROM names WHERE rowid IN (SELECT rowid FROM names LIMIT " + std::to_string(n) + ")");
  run("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE names (symbol TEXT PRIMARY KEY, "
      "name TEXT, isin TEXT)' WHERE name = 'names'; INSERT INTO sqlite_master SELECT 'index', "
      "'sqlite_autoindex_names_1', 'names', rootpage, NULL FROM keep_root; PRAGMA writable_schema = OFF;");
  run("DROP TABLE keep_root");
}

}  // namespace kestrix::testing
