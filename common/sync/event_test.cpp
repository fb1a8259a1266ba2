/*
 * Exercises one-shot events, waiting on several of them at once, and one-shot timers, using short
 * real delays and helper threads instead of a fake clock.
 */
#include "common/sync/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelvo::common::sync {
namespace {

using namespace std::chrono_literals;

TEST(EventTest, FireWakesWaitersAndRunsCallbacksOnce) {
  Event e;
  std::atomic<int> calls{0};
  e.OnFire([&] { ++calls; });
  // Adds 100 so that a failed removal would show as 101 in the count below, not 1.
  auto removed = e.OnFire([&] { calls += 100; });
  e.RemoveCallback(removed);
  std::thread waiter([&] { e.Wait(); });
  EXPECT_FALSE(e.WaitFor(10ms));
  e.Fire();
  e.Fire();
  waiter.join();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(e.Fired());
  // A callback registered after the fact runs at once.
  EXPECT_EQ(e.OnFire([&] { ++calls; }), 0u);
  EXPECT_EQ(calls, 2);
}

TEST(EventTest, WaitAnyReturnsTheFirstOrTimesOut) {
  Event a, b;
  const Event* both[] = {&a, &b};
  EXPECT_EQ(WaitAny(both, 5ms), std::nullopt);
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    b.Fire();
  });
  EXPECT_EQ(WaitAny(both), 1u);
  // WaitAny can return while b.Fire() is still finishing on t, so the join keeps b alive until it
  // has.
  t.join();
}

TEST(EventTest, TimersRunUnlessStopped) {
  Event ran, late;
  Timer t1 = AfterFunc(1ms, [&] { ran.Fire(); });
  // An hour away, so the first Stop surely comes before it runs.
  Timer t2 = AfterFunc(1h, [&] { late.Fire(); });
  EXPECT_TRUE(t2.Stop());
  EXPECT_FALSE(t2.Stop());
  EXPECT_TRUE(ran.WaitFor(10s));
  EXPECT_FALSE(t1.Stop());  // already ran
  EXPECT_FALSE(late.Fired());
}

}  // namespace
}  // namespace kelvo::common::sync
