// The replaceable clock. Components take a TimeProvider so that tests can
// substitute a ManualClock and run back-offs of minutes in milliseconds.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/errs/errors.h"
#include "common/sync/context.h"

namespace kelvo::common::util {

using errs::Duration;
using errs::TimePoint;

// Delivers ticks; a tick that nobody has taken yet is not queued twice (a
// slow reader skips ticks, it does not fall behind).
class Ticker {
 public:
  // Waits for the next tick; fails with the context's error or when stopped.
  errs::Result<TimePoint> Next(const sync::Context& ctx);
  void Stop();
  // Called by the clock that drives the ticker.
  void Deliver(TimePoint t);
  bool Stopped() const;

  virtual ~Ticker() = default;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<TimePoint> pending_;
  bool stopped_ = false;
};

class TimeProvider {
 public:
  virtual ~TimeProvider() = default;
  // An event that fires once the clock is no longer before t.
  virtual sync::EventRef At(TimePoint t) = 0;
  virtual TimePoint Now() = 0;
  virtual Duration Since(TimePoint t) { return Now() - t; }
  virtual void Sleep(Duration d) = 0;
  // Ticks every d; with d <= 0 a ticker that never delivers.
  virtual std::shared_ptr<Ticker> Tick(Duration d) = 0;
};

// The system clock.
class Time final : public TimeProvider {
 public:
  sync::EventRef At(TimePoint t) override;
  TimePoint Now() override;
  void Sleep(Duration d) override;
  std::shared_ptr<Ticker> Tick(Duration d) override;
};

// The process-wide system clock.
TimeProvider& SystemTime();

// Sleeps d on the clock unless ctx ends first (then its error).
errs::Status SleepCtx(TimeProvider& clock, const sync::Context& ctx, Duration d);

// A clock for tests that moves only when told to.
class ManualClock final : public TimeProvider {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  sync::EventRef At(TimePoint t) override;
  TimePoint Now() override;
  void Sleep(Duration d) override;
  std::shared_ptr<Ticker> Tick(Duration d) override;

  // Moves the clock and fires what became due, in time order.
  void Advance(Duration d);
  void Set(TimePoint t);
  // Number of pending At events and sleeps.
  size_t Waiters() const;
  // Waits (in real time, at most timeout) until at least n waiters are pending.
  bool WaitForWaiters(size_t n, Duration timeout = std::chrono::seconds(10)) const;

 private:
  struct TickEntry {
    std::weak_ptr<Ticker> ticker;
    Duration period;
    TimePoint next;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  std::multimap<TimePoint, sync::EventRef> timers_;
  std::vector<TickEntry> tickers_;
};

}  // namespace kelvo::common::util
