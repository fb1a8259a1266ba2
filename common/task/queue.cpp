#include "common/task/queue.h"

#include <algorithm>
#include <mutex>

#include "common/metrics/metrics.h"

namespace kelvo::common::task {

namespace {

// The queue metric families. They are registered when the package loads so
// that the registry always lists them; nothing records into them yet.
void registerMetrics() {
  auto& r = metrics::Default();
  r.NewCounter("task_per_key_queue_drops_total",
               "Total requests silently dropped by a per-key queue because both slots were full", {"queue"});
  r.NewCounter("task_per_key_queue_executions_total", "Total per-key queue task executions by outcome",
               {"queue", "status"});
  r.NewHistogram("task_per_key_queue_execution_duration_seconds", "Duration of per-key queue task executions",
                 {"queue"}, {0.01, 0.05, 0.1, 0.3, 0.5, 1, 3, 10, 30, 60, 120, 300});
  r.NewGauge("task_limiter_limit", "Configured cap on concurrent PerKeyQueue workers sharing a limiter", {"limiter"});
  r.NewGauge("task_limiter_inflight", "PerKeyQueue workers currently holding a limiter slot", {"limiter", "queue"});
  r.NewGauge("task_limiter_waiting", "PerKeyQueue jobs waiting to be admitted to a limiter slot", {"limiter", "queue"});
  r.NewHistogram("task_limiter_wait_seconds", "Time spent waiting for a limiter slot before a worker starts",
                 {"limiter", "queue"}, {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2, 5, 15, 60});
}

[[maybe_unused]] const bool metricsRegistered = (registerMetrics(), true);

}  // namespace

const errs::Err& ErrQueueFull() {
  static const errs::Err& e = *new errs::Err(errs::New("queue is full"));
  return e;
}

const errs::Err& ErrTaskNotFound() {
  static const errs::Err& e = *new errs::Err(errs::New("task not found"));
  return e;
}

const errs::Err& ErrTaskAlreadyRunning() {
  static const errs::Err& e = *new errs::Err(errs::Plain("task already running"));
  return e;
}

Queue::Queue(Type taskType, int concurrent, int limit, int rateLimit, errs::Duration perDuration,
             util::TimeProvider& clock)
    : taskType_(std::move(taskType)),
      limit_(limit),
      rateLimit_(rateLimit),
      perDuration_(perDuration),
      // No throttling: an unlimited bucket of size 0 (every wait succeeds).
      limiter_(rateLimit == RateLimitUnlimited ? errs::Duration::zero() : perDuration,
               rateLimit == RateLimitUnlimited ? 0 : rateLimit, clock),
      logger_(slog::Default().With("tag", "task_queue", "task_type", taskType_, "concurrent", concurrent, "limit",
                                   limit, "rate_limit", rateLimit, "per_duration", perDuration)),
      concurrent_(concurrent) {
  std::tie(ctx_, cancel_) = sync::WithCancel(sync::Context::Background());
}

QueuePtr NewRateLimitedQueue(Type taskType, int concurrent, int limit, int rateLimit, errs::Duration perDuration,
                             util::TimeProvider& clock) {
  return std::make_shared<Queue>(std::move(taskType), concurrent, limit, rateLimit, perDuration, clock);
}

QueuePtr NewQueue(Type taskType, int concurrent, int limit) {
  return NewRateLimitedQueue(std::move(taskType), concurrent, limit, RateLimitUnlimited, errs::Duration::zero());
}

errs::FieldMap Queue::Fields() const {
  std::shared_lock lock(mu_);
  return {
      {"task_type", taskType_},   {"concurrent", concurrent_},    {"limit", limit_},
      {"rate_limit", rateLimit_}, {"per_duration", perDuration_}, {"num_queued", tasks_.size()},
  };
}

errs::Value Queue::fields() const { return errs::Value(errs::Value::FielderRef(shared_from_this())); }

void Queue::SetConcurrent(int n) {
  bool changed;
  {
    std::unique_lock lock(mu_);
    changed = concurrent_ != n;
    concurrent_ = n;
  }
  if (changed) logger_.Debug("Task queue concurrency changed", "concurrent", n);
  triggerLoop();
}

void Queue::start(const sync::Context& parent) {
  sync::CancelFunc old;
  sync::Context ctx;
  {
    std::unique_lock lock(mu_);
    old = std::move(cancel_);
    std::tie(ctx_, cancel_) = sync::WithCancel(parent);
    ctx = ctx_;
    started_ = true;
  }
  old();
  // The thread signals the end only after letting go of the queue, so that
  // nothing of it runs once a drain has seen the signal.
  sync::Go([self = shared_from_this(), ctx]() mutable {
    self->runLoop(ctx);
    std::shared_ptr<sync::Event> done = self->runLoopDone_;
    self.reset();
    done->Fire();
  });
}

void Queue::triggerLoop() {
  sync::Context ctx;
  {
    std::shared_lock lock(mu_);
    // Before the run loop exists nobody would take the trigger, and there is
    // nothing to start yet.
    if (!started_) return;
    ctx = ctx_;
  }
  (void)loopChan_.Send(ctx, true);
}

errs::Status Queue::add(const TaskPtr& task) {
  errs::Status result;
  {
    std::unique_lock lock(mu_);
    const bool present =
        std::any_of(tasks_.begin(), tasks_.end(), [&](const TaskPtr& t) { return t->TaskID() == task->TaskID(); });
    if (present) {
      // Two Starts of one task raced past the service's check: the task must
      // not run twice at once.
      result = std::unexpected(ErrTaskAlreadyRunning());
    } else if (tasks_.size() < static_cast<size_t>(std::max(limit_, 0))) {
      task->admit();
      tasks_.push_back(task);
      sortNoLock();
      logger_.Debug("Task queued", FieldsOf(task));
    } else {
      logger_.Debug("Queue full", FieldsOf(task));
      result = std::unexpected(ErrQueueFull());
    }
  }
  triggerLoop();
  return result;
}

errs::Status Queue::removeWithCause(const TaskID& id, errs::Err cause) {
  bool found = false;
  std::vector<TaskPtr> dropped;
  {
    std::unique_lock lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->TaskID() != id) {
        ++it;
        continue;
      }
      found = true;
      (*it)->cancelInternal(cause);
      if ((*it)->State() == State::Running) {
        ++it;  // leaves the list when its worker ends
      } else {
        // Only a task that never ran; one whose run ended had its shutdown.
        if ((*it)->State() == State::Queued) dropped.push_back(*it);
        it = tasks_.erase(it);
        logger_.Debug("Task removed", "task_id", id.String());
      }
    }
  }
  if (!found) return std::unexpected(ErrTaskNotFound());
  // A task dropped before it ran still ends: its shutdown runs as after a
  // run (its owner may be waiting for it), on a thread of its own, since
  // the canceller may hold locks the shutdown takes.
  for (auto& t : dropped) {
    runningWG_->Add(1);
    sync::Go([t = std::move(t), wg = runningWG_]() mutable {
      t->shutdown();
      t.reset();
      wg->Done();
    });
  }
  triggerLoop();
  return {};
}

std::vector<TaskPtr> Queue::list() const {
  std::shared_lock lock(mu_);
  return tasks_;
}

errs::Result<TaskPtr> Queue::queuedTask(const TaskID& id) const {
  std::shared_lock lock(mu_);
  for (const auto& t : tasks_) {
    if (t->TaskID() == id) return t;
  }
  return std::unexpected(ErrTaskNotFound());
}

errs::Status Queue::wait(const sync::Context& ctx) const {
  const sync::Event* events[] = {runLoopDone_.get(), &ctx.DoneEvent()};
  if (sync::WaitAny(events) != 0u) return std::unexpected(ctx.Err());
  return runningWG_->Wait(ctx);
}

void Queue::sortNoLock() {
  struct Snapshot {
    TaskPtr task;
    bool running;
    int priority;
  };
  std::vector<Snapshot> snaps;
  snaps.reserve(tasks_.size());
  for (auto& t : tasks_) {
    auto [state, priority] = t->stateAndPriority();
    snaps.push_back({std::move(t), state == State::Running, priority});
  }
  std::stable_sort(snaps.begin(), snaps.end(), [](const Snapshot& a, const Snapshot& b) {
    if (a.running != b.running) return a.running;
    if (a.running) return false;
    return a.priority < b.priority;
  });
  for (size_t i = 0; i < snaps.size(); ++i) tasks_[i] = std::move(snaps[i].task);
}

int Queue::numRunningNoLock() const {
  int n = 0;
  for (const auto& t : tasks_) {
    if (t->State() == State::Running) ++n;
  }
  return n;
}

TaskPtr Queue::nextNoLock() const {
  for (const auto& t : tasks_) {
    if (t->State() == State::Queued) return t;
  }
  return nullptr;
}

void Queue::runLoop(const sync::Context& ctx) {
  logger_.Debug("Queue starting");
  // A trigger taken just as the context ends must not start anything: once
  // the queue is stopped, waiting tasks never start.
  while (loopChan_.Receive(ctx) && !ctx.Done()) {
    while (!ctx.Done()) {
      TaskPtr next;
      {
        std::shared_lock lock(mu_);
        if (tasks_.empty() || numRunningNoLock() >= concurrent_) break;
        next = nextNoLock();
        if (!next) break;
        // Marked under the queue lock: a removal then sees either a waiting
        // task (dropped, never started) or a running one (cancelled, and its
        // coming run with it).
        next->setState(State::Running);
      }
      startWorker(next);
    }
  }
}

void Queue::startWorker(const TaskPtr& task) {
  runningWG_->Add(1);
  sync::Go([self = shared_from_this(), task = TaskPtr(task), wg = runningWG_]() mutable {
    const sync::Context bg = sync::Context::Background();
    if (auto st = self->limiter_.Wait(bg); !st) {
      self->logger_.Warn("Failed to wait for rate limiter", st.error());
    }
    if (auto st = self->run(bg, task); !st) {
      self->logger_.Warn("Task failed", st.error(), FieldsOf(task));
    }
    if (auto st = self->remove(task->TaskID()); !st) {
      self->logger_.Warn("Error removing task", st.error(), FieldsOf(task));
    }
    self.reset();
    task.reset();
    wg->Done();
  });
}

errs::Status Queue::run(const sync::Context& ctx, const TaskPtr& task) {
  if (auto st = task->Run(ctx); !st) {
    logger_.Warn("Task failed", st.error(), FieldsOf(task));
    return std::unexpected(errs::WrapMessage("task failed", st.error(), FieldsOf(task)));
  }
  logger_.Debug("Task successful", FieldsOf(task));
  return {};
}

}  // namespace kelvo::common::task
