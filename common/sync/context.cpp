#include "common/sync/context.h"

#include <atomic>
#include <mutex>

namespace kelvo::common::sync {

const errs::Err& Canceled() {
  static const errs::Err& e = *new errs::Err(errs::Plain("context canceled"));
  return e;
}

const errs::Err& DeadlineExceeded() {
  static const errs::Err& e = *new errs::Err(errs::Plain("context deadline exceeded"));
  return e;
}

struct Context::State {
  std::shared_ptr<State> parent;
  // Cancellation state: shared by a context and the value contexts below it
  // (a value context ends when its parent ends, with the parent's error).
  std::shared_ptr<Event> done;
  std::mutex mu;
  errs::Err err;
  errs::Err cause;  // set together with err
  std::optional<SteadyTime> deadline;
  // Value contexts only.
  const void* key = nullptr;
  std::any value;
  // The context that owns `done` and `err` (itself unless a value context).
  State* owner = this;
  std::uint64_t parentCallback = 0;
  Timer timer;
  // Background: it never ends, so children need not listen to it.
  bool neverEnds = false;

  void Cancel(errs::Err e, errs::Err why = nullptr) {
    Timer t;
    std::uint64_t cb;
    {
      std::lock_guard lock(mu);
      if (err) return;
      cause = why ? std::move(why) : e;
      err = std::move(e);
      t = std::move(timer);
      cb = std::exchange(parentCallback, 0);
    }
    t.Stop();
    if (parent && cb) parent->owner->done->RemoveCallback(cb);
    done->Fire();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->done = std::make_shared<Event>();
    s->neverEnds = true;
    return s;
  }();
  return Context(bg);
}

bool Context::Done() const { return s_->owner->done->Fired(); }
const Event& Context::DoneEvent() const { return *s_->owner->done; }

errs::Err Context::Err() const {
  std::lock_guard lock(s_->owner->mu);
  return s_->owner->err;
}

errs::Err Context::Cause() const {
  std::lock_guard lock(s_->owner->mu);
  return s_->owner->cause;
}

std::optional<SteadyTime> Context::Deadline() const { return s_->owner->deadline; }

void Context::Wait() const { s_->owner->done->Wait(); }
bool Context::WaitFor(Duration timeout) const { return s_->owner->done->WaitFor(timeout); }

errs::Status Context::Sleep(Duration d) const {
  if (WaitFor(d)) return std::unexpected(Err());
  return {};
}

std::uint64_t Context::OnDone(std::function<void()> fn) const { return s_->owner->done->OnFire(std::move(fn)); }
void Context::RemoveOnDone(std::uint64_t id) const { s_->owner->done->RemoveCallback(id); }

const std::any* Context::Value(const void* key) const {
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    if (s->key == key && s->value.has_value()) return &s->value;
  }
  return nullptr;
}

namespace {

std::shared_ptr<Context::State> newChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->done = std::make_shared<Event>();
  s->deadline = parent->owner->deadline;
  return s;
}

// Ends the child when the parent ends. The callback holds the child weakly,
// so a long-lived parent does not keep forgotten children alive.
void link(const std::shared_ptr<Context::State>& child) {
  std::weak_ptr<Context::State> weak = child;
  Context::State* parentOwner = child->parent->owner;
  if (parentOwner->neverEnds) return;
  std::uint64_t id = parentOwner->done->OnFire([weak, parentOwner] {
    if (auto c = weak.lock()) {
      errs::Err e, why;
      {
        std::lock_guard lock(parentOwner->mu);
        e = parentOwner->err;
        why = parentOwner->cause;
      }
      c->Cancel(e, why);
    }
  });
  std::lock_guard lock(child->mu);
  if (!child->err) child->parentCallback = id;
}

CancelFunc cancelFunc(const std::shared_ptr<Context::State>& s) {
  return [s] { s->Cancel(Canceled()); };
}

}  // namespace

bool WaitCond(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Context& ctx,
              const std::function<bool()>& pred) {
  struct Waker {
    std::mutex mu;
    std::mutex* waitMu;
    std::condition_variable* cv;
    // Set once the waiter is about to sleep. A context that ends earlier runs
    // the callback at once on the waiting thread, which holds waitMu: the
    // callback must not take it then (the wait tests ctx.Done() anyway).
    std::atomic<bool> armed{false};
  };
  for (;;) {
    if (pred()) return true;
    if (ctx.Done()) return false;
    auto w = std::make_shared<Waker>();
    w->waitMu = lock.mutex();
    w->cv = &cv;
    // The callback takes the waiter's mutex before notifying, so the wake-up
    // cannot fall between the waiter's test and its sleep.
    std::uint64_t id = ctx.OnDone([w] {
      if (!w->armed.load(std::memory_order_acquire)) return;
      std::lock_guard g(w->mu);
      if (!w->cv) return;
      std::lock_guard l(*w->waitMu);
      w->cv->notify_all();
    });
    w->armed.store(true, std::memory_order_release);
    cv.wait(lock, [&] { return pred() || ctx.Done(); });
    // Disarm without holding the waiter's mutex (the callback takes both, in
    // the other order). The predicate may change meanwhile: test it again.
    lock.unlock();
    ctx.RemoveOnDone(id);
    {
      std::lock_guard g(w->mu);
      w->cv = nullptr;
    }
    lock.lock();
  }
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = newChild(parent.s_);
  link(s);
  return {Context(s), cancelFunc(s)};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = newChild(parent.s_);
  link(s);
  return {Context(s), [s](errs::Err cause) { s->Cancel(Canceled(), cause ? std::move(cause) : Canceled()); }};
}

Context WithoutCancel(const Context& parent) {
  // Owned by the background state: no end, no deadline; the chain to the
  // parent is kept for value lookups only.
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  s->owner = Context::Background().s_.get();
  return Context(s);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto s = newChild(parent.s_);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  link(s);
  std::weak_ptr<Context::State> weak = s;
  Timer t = AtFunc(*s->deadline, [weak] {
    if (auto c = weak.lock()) c->Cancel(DeadlineExceeded());
  });
  {
    std::lock_guard lock(s->mu);
    if (s->err) {
      t.Stop();
    } else {
      s->timer = std::move(t);
    }
  }
  return {Context(s), cancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  s->owner = parent.s_->owner;
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

}  // namespace kelvo::common::sync
