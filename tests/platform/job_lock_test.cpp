// The data folder's job lock: one update or export at a time, a health check never beside one,
// and an update that waits for a running check instead of being lost. Locks belong to one
// opening of the lock file, so two holders in this process stand for two processes.
#include "kestrix/platform/job_lock.hpp"

#include "kestrix/util/event.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <variant>

namespace kestrix::platform {
namespace {

using Busy = JobLock::Busy;

bool is_lock(const std::variant<JobLock, Busy>& v) { return std::holds_alternative<JobLock>(v); }
std::optional<Busy> busy(const std::variant<JobLock, Busy>& v) {
  if (const auto* b = std::get_if<Busy>(&v)) return *b;
  return std::nullopt;
}

class JobLockTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  const std::filesystem::path folder = tmp / "data";
};

TEST_F(JobLockTest, AJobExcludesASecondJobAndEveryCheckUntilItEnds) {
  std::optional<JobLock> job = JobLock::try_take(folder);
  ASSERT_TRUE(job);  // the folder and its lock file are made
  EXPECT_TRUE(std::filesystem::exists(folder / JOB_LOCK_FILE));
  EXPECT_FALSE(JobLock::try_take(folder));
  EXPECT_EQ(busy(JobLock::try_take_for_check(folder)), Busy::job);

  job.reset();
  EXPECT_TRUE(is_lock(JobLock::try_take_for_check(folder)));
  EXPECT_TRUE(JobLock::try_take(folder));
}

// Looking takes nothing: the job that holds the folder keeps it, and a job may start as soon
// as it has ended.
TEST_F(JobLockTest, InUseTellsWhoeverHoldsTheFolderAndTakesNothing) {
  EXPECT_FALSE(folder_in_use(folder));  // no folder, no lock file: nothing made
  EXPECT_FALSE(std::filesystem::exists(folder));
  std::optional<JobLock> job = JobLock::try_take(folder);
  ASSERT_TRUE(job);
  EXPECT_TRUE(folder_in_use(folder));
  EXPECT_TRUE(folder_in_use(folder));
  EXPECT_FALSE(JobLock::try_take(folder));
  job.reset();
  EXPECT_FALSE(folder_in_use(folder));
  std::optional<std::variant<JobLock, Busy>> check(JobLock::try_take_for_check(folder));
  ASSERT_TRUE(is_lock(*check));
  EXPECT_TRUE(folder_in_use(folder));
  check.reset();
  EXPECT_FALSE(folder_in_use(folder));
  EXPECT_TRUE(JobLock::try_take(folder));
}

TEST_F(JobLockTest, ASecondCheckIsRefusedAsACheck) {
  auto check = JobLock::try_take_for_check(folder);
  ASSERT_TRUE(is_lock(check));
  EXPECT_EQ(busy(JobLock::try_take_for_check(folder)), Busy::check);
}

// The scheduled update must not be lost to a health check: it waits, then runs, and while it
// waits a second job is still refused and a new check gives way to it.
TEST_F(JobLockTest, AJobStartedDuringACheckWaitsForItThenRuns) {
  std::optional<std::variant<JobLock, Busy>> check(JobLock::try_take_for_check(folder));
  ASSERT_TRUE(is_lock(*check));

  util::Event waiting;
  std::atomic<bool> taken{false};
  std::thread job([&] {
    auto lock = JobLock::try_take(folder, [&] { waiting.set(); });
    taken = lock.has_value();
  });
  ASSERT_TRUE(waiting.wait(std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken);
  EXPECT_FALSE(JobLock::try_take(folder)) << "the waiting job holds its slot";

  check.reset();
  job.join();
  EXPECT_TRUE(taken);
  // Released with its thread's lock object: the folder is free again.
  EXPECT_TRUE(is_lock(JobLock::try_take_for_check(folder)));
}

TEST_F(JobLockTest, ACheckGivesWayToAJobWaitingForTheFolder) {
  std::optional<std::variant<JobLock, Busy>> first(JobLock::try_take_for_check(folder));
  util::Event waiting, release;
  std::thread job([&] {
    auto lock = JobLock::try_take(folder, [&] { waiting.set(); });
    release.wait();
  });
  ASSERT_TRUE(waiting.wait(std::chrono::seconds(30)));
  // The folder is held by the first check, but a job is next in line: an update's message.
  EXPECT_EQ(busy(JobLock::try_take_for_check(folder)), Busy::job);
  first.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Now the job has the folder; a check still learns that an update runs.
  EXPECT_EQ(busy(JobLock::try_take_for_check(folder)), Busy::job);
  release.set();
  job.join();
}

TEST(JobLockMessages, NameTheFolderAndWhatHoldsIt) {
  EXPECT_EQ(busy_message("/d"), "Another update is running on /d; try again when it has finished.");
  EXPECT_EQ(check_busy_message("/d", JobLock::Busy::job), "An update is running on /d; check again when it has finished.");
  EXPECT_EQ(check_busy_message("/d", JobLock::Busy::check),
            "Another health check is running on /d; check again when it has finished.");
}

}  // namespace
}  // namespace kestrix::platform
