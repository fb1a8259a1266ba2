// The task service: the one entry through which the system runs tasks. One
// queue per task type ("general" always among them); tasks are started on
// the queue of their type, cancelled and listed by ID, or run at once on the
// caller's thread.
#pragma once

#include <memory>
#include <vector>

#include "common/errs/errors.h"
#include "common/sync/context.h"
#include "common/task/queue.h"
#include "common/task/task.h"

namespace kelvo::common::task {

// "queue not found"
const errs::Err& ErrQueueNotFound();

// Any thread may call the service. Lock order: service, then queue, then task.
class Service {
 public:
  virtual ~Service() = default;
  // CancelWithCause without cause; a failure is only logged.
  virtual void Cancel(const TaskID& id) = 0;
  virtual errs::Status CancelAndError(const TaskID& id) = 0;
  // A waiting task is dropped; a running one is cancelled with the cause and
  // stays listed until its run ends.
  virtual errs::Status CancelWithCause(const TaskID& id, errs::Err cause) = 0;
  // Whether some queue holds the task, waiting or running.
  virtual bool Exists(const TaskID& id) = 0;
  // The tasks of every queue, each queue's in its order.
  virtual std::vector<TaskPtr> List() = 0;
  virtual errs::Result<QueuePtr> Queue(const Type& type) = 0;
  // Runs the task on the calling thread, with the task's own context; the
  // task joins no queue.
  virtual errs::Status Run(const TaskPtr& task) = 0;
  // Admits the task to the queue of its type.
  virtual errs::Status Start(const TaskPtr& task) = 0;
  // Start; when the task will never run, its shutdown function runs here.
  virtual errs::Status StartWithShutdown(const TaskPtr& task) = 0;
  // Ends every queue's run loop (waiting tasks never start) and waits until
  // the running tasks have ended, or ctx ends.
  virtual errs::Status Stop(const sync::Context& ctx) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// A service with the given queues and, after them, the unlimited queue
// "general". The first queue of a type wins; a later one is never started.
ServicePtr NewService(std::vector<QueuePtr> queues);

}  // namespace kelvo::common::task
