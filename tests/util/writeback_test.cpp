#include "kestrix/util/writeback.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kestrix/util/fs.hpp"
#include "support/fault_disk.hpp"
#include "support/files.hpp"

namespace kestrix::util {
namespace {

namespace fs = std::filesystem;
using testing::FaultDisk;

class WritebackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_.reset(::open((dir_.path() / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(fd_.get(), 0);
    ASSERT_EQ(::write(fd_.get(), "bytes", 5), 5);
    struct stat st {};
    ASSERT_EQ(::fstat(fd_.get(), &st), 0);
    dev_ = st.st_dev;
    (void)take_writeback_error(dev_);  // nothing left from another test
  }
  // The number of descriptors the process has open.
  static std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }
  testing::TempDir dir_;
  UniqueFd fd_;
  dev_t dev_ = 0;
};

// The thread's start of writing goes to the disk its owner was given; an error that may have
// lost bytes waits for the file system's next flush, is handed over once, and is the first one
// met; one that says only that the call did not apply is no loss.
TEST_F(WritebackTest, AFailedStartIsKeptForTheNextFlushOfItsFileSystemOnce) {
  FaultDisk disk;
  std::atomic<int> err{EIO};
  std::atomic<int> asked{0};
  disk.fault = [&](std::string_view op, const fs::path&) { return op == "start_writeback" ? (++asked, err.load()) : 0; };
  WritebackThread thread(disk);
  hint_writeback(fd_.get());
  thread.wait_until_idle();
  err = ENOSPC;
  hint_writeback(fd_.get());
  thread.wait_until_idle();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(take_writeback_error(dev_ + 1), std::error_code()) << "another file system's flush";
  EXPECT_EQ(take_writeback_error(dev_), std::error_code(EIO, std::generic_category()));
  EXPECT_EQ(take_writeback_error(dev_), std::error_code()) << "told once";
  for (const int harmless : {EINVAL, ENOMEM, 0}) {
    err = harmless;
    hint_writeback(fd_.get());
    thread.wait_until_idle();
    EXPECT_EQ(take_writeback_error(dev_), std::error_code()) << harmless;
  }
}

// Stopping joins the thread and closes the copies it held; a hint given while no owner lives
// (before one is made, or after it stopped) is left to the system: nothing is queued or copied,
// and a later owner does not take it up.
TEST_F(WritebackTest, HintsWithoutARunningThreadAreDropped) {
  FaultDisk disk;
  std::atomic<int> asked{0};
  disk.fault = [&](std::string_view op, const fs::path&) { return op == "start_writeback" ? (++asked, EIO) : 0; };
  const std::size_t before = open_descriptors();
  hint_writeback(fd_.get());
  EXPECT_EQ(open_descriptors(), before);
  {
    WritebackThread thread(disk);
    for (int i = 0; i < 50; ++i) hint_writeback(fd_.get());
  }  // stopped and joined: the hints not taken up yet are dropped with their copies
  EXPECT_EQ(open_descriptors(), before);
  const int taken = asked;
  hint_writeback(fd_.get());
  EXPECT_EQ(open_descriptors(), before);
  {
    WritebackThread thread(disk);
    thread.wait_until_idle();
  }
  EXPECT_EQ(asked, taken);
  if (taken > 0) {
    EXPECT_EQ(take_writeback_error(dev_), std::error_code(EIO, std::generic_category()));
  }
}

// Every descriptor the writeback thread keeps is one more in the process's table; grown with the
// export's threads running, the table holds all their opens while the system waits for each
// thread (tens of milliseconds a time, several times an evening). It is grown once at the start.
TEST(Writeback, TheDescriptorTableHasRoomForTheQueuedCopiesFromTheStart) {
  const WritebackThread thread;
  struct rlimit files {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const bool limited = files.rlim_cur != RLIM_INFINITY;
  const std::size_t copies = limited ? std::min<std::size_t>(WRITEBACK_QUEUE, files.rlim_cur / 4) : WRITEBACK_QUEUE;
  const std::size_t want = limited ? std::min<std::size_t>(copies + DESCRIPTORS_BESIDE_COPIES, files.rlim_cur)
                                   : copies + DESCRIPTORS_BESIDE_COPIES;
  std::ifstream status("/proc/self/status");
  std::size_t table = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("FDSize:", 0) == 0) table = std::stoul(line.substr(7));
  EXPECT_GE(table, want);
}

}  // namespace
}  // namespace kestrix::util
