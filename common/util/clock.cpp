/*
 * Implements the system clock and the manual one behind the same interface, with tickers that hold
 * at most one untaken tick. The system clock re-arms timers from their own callbacks, while the
 * manual clock keeps pending events and weak ticker references under a mutex and releases them
 * when Set moves the time. SleepCtx needs only Now and At, so it works on either clock.
 */
#include "common/util/clock.h"

#include <thread>

namespace kelvo::common::util {

namespace {
// Allocated once and never deleted, so the reference stays valid even while the process exits.
const errs::Err& tickerStopped() {
  static const errs::Err& e = *new errs::Err(errs::Plain("ticker stopped"));
  return e;
}
}  // namespace

errs::Result<TimePoint> Ticker::Next(const sync::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!sync::WaitCond(lock, cv_, ctx, [&] { return stopped_ || pending_.has_value(); })) {
    return std::unexpected(ctx.Err());
  }
  // A pending tick wins over the stopped flag: one delivered before Stop is still returned, and
  // the call after it fails.
  if (!pending_) return std::unexpected(tickerStopped());
  TimePoint t = *pending_;
  pending_.reset();
  return t;
}

void Ticker::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool Ticker::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void Ticker::Deliver(TimePoint t) {
  std::lock_guard lock(mu_);
  // Keeps the oldest untaken tick and drops the new one, so a slow reader may get a time that is
  // well past.
  if (stopped_ || pending_) return;
  pending_ = t;
  cv_.notify_all();
}

TimePoint Time::Now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

void Time::Sleep(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

sync::EventRef Time::At(TimePoint t) {
  auto ev = std::make_shared<sync::Event>();
  // Re-reads the wall clock when the steady timer runs: the wall clock may
  // have been set back meanwhile.
  struct Arm {
    // If the wall clock was set back 3 s during a 10 s wait, left is still 3 s when the timer
    // runs, and a new timer is armed for that rest.
    static void Run(Time* clock, TimePoint t, sync::EventRef ev) {
      Duration left = t - clock->Now();
      if (left <= Duration::zero()) {
        ev->Fire();
        return;
      }
      sync::AfterFunc(left, [clock, t, ev] { Run(clock, t, ev); });
    }
  };
  Arm::Run(this, t, ev);
  return ev;
}

std::shared_ptr<Ticker> Time::Tick(Duration d) {
  auto ticker = std::make_shared<Ticker>();
  // A zero period would re-arm the timer endlessly without any delay.
  if (d <= Duration::zero()) return ticker;
  struct Arm {
    static void Run(std::weak_ptr<Ticker> weak, Duration d, sync::SteadyTime next) {
      sync::AtFunc(next, [weak, d, next] {
        auto t = weak.lock();
        // The timer chain holds only a weak reference, so it ends at the first tick after the
        // ticker was dropped or stopped.
        if (!t || t->Stopped()) return;
        t->Deliver(SystemTime().Now());
        // Counts from the planned time, not from now, so a late callback does not shift later
        // ticks.
        Run(weak, d, next + d);
      });
    }
  };
  Arm::Run(ticker, d, std::chrono::steady_clock::now() + d);
  return ticker;
}

TimeProvider& SystemTime() {
  // Never destroyed: timers made through it may still fire while the
  // process exits, after function-local statics are gone.
  static Time* t = new Time;
  return *t;
}

errs::Status SleepCtx(TimeProvider& clock, const sync::Context& ctx, Duration d) {
  // Checked before the duration, so an ended context fails even a sleep of zero.
  if (ctx.Done()) return std::unexpected(ctx.Err());
  if (d <= Duration::zero()) return {};
  sync::EventRef due = clock.At(clock.Now() + d);
  const sync::Event* events[] = {due.get(), &ctx.DoneEvent()};
  if (sync::WaitAny(events) == 0u) return {};
  return std::unexpected(ctx.Err());
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

sync::EventRef ManualClock::At(TimePoint t) {
  auto ev = std::make_shared<sync::Event>();
  {
    // The comparison and the insertion share one lock; otherwise Set could pass t between them and
    // the event would miss its moment.
    std::lock_guard lock(mu_);
    if (t > now_) {
      timers_.emplace(t, ev);
      changed_.notify_all();
      return ev;
    }
  }
  ev->Fire();
  return ev;
}

void ManualClock::Sleep(Duration d) { At(Now() + d)->Wait(); }

std::shared_ptr<Ticker> ManualClock::Tick(Duration d) {
  auto ticker = std::make_shared<Ticker>();
  // A zero period would keep the catch-up loop in Set from ending.
  if (d <= Duration::zero()) return ticker;
  std::lock_guard lock(mu_);
  tickers_.push_back(TickEntry{ticker, d, now_ + d});
  return ticker;
}

void ManualClock::Advance(Duration d) { Set(Now() + d); }

void ManualClock::Set(TimePoint t) {
  std::vector<sync::EventRef> due;
  std::vector<std::pair<std::shared_ptr<Ticker>, TimePoint>> ticks;
  {
    std::lock_guard lock(mu_);
    now_ = t;
    for (auto it = timers_.begin(); it != timers_.end() && it->first <= now_;) {
      due.push_back(it->second);
      it = timers_.erase(it);
    }
    for (auto it = tickers_.begin(); it != tickers_.end();) {
      auto tk = it->ticker.lock();
      if (!tk || tk->Stopped()) {
        it = tickers_.erase(it);
        continue;
      }
      // With a period of 10 s and a jump of 35 s from the start, this collects ticks for 10, 20
      // and 30 s and leaves next at 40 s.
      while (it->next <= now_) {
        ticks.emplace_back(tk, it->next);
        it->next += it->period;
      }
      ++it;
    }
    changed_.notify_all();
  }
  // Fired after the mutex is released, so that code woken here can call the clock again.
  for (auto& ev : due) ev->Fire();
  for (auto& [tk, when] : ticks) tk->Deliver(when);
}

size_t ManualClock::Waiters() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool ManualClock::WaitForWaiters(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return timers_.size() >= n; });
}

}  // namespace kelvo::common::util
