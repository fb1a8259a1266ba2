#include "common/task/limiter.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/sync/sync.h"

namespace kelvo::common::task {
namespace {

using namespace std::chrono_literals;

// Waits that must succeed at once. The bound only keeps a broken limiter from
// hanging the test (a manual clock never moves by itself).
errs::Status TakeNow(Limiter& l) {
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 10s);
  auto st = l.Wait(ctx);
  cancel();
  return st;
}

TEST(LimiterTest, UnthrottledAndImpossibleBuckets) {
  struct Case {
    const char* name;
    errs::Duration period;
    int burst;
    bool fails;
  };
  const Case cases[] = {
      {"no period, no bucket", 0s, 0, false},
      {"no period, bucket of 3", 0s, 3, false},
      {"negative period", -1s, 1, false},
      {"bucket of 0 with a rate", 10s, 0, true},
      {"bucket too large to measure in time", 24h, 2147483647, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::ManualClock clock;
    Limiter l(c.period, c.burst, clock);
    for (int i = 0; i < 20; ++i) {
      auto st = TakeNow(l);
      ASSERT_EQ(!st, c.fails);
      if (!st) {
        EXPECT_EQ(st.error()->Text().substr(0, 49), "wait for 1 token exceeds the limiter's bucket siz");
      }
    }
  }
}

// Three per ten minutes: three at once, then one more every ten minutes, to
// the nanosecond; after a long pause the bucket is full again, not fuller.
TEST(LimiterTest, BucketRefillsOneTokenPerPeriod) {
  util::ManualClock clock;
  Limiter l(10min, 3, clock);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(TakeNow(l));

  for (int round = 0; round < 2; ++round) {
    std::thread waiter([&] { EXPECT_TRUE(l.Wait(sync::Context::Background())); });
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(10min - 1ns);
    EXPECT_EQ(clock.Waiters(), 1u);  // not due yet
    clock.Advance(1ns);
    waiter.join();
    EXPECT_EQ(clock.Waiters(), 0u);
  }

  clock.Advance(5h);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(TakeNow(l));
  std::thread fourth([&] { EXPECT_TRUE(l.Wait(sync::Context::Background())); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(10min);
  fourth.join();
}

// A waiter that gives up returns its token: the next one is due when the
// first would have been.
TEST(LimiterTest, AbandonedWaitGivesTheTokenBack) {
  util::ManualClock clock;
  Limiter l(1min, 1, clock);
  ASSERT_TRUE(TakeNow(l));
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  std::thread gaveUp([&, ctx = ctx] {
    auto st = l.Wait(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errs::Is(st.error(), sync::Canceled()));
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  cancel();
  gaveUp.join();
  std::thread next([&] { EXPECT_TRUE(l.Wait(sync::Context::Background())); });
  ASSERT_TRUE(clock.WaitForWaiters(2));  // the abandoned timer is still listed
  clock.Advance(1min);
  next.join();
}

}  // namespace
}  // namespace kelvo::common::task
