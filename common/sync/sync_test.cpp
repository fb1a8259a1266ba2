#include "common/sync/sync.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

namespace kelvo::common::sync {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitsForAllAndTimesOut) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ms));
  Event release;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    wg.Go([&] {
      release.Wait();
      ++done;
    });
  }
  EXPECT_FALSE(wg.WaitFor(5ms));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  auto st = wg.Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), DeadlineExceeded()));
  release.Fire();
  EXPECT_TRUE(wg.Wait(Context::Background()));
  EXPECT_EQ(done, 4);
  cancel();
}

// A capture's destructor is part of the work: after Wait nothing of it runs
// later (the last reference to a client would otherwise be dropped on a
// thread that may outlive main).
TEST(WaitGroupTest, WaitReturnsAfterTheCapturesAreGone) {
  struct SlowToDestroy {
    explicit SlowToDestroy(std::atomic<bool>* g) : gone(g) {}
    SlowToDestroy(const SlowToDestroy&) = delete;
    std::atomic<bool>* gone;
    ~SlowToDestroy() {
      std::this_thread::sleep_for(20ms);
      gone->store(true);
    }
  };
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> gone{false};
    WaitGroup wg;
    wg.Go([held = std::make_shared<SlowToDestroy>(&gone)] {});
    wg.Wait();
    EXPECT_TRUE(gone.load());
  }
}

// Whether a Go thread with this native identity is listed right now.
bool listed(std::uintptr_t native) {
  bool found = false;
  VisitGoThreads([&](std::span<const GoThread> threads) {
    for (const auto& t : threads) found = found || t.native == native;
  });
  return found;
}

TEST(GoTest, ThreadsAreListedWhileTheirFunctionRuns) {
  constexpr int kThreads = 4;
  Event started[kThreads];
  Event release;
  std::uintptr_t natives[kThreads] = {};
  WaitGroup wg;
  for (int i = 0; i < kThreads; ++i) {
    wg.Go([&, i] {
      natives[i] = CurrentNativeThread();
      started[i].Fire();
      release.Wait();
    });
  }
  for (auto& s : started) s.Wait();
  std::vector<std::uint64_t> ids;
  VisitGoThreads([&](std::span<const GoThread> threads) {
    for (const auto& t : threads) {
      for (auto n : natives) {
        if (t.native == n) ids.push_back(t.id);
      }
    }
  });
  ASSERT_EQ(ids.size(), size_t{kThreads});
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_GT(ids.front(), 0u);
  EXPECT_FALSE(listed(CurrentNativeThread()));  // the test's own thread was not started by Go

  release.Fire();
  wg.Wait();
  // Done runs inside the function; the thread drops out just after it.
  for (int i = 0; i < 2000 && std::ranges::any_of(natives, listed); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(std::ranges::any_of(natives, listed));
}

// Functions started one after the other share a thread: a thread whose
// function ended waits for the next one, and ends once none comes for a
// while.
TEST(GoTest, EndedThreadTakesTheNextFunctionThenEndsWhenIdle) {
  const std::size_t before = GoThreadCount();
  std::set<pid_t> tids;
  for (int i = 0; i < 20; ++i) {
    Event done;
    pid_t tid = 0;
    Go([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      EXPECT_TRUE(listed(CurrentNativeThread()));
      done.Fire();
    });
    done.Wait();
    // Counted while the function runs, no longer once it ended.
    for (int w = 0; w < 2000 && GoThreadCount() != before; ++w) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);  // let it park
    tids.insert(tid);
  }
  EXPECT_EQ(GoThreadCount(), before);
  EXPECT_LE(tids.size(), 3u) << "a new thread for nearly every function";
  auto alive = [&] {
    return std::ranges::any_of(tids, [](pid_t t) { return ::access(("/proc/self/task/" + std::to_string(t)).c_str(), F_OK) == 0; });
  };
  for (int w = 0; w < 20000 && alive(); ++w) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(alive()) << "an idle thread never ended";
}

// Once the process exits, a waiting thread no longer ends at its linger:
// libraries that drop their per-thread clean-up at exit (the TLS library
// does) would leave the state of a thread ending afterwards behind.
TEST(GoTest, KeptIdleThreadsOutliveTheirLinger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Event done;
        pid_t tid = 0;
        Go([&] {
          tid = static_cast<pid_t>(::syscall(SYS_gettid));
          done.Fire();
        });
        done.Wait();
        while (GoThreadCount() != 0) std::this_thread::sleep_for(1ms);
        KeepIdleThreads();
        std::this_thread::sleep_for(1500ms);
        const bool alive = ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
        std::fputs(alive ? "thread kept\n" : "thread ended\n", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "thread kept");
}

TEST(ErrGroupTest, FirstErrorCancelsTheOthers) {
  ErrGroup g;
  auto boom = errs::Plain("boom");
  g.Go([&]() -> errs::Status {
    g.ctx().Wait();  // ends only because the other failed
    return std::unexpected(errs::Plain("second"));
  });
  g.Go([&]() -> errs::Status { return std::unexpected(boom); });
  auto st = g.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), boom);
  EXPECT_TRUE(g.ctx().Done());
}

TEST(ErrGroupTest, AllSucceed) {
  ErrGroup g;
  std::atomic<int> n{0};
  for (int i = 0; i < 3; ++i) g.Go([&]() -> errs::Status {
      ++n;
      return {};
    });
  EXPECT_TRUE(g.Wait());
  EXPECT_EQ(n, 3);
}

// The caller leaves a call that blocks as soon as its context ends; the
// call finishes on its own thread and its result goes nowhere. A context
// that ended already starts nothing.
TEST(CallCtxTest, ResultOrTheContextWhicheverComesFirst) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_EQ(CallCtx<int>(ctx, [] { return errs::Result<int>(7); }), 7);
  auto failed = CallCtx<int>(ctx, [] { return errs::Result<int>(std::unexpected(errs::Plain("boom"))); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->Text(), "boom");

  auto release = std::make_shared<Event>();
  auto finished = std::make_shared<Event>();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto left = CallCtx<int>(ctx, [release, finished] {
    release->Wait();
    finished->Fire();
    return errs::Result<int>(1);
  });
  stopper.join();
  ASSERT_FALSE(left);
  EXPECT_TRUE(errs::Is(left.error(), Canceled()));
  EXPECT_FALSE(finished->Fired());
  release->Fire();
  EXPECT_TRUE(finished->WaitFor(10s));

  std::atomic<bool> ran{false};
  EXPECT_FALSE(CallCtx<int>(ctx, [&] {
    ran = true;
    return errs::Result<int>(1);
  }));
  EXPECT_FALSE(ran);
}

TEST(DeferTest, RunsUnlessDismissed) {
  int runs = 0;
  {
    Defer d([&] { ++runs; });
  }
  {
    Defer d([&] { ++runs; });
    d.Dismiss();
  }
  EXPECT_EQ(runs, 1);
}

TEST(SlotTest, TrySendDropsWhenOneIsWaiting) {
  Slot<int> s;
  EXPECT_TRUE(s.TrySend(1));
  EXPECT_FALSE(s.TrySend(2));
  EXPECT_EQ(s.TryReceive(), 1);
  EXPECT_EQ(s.TryReceive(), std::nullopt);
}

TEST(SlotTest, SendReturnsOnceTaken) {
  Slot<std::string> s;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(s.Send(Context::Background(), "x"));
    sent = true;
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(sent);
  auto v = s.Receive(Context::Background());
  sender.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "x");
  EXPECT_TRUE(sent);
}

TEST(SlotTest, CancelledSendIsWithdrawn) {
  Slot<int> s;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  auto st = s.Send(ctx, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), DeadlineExceeded()));
  EXPECT_EQ(s.TryReceive(), std::nullopt);
  EXPECT_TRUE(s.TrySend(2));
  cancel();
}

TEST(SlotTest, CloseWakesReceiversAndRefusesSends) {
  Slot<int> s;
  std::thread closer([&] {
    std::this_thread::sleep_for(5ms);
    s.Close();
  });
  auto r = s.Receive(Context::Background());
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), SlotClosed()));
  EXPECT_FALSE(s.TrySend(1));
  EXPECT_FALSE(s.Send(Context::Background(), 1));
}

TEST(SlotTest, ManyHandOffsUnderContention) {
  Slot<int> s;
  constexpr int kPerSender = 200;
  std::atomic<long> sum{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      for (int i = 1; i <= kPerSender; ++i) ASSERT_TRUE(s.Send(Context::Background(), i));
    });
  }
  for (int i = 0; i < 3 * kPerSender; ++i) {
    auto v = s.Receive(Context::Background());
    ASSERT_TRUE(v);
    sum += *v;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(sum, 3L * kPerSender * (kPerSender + 1) / 2);
}

TEST(RendezvousTest, SendWaitsForTheReceiverAndGivesUpWithItsContext) {
  Rendezvous<int> r;
  // Nobody receives: the send ends with its context and leaves nothing behind.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] { cancel(); });
  auto st = r.Send(ctx, 1);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), Canceled()));
  auto [none, cancelNone] = WithTimeout(Context::Background(), 1ms);
  auto got = r.Receive(none);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errs::Is(got.error(), DeadlineExceeded()));
  cancelNone();

  // Every successful send was received, none twice: the sender learns that
  // its value was taken.
  std::atomic<int> received{0};
  std::thread receiver([&] {
    for (int i = 0; i < 100; ++i) {
      auto v = r.Receive(Context::Background());
      ASSERT_TRUE(v);
      ++received;
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(r.Send(Context::Background(), i));
    EXPECT_GE(received.load(), i);  // the value before this one was taken
  }
  receiver.join();
  EXPECT_EQ(received, 100);
}

// A thread that cannot be had is an error value and leaves the group's count
// as it was, so Wait never waits for work that never started.
TEST(TryGoTest, RefusalsAreValuesAndUndoTheCount) {
  struct Case {
    const char* name;
    bool hook_fails;
    bool budget_spent;
  };
  for (const Case& c : {Case{"start hook refuses", true, false}, Case{"budget spent", false, true}}) {
    SCOPED_TRACE(c.name);
    auto prevHook = SetThreadStartHook(c.hook_fails ? ThreadStartHook([] { return errs::Status(std::unexpected(errs::Plain("no"))); }) : nullptr);
    auto prevBudget = SetThreadBudget(c.budget_spent ? GoThreadCount() : ThreadBudget());
    WaitGroup wg;
    bool ran = false;
    auto st = wg.TryGo([&] { ran = true; });
    SetThreadStartHook(prevHook);
    SetThreadBudget(prevBudget);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errs::Is(st.error(), ErrNoThread()));
    EXPECT_TRUE(wg.WaitFor(0ms));
    EXPECT_FALSE(ran);
  }
  // With room again, the same call runs.
  WaitGroup wg;
  std::atomic<bool> ran{false};
  ASSERT_TRUE(wg.TryGo([&] { ran = true; }));
  wg.Wait();
  EXPECT_TRUE(ran);
}

// The budget holds however many callers race for the last slots.
TEST(TryGoTest, BudgetIsNeverExceeded) {
  // A thread of an earlier test may still be on its way out after its
  // group's Wait: one leaving during the race would free a slot more.
  for (int i = 0; i < 2000 && GoThreadCount() > 0; ++i) std::this_thread::sleep_for(1ms);
  const size_t base = GoThreadCount();
  auto prev = SetThreadBudget(base + 8);
  Event release;
  WaitGroup wg;
  std::atomic<int> started{0}, refused{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 6; ++i) {
        if (wg.TryGo([&] { release.Wait(); })) {
          ++started;
        } else {
          ++refused;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_LE(GoThreadCount(), base + 8);
  EXPECT_EQ(started + refused, 24);
  EXPECT_GE(refused, 16);
  release.Fire();
  wg.Wait();
  SetThreadBudget(prev);
}

}  // namespace
}  // namespace kelvo::common::sync
