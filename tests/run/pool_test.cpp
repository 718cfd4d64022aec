// The helper threads of the export's batched work: every batch runs once on each helper and on
// the owner, and run() returns only when all of them are done with it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "kestrix/run/pool.hpp"

namespace kestrix::testing {
namespace {

TEST(BatchHelpers, EachBatchRunsOnEveryHelperAndTheOwnerBeforeRunReturns) {
  for (int helpers : {0, 1, 5}) {
    SCOPED_TRACE(helpers);
    pipeline::BatchHelpers h(helpers, "test-ap");
    for (int batch = 0; batch < 200; ++batch) {
      std::atomic<int> calls{0};
      std::mutex mu;
      std::set<std::thread::id> threads;
      const std::function<void()> fn = [&] {
        ++calls;
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      };
      h.run(fn);
      ASSERT_EQ(calls.load(), helpers + 1);
      EXPECT_EQ(threads.size(), static_cast<std::size_t>(helpers + 1));
      EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
    }
  }
}

TEST(BatchHelpers, SharedWorkIsDoneOnceWhoeverTakesIt) {
  pipeline::BatchHelpers h(7, "test-ap");
  std::vector<int> done(10'000, 0);
  for (int round = 0; round < 3; ++round) {
    std::atomic<std::size_t> next{0};
    const std::function<void()> fn = [&] {
      for (std::size_t k; (k = next++) < done.size();) ++done[k];
    };
    h.run(fn);
  }
  for (int d : done) ASSERT_EQ(d, 3);
}

}  // namespace
}  // namespace kestrix::testing
