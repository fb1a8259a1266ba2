// Threads, wait groups, error groups, deferred clean-up, the one-slot
// hand-off and the unbuffered hand-over: the small concurrency toolkit every package shares.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/errs/errors.h"
#include "common/sync/context.h"

namespace kelvo::common::sync {

// Runs fn on a thread of its own: a new one, or one whose function ended
// less than a second ago (it waits that long for the next before it ends).
// Nothing waits for fn: the caller keeps track (a WaitGroup, an Event) when
// it needs to. The thread is listed in the registry below while fn runs.
void Go(std::function<void()> fn);

// From now on no waiting thread ends: each waits for its next function for
// good. For the process's exit (run from an exit handler, also by this
// package's own): a library that drops its per-thread clean-up at exit
// leaves the state of every thread that ends afterwards behind, while the
// state of a thread still alive stays reachable.
void KeepIdleThreads();

// The error of TryGo when the thread budget is spent or the thread cannot be
// made.
const errs::Err& ErrNoThread();  // "cannot start thread"

// Like Go, but a thread that cannot be had is an error value, never the end
// of the process: the process-wide budget is spent (every Go thread counts,
// whichever way it was started), the start hook refused, or the system
// refused to make the thread. On failure fn is destroyed, not run.
errs::Status TryGo(std::function<void()> fn);

// The most Go threads TryGo lets run at once (see docs/decisions.md for the
// default); returns the previous value.
std::size_t SetThreadBudget(std::size_t n);
std::size_t ThreadBudget();
// Go threads running now.
std::size_t GoThreadCount();

// Asked before TryGo makes a thread; a failure refuses the thread as if the
// system had. For tests that need thread creation to fail; null restores the
// default. Returns the previous hook.
using ThreadStartHook = std::function<errs::Status()>;
ThreadStartHook SetThreadStartHook(ThreadStartHook hook);

// A thread started with Go, as the registry lists it.
struct GoThread {
  std::uint64_t id = 0;       // 1, 2, ... in start order
  std::uintptr_t native = 0;  // pthread_t on POSIX, the thread id on Windows
};

// Calls fn with the threads started by Go whose function is still running.
// The registry stays locked while fn runs: none of the listed threads can
// finish (so its native identity stays valid), and none can start. fn must
// therefore neither start a thread with Go nor wait for one to end; it may
// wait, bounded, for the listed threads to do something else (answer a
// signal, say).
void VisitGoThreads(const std::function<void(std::span<const GoThread>)>& fn);

// The native identity of the calling thread, in the form GoThread::native
// has (platform implementation).
std::uintptr_t CurrentNativeThread();

class WaitGroup {
 public:
  WaitGroup() = default;
  // Takes the lock once: the last Done may still be leaving it on its own
  // thread when the group's owner, already past Wait (or dropping the last
  // reference after another thread waited), destroys the group.
  ~WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;
  void Add(std::int64_t n = 1);
  void Done() { Add(-1); }
  void Wait() const;
  // True when the count reached zero within the timeout.
  bool WaitFor(Duration timeout) const;
  // Waits for zero or the end of ctx (then its error).
  errs::Status Wait(const Context& ctx) const;
  // Starts fn on its own thread, counted in the group. fn and its captures
  // are destroyed before the count drops, so the work must not hold the last
  // reference to the group's own owner.
  void Go(std::function<void()> fn);

// The error of TryGo when the thread budget is spent or the thread cannot be
// made.
const errs::Err& ErrNoThread();  // "cannot start thread"

// Like Go, but a thread that cannot be had is an error value, never the end
// of the process: the process-wide budget is spent (every Go thread counts,
// whichever way it was started), the start hook refused, or the system
// refused to make the thread. On failure fn is destroyed, not run.
errs::Status TryGo(std::function<void()> fn);

// The most Go threads TryGo lets run at once (see docs/decisions.md for the
// default); returns the previous value.
std::size_t SetThreadBudget(std::size_t n);
std::size_t ThreadBudget();
// Go threads running now.
std::size_t GoThreadCount();

// Asked before TryGo makes a thread; a failure refuses the thread as if the
// system had. For tests that need thread creation to fail; null restores the
// default. Returns the previous hook.
using ThreadStartHook = std::function<errs::Status()>;
ThreadStartHook SetThreadStartHook(ThreadStartHook hook);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::int64_t count_ = 0;
  mutable std::shared_ptr<Event> zero_;  // made on demand for Wait(ctx)
};

// The error of Semaphore::Acquire once the semaphore is closed.
const errs::Err& SemaphoreClosed();  // "semaphore closed"

// A counting semaphore whose waits take a context and which can be closed
// (every wait then fails).
class Semaphore {
 public:
  explicit Semaphore(std::int64_t permits) : free_(permits) {}
  // Takes one permit, waiting while none is free; fails with ctx's error
  // or SemaphoreClosed.
  errs::Status Acquire(const Context& ctx);
  void Release();
  void Close();
  std::int64_t Free() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t free_;
  bool closed_ = false;
};

// Runs functions on their own threads; the first error cancels the group's
// context and is the result of Wait.
class ErrGroup {
 public:
  explicit ErrGroup(const Context& parent = Context::Background());
  ~ErrGroup();
  ErrGroup(const ErrGroup&) = delete;
  ErrGroup& operator=(const ErrGroup&) = delete;

  const Context& ctx() const { return ctx_; }
  void Go(std::function<errs::Status()> fn);
  // Waits for every function; the first error, or success.
  errs::Status Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  WaitGroup wg_;
  std::mutex mu_;
  errs::Err first_;
};

// For a call that takes no context (a platform call that may block) but
// whose caller must be able to leave it: runs fn on a thread of its own and
// returns its result, or ctx's error as soon as ctx ends first. fn then runs
// to its end with nobody waiting and its result is dropped, so fn must own
// (capture by value) everything it touches. A ctx that has ended already
// does not start fn.
template <typename T>
errs::Result<T> CallCtx(const Context& ctx, std::function<errs::Result<T>()> fn) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  struct call {
    std::mutex mu;
    std::optional<errs::Result<T>> result;  // under mu
    Event done;
  };
  auto c = std::make_shared<call>();
  Go([c, fn = std::move(fn)] {
    auto r = fn();
    {
      std::lock_guard lock(c->mu);
      c->result.emplace(std::move(r));
    }
    c->done.Fire();
  });
  const Event* events[] = {&c->done, &ctx.DoneEvent()};
  (void)WaitAny(events);
  if (!c->done.Fired()) return std::unexpected(ctx.Err());
  std::lock_guard lock(c->mu);
  return std::move(*c->result);
}

// Runs a function when the scope ends, unless dismissed.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (fn_) fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  void Dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

// The error of a Slot that was closed.
const errs::Err& SlotClosed();  // "slot closed"

// A one-slot hand-off between threads. TrySend drops the value when one is
// already waiting; Send waits until a receiver took it.
template <typename T>
class Slot {
 public:
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || value_) return false;
    value_ = std::move(v);
    ++sent_;
    cv_.notify_all();
    return true;
  }

  // Puts the value in the slot and waits until it was taken. Fails when the
  // slot is closed or ctx ends first (a value not yet taken is withdrawn).
  errs::Status Send(const Context& ctx, T v) {
    std::unique_lock lock(mu_);
    if (!WaitCond(lock, cv_, ctx, [&] { return closed_ || !value_; })) return std::unexpected(ctx.Err());
    if (closed_) return std::unexpected(SlotClosed());
    value_ = std::move(v);
    std::uint64_t mine = ++sent_;
    cv_.notify_all();
    if (WaitCond(lock, cv_, ctx, [&] { return closed_ || taken_ >= mine; }) && taken_ >= mine) return {};
    if (taken_ < mine && value_) {
      value_.reset();  // withdrawn: nobody took it
      --sent_;
      cv_.notify_all();
    }
    return std::unexpected(closed_ ? SlotClosed() : ctx.Err());
  }

  errs::Result<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!WaitCond(lock, cv_, ctx, [&] { return closed_ || value_.has_value(); })) return std::unexpected(ctx.Err());
    if (!value_) return std::unexpected(SlotClosed());
    return take();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (!value_) return std::nullopt;
    return take();
  }

  // Wakes every waiter; later sends fail and receives fail once the slot is empty.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  T take() {
    T v = std::move(*value_);
    value_.reset();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  std::uint64_t sent_ = 0, taken_ = 0;
  bool closed_ = false;
};

// A hand-over without buffer: Send returns only once a receiver has taken
// the value, so a sender knows its value was seen (the "wake up and look
// again" signal of a run loop: a signal sent while the loop is busy waits for
// it and is never lost). Both sides give up when their context ends; a value
// nobody took is withdrawn.
template <typename T>
class Rendezvous {
 public:
  errs::Status Send(const Context& ctx, T v) { return slot_.Send(ctx, std::move(v)); }
  errs::Result<T> Receive(const Context& ctx) { return slot_.Receive(ctx); }

 private:
  Slot<T> slot_;  // never closed and never sent to without waiting
};

}  // namespace kelvo::common::sync
