/*
 * Checks the flag and timeout results on one thread, then that a single set releases both untimed
 * and timed waiters on others.
 */
#include "kestrix/util/event.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrix::util {
namespace {

using namespace std::chrono_literals;

TEST(Event, FlagStates) {
  Event e;
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(0ns));
  EXPECT_FALSE(e.wait(1ms));
  e.set();
  EXPECT_TRUE(e.is_set());
  EXPECT_TRUE(e.wait(0ns));
  EXPECT_TRUE(e.wait(std::chrono::nanoseconds::max()));  // set: no wait, no overflow
  e.wait();
  e.set();  // setting twice is harmless
  e.clear();
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(-5s));
}

TEST(Event, SetWakesEveryWaiterAcrossThreads) {
  Event go;
  Event ready;
  std::atomic<int> woken{0};
  std::atomic<int> waiting{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      // Counted before the wait, so ready means only "about to wait"; a thread that gets there
      // after the set still passes, because waiting does not clear the flag.
      if (++waiting == 3) ready.set();
      go.wait();
      ++woken;
    });
  }
  threads.emplace_back([&] {
    if (go.wait(std::chrono::hours(1))) ++woken;  // returns true long before the hour
  });
  ASSERT_TRUE(ready.wait(std::chrono::seconds(30)));
  go.set();
  // Joining first makes the count final: three untimed waiters plus the timed one give 4.
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 4);
}

}  // namespace
}  // namespace kestrix::util
