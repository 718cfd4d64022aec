// The cause a failed run's line names: a database its file system will not let grow, met for
// real through SQLite, and the errors that show no cause.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>

#include "kestrix/run/cause.hpp"
#include "kestrix/store/store.hpp"
#include "support/fault_disk.hpp"
#include "support/files.hpp"

namespace kestrix::job {
namespace {

namespace fs = std::filesystem;

// The folder `point` shown in the mount table as a FAT drive mounted through FUSE.
struct FatMount {
  fs::path point;
  testing::FaultDisk disk;
  explicit FatMount(fs::path p) : point(std::move(p)) {
    disk.mounts_with = [this](std::string& out) {
      struct stat st {};
      ::stat(point.c_str(), &st);
      out = fmt::format("1 0 {0}:{1} / / rw - ext4 /dev/sda1 rw\n2 1 {0}:{1} / {2} rw - fuse.fusefat fusefat rw\n",
                        major(st.st_dev), minor(st.st_dev), point.string());
      return 0;
    };
  }
};

// The database's shared-memory file cannot be made longer (here the process's file-size limit
// refuses, as a FAT drive through FUSE refuses to make any file longer): the line names the
// cause, the drive and the refusal, then the error as before.
TEST(RunFailedLine, NamesADatabaseThatCannotGrowWithItsDrive) {
  testing::TempDir t;
  const fs::path drive = t.path() / "mnt";
  fs::create_directories(drive / "data");
  FatMount mount(drive);

  std::optional<std::string> line;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 12 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  try {
    store::Store st(drive / "data" / "kestrix.sqlite");
    for (int i = 0; i < 200; ++i) st.set_meta(fmt::format("key{}", i), std::string(8000, 'x'));
  } catch (const std::exception& e) {
    line = run_failed_line("NSE", e);
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(line) << "the database grew past the limit";
  const std::string head = fmt::format(
      "NSE run failed: the database cannot grow: the file system of {} (fuse.fusefat) refuses to make a file "
      "longer (File too large)\nkestrix::store::StoreError: database {}: ",
      drive.string(), (drive / "data" / "kestrix.sqlite").string());
  EXPECT_EQ(line->substr(0, head.size()), head) << *line;
}

TEST(RunFailedLine, OtherErrorsKeepTheirTypeAndTextWithoutACause) {
  testing::TempDir t;
  const fs::path db = t.path() / "kestrix.sqlite";
  struct Case {
    const char* what;
    store::StoreError error;
    std::optional<std::string> cause;
  };
  const Case cases[] = {
      {"a refused growth on an unknown drive", store::StoreError(SQLITE_IOERR_SHMOPEN, "disk I/O error", EPERM),
       "the database cannot grow: its file system refuses to make a file longer (Operation not permitted)"},
      {"a failing disk", store::StoreError(SQLITE_IOERR_WRITE, "disk I/O error", EIO, db), std::nullopt},
      {"a read that was refused", store::StoreError(SQLITE_IOERR_READ, "disk I/O error", EPERM, db), std::nullopt},
      {"a damaged file", store::StoreError(SQLITE_CORRUPT, "database disk image is malformed", 0, db), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cause_of(c.error), c.cause);
    EXPECT_EQ(run_failed_line("BSE", c.error),
              fmt::format("BSE run failed{}\nkestrix::store::StoreError: {}", c.cause ? ": " + *c.cause : "",
                          c.error.what()));
  }
  EXPECT_EQ(run_failed_line("NSE", std::runtime_error("boom")), "NSE run failed\nstd::runtime_error: boom");
}

}  // namespace
}  // namespace kestrix::job
