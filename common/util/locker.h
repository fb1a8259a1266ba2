// Mutual exclusion per key.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "common/errs/errors.h"
#include "common/sync/context.h"

namespace kelvo::common::util {

// A key's entry exists only while someone holds or waits for it. A key's
// lock may be released by a thread other than the one that took it, so it is
// a flag under the locker's mutex rather than a mutex of its own; waiting
// for it releases the locker's mutex, so other keys never wait behind it.
// K must be usable as a std::map key.
template <typename K>
class Locker {
 public:
  // Takes the key's lock; fails with the context's error when ctx ends first.
  errs::Status Lock(const sync::Context& ctx, const K& key) {
    std::unique_lock guard(mu_);
    auto [it, inserted] = locks_.try_emplace(key, nullptr);
    if (inserted) it->second = std::make_shared<lock>();
    std::shared_ptr<lock> l = it->second;
    ++l->count;
    if (!sync::WaitCond(guard, l->cv, ctx, [&] { return !l->held; })) {
      release(key, *l);
      return std::unexpected(ctx.Err());
    }
    l->held = true;
    return {};
  }

  // Releases the key's lock; a key that is not locked is left alone.
  void Unlock(const K& key) {
    std::lock_guard guard(mu_);
    auto it = locks_.find(key);
    if (it == locks_.end() || !it->second->held) return;
    std::shared_ptr<lock> l = it->second;
    l->held = false;
    l->cv.notify_all();
    release(key, *l);
  }

  // Keys held or waited for.
  size_t Size() const {
    std::lock_guard guard(mu_);
    return locks_.size();
  }

 private:
  struct lock {
    bool held = false;
    std::condition_variable cv;
    int count = 0;  // holders plus waiters
  };

  // mu_ held.
  void release(const K& key, lock& l) {
    if (--l.count == 0) locks_.erase(key);
  }

  std::map<K, std::shared_ptr<lock>> locks_;
  mutable std::mutex mu_;
};

template <typename K>
std::shared_ptr<Locker<K>> NewLocker() {
  return std::make_shared<Locker<K>>();
}

}  // namespace kelvo::common::util
