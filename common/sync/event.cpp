/*
 * Implements the one-shot signal, the wait on several signals and the timers. Firing moves the
 * callbacks out under the event's lock and runs them after releasing it. WaitAny builds on those
 * callbacks, each reporting its index to a shared waiter. Timers sit in a queue ordered by due
 * time, served by one detached thread that also runs callbacks outside its lock.
 */
#include "common/sync/event.h"

#include <thread>
#include <unordered_map>
#include <vector>

namespace kelvo::common::sync {

void Event::Fire() {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    callbacks.swap(callbacks_);
    // Notified under the lock: a waiter that sees the event fired may
    // destroy it at once.
    cv_.notify_all();
  }
  // With the lock released, a callback may call into this event without deadlock. The loop uses
  // just the local map, since a woken waiter may have destroyed the event.
  for (auto& [id, fn] : callbacks) fn();
}

bool Event::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool Event::WaitFor(Duration timeout) const { return WaitUntil(std::chrono::steady_clock::now() + timeout); }

bool Event::WaitUntil(SteadyTime deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return fired_; });
}

std::uint64_t Event::OnFire(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Fire swaps the map under the same lock, so fn is either in the map before the swap or runs
    // below: neither lost nor run twice.
    if (!fired_) {
      std::uint64_t id = ++nextId_;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Event::RemoveCallback(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

std::optional<size_t> WaitAny(std::span<const Event* const> events, std::optional<Duration> timeout) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<size_t> first;
  };
  // Shared, because a callback already running when it is removed can reach the waiter after this
  // function has returned.
  auto w = std::make_shared<Waiter>();
  std::vector<std::uint64_t> ids(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    ids[i] = const_cast<Event*>(events[i])->OnFire([w, i] {
      {
        std::lock_guard lock(w->mu);
        // The first report wins. If events 0 and 1 had both fired beforehand, registering 0 runs
        // this at once and the result is 0.
        if (!w->first) w->first = i;
      }
      w->cv.notify_all();
    });
  }
  std::optional<size_t> result;
  {
    std::unique_lock lock(w->mu);
    if (timeout) {
      w->cv.wait_for(lock, *timeout, [&] { return w->first.has_value(); });
    } else {
      w->cv.wait(lock, [&] { return w->first.has_value(); });
    }
    result = w->first;
  }
  for (size_t i = 0; i < events.size(); ++i) const_cast<Event*>(events[i])->RemoveCallback(ids[i]);
  return result;
}

namespace {

// One thread serves every timer of the process; it starts with the first.
class TimerService {
 public:
  static TimerService& Get() {
    // Never destroyed: timers may be stopped from static destructors.
    static TimerService* s = new TimerService();
    return *s;
  }

  std::uint64_t Add(SteadyTime when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    std::uint64_t id = ++nextId_;
    // The id breaks ties: timers due at the same time have separate keys and run in the order
    // added.
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    times_.emplace(id, when);
    cv_.notify_one();
    return id;
  }

  bool Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto t = times_.find(id);
    // An entry leaves both maps before its callback starts, so a timer found here has not run and
    // will not.
    if (t == times_.end()) return false;
    queue_.erase(std::make_pair(t->second, id));
    times_.erase(t);
    return true;
  }

 private:
  TimerService() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be removed while this thread waits.
      const SteadyTime due = first->first.first;
      if (due > std::chrono::steady_clock::now()) {
        // Add also wakes this wait, as the new entry may be due earlier; the loop then looks at
        // the front again.
        cv_.wait_until(lock, due);
        continue;
      }
      auto fn = std::move(first->second);
      times_.erase(first->first.second);
      queue_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t nextId_ = 0;
  std::map<std::pair<SteadyTime, std::uint64_t>, std::function<void()>> queue_;
  std::unordered_map<std::uint64_t, SteadyTime> times_;
};

}  // namespace

bool Timer::Stop() {
  if (id_ == 0) return false;
  // Clearing the id makes a second Stop return false.
  return TimerService::Get().Remove(std::exchange(id_, 0));
}

Timer AfterFunc(Duration delay, std::function<void()> fn) {
  return AtFunc(std::chrono::steady_clock::now() + delay, std::move(fn));
}

// A time already past still goes through the timer thread; fn does not run on the caller.
Timer AtFunc(SteadyTime when, std::function<void()> fn) { return Timer(TimerService::Get().Add(when, std::move(fn))); }

}  // namespace kelvo::common::sync
