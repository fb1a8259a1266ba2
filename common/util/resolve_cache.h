// An expiring cache in front of an expensive lookup: each key is resolved by
// at most one caller at a time, and with stale fallback the last known value
// stands in when a resolution fails.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "common/errs/errors.h"
#include "common/sync/context.h"
#include "common/sync/sync.h"
#include "common/util/clock.h"
#include "common/util/expiry_cache.h"
#include "common/util/locker.h"

namespace kelvo::common::util {

struct ResolveCacheSettings {
  // Serve the last known value, however old, when a resolution fails.
  // Expired entries then stay until replaced, deleted or cleared.
  bool StaleFallback = false;
};

// The lookup; the caller binds whatever context it needs.
template <typename V>
using ResolveFunc = std::function<errs::Result<V>()>;

// Sweeps per lifetime of the expiry sweeper (without stale fallback).
inline constexpr int expireSweepsPerTTL = 2;

template <typename K, typename V>
class ResolveCache {
 public:
  // Without stale fallback a sweeper removes expired entries every
  // ttl / expireSweepsPerTTL until ctx ends (or the cache is destroyed).
  ResolveCache(const sync::Context& ctx, TimeProvider& time, Duration ttl, double jitter, ResolveCacheSettings settings)
      : entries_(NewExpiryCacheWithJitter<K, V>(time, ttl, jitter)), locks_(NewLocker<K>()), settings_(settings) {
    if (settings_.StaleFallback) return;
    // The ticker exists before the thread starts, so no tick is missed.
    ticker_ = time.Tick(std::max(ttl / expireSweepsPerTTL, Duration(1)));
    sweeper_ = std::thread([entries = entries_, ticker = ticker_, ctx] {
      while (ticker->Next(ctx)) entries->Expire();
      ticker->Stop();
    });
  }

  // Stops the sweeper through its ticker: the cache may go before ctx ends.
  ~ResolveCache() {
    if (ticker_) ticker_->Stop();
    if (sweeper_.joinable()) sweeper_.join();
  }

  ResolveCache(const ResolveCache&) = delete;
  ResolveCache& operator=(const ResolveCache&) = delete;

  // The cached value of key, or the result of resolve, which is then cached.
  // Callers of one key are serialised while one of them resolves; a wait for
  // that ends with ctx. A failed resolution stores nothing; with stale
  // fallback an earlier value is returned instead of the failure.
  errs::Result<V> Get(const sync::Context& ctx, const K& key, const ResolveFunc<V>& resolve) {
    if (auto v = fresh(key)) return std::move(*v);
    if (auto locked = locks_->Lock(ctx, key); !locked) return std::unexpected(locked.error());
    sync::Defer unlock([&] { locks_->Unlock(key); });
    if (auto v = fresh(key)) return std::move(*v);
    errs::Result<V> r = resolve();
    if (!r) {
      if (auto v = stale(key)) return std::move(*v);
      return r;
    }
    entries_->Set(key, *r);
    return r;
  }

  void Delete(const K& key) { entries_->Delete(key); }
  void Clear() { entries_->Clear(); }
  size_t Size() const { return entries_->Size(); }

 private:
  std::optional<V> fresh(const K& key) {
    if (!settings_.StaleFallback) return entries_->Get(key);
    auto p = entries_->Peek(key);
    if (!p || p->Expired) return std::nullopt;
    return std::move(p->Value);
  }

  std::optional<V> stale(const K& key) {
    if (!settings_.StaleFallback) return std::nullopt;
    auto p = entries_->Peek(key);
    if (!p) return std::nullopt;
    return std::move(p->Value);
  }

  std::shared_ptr<ExpiryCache<K, V>> entries_;
  std::shared_ptr<Locker<K>> locks_;
  ResolveCacheSettings settings_;
  std::shared_ptr<Ticker> ticker_;
  std::thread sweeper_;
};

template <typename K, typename V>
std::shared_ptr<ResolveCache<K, V>> NewResolveCache(const sync::Context& ctx, TimeProvider& time, Duration ttl,
                                                    double jitter, ResolveCacheSettings settings) {
  return std::make_shared<ResolveCache<K, V>>(ctx, time, ttl, jitter, settings);
}

}  // namespace kelvo::common::util
