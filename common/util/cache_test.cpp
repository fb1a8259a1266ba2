#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>

#include "common/sync/event.h"
#include "common/util/expiry_cache.h"
#include "common/util/locker.h"
#include "common/util/resolve_cache.h"

namespace kelvo::common::util {
namespace {

using namespace std::chrono_literals;

// The key of the feature checks: resource type, resource ID, feature name.
using Key = std::tuple<std::string, std::string, std::string>;
const Key kKey{"agent", "a_1", "cbt"};
const Key kOther{"agent", "a_2", "cbt"};

// Waits in real time (generously) for something another thread does.
template <typename P>
bool eventually(P pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(ExpiryCacheTest, EntriesExpireAfterTheirLifetime) {
  ManualClock clock;
  auto cache = NewExpiryCacheWithJitter<Key, bool>(clock, 10s, 0);
  cache->Set(kKey, true);
  cache->Set(kOther, false);
  clock.Advance(10s);  // expiring exactly now is still fresh
  EXPECT_EQ(cache->Get(kKey), true);
  clock.Advance(1ns);

  // Peek reports an expired entry and leaves it; Size counts it.
  auto p = cache->Peek(kKey);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Value);
  EXPECT_TRUE(p->Expired);
  EXPECT_EQ(cache->Size(), 2u);
  // Exists and Get remove it.
  EXPECT_FALSE(cache->Exists(kKey));
  EXPECT_FALSE(cache->Peek(kKey));
  EXPECT_EQ(cache->Get(kOther), std::nullopt);
  EXPECT_EQ(cache->Size(), 0u);

  // Expire sweeps only what is expired; Set replaces with a new lifetime.
  cache->Set(kKey, true);
  clock.Advance(5s);
  cache->Set(kOther, true);
  cache->Set(kKey, false);
  clock.Advance(6s);
  cache->Set(Key{"x", "y", "z"}, true);
  clock.Advance(5s);
  cache->Expire();
  EXPECT_EQ(cache->Size(), 1u);
  EXPECT_EQ(cache->Get(Key{"x", "y", "z"}), true);
  cache->Clear();
  EXPECT_EQ(cache->Size(), 0u);
}

TEST(ExpiryCacheTest, JitterSpreadsLifetimes) {
  struct Case {
    double jitter;
    Duration lo, hi;  // the entry is fresh at lo and expired after hi
  } cases[] = {
      {0, 900s, 900s},
      {0.2, 720s, 1080s},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 20; ++i) {
      ManualClock clock;
      ExpiryCache<int, int> cache(clock, 900s, c.jitter);
      cache.Set(1, 1);
      clock.Advance(c.lo);
      EXPECT_FALSE(cache.Peek(1)->Expired) << c.jitter;
      clock.Advance(c.hi - c.lo + 1ns);
      EXPECT_TRUE(cache.Peek(1)->Expired) << c.jitter;
    }
  }
}

TEST(LockerTest, KeysAreExclusiveAndForgottenWhenFree) {
  auto locker = NewLocker<Key>();
  auto bg = sync::Context::Background();
  int counter = 0;  // guarded by the key's lock only
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(locker->Lock(bg, kKey));
        ++counter;
        locker->Unlock(kKey);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 2000);
  EXPECT_EQ(locker->Size(), 0u);
}

TEST(LockerTest, AnotherThreadMayUnlock) {
  Locker<Key> locker;
  auto ctx = sync::Context::Background();
  ASSERT_TRUE(locker.Lock(ctx, kKey));
  std::thread([&] { locker.Unlock(kKey); }).join();
  EXPECT_EQ(locker.Size(), 0u);
  ASSERT_TRUE(locker.Lock(ctx, kKey));
  locker.Unlock(kKey);
}

TEST(LockerTest, WaiterEndsWithItsContext) {
  Locker<Key> locker;
  auto bg = sync::Context::Background();
  ASSERT_TRUE(locker.Lock(bg, kKey));
  ASSERT_TRUE(locker.Lock(bg, kOther));  // other keys go on
  auto [ctx, cancel] = sync::WithCancel(bg);
  cancel();
  auto st = locker.Lock(ctx, kKey);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), sync::Canceled()));

  locker.Unlock(kOther);
  locker.Unlock(kOther);  // not locked: nothing happens
  locker.Unlock(Key{"never", "locked", "key"});
  EXPECT_EQ(locker.Size(), 1u);
  locker.Unlock(kKey);  // the gone waiter left no count behind
  EXPECT_EQ(locker.Size(), 0u);
}

// A manual clock that keeps the tickers it hands out.
class recordingClock final : public TimeProvider {
 public:
  sync::EventRef At(TimePoint t) override { return clock.At(t); }
  TimePoint Now() override { return clock.Now(); }
  void Sleep(Duration d) override { clock.Sleep(d); }
  std::shared_ptr<Ticker> Tick(Duration d) override {
    std::lock_guard lock(mu);
    periods.push_back(d);
    tickers.push_back(clock.Tick(d));
    return tickers.back();
  }
  ManualClock clock;
  std::mutex mu;
  std::vector<Duration> periods;
  std::vector<std::shared_ptr<Ticker>> tickers;
};

struct resolver {
  ResolveFunc<bool> Returns(bool v) {
    return [this, v]() -> errs::Result<bool> {
      ++calls;
      return v;
    };
  }
  ResolveFunc<bool> Fails() {
    return [this]() -> errs::Result<bool> {
      ++calls;
      return std::unexpected(failure);
    };
  }
  std::atomic<int> calls = 0;
  errs::Err failure = errs::Plain("cloud unreachable");
};

TEST(ResolveCacheTest, StaleFallbackServesTheLastValue) {
  recordingClock clock;
  auto bg = sync::Context::Background();
  auto cache = NewResolveCache<Key, bool>(bg, clock, 900s, 0, {.StaleFallback = true});
  EXPECT_TRUE(clock.tickers.empty());  // nothing sweeps
  resolver r;
  EXPECT_EQ(cache->Get(bg, kKey, r.Returns(true)), true);
  EXPECT_EQ(cache->Get(bg, kKey, r.Fails()), true);  // fresh: not resolved
  EXPECT_EQ(r.calls, 1);

  clock.clock.Advance(901s);
  EXPECT_EQ(cache->Get(bg, kKey, r.Fails()), true);  // stale value, failure dropped
  EXPECT_EQ(r.calls, 2);
  EXPECT_EQ(cache->Size(), 1u);  // the expired entry stays

  auto none = cache->Get(bg, kOther, r.Fails());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), r.failure);
  EXPECT_EQ(cache->Get(bg, kKey, r.Returns(false)), false);  // expired: resolved again
  EXPECT_EQ(r.calls, 4);
  cache->Delete(kKey);
  EXPECT_EQ(cache->Size(), 0u);
}

TEST(ResolveCacheTest, WithoutFallbackAnExpiredValueIsNeverServed) {
  recordingClock clock;
  auto bg = sync::Context::Background();
  auto cache = NewResolveCache<Key, bool>(bg, clock, 900s, 0, {});
  resolver r;
  EXPECT_EQ(cache->Get(bg, kKey, r.Returns(true)), true);
  clock.clock.Advance(901s);
  auto got = cache->Get(bg, kKey, r.Fails());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), r.failure);
  EXPECT_EQ(r.calls, 2);
  EXPECT_EQ(cache->Size(), 0u);  // removed on the way, nothing stored
}

TEST(ResolveCacheTest, OneResolutionPerKeyAtATime) {
  recordingClock clock;
  auto bg = sync::Context::Background();
  auto cache = NewResolveCache<Key, bool>(bg, clock, 900s, 0, {.StaleFallback = true});
  std::atomic<int> calls = 0;
  sync::Event started, release;
  ResolveFunc<bool> slow = [&]() -> errs::Result<bool> {
    ++calls;
    started.Fire();
    release.Wait();
    return true;
  };
  errs::Result<bool> first, second;
  std::thread a([&] { first = cache->Get(bg, kKey, slow); });
  ASSERT_TRUE(started.WaitFor(30s));
  std::thread b([&] { second = cache->Get(bg, kKey, slow); });

  // Meanwhile other keys are neither blocked nor serialised behind it.
  resolver r;
  EXPECT_EQ(cache->Get(bg, kOther, r.Returns(false)), false);
  EXPECT_EQ(cache->Get(bg, kOther, r.Fails()), false);
  // A caller of the busy key gives up with its context.
  auto [gone, cancelGone] = sync::WithCancel(bg);
  cancelGone();
  auto late = cache->Get(gone, kKey, r.Fails());
  ASSERT_FALSE(late);
  EXPECT_TRUE(errs::Is(late.error(), sync::Canceled()));
  EXPECT_EQ(r.calls, 1);

  std::this_thread::sleep_for(20ms);  // lets b reach the key's lock (not needed to pass)
  release.Fire();
  a.join();
  b.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first, true);
  EXPECT_EQ(second, true);
}

TEST(ResolveCacheTest, SweeperRemovesExpiredEntriesUntilTheContextEnds) {
  recordingClock clock;
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  auto cache = NewResolveCache<Key, bool>(ctx, clock, 10s, 0, {});
  ASSERT_EQ(clock.periods, std::vector<Duration>{5s});
  resolver r;
  ASSERT_TRUE(cache->Get(ctx, kKey, r.Returns(true)));
  clock.clock.Advance(11s);
  EXPECT_TRUE(eventually([&] { return cache->Size() == 0; }));

  cancel();
  EXPECT_TRUE(eventually([&] { return clock.tickers[0]->Stopped(); }));
}

}  // namespace
}  // namespace kelvo::common::util
