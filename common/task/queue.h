// Task queues: the tasks of one type, at most `limit` admitted (waiting and
// running together), at most `concurrent` running at once, task starts
// throttled by a token bucket, waiting tasks taken by priority. One run-loop
// thread per queue (started when the task service registers the queue) and
// one worker thread per running task.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/sync/sync.h"
#include "common/task/limiter.h"
#include "common/task/task.h"
#include "common/util/clock.h"

namespace kelvo::common::task {

inline constexpr int ConcurrentUnlimited = 2147483647;
inline constexpr int LimitUnlimited = 2147483647;
inline constexpr int RateLimitUnlimited = -1;

// "queue is full": admission refused. Compared by identity (errs::Is).
const errs::Err& ErrQueueFull();
// "task not found": no admitted task has the ID.
const errs::Err& ErrTaskNotFound();
// "task already running": the task is admitted to a queue already.
const errs::Err& ErrTaskAlreadyRunning();

class Queue;
using QueuePtr = std::shared_ptr<Queue>;

class Queue final : public errs::Fielder, public std::enable_shared_from_this<Queue> {
 public:
  // Use NewQueue or NewRateLimitedQueue.
  Queue(Type taskType, int concurrent, int limit, int rateLimit, errs::Duration perDuration, util::TimeProvider& clock);

  const Type& TaskType() const { return taskType_; }
  // "task_type", "concurrent", "limit", "rate_limit", "per_duration",
  // "num_queued" (admitted tasks, running ones included).
  errs::FieldMap Fields() const override;
  // Changes how many tasks may run at once and wakes the run loop.
  void SetConcurrent(int n);

 private:
  friend class realService;

  // Gives the queue its lifetime (a cancellable child of parent, replacing
  // the queue's own) and starts the run loop.
  void start(const sync::Context& parent);
  errs::Status add(const TaskPtr& task);
  errs::Status remove(const TaskID& id) { return removeWithCause(id, nullptr); }
  errs::Status removeWithCause(const TaskID& id, errs::Err cause);
  std::vector<TaskPtr> list() const;
  errs::Result<TaskPtr> queuedTask(const TaskID& id) const;
  // Waits until the run loop has ended and no worker runs, or ctx ends.
  errs::Status wait(const sync::Context& ctx) const;

  void runLoop(const sync::Context& ctx);
  void triggerLoop();
  void sortNoLock();
  int numRunningNoLock() const;
  TaskPtr nextNoLock() const;
  void startWorker(const TaskPtr& task);
  errs::Status run(const sync::Context& ctx, const TaskPtr& task);
  errs::Value fields() const;

  const Type taskType_;
  const int limit_;
  const int rateLimit_;
  const errs::Duration perDuration_;
  Limiter limiter_;
  const slog::Logger logger_;

  mutable std::shared_mutex mu_;  // guards tasks_, concurrent_, ctx_, cancel_, started_
  std::vector<TaskPtr> tasks_;
  int concurrent_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  bool started_ = false;  // the run loop was started

  sync::Rendezvous<bool> loopChan_;
  // Shared with the threads so that they may signal after letting go of
  // the queue.
  const std::shared_ptr<sync::Event> runLoopDone_ = std::make_shared<sync::Event>();
  const std::shared_ptr<sync::WaitGroup> runningWG_ = std::make_shared<sync::WaitGroup>();
};

// A queue whose run loop is not running yet. perDuration > 0 adds one token
// per period to a bucket of rateLimit tokens (RateLimitUnlimited: none).
// The clock drives the bucket (tests pass a manual one).
QueuePtr NewRateLimitedQueue(Type taskType, int concurrent, int limit, int rateLimit, errs::Duration perDuration,
                             util::TimeProvider& clock = util::SystemTime());
QueuePtr NewQueue(Type taskType, int concurrent, int limit);

}  // namespace kelvo::common::task
