// Cancellation contexts: cancel, deadline, done-wait with timeout, callbacks
// when done, parent-to-child propagation and values. A Context is a cheap
// handle; copies share one state.
#pragma once

#include <any>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/errs/errors.h"
#include "common/sync/event.h"

namespace kelvo::common::sync {

// The errors of an ended context; test with errs::Is.
const errs::Err& Canceled();          // "context canceled"
const errs::Err& DeadlineExceeded();  // "context deadline exceeded"

using CancelFunc = std::function<void()>;
// Cancels with a cause; a null cause records Canceled() as the cause.
using CancelCauseFunc = std::function<void(errs::Err cause)>;

class Context {
 public:
  // A context that never ends: the root of every other.
  static Context Background();
  Context() : Context(Background()) {}

  bool Done() const;
  // The signal that fires when the context ends.
  const Event& DoneEvent() const;
  // None while running; Canceled() or DeadlineExceeded() once done.
  errs::Err Err() const;
  // Why the context ended: none while running; the cause given to the cancel
  // function of WithCancelCause (by this context or the ancestor whose end
  // ended it), else the same as Err().
  errs::Err Cause() const;
  std::optional<SteadyTime> Deadline() const;

  void Wait() const;
  // True when the context ended within the timeout.
  bool WaitFor(Duration timeout) const;
  // Sleeps for d unless the context ends first; returns the context's error
  // then, else success.
  errs::Status Sleep(Duration d) const;

  // Runs fn once the context ends (at once when it has ended). Returns an id
  // for RemoveOnDone.
  std::uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(std::uint64_t id) const;

  // The value stored under key by this context or an ancestor.
  const std::any* Value(const void* key) const;
  template <typename T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelCauseFunc> WithCancelCause(const Context&);
  friend Context WithoutCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  friend Context WithValue(const Context&, const void*, std::any);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Waits on cv (lock held on entry and on return) until pred() holds or ctx
// ends; returns pred(). Safe however the context ends: the wake-up never
// outlives the wait.
bool WaitCond(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Context& ctx,
              const std::function<bool()>& pred);

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel; Err() still reports Canceled(), Cause() the given cause.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A context with the parent's values that the parent's end does not reach:
// it has no deadline and never ends (work that must finish whatever happens
// to the request that started it).
Context WithoutCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValue(const Context& parent, const void* key, std::any value);

}  // namespace kelvo::common::sync
