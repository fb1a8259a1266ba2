// A map whose entries expire a fixed, optionally jittered, time after they
// were set.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/util/clock.h"
#include "common/util/random.h"

namespace kelvo::common::util {

// K must be usable as a std::map key. Safe for concurrent use; every
// operation holds the cache's mutex for its whole run.
template <typename K, typename V>
class ExpiryCache {
 public:
  struct Peeked {
    V Value;
    bool Expired;
  };

  // The clock is not owned; it must outlive the cache. With jitter j > 0
  // every Set draws a lifetime in [ttl x (1 - j), ttl x (1 + j)).
  ExpiryCache(TimeProvider& time, Duration ttl, double jitter) : time_(time), ttl_(ttl), jitter_(jitter) {}

  // Stores the value with a new lifetime, replacing any entry.
  void Set(const K& key, V value) {
    Duration life = jitter_ == 0 ? ttl_ : RandomizeDuration(ttl_, jitter_);
    std::lock_guard lock(mu_);
    cache_.insert_or_assign(key, cachedItem{std::move(value), time_.Now() + life});
  }

  // The value of a fresh entry. An expired entry is removed.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    if (it->second.Expires < time_.Now()) {
      cache_.erase(it);
      return std::nullopt;
    }
    return it->second.Value;
  }

  // Whether Get finds a fresh entry (and so it removes an expired one too).
  bool Exists(const K& key) { return Get(key).has_value(); }

  // The entry, fresh or expired, left in place.
  std::optional<Peeked> Peek(const K& key) {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    return Peeked{it->second.Value, it->second.Expires < time_.Now()};
  }

  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    cache_.erase(key);
  }

  void Clear() {
    std::lock_guard lock(mu_);
    cache_.clear();
  }

  // Entries, expired ones included.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return cache_.size();
  }

  // Removes every expired entry.
  void Expire() {
    std::lock_guard lock(mu_);
    TimePoint now = time_.Now();
    std::erase_if(cache_, [now](const auto& kv) { return kv.second.Expires < now; });
  }

 private:
  struct cachedItem {
    V Value;
    TimePoint Expires;
  };

  std::map<K, cachedItem> cache_;
  TimeProvider& time_;
  Duration ttl_;
  double jitter_;
  mutable std::mutex mu_;
};

template <typename K, typename V>
std::shared_ptr<ExpiryCache<K, V>> NewExpiryCacheWithJitter(TimeProvider& time, Duration ttl, double jitter) {
  return std::make_shared<ExpiryCache<K, V>>(time, ttl, jitter);
}

}  // namespace kelvo::common::util
