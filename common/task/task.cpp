#include "common/task/task.h"

#include <exception>
#include <mutex>

#include "common/sync/sync.h"
#include "common/util/clock.h"
#include "common/util/random.h"

namespace kelvo::common::task {

namespace {

// A copy of a field map that can travel as one log or error argument.
struct FieldSet final : errs::Fielder {
  explicit FieldSet(errs::FieldMap m) : fields(std::move(m)) {}
  errs::FieldMap Fields() const override { return fields; }
  errs::FieldMap fields;
};

// The value a hook threw, as an error: an error unchanged, anything else as
// its text.
errs::Err crashValue(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const errs::ErrorPtr& e) {
    return e;
  } catch (const errs::Err& e) {
    return e;
  } catch (const std::exception& e) {
    return errs::Plain(e.what());
  } catch (const std::string& s) {
    return errs::Plain(s);
  } catch (const char* s) {
    return errs::Plain(s ? s : "");
  } catch (...) {
    return errs::Plain("unknown exception");
  }
}

errs::Err panicError(std::exception_ptr ex) { return errs::Join({ErrTaskPanic(), crashValue(std::move(ex))}); }

errs::TimePoint now() { return util::SystemTime().Now(); }

class realStage final : public Stage {
 public:
  realStage(std::string name, StageFunc run, StageFunc rollback)
      : name_(std::move(name)), run_(std::move(run)), rollback_(std::move(rollback)) {}

  std::string Name() const override { return name_; }
  errs::Status Rollback(const sync::Context& ctx) override { return rollback_ ? rollback_(ctx) : errs::Ok(); }
  errs::Status Run(const sync::Context& ctx) override {
    if (!run_) return std::unexpected(errs::New("no stage run function"));
    return run_(ctx);
  }
  errs::Status RunFailed(const sync::Context&, const errs::Err&) override { return {}; }
  errs::Status RunStarting(const sync::Context&) override { return {}; }
  errs::Status RunSucceeded(const sync::Context&) override { return {}; }

 private:
  std::string name_;
  StageFunc run_;
  StageFunc rollback_;
};

}  // namespace

TaskID NewTaskID() {
  return TaskID(util::RandomStringPrefixWithCharset("tsk_", 12, "abcdefghijklmnopqrstuvwxyz0123456789"));
}

std::string_view StateString(State s) {
  switch (s) {
    case State::Unknown:
      return "unknown";
    case State::Queued:
      return "queued";
    case State::Running:
      return "running";
    case State::Completed:
      return "completed";
  }
  return "unknown";
}

const errs::Err& ErrTaskPanic() {
  static const errs::Err& e = *new errs::Err(errs::Plain("task panicked"));
  return e;
}

StagePtr NewStage(std::string name, StageFunc run, StageFunc rollback) {
  return std::make_shared<realStage>(std::move(name), std::move(run), std::move(rollback));
}

Task::Task(std::string name) : id_(NewTaskID()), name_(std::move(name)), logger_(slog::Default().With("tag", "task")) {
  std::tie(context_, cancel_) = sync::WithCancelCause(sync::Context::Background());
  own_ = context_;
}

TaskPtr New(std::string name, std::vector<Option> opts) {
  auto t = std::make_shared<Task>(std::move(name));
  for (auto& opt : opts) {
    if (opt) opt(*t);
  }
  return t;
}

Option WithContext(const sync::Context& ctx) {
  return [ctx](Task& t) {
    std::unique_lock lock(t.mu_);
    std::tie(t.context_, t.cancel_) = sync::WithCancelCause(ctx);
    t.own_ = t.context_;
  };
}

Option WithShutdown(std::function<void()> fn) {
  return [fn = std::move(fn)](Task& t) {
    std::unique_lock lock(t.mu_);
    t.shutdown_ = fn;
  };
}

Option WithStages(std::vector<StagePtr> stages) {
  return [stages = std::move(stages)](Task& t) { t.stages_ = stages; };
}

Option WithType(task::Type type) {
  return [type = std::move(type)](Task& t) {
    std::unique_lock lock(t.mu_);
    t.taskType_ = type;
  };
}

task::Type Task::Type() const {
  std::shared_lock lock(mu_);
  return taskType_;
}

int Task::Priority() const {
  std::shared_lock lock(mu_);
  return priority_;
}

task::State Task::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

std::pair<double, std::string> Task::Progress() const {
  std::shared_lock lock(mu_);
  return {percentComplete_, progressStatus_};
}

std::any Task::Response() const {
  std::shared_lock lock(mu_);
  return response_;
}

errs::ErrorPtr Task::Error() const {
  std::shared_lock lock(mu_);
  return taskErr_;
}

std::optional<errs::TimePoint> Task::Started() const {
  std::shared_lock lock(mu_);
  return started_;
}

std::optional<errs::TimePoint> Task::Finished() const {
  std::shared_lock lock(mu_);
  return finished_;
}

sync::Context Task::Canceled() const {
  std::shared_lock lock(mu_);
  return context_;
}

sync::Context Task::OwnContext() const {
  std::shared_lock lock(mu_);
  return own_;
}

void Task::SetProgress(double percent, std::string status) {
  std::unique_lock lock(mu_);
  percentComplete_ = percent;
  progressStatus_ = std::move(status);
}

void Task::SetResponse(std::any response) {
  std::unique_lock lock(mu_);
  response_ = std::move(response);
}

void Task::SetError(errs::ErrorPtr err) {
  std::unique_lock lock(mu_);
  taskErr_ = std::move(err);
}

void Task::setState(task::State s) {
  std::unique_lock lock(mu_);
  state_ = s;
}

std::pair<task::State, int> Task::stateAndPriority() const {
  std::shared_lock lock(mu_);
  return {state_, priority_};
}

void Task::admit() {
  std::unique_lock lock(mu_);
  state_ = task::State::Queued;
  cancelPending_ = false;
  pendingCause_ = nullptr;
}

void Task::shutdown() const {
  std::function<void()> fn;
  {
    std::shared_lock lock(mu_);
    fn = shutdown_;
  }
  if (fn) fn();
}

errs::FieldMap Task::Fields() const {
  std::shared_lock lock(mu_);
  errs::FieldMap m{
      {"task_id", id_.String()},    {"task_name", name_},     {"task_state", std::string(StateString(state_))},
      {"task_priority", priority_}, {"task_type", taskType_}, {"task_progress", percentComplete_},
  };
  if (!progressStatus_.empty()) m["task_progress_status"] = progressStatus_;
  if (taskErr_) {
    for (auto& [k, v] : taskErr_->Fields()) {
      if (k.starts_with("task_")) {
        m[k] = v;
      } else {
        m["task_" + k] = v;
      }
    }
  }
  return m;
}

errs::Value Task::fields() const { return errs::Value(FieldSet(Fields())); }

void Task::cancelInternal(errs::Err cause) {
  sync::CancelCauseFunc cancel;
  {
    std::unique_lock lock(mu_);
    cancel = cancel_;
    if (state_ == task::State::Running) {
      cancelPending_ = true;
      pendingCause_ = cause;
    }
  }
  logger_.Debug("Canceling task", "cause", cause);
  cancel(std::move(cause));
}

errs::Status Task::Run(const sync::Context& ctx) {
  sync::Context runCtx;
  std::function<void()> shutdown;
  {
    std::unique_lock lock(mu_);
    auto [c, cancel] = sync::WithCancelCause(ctx);
    // A cancel that came after the queue picked the task but before this
    // point reached the context replaced here; it must still stop this run.
    if (cancelPending_) cancel(pendingCause_);
    cancelPending_ = false;
    pendingCause_ = nullptr;
    context_ = c;
    cancel_ = std::move(cancel);
    taskErr_ = nullptr;
    state_ = task::State::Running;
    started_ = now();
    shutdown = shutdown_;
    runCtx = std::move(c);
  }
  sync::Defer end([&] {
    {
      std::unique_lock lock(mu_);
      state_ = task::State::Completed;
      finished_ = now();
      cancelPending_ = false;
      pendingCause_ = nullptr;
    }
    if (shutdown) shutdown();
  });
  return runStages(runCtx);
}

errs::Status Task::Rollback(const sync::Context&) {
  rollbackFrom(stages_.size());
  return {};
}

errs::Status Task::runStages(const sync::Context& ctx) {
  SetError(nullptr);
  hasRolledBack_.store(false);
  for (size_t i = 0; i < stages_.size(); ++i) {
    const size_t n = i + 1;
    Stage& stage = *stages_[i];
    const std::string stageName = stage.Name();
    const slog::Logger log = logger_.With(fields(), "task_stage_num", n, "task_stage_name", stageName);
    log.Debug("Running stage");
    if (auto st = runStage(ctx, stage, log); !st) {
      SetError(errs::Wrap(st.error()));
      log.Error("Error running stage", st.error());
      rollbackFrom(n);
      return std::unexpected(errs::WrapMessage("failed running stage", st.error(), fields(), "task_stage_num", n,
                                               "task_stage_name", stageName));
    }
    if (ctx.Done()) {
      log.Debug("Task canceled during stage run");
      SetError(errs::Wrap(ctx.Cause()));
      rollbackFrom(n);
      return {};
    }
    log.Debug("Stage successful");
  }
  return {};
}

errs::Status Task::runStage(const sync::Context& ctx, Stage& stage, const slog::Logger& log) {
  const std::string stageName = stage.Name();
  auto fail = [&](std::string_view msg, errs::Err e) {
    return std::unexpected(errs::WrapMessage(msg, std::move(e), fields(), "task_stage_name", stageName));
  };
  try {
    if (auto st = stage.RunStarting(ctx); !st) return fail("failed to run stage starting", st.error());
    if (auto st = stage.Run(ctx); !st) {
      if (auto f = stage.RunFailed(ctx, st.error()); !f) return fail("failed to run stage failed", f.error());
      return fail("failed to run stage", st.error());
    }
    if (auto st = stage.RunSucceeded(ctx); !st) return fail("failed to run stage succeeded", st.error());
    return {};
  } catch (...) {
    // A throwing hook is this code's crash: it becomes the stage's failure
    // and the thread goes on.
    auto e = errs::Wrap(panicError(std::current_exception()), fields(), "task_stage_name", stageName);
    log.Error("Task stage panicked", e);
    return std::unexpected(e);
  }
}

void Task::rollbackFrom(size_t k) {
  bool expected = false;
  if (!hasRolledBack_.compare_exchange_strong(expected, true)) return;
  const sync::Context ctx = Canceled();
  for (size_t n = k; n >= 1; --n) {
    Stage& stage = *stages_[n - 1];
    const slog::Logger log = logger_.With(fields(), "task_stage_num", n, "task_stage_name", stage.Name());
    log.Debug("Rolling back stage");
    errs::Status st;
    try {
      st = stage.Rollback(ctx);
    } catch (...) {
      st = std::unexpected(panicError(std::current_exception()));
    }
    if (!st) log.Warn("Error rolling back stage", st.error());
    log.Debug("Stage rollback completed");
  }
}

errs::Value FieldsOf(const TaskPtr& t) { return errs::Value(errs::Value::FielderRef(t)); }

}  // namespace kelvo::common::task
