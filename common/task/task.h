// Tasks: named units of long work made of ordered stages, each with a run
// hook and a rollback hook. Running a task runs its stages one after the
// other; the first failure, or a cancellation noticed between two stages,
// rolls back the stages run so far, newest first. Tasks live in memory only.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"

namespace kelvo::common::task {

// "tsk_" and 12 characters of [a-z0-9].
class TaskID final : public errs::Fielder {
 public:
  TaskID() = default;
  explicit TaskID(std::string id) : id_(std::move(id)) {}
  std::string String() const override { return id_; }
  errs::FieldMap Fields() const override { return {{"task_id", id_}}; }
  bool Empty() const { return id_.empty(); }
  friend bool operator==(const TaskID& a, const TaskID& b) { return a.id_ == b.id_; }

 private:
  std::string id_;
};

TaskID NewTaskID();

// The type of a task: the name of the queue that runs it.
using Type = std::string;
inline constexpr std::string_view TypeGeneral = "general";

enum class State { Unknown, Queued, Running, Completed };
// "unknown", "queued", "running", "completed".
std::string_view StateString(State s);

// The error a crash inside a stage hook is joined after: "task panicked".
const errs::Err& ErrTaskPanic();

// One step of a task. Every hook but Name returns success or a failure.
class Stage {
 public:
  virtual ~Stage() = default;
  virtual std::string Name() const = 0;
  // Undoes the stage.
  virtual errs::Status Rollback(const sync::Context& ctx) = 0;
  virtual errs::Status Run(const sync::Context& ctx) = 0;
  // Told that Run failed with err.
  virtual errs::Status RunFailed(const sync::Context& ctx, const errs::Err& err) = 0;
  // Called before Run.
  virtual errs::Status RunStarting(const sync::Context& ctx) = 0;
  // Called after Run succeeded.
  virtual errs::Status RunSucceeded(const sync::Context& ctx) = 0;
};
using StagePtr = std::shared_ptr<Stage>;
using StageFunc = std::function<errs::Status(const sync::Context&)>;

// A stage of a run and a rollback function (either may be empty). A stage
// without a run function fails with "no stage run function"; an empty
// rollback succeeds at once, and so do the notification hooks.
StagePtr NewStage(std::string name, StageFunc run, StageFunc rollback);

class Task;
using TaskPtr = std::shared_ptr<Task>;
using Option = std::function<void(Task&)>;

// A task is itself a stage, so a task can be a step of another. Always held
// by reference (TaskPtr). Run executes on one thread at a time; any thread
// may read the accessors, set progress, response or error, or cancel.
class Task final : public Stage, public errs::Fielder, public std::enable_shared_from_this<Task> {
 public:
  // Use New.
  explicit Task(std::string name);

  const task::TaskID& TaskID() const { return id_; }
  std::string Name() const override { return name_; }
  task::Type Type() const;
  int Priority() const;
  task::State State() const;
  // (percent, status)
  std::pair<double, std::string> Progress() const;
  std::any Response() const;
  errs::ErrorPtr Error() const;
  std::optional<errs::TimePoint> Started() const;
  std::optional<errs::TimePoint> Finished() const;
  // The task's current context; its DoneEvent() is the task's cancel signal.
  sync::Context Canceled() const;
  // The context New or WithContext gave the task, which a synchronous run
  // derives from. Unlike Canceled(), it is not the context of an earlier run
  // (which the queue that ran it cancels when it lets the task go).
  sync::Context OwnContext() const;

  void SetProgress(double percent, std::string status);
  void SetResponse(std::any response);
  void SetError(errs::ErrorPtr err);

  // "task_id", "task_name", "task_state", "task_priority", "task_type",
  // "task_progress", "task_progress_status" (when set), then the fields of
  // the task's error, each under "task_" + its key (keys that already begin
  // with "task_" unchanged, so they replace the task's own value).
  errs::FieldMap Fields() const override;

  // Runs the stages on the calling thread with a fresh child of ctx as the
  // task context. Success also for a cancelled run: the cause is in Error().
  errs::Status Run(const sync::Context& ctx) override;
  // Rolls back every stage, last first, unless this run was rolled back
  // already; always succeeds.
  errs::Status Rollback(const sync::Context& ctx) override;
  errs::Status RunFailed(const sync::Context&, const errs::Err&) override { return {}; }
  errs::Status RunStarting(const sync::Context&) override { return {}; }
  errs::Status RunSucceeded(const sync::Context&) override { return {}; }

  // Queue internals.
  // Cancels the task context with cause (none: the context's own "context
  // canceled"). A run that has not derived its context yet starts cancelled.
  void cancelInternal(errs::Err cause);
  void setState(task::State s);
  // Both read under one lock (the queue's sort compares snapshots).
  std::pair<task::State, int> stateAndPriority() const;
  // Admitted to a queue: state "queued", and an earlier cancel no longer
  // reaches the coming run.
  void admit();
  // The shutdown function (run by the service when the task cannot be
  // queued, and by its queue when a cancel drops it before it ran).
  void shutdown() const;

 private:
  friend Option WithContext(const sync::Context&);
  friend Option WithShutdown(std::function<void()>);
  friend Option WithStages(std::vector<StagePtr>);
  friend Option WithType(task::Type);
  friend TaskPtr New(std::string, std::vector<Option>);

  errs::Status runStages(const sync::Context& ctx);
  errs::Status runStage(const sync::Context& ctx, Stage& stage, const slog::Logger& log);
  void rollbackFrom(size_t k);
  // The task's fields as a log or error argument (a snapshot).
  errs::Value fields() const;

  const task::TaskID id_;
  const std::string name_;
  std::vector<StagePtr> stages_;  // fixed before the task is handed over
  std::atomic<bool> hasRolledBack_{false};
  const slog::Logger logger_;

  mutable std::shared_mutex mu_;
  task::Type taskType_{TypeGeneral};
  int priority_ = 1;
  task::State state_ = task::State::Unknown;
  double percentComplete_ = 0;
  std::string progressStatus_;
  std::function<void()> shutdown_;
  sync::Context context_;
  sync::CancelCauseFunc cancel_;
  sync::Context own_;  // see OwnContext
  errs::ErrorPtr taskErr_;
  std::any response_;
  std::optional<errs::TimePoint> started_, finished_;
  // A cancel asked for while the task is running (with its cause): the
  // queue may have picked the task before the cancel and its run not yet
  // have made the context that the cancel must reach. A cancel of a task
  // whose run has ended (the queue's removal after the run) is not kept.
  bool cancelPending_ = false;
  errs::Err pendingCause_;
};

// A new task of type "general", priority 1, state "unknown", no stages, a
// context derived from the background; options apply in order.
//   New("backup", {WithType("general"), WithStages(validate, snapshot)})
TaskPtr New(std::string name, std::vector<Option> opts = {});

// The task context becomes a cancellable child of ctx. Only a run on the
// caller's thread (the service's Run) derives from it; a queue run starts
// from the background.
Option WithContext(const sync::Context& ctx);
// Called once at the end of every run, and when the task cannot be queued.
Option WithShutdown(std::function<void()> fn);
Option WithStages(std::vector<StagePtr> stages);
template <typename... S>
Option WithStages(StagePtr first, S... rest) {
  return WithStages(std::vector<StagePtr>{std::move(first), std::move(rest)...});
}
Option WithType(Type type);

// A task's fields as a log or error argument, read when the line is written.
errs::Value FieldsOf(const TaskPtr& t);

}  // namespace kelvo::common::task
