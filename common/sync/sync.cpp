#include "common/sync/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kelvo::common::sync {

namespace {

// The registry of running Go threads: an intrusive list whose nodes live on
// the threads' own stacks, so listing a thread costs no allocation, only one
// short critical section at its start and one at its end.
struct Registration {
  GoThread thread;
  Registration* prev = nullptr;
  Registration* next = nullptr;
};

// Function-local: a thread may be started from a static initialiser, and
// std::mutex is not constant-initialised everywhere (MinGW).
std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}
constinit Registration* registryHead = nullptr;
constinit std::atomic<std::uint64_t> nextThreadID{1};
constinit std::atomic<std::size_t> liveThreads{0};
constinit std::atomic<std::size_t> threadBudget{1000};

std::mutex& hookMu() {
  static std::mutex mu;
  return mu;
}
ThreadStartHook& startHook() {
  static ThreadStartHook* h = new ThreadStartHook();
  return *h;
}

class Listed {
 public:
  Listed() {
    self_.thread = GoThread{nextThreadID.fetch_add(1, std::memory_order_relaxed), CurrentNativeThread()};
    std::lock_guard lock(registryMu());
    self_.next = registryHead;
    if (registryHead) registryHead->prev = &self_;
    registryHead = &self_;
  }
  ~Listed() {
    std::lock_guard lock(registryMu());
    if (self_.prev) {
      self_.prev->next = self_.next;
    } else {
      registryHead = self_.next;
    }
    if (self_.next) self_.next->prev = self_.prev;
  }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;

 private:
  Registration self_;
};

// Threads whose function ended wait a while for the next one before they
// end. Making a thread and ending it costs far more than handing a function
// to a waiting one: an ended thread's stack is given back with madvise,
// which interrupts every core the process runs on, and the next thread
// faults its stack in again. Servers start one per message, transfers one
// per batch on both ends.
struct Parked {
  std::condition_variable cv;
  std::function<void()> fn;
};
struct IdleThreads {
  std::mutex mu;
  std::vector<Parked*> parked;  // the one parked last (warmest) at the back
  bool keep = false;            // set once the process exits: no thread ends any more
};
constexpr std::size_t kMaxParked = 64;
constexpr auto kParkedLinger = std::chrono::seconds(1);

// Never destroyed: parked threads may still wait on it while the process exits.
IdleThreads& idleThreads() {
  static IdleThreads* idle = [] {
    auto* i = new IdleThreads();
    std::atexit(KeepIdleThreads);
    return i;
  }();
  return *idle;
}

// Hands fn to a parked thread, if one waits; fn is left untouched otherwise.
bool handToParked(std::function<void()>& fn) {
  auto& idle = idleThreads();
  std::lock_guard lock(idle.mu);
  if (idle.parked.empty()) return false;
  Parked* p = idle.parked.back();
  idle.parked.pop_back();
  p->fn = std::move(fn);
  // Under the lock: p lives on the parked thread's stack, and that thread
  // cannot see its function, nor leave, before the lock is free.
  p->cv.notify_one();
  return true;
}

// The body of every Go thread: runs fn, then the functions handed to it
// while it waits parked, until none comes within the linger.
void runGoThread(std::function<void()> fn) {
  Parked self;
  auto& idle = idleThreads();
  auto handed = [&] { return self.fn != nullptr; };
  for (;;) {
    {
      Listed listed;
      fn();
      fn = nullptr;  // the function's captures go while the thread is still listed
    }
    liveThreads.fetch_sub(1, std::memory_order_relaxed);
    std::unique_lock lock(idle.mu);
    if (idle.parked.size() >= kMaxParked && !idle.keep) return;
    idle.parked.push_back(&self);
    if (!self.cv.wait_for(lock, kParkedLinger, handed)) {
      if (!idle.keep) {
        std::erase(idle.parked, &self);
        return;
      }
      self.cv.wait(lock, handed);
    }
    fn = std::exchange(self.fn, nullptr);
  }
}

}  // namespace

void KeepIdleThreads() {
  auto& idle = idleThreads();
  std::lock_guard lock(idle.mu);
  idle.keep = true;
}

void Go(std::function<void()> fn) {
  liveThreads.fetch_add(1, std::memory_order_relaxed);
  if (handToParked(fn)) return;
  std::thread(runGoThread, std::move(fn)).detach();
}

const errs::Err& ErrNoThread() {
  static const errs::Err& e = *new errs::Err(errs::Plain("cannot start thread"));
  return e;
}

errs::Status TryGo(std::function<void()> fn) {
  ThreadStartHook hook;
  {
    std::lock_guard lock(hookMu());
    hook = startHook();
  }
  if (hook) {
    if (auto st = hook(); !st) return std::unexpected(errs::Wrap(ErrNoThread(), "reason", st.error()->Text()));
  }
  // The slot is taken before the thread exists, so concurrent callers never
  // overshoot the budget together.
  std::size_t live = liveThreads.fetch_add(1, std::memory_order_relaxed);
  if (live >= threadBudget.load(std::memory_order_relaxed)) {
    liveThreads.fetch_sub(1, std::memory_order_relaxed);
    return std::unexpected(errs::Wrap(ErrNoThread(), "reason", "thread budget spent", "thread_budget",
                                      threadBudget.load(std::memory_order_relaxed)));
  }
  if (handToParked(fn)) return {};
  try {
    std::thread(runGoThread, std::move(fn)).detach();
  } catch (const std::system_error& e) {
    liveThreads.fetch_sub(1, std::memory_order_relaxed);
    return std::unexpected(errs::Wrap(ErrNoThread(), "reason", std::string(e.what())));
  }
  return {};
}

std::size_t SetThreadBudget(std::size_t n) { return threadBudget.exchange(n); }
std::size_t ThreadBudget() { return threadBudget.load(); }
std::size_t GoThreadCount() { return liveThreads.load(); }

ThreadStartHook SetThreadStartHook(ThreadStartHook hook) {
  std::lock_guard lock(hookMu());
  return std::exchange(startHook(), std::move(hook));
}

void VisitGoThreads(const std::function<void(std::span<const GoThread>)>& fn) {
  std::vector<GoThread> threads;
  std::lock_guard lock(registryMu());
  for (const Registration* r = registryHead; r; r = r->next) threads.push_back(r->thread);
  fn(threads);
}

WaitGroup::~WaitGroup() { std::lock_guard lock(mu_); }

void WaitGroup::Add(std::int64_t n) {
  std::shared_ptr<Event> zero;
  {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ < 0) std::abort();  // more Done than Add: a programming error
    if (count_ != 0) return;
    zero = std::exchange(zero_, nullptr);
    cv_.notify_all();
  }
  if (zero) zero->Fire();
}

void WaitGroup::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

errs::Status WaitGroup::Wait(const Context& ctx) const {
  std::shared_ptr<Event> zero;
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) return {};
    if (!zero_) zero_ = std::make_shared<Event>();
    zero = zero_;
  }
  const Event* events[] = {zero.get(), &ctx.DoneEvent()};
  if (WaitAny(events) == 0u) return {};
  return std::unexpected(ctx.Err());
}

void WaitGroup::Go(std::function<void()> fn) {
  Add(1);
  // The work's captures go before it counts itself done: once Wait returns,
  // nothing the work held (the last reference to a client, a connection) is
  // destroyed later on this thread, possibly after main has returned.
  sync::Go([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    Done();
  });
}

errs::Status WaitGroup::TryGo(std::function<void()> fn) {
  Add(1);
  auto st = sync::TryGo([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    Done();
  });
  if (!st) Done();
  return st;
}

ErrGroup::ErrGroup(const Context& parent) { std::tie(ctx_, cancel_) = WithCancel(parent); }

ErrGroup::~ErrGroup() {
  wg_.Wait();
  cancel_();
}

void ErrGroup::Go(std::function<errs::Status()> fn) {
  wg_.Go([this, fn = std::move(fn)] {
    errs::Status st = fn();
    if (!st) {
      {
        std::lock_guard lock(mu_);
        if (!first_) first_ = st.error();
      }
      cancel_();
    }
  });
}

errs::Status ErrGroup::Wait() {
  wg_.Wait();
  cancel_();
  std::lock_guard lock(mu_);
  if (first_) return std::unexpected(first_);
  return {};
}

const errs::Err& SemaphoreClosed() {
  static const errs::Err& e = *new errs::Err(errs::Plain("semaphore closed"));
  return e;
}

errs::Status Semaphore::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!WaitCond(lock, cv_, ctx, [&] { return closed_ || free_ > 0; })) return std::unexpected(ctx.Err());
  if (closed_) return std::unexpected(SemaphoreClosed());
  --free_;
  return {};
}

void Semaphore::Release() {
  std::lock_guard lock(mu_);
  ++free_;
  cv_.notify_one();
}

void Semaphore::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::int64_t Semaphore::Free() const {
  std::lock_guard lock(mu_);
  return free_;
}

const errs::Err& SlotClosed() {
  static const errs::Err& e = *new errs::Err(errs::Plain("slot closed"));
  return e;
}

}  // namespace kelvo::common::sync
