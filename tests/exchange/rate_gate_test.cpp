/*
 * Checks how a RateGate spaces requests: callers take slots with wait() and report outcomes
 * through ok() or penalise(), which shorten or stretch the interval between the gate's floor and 4
 * seconds. The fake clock moves forward as the gate sleeps, so pauses can be measured without real
 * waiting. A stop event, shared or made by the gate, ends waits by throwing Cancelled.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kestrix/exchange/nse_client.hpp"
#include "support/log_capture.hpp"
#include "support/fake_clock.hpp"

namespace kestrix::nse_client {
namespace {

using kestrix::testing::FakeClock;
using kestrix::testing::LogCapture;

std::shared_ptr<util::Event> event() { return std::make_shared<util::Event>(); }

TEST(RateGate, IntervalIsAtLeastTheFloorAndTheGateOwnsAnEventWhenGivenNone) {
  // Zero and negative intervals are raised to 0.05 s, which also becomes the gate's own minimum.
  for (double bad : {0.0, -1.0}) {
    RateGate g(bad);
    EXPECT_EQ(g.min_interval(), 0.05);
    EXPECT_EQ(g.interval(), 0.05);
  }
  RateGate g(0.35);
  EXPECT_EQ(g.min_interval(), 0.35);
  EXPECT_EQ(g.interval(), 0.35);

  FakeClock clock;
  // Given a null event, the gate makes its own, reachable through cancel(). The event stays set,
  // so the second wait throws as well.
  RateGate own(1.0, nullptr, clock);
  EXPECT_FALSE(own.cancel().is_set());
  own.wait();
  own.cancel().set();
  EXPECT_THROW(own.wait(), Cancelled);
  EXPECT_THROW(own.wait(), Cancelled);
}

TEST(RateGate, SlotsAreSpacedByIntervalPlusJitter) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    FakeClock clock;
    RateGate g(1.0, nullptr, clock, seed);
    double t0 = clock.monotonic();
    g.wait();
    double a = clock.monotonic() - t0;
    g.wait();
    double b = clock.monotonic() - t0;
    g.wait();
    double c = clock.monotonic() - t0;
    // The first slot is free; each later gap is 1.0 s plus up to 0.3 s of jitter, so the third
    // slot falls between 2.0 and 2.6 s.
    EXPECT_EQ(a, 0.0);
    EXPECT_GE(b, 1.0);
    EXPECT_LE(b, 1.3);
    EXPECT_GE(c, 2.0);
    EXPECT_LE(c, 2.6);
    // An idle gate gives the next caller its slot at once.
    clock.advance(10);
    double before = clock.monotonic();
    g.wait();
    EXPECT_EQ(clock.monotonic(), before);
  }
}

TEST(RateGate, TwentyCleanAnswersSpeedUpOnlyWhenSlowed) {
  FakeClock clock;
  RateGate fast(0.35, nullptr, clock);
  for (int i = 0; i < 20; ++i) fast.ok();
  EXPECT_EQ(fast.interval(), 0.35);

  RateGate g(0.35, nullptr, clock);
  g.penalise(0);  // 0.70, and a window of no length
  EXPECT_DOUBLE_EQ(g.interval(), 0.70);
  for (int i = 0; i < 19; ++i) g.ok();
  EXPECT_DOUBLE_EQ(g.interval(), 0.70);
  g.ok();
  // The twentieth answer in a row cuts the interval by a fifth: 0.70 * 0.8 = 0.56.
  EXPECT_DOUBLE_EQ(g.interval(), 0.56);
  for (int i = 0; i < 19; ++i) g.ok();
  EXPECT_DOUBLE_EQ(g.interval(), 0.56);  // the streak restarted
  g.ok();
  EXPECT_DOUBLE_EQ(g.interval(), 0.448);
  for (int i = 0; i < 40; ++i) g.ok();
  EXPECT_DOUBLE_EQ(g.interval(), 0.35);  // 0.3584, then the floor

  RateGate h(0.35, nullptr, clock);
  h.penalise(0);
  for (int i = 0; i < 19; ++i) h.ok();
  h.penalise(0);  // resets the streak (and doubles again: no window was open)
  h.ok();
  // Had the 19 answers survived the second refusal, this ok() would have been the twentieth and
  // cut 1.40 to 1.12.
  EXPECT_DOUBLE_EQ(h.interval(), 1.40);
}

TEST(RateGate, RefusalDoublesThePaceAndHoldsEveryLaterSlot) {
  FakeClock clock;
  LogCapture log{"kestrix.nse_client"};
  RateGate g(0.35, nullptr, clock);
  double t0 = clock.monotonic();
  EXPECT_TRUE(g.penalise(15));
  EXPECT_DOUBLE_EQ(g.interval(), 0.70);
  EXPECT_THAT(log.messages(), ::testing::ElementsAre("NSE pushed back - slowing to one request per 0.70s"));
  g.wait();
  EXPECT_DOUBLE_EQ(clock.monotonic() - t0, 15.0);

  // A second refusal inside the window counts once: no doubling, no log, later slots held
  // until its own pause is over.
  FakeClock c2;
  LogCapture log2{"kestrix.nse_client"};
  RateGate h(0.35, nullptr, c2);
  h.penalise(15);
  c2.advance(1);
  double t1 = c2.monotonic();
  EXPECT_TRUE(h.penalise(30));
  EXPECT_DOUBLE_EQ(h.interval(), 0.70);
  EXPECT_EQ(log2.messages().size(), 1u);
  h.wait();
  // The first window ends at 15 s, the second at 1 + 30 = 31 s. The later end holds, 30 s after
  // t1.
  EXPECT_DOUBLE_EQ(c2.monotonic() - t1, 30.0);
}

TEST(RateGate, AtTheSlowestPaceACountedRefusalAnswersFalse) {
  struct Case {
    double made_with;
    std::vector<double> intervals;
  } cases[] = {
      {0.15, {0.30, 0.60, 1.20, 2.40, 4.00}},
      {0.35, {0.70, 1.40, 2.80, 4.00}},
      {1.5, {3.00, 4.00}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    LogCapture log{"kestrix.nse_client"};
    RateGate g(c.made_with, nullptr, clock);
    for (double want : c.intervals) {
      EXPECT_TRUE(g.penalise(0)) << c.made_with;
      EXPECT_NEAR(g.interval(), want, 1e-12);
    }
    EXPECT_FALSE(g.penalise(0)) << c.made_with;
    EXPECT_EQ(g.interval(), 4.0);
    EXPECT_EQ(log.messages().back(), "NSE pushed back - slowing to one request per 4.00s");
    // The refusal that answered false is logged too, hence one message more than there are steps.
    EXPECT_EQ(log.messages().size(), c.intervals.size() + 1);
  }
}

TEST(RateGate, SleepEndsWithCancelledOnStop) {
  FakeClock clock;
  auto stop = event();
  RateGate g(1.0, stop, clock);
  g.sleep(-5);  // returns at once
  EXPECT_EQ(clock.slept(), 0.0);

  double t0 = clock.monotonic();
  // The hook sets the event once 2 s have passed. Long sleeps are cut into slices of at most 0.5
  // s, so the stop is noticed by 2.5 s instead of after the full 10.
  clock.on_sleep([&](double now, double) {
    if (now - t0 >= 2.0) stop->set();
  });
  EXPECT_THROW(g.sleep(10), Cancelled);
  EXPECT_LE(clock.monotonic() - t0, 2.5);
  for (double s : clock.sleeps()) EXPECT_LE(s, 0.5);

  EXPECT_THROW(g.sleep(0), Cancelled);  // a set event raises even without waiting
  stop->clear();
  g.sleep(0);  // once cleared, the gate works on
}

TEST(RateGate, RealClockStopEndsAWaitAtOnce) {
  auto stop = event();
  RateGate g(1.0, stop);
  std::thread setter([&] { stop->set(); });
  EXPECT_THROW(g.sleep(3600), Cancelled);  // would hang the test if Stop were not noticed
  setter.join();
}

TEST(RateGate, ManyThreadsShareOneGate) {
  FakeClock clock;
  auto stop = event();
  RateGate g(0.05, stop, clock);
  std::atomic<int> waits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        g.wait();
        ++waits;
        // The offset by t makes the threads refuse on different turns, so doublings and speed-ups
        // mix while other threads read the interval.
        if ((i + t) % 17 == 0) {
          g.penalise(0.5);
        } else {
          g.ok();
        }
        double iv = g.interval();
        EXPECT_GE(iv, 0.05);
        EXPECT_LE(iv, RateGate::MAX_INTERVAL);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(waits.load(), 400);
}

}  // namespace
}  // namespace kestrix::nse_client
