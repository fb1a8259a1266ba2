/*
 * Drives the manual clock from one thread while another sleeps on it, and checks the system clock
 * with waits of a few milliseconds. WaitForWaiters orders the threads: time moves or a context is
 * cancelled only once the sleep is registered.
 */
#include "common/util/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvo::common::util {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, AdvanceFiresDueEventsAndWakesSleepers) {
  ManualClock clock;
  TimePoint start = clock.Now();
  auto soon = clock.At(start + 1min);
  auto later = clock.At(start + 1h);
  EXPECT_TRUE(clock.At(start - 1s)->Fired());  // a past time fires at once

  std::thread sleeper([&] { clock.Sleep(30min); });
  // Counts soon, later and the sleeper; the past event was never stored. Advancing before the
  // sleeper registers could put its deadline beyond the final time, and join would hang.
  ASSERT_TRUE(clock.WaitForWaiters(3));
  clock.Advance(1min);
  EXPECT_TRUE(soon->Fired());
  EXPECT_FALSE(later->Fired());
  clock.Advance(59min);
  sleeper.join();
  EXPECT_TRUE(later->Fired());
  EXPECT_EQ(clock.Since(start), 1h);
}

TEST(ManualClockTest, TickerSkipsTicksNobodyTook) {
  ManualClock clock;
  auto ticker = clock.Tick(10s);
  clock.Advance(35s);  // three ticks due, one kept
  auto t = ticker->Next(sync::Context::Background());
  ASSERT_TRUE(t);
  // The slot is empty after the first Next, so only this timeout ends the second.
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 5ms);
  EXPECT_FALSE(ticker->Next(ctx));
  ticker->Stop();
  EXPECT_FALSE(ticker->Next(sync::Context::Background()));
  cancel();
}

TEST(ClockTest, SleepCtxEndsWithTheContext) {
  ManualClock clock;
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  std::thread t([&, cancel = cancel] {
    clock.WaitForWaiters(1);
    cancel();
  });
  auto st = SleepCtx(clock, ctx, 1h);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), sync::Canceled()));

  std::thread adv([&] {
    // The cancelled sleep above left its event in the clock, so the new sleep is the second
    // waiter.
    clock.WaitForWaiters(2);
    clock.Advance(1h);
  });
  EXPECT_TRUE(SleepCtx(clock, sync::Context::Background(), 1h));
  adv.join();
}

TEST(ClockTest, SystemClockAtAndTick) {
  Time& clock = static_cast<Time&>(SystemTime());
  auto ev = clock.At(clock.Now() + 2ms);
  EXPECT_TRUE(ev->WaitFor(10s));
  auto ticker = clock.Tick(1ms);
  EXPECT_TRUE(ticker->Next(sync::Context::Background()));
  EXPECT_TRUE(ticker->Next(sync::Context::Background()));
  ticker->Stop();
  auto never = clock.Tick(0s);
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 5ms);
  EXPECT_FALSE(never->Next(ctx));
  cancel();
}

}  // namespace
}  // namespace kelvo::common::util
