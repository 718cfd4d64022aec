// Shared fixtures of the maintenance tests: a private data folder with a small database, a clock
// whose date the test sets, the maintenance log, and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "kestrix/logging.hpp"
#include "kestrix/store/maintenance.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/event.hpp"
#include "support/fault_disk.hpp"
#include "support/log_capture.hpp"

namespace kestrix::maintenance::testing {

namespace fs = std::filesystem;

// Local noon of a YYYYMMDD date as the test sets it; monotonic time moves only by sleeps.
class DateClock final : public platform::Clock {
 public:
  void set_date(std::int64_t date) {
    std::tm tm{};
    tm.tm_year = util::year_of(date) - 1900;
    tm.tm_mon = util::month_of(date) - 1;
    tm.tm_mday = util::day_of(date);
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    std::lock_guard lock(mu_);
    wall_ = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
  double monotonic() override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  std::chrono::system_clock::time_point wall() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  bool sleep(double seconds, util::Event* stop) override {
    if (stop && stop->is_set()) return false;
    std::lock_guard lock(mu_);
    sleeps_.push_back(seconds);
    mono_ += seconds;
    return true;
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  double mono_ = 1000;
  std::chrono::system_clock::time_point wall_;
  std::vector<double> sleeps_;
};

// The lines logged on "kestrix.maintenance" while it lives.
struct MaintLog : kestrix::testing::LogCapture {
  MaintLog() : LogCapture("kestrix.maintenance") {}
};

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs SQL on a connection of its own. Fails the test on an error.
inline void sql(const fs::path& db, const std::string& text) {
  sqlite3* con = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &con), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(con, text.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(con);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The one integer that a query gives, or -1 on any error.
inline std::int64_t sql_int(const fs::path& db, const std::string& query) {
  sqlite3* con = nullptr;
  std::int64_t v = -1;
  if (sqlite3_open_v2(db.c_str(), &con, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(con, query.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(con);
  return v;
}

// 0 when f returns, -1 with errno set from the filesystem_error it throws.
template <class F>
int as_call(F&& f) {
  try {
    f();
    return 0;
  } catch (const fs::filesystem_error& e) {
    errno = e.code().value();
    return -1;
  }
}

// Whether p is the temporary file of a whole write (".<name>.tmp.<...>").
inline bool whole_write(const fs::path& p) { return p.filename().string().starts_with("."); }

// A fresh data folder per test with the NSE database holding `rows` rows in table t; the
// date is 13 January 2025 on the test's clock, and every drive has 100 GB free.
class MaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "maint_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    clock_.set_date(20250113);
    set_timing(timing());
    space_is(hundred_gb);
    // What earlier tests' checks noted for the exit status is not this test's.
    take_unrestorable();
    take_failed_backups();
  }
  void TearDown() override {
    wait_for_checks();
    set_timing(Timing{});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The clock of the test.
  Timing timing() {
    Timing t;
    t.clock = &clock_;
    return t;
  }
  // 100 GB free on every drive.
  static fs::space_info hundred_gb(const fs::path&) {
    fs::space_info s{};
    s.capacity = s.free = s.available = 100'000'000'000;
    return s;
  }

  // Stand-ins for the disk in the form of std::filesystem's calls (which throw
  // filesystem_error): the free space of every drive, and the renames and removals of the
  // backups' own files (not the temporary files of whole writes, whose names start with ".").
  void space_is(std::function<fs::space_info(const fs::path&)> f) {
    if (!f) return void(disk_.space_of = {});
    disk_.space_of = [f = std::move(f)](const fs::path& p, fs::space_info& out) {
      return as_call([&] { out = f(p); });
    };
  }
  void rename_is(std::function<void(const fs::path&, const fs::path&)> f) {
    if (!f) return void(disk_.rename_with = {});
    disk_.rename_with = [this, f = std::move(f)](const fs::path& a, const fs::path& b, unsigned flags) {
      if (whole_write(a)) return disk_.base().rename(a, b, flags);
      return as_call([&] { f(a, b); });
    };
  }
  void remove_is(std::function<bool(const fs::path&)> f) {
    if (!f) return void(disk_.remove_with = {});
    disk_.remove_with = [this, f = std::move(f)](const fs::path& p) {
      if (whole_write(p)) return disk_.base().remove(p);
      bool there = true;
      const int rc = as_call([&] { there = f(p); });
      return rc != 0 || there ? rc : (errno = ENOENT, -1);
    };
  }
  // Stand-ins for one read(2) and one write(2) of the byte copies (the backup's and the
  // restore's); every other write goes to the disk.
  void read_is(std::function<long(int fd, void* buf, std::size_t n)> f) {
    if (!f) return void(disk_.read_with = {});
    disk_.read_with = [f = std::move(f)](int fd, void* buf, std::size_t n) { return static_cast<ssize_t>(f(fd, buf, n)); };
  }
  void write_is(std::function<long(int fd, const void* buf, std::size_t n)> f) {
    if (!f) return void(disk_.write_with = {});
    disk_.write_with = [this, f = std::move(f)](int fd, std::string_view bytes, const fs::path& p, off_t at) {
      const std::string name = p.filename().string();
      if (!name.ends_with(".bak.part") && name.find(".restore.") == std::string::npos)
        return disk_.base().write(fd, bytes, p, at);
      while (!bytes.empty()) {
        const long n = f(fd, bytes.data(), bytes.size());
        if (n < 0) return -1;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return 0;
    };
  }

  // The reads (through the disk) of one file go as f says; every other read is the disk's.
  void reads_of(const fs::path& file, std::function<long(int fd, void* buf, std::size_t n)> f) {
    read_is([file, f = std::move(f)](int fd, void* buf, std::size_t n) -> long {
      std::error_code ec;
      if (fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) == fs::absolute(file)) return f(fd, buf, n);
      return ::read(fd, buf, n);
    });
  }
  // Reads of the file fail with EIO from `from` bytes into it on: a stretch of a drive that
  // gives read errors.
  void unreadable_from(const fs::path& file, off_t from) {
    reads_of(file, [from](int fd, void* buf, std::size_t n) -> long {
      if (::lseek(fd, 0, SEEK_CUR) >= from) return errno = EIO, -1;
      return ::read(fd, buf, n);
    });
  }

  // The disk as SetUp leaves it: the real one with 100 GB free on every drive.
  void plain_disk() {
    space_is(hundred_gb);
    rename_is({});
    remove_is({});
    read_is({});
    write_is({});
  }

  // The test's disk, for the stand-ins above.
  kestrix::testing::FaultDisk disk_;

  fs::path db() const { return dir_ / "kestrix.sqlite"; }
  fs::path bdir() const { return dir_ / "backups"; }
  fs::path bak(const std::string& date) const { return bdir() / ("kestrix.sqlite." + date + ".bak"); }

  // A real store database holding one stored day and n rows of about 200 bytes each in table t.
  void make_db(int rows = 500) {
    { store::Store s(db()); }
    sql(db(), "INSERT INTO days (date, status, rows) VALUES (20250110, 'ok', 1);"
              "CREATE TABLE t(x INTEGER, y TEXT);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(rows) + ") INSERT INTO t SELECT i, printf('%0200d', i) FROM n;");
  }

  // Overwrites the headers of four pages near the end of the file, which table t's b-tree
  // uses; the schema on the first pages stays readable.
  void corrupt(const fs::path& p) {
    const auto pages = static_cast<std::streamoff>(fs::file_size(p) / 4096);
    ASSERT_GT(pages, 10);
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    for (std::streamoff page = pages - 6; page < pages - 2; ++page) {
      f.seekp(page * 4096);
      f.write(std::string(32, '\xA5').data(), 32);
    }
  }

  // An index that no longer matches its table (its definition changed under it): SQLite's quick
  // check passes the file, the full integrity check does not.
  void index_damage(const fs::path& p) {
    sql(p, "CREATE TABLE t2 (a, b);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
           "INSERT INTO t2 SELECT i, 1000 - i FROM n;"
           "CREATE INDEX i2 ON t2 (a); PRAGMA writable_schema = ON;"
           "UPDATE sqlite_schema SET sql = 'CREATE INDEX i2 ON t2 (b)' WHERE name = 'i2';"
           "PRAGMA writable_schema = OFF;");
  }

  // A backup file that passes the quick check: a copy of the current database.
  void good_backup(const std::string& date) {
    fs::create_directories(bdir());
    fs::copy_file(db(), bak(date), fs::copy_options::overwrite_existing);
  }

  // Damage inside the pages of a backup after its check: its size and time stay, so that a
  // verdict remembered of it still holds.
  void rot(const fs::path& p) {
    const auto when = fs::last_write_time(p);
    corrupt(p);
    fs::last_write_time(p, when);
  }

  // A verdict remembered beside the backups for the backup of that date as it stands now: good,
  // or bad ("damaged" or "unreadable") with a cause.
  void remembered(const std::string& date, const std::string& bad = "", const std::string& cause = "x") {
    struct stat sb {};
    ASSERT_EQ(::stat(bak(date).c_str(), &sb), 0);
    std::ofstream out(bdir() / "kestrix.sqlite.checked", std::ios::app);
    out << bak(date).filename().string() << '\t' << sb.st_size << '\t'
        << static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
    if (!bad.empty()) out << '\t' << bad << '\t' << cause;
    out << '\n';
  }
  std::string verdicts() const { return read_bytes(bdir() / "kestrix.sqlite.checked"); }

  fs::path dir_;
  DateClock clock_;
};

}  // namespace kestrix::maintenance::testing
