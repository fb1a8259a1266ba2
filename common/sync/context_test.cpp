/*
 * Checks how contexts end, what they report afterwards and how an end travels to children, value
 * contexts and waiters. Deadlines and sleeps use the real steady clock: waits of a few
 * milliseconds are meant to run out, the 5 s and 10 s limits bound a wait that should succeed much
 * sooner, and the 1 h timeouts must not expire during a test. Outcomes are compared through Err()
 * and Cause(), which keep the first end.
 */
#include "common/sync/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelvo::common::sync {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Err(), nullptr);
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  // Cancelling fires the child's event, whose callback cancels the grandchild on this same thread,
  // so both have ended by the time cancelChild() returns.
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.WaitFor(5s));
  EXPECT_TRUE(errs::Is(grandchild.Err(), Canceled()));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancelParent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(errs::Is(sibling.Err(), Canceled()));
  cancelSibling();  // after the fact: nothing changes
  cancelGrand();
  EXPECT_TRUE(errs::Is(sibling.Err(), Canceled()));
}

TEST(ContextTest, DeadlineIsDistinguishableFromCancel) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_TRUE(ctx.WaitFor(10s));
  // The error is stored before the event fires, so it is set once WaitFor returns true.
  EXPECT_TRUE(errs::Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_FALSE(errs::Is(ctx.Err(), Canceled()));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(errs::Is(ctx.Err(), DeadlineExceeded()));  // the first end holds
}

TEST(ContextTest, ChildInheritsTheEarlierDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 20ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  // WithDeadline keeps the earlier of the two times, so the child gets the parent's 20 ms and not
  // its own hour. Whether its own timer or the parent's end reaches it first, the error is the
  // same.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_TRUE(errs::Is(child.Err(), DeadlineExceeded()));
  c1();
  c2();
}

TEST(ContextTest, ChildOfEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, c] = WithCancel(parent);
  // Linking to a parent that has ended runs the callback at once, so the child is done before
  // WithCancel returns.
  EXPECT_TRUE(child.Done());
  auto [timed, c2] = WithTimeout(parent, 1h);
  // The parent's error is recorded before the timer is created; WithDeadline then sees it and
  // stops the timer.
  EXPECT_TRUE(errs::Is(timed.Err(), Canceled()));
  c();
  c2();
}

TEST(ContextTest, OnDoneCallbacksAndSleep) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  ctx.OnDone([&] { ++calls; });
  auto id = ctx.OnDone([&] { calls += 100; });
  ctx.RemoveOnDone(id);
  EXPECT_TRUE(ctx.Sleep(1ms).has_value());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto slept = ctx.Sleep(1h);
  // The join is needed before calls is read: the event wakes its waiters before it runs the
  // callbacks, so Sleep can return while the other thread has yet to increment the counter.
  t.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(errs::Is(slept.error(), Canceled()));
  EXPECT_EQ(calls, 1);
  ctx.OnDone([&] { ++calls; });  // after the end: runs at once
  EXPECT_EQ(calls, 2);
}

TEST(ContextTest, ValuesAreFoundThroughTheChain) {
  // The addresses are the keys, so two objects with equal values are still different keys.
  static const int keyA = 0, keyB = 0;
  // The value is stored as a std::string because ValueAs needs the exact type; a bare literal
  // would be held as a const char* and not be found.
  Context a = WithValue(Context::Background(), &keyA, std::string("x"));
  auto [child, cancel] = WithCancel(a);
  Context b = WithValue(child, &keyB, 7);
  ASSERT_NE(b.ValueAs<std::string>(&keyA), nullptr);
  EXPECT_EQ(*b.ValueAs<std::string>(&keyA), "x");
  EXPECT_EQ(*b.ValueAs<int>(&keyB), 7);
  EXPECT_EQ(a.Value(&keyB), nullptr);
  EXPECT_EQ(b.ValueAs<int>(&keyA), nullptr);  // wrong type
  // A value context ends with its parent.
  cancel();
  EXPECT_TRUE(b.Done());
  // The value context a shares the end of the background above it, while b shares that of the
  // cancelled child.
  EXPECT_FALSE(a.Done());
}

TEST(ContextTest, WaitCondWakesOnPredicateOrEnd) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    std::lock_guard l(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(WaitCond(lock, cv, ctx, [&] { return ready; }));
  }
  t.join();
  std::thread c([&, cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  {
    std::unique_lock lock(mu);
    // The predicate stays false, so only the end of the context can finish this wait. It is the
    // same context as in the first wait, which must have left it running.
    EXPECT_FALSE(WaitCond(lock, cv, ctx, [] { return false; }));
  }
  c.join();
}

TEST(ContextTest, CauseReachesChildrenAndLeavesErrAlone) {
  const errs::Err why = errs::Plain("backup replaced");
  struct Case {
    const char* name;
    errs::Err given;     // the cause handed to the cancel function
    errs::Err expected;  // what Cause() reports
  };
  const Case cases[] = {
      {"with a cause", why, why},
      {"without a cause", nullptr, Canceled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancelCause(Context::Background());
    auto [child, cancelChild] = WithCancel(ctx);
    // A value context has no end of its own; it reads the error and cause of the child it was made
    // from.
    Context valued = WithValue(child, &why, 1);
    EXPECT_EQ(ctx.Cause(), nullptr);
    cancel(c.given);
    cancel(errs::Plain("too late"));  // the first end holds
    for (const Context* x : {&ctx, &child, &valued}) {
      ASSERT_TRUE(x->WaitFor(5s));
      // The cause does not show here: Err() is Canceled() in both cases.
      EXPECT_EQ(x->Err(), Canceled());
      EXPECT_EQ(x->Cause(), c.expected);
    }
    cancelChild();
  }
  // Contexts ended without a cause report their error as the cause.
  auto [plain, cancelPlain] = WithCancel(Context::Background());
  cancelPlain();
  EXPECT_EQ(plain.Cause(), Canceled());
  auto [timed, cancelTimed] = WithTimeout(Context::Background(), 1ms);
  ASSERT_TRUE(timed.WaitFor(10s));
  EXPECT_EQ(timed.Cause(), DeadlineExceeded());
  cancelTimed();
}

TEST(ContextTest, WithoutCancelKeepsValuesButNeverEnds) {
  static const int key = 0;
  auto [parent, cancel] = WithTimeout(WithValue(Context::Background(), &key, std::string("v")), 1h);
  Context detached = WithoutCancel(parent);
  // The detached context takes its end from the background, so the child inherits no deadline and
  // does not listen to the cancelled parent.
  auto [child, cancelChild] = WithCancel(detached);
  cancel();
  ASSERT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(child.Done());
  EXPECT_EQ(detached.Err(), nullptr);
  EXPECT_FALSE(detached.Deadline());
  // The lookup still climbs through the parent, though that has ended, to the value above it.
  ASSERT_NE(detached.ValueAs<std::string>(&key), nullptr);
  EXPECT_EQ(*child.ValueAs<std::string>(&key), "v");
  cancelChild();  // its own children still end by their own cancel
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(detached.Done());
}

TEST(ContextTest, WaitCondSurvivesCancelRacingTheWait) {
  // A cancel landing between the waiter's checks and its sleep must neither
  // hang the waiter nor deadlock it on its own mutex.
  std::mutex mu;
  std::condition_variable cv;
  // Each round lets the cancel land at another point: before the first test, while the callback is
  // being registered (it then runs on the waiting thread, which holds mu) or during the sleep.
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread c([cancel = cancel] { cancel(); });
    {
      std::unique_lock lock(mu);
      EXPECT_FALSE(WaitCond(lock, cv, ctx, [] { return false; }));
    }
    c.join();
  }
}

}  // namespace
}  // namespace kelvo::common::sync
