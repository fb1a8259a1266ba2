// A one-shot signal (fired once, observed by many), a process-wide timer
// service and waiting for the first of several signals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace kelvo::common::sync {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Fires the event; later calls do nothing. Callbacks run on this thread.
  void Fire();
  bool Fired() const;
  void Wait() const;
  // True when the event fired within the time.
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(SteadyTime deadline) const;

  // Registers fn to run when the event fires. When it has fired already, fn
  // runs at once on the calling thread and the result is 0.
  std::uint64_t OnFire(std::function<void()> fn);
  // Forgets a callback; one that is running already still runs to its end.
  void RemoveCallback(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

using EventRef = std::shared_ptr<Event>;

// Waits until one of the events fired and returns its index, or returns none
// when the timeout passed first (no timeout: wait as long as it takes).
std::optional<size_t> WaitAny(std::span<const Event* const> events, std::optional<Duration> timeout = std::nullopt);

// Runs fn on the timer thread after the delay unless stopped first. Timer
// callbacks must be short: they share one thread.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  Timer& operator=(Timer&& o) noexcept {
    Stop();
    id_ = std::exchange(o.id_, 0);
    return *this;
  }
  ~Timer() = default;  // dropping a Timer does not stop it
  // True when the timer was stopped before it ran.
  bool Stop();

 private:
  friend Timer AfterFunc(Duration, std::function<void()>);
  friend Timer AtFunc(SteadyTime, std::function<void()>);
  explicit Timer(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

Timer AfterFunc(Duration delay, std::function<void()> fn);
Timer AtFunc(SteadyTime when, std::function<void()> fn);

}  // namespace kelvo::common::sync
