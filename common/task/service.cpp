#include "common/task/service.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace kelvo::common::task {

const errs::Err& ErrQueueNotFound() {
  static const errs::Err& e = *new errs::Err(errs::Plain("queue not found"));
  return e;
}

class realService final : public Service {
 public:
  explicit realService(std::vector<QueuePtr> queues) : logger_(slog::Default().With("tag", "task_service")) {
    std::tie(ctx_, cancel_) = sync::WithCancel(parent_);
    queues.push_back(NewQueue(std::string(TypeGeneral), ConcurrentUnlimited, LimitUnlimited));
    for (auto& q : queues) registerQueue(q);
  }

  // Queues end with their service: a run loop must not outlive every handle
  // to the service that could stop it.
  ~realService() override { cancel_(); }

  void Cancel(const TaskID& id) override {
    auto st = CancelAndError(id);
    if (st) return;
    if (errs::Is(st.error(), ErrTaskNotFound())) {
      logger_.Debug("Task not found when canceling", "task_id", id.String());
    } else {
      logger_.Warn("Could not cancel task", st.error(), "task_id", id.String());
    }
  }

  errs::Status CancelAndError(const TaskID& id) override { return CancelWithCause(id, nullptr); }

  errs::Status CancelWithCause(const TaskID& id, errs::Err cause) override {
    std::shared_lock lock(mu_);
    auto q = findQueueNoLock(id);
    if (!q) {
      return std::unexpected(errs::WrapMessage("task not found when canceling", q.error(), "task_id", id.String()));
    }
    if (auto st = (*q)->removeWithCause(id, std::move(cause)); !st) {
      return std::unexpected(
          errs::WrapMessage("could not remove task", st.error(), (*q)->fields(), "task_id", id.String()));
    }
    return {};
  }

  bool Exists(const TaskID& id) override {
    std::shared_lock lock(mu_);
    return findQueueNoLock(id).has_value();
  }

  std::vector<TaskPtr> List() override {
    std::shared_lock lock(mu_);
    std::vector<TaskPtr> out;
    for (const auto& [type, q] : queues_) {
      auto tasks = q->list();
      out.insert(out.end(), tasks.begin(), tasks.end());
    }
    return out;
  }

  errs::Result<QueuePtr> Queue(const Type& type) override {
    // Written only while the constructor runs.
    auto it = queues_.find(type);
    if (it == queues_.end()) {
      logger_.Error("Queue not found", "task_type", type);
      return std::unexpected(ErrQueueNotFound());
    }
    return it->second;
  }

  errs::Status Run(const TaskPtr& task) override {
    if (!task) return std::unexpected(errs::New("task is nil"));
    {
      std::shared_lock lock(mu_);
      if (findQueueNoLock(task->TaskID())) {
        logger_.Debug("Task already running, not running again", FieldsOf(task));
        return std::unexpected(errs::Wrap(ErrTaskAlreadyRunning(), FieldsOf(task)));
      }
    }
    logger_.Debug("Task starting", FieldsOf(task));
    if (auto st = task->Run(task->OwnContext()); !st) {
      logger_.Warn("Task failed", st.error(), FieldsOf(task));
      return std::unexpected(errs::WrapMessage("task failed", st.error(), FieldsOf(task)));
    }
    logger_.Debug("Task successful", FieldsOf(task));
    return {};
  }

  errs::Status Start(const TaskPtr& task) override {
    if (!task) return std::unexpected(errs::New("task is nil"));
    // Held through the admission, including the run loop's taking of the
    // trigger (short: the run loop never waits for the service).
    std::shared_lock lock(mu_);
    if (findQueueNoLock(task->TaskID())) {
      logger_.Debug("Task already started, not starting again", FieldsOf(task));
      return std::unexpected(errs::Wrap(ErrTaskAlreadyRunning(), FieldsOf(task)));
    }
    auto it = queues_.find(task->Type());
    if (it == queues_.end()) {
      logger_.Error("Queue not found", FieldsOf(task));
      return std::unexpected(ErrQueueNotFound());
    }
    const QueuePtr& q = it->second;
    if (auto st = q->add(task); !st) {
      if (errs::Is(st.error(), ErrTaskAlreadyRunning())) {
        // A concurrent Start of the same task came first.
        logger_.Debug("Task already started, not starting again", FieldsOf(task));
        return std::unexpected(errs::Wrap(ErrTaskAlreadyRunning(), FieldsOf(task)));
      }
      if (errs::Is(st.error(), ErrQueueFull())) {
        logger_.Debug("Could not add task to queue, queue full", st.error(), q->fields(), FieldsOf(task));
      } else {
        logger_.Warn("Could not add task to queue", st.error(), q->fields(), FieldsOf(task));
      }
      return st;
    }
    return {};
  }

  errs::Status StartWithShutdown(const TaskPtr& task) override {
    auto st = Start(task);
    if (st) return st;
    if (task && !errs::Is(st.error(), ErrTaskAlreadyRunning())) task->shutdown();
    return st;
  }

  errs::Status Stop(const sync::Context& ctx) override {
    cancel_();
    std::vector<QueuePtr> queues;
    {
      std::shared_lock lock(mu_);
      for (const auto& [type, q] : queues_) queues.push_back(q);
    }
    for (const auto& q : queues) {
      if (auto st = q->wait(ctx); !st) {
        return std::unexpected(errs::WrapMessage("timed out waiting for task queue to drain", st.error(), q->fields()));
      }
    }
    return {};
  }

 private:
  void registerQueue(const QueuePtr& q) {
    std::unique_lock lock(mu_);
    if (queues_.contains(q->TaskType())) {
      logger_.Warn("Queue is already registered", q->fields());
      return;
    }
    logger_.Debug("Registering queue", q->fields());
    queues_.emplace(q->TaskType(), q);
    q->start(ctx_);
  }

  errs::Result<QueuePtr> findQueueNoLock(const TaskID& id) const {
    for (const auto& [type, q] : queues_) {
      auto t = q->queuedTask(id);
      if (t) return q;
      if (!errs::Is(t.error(), ErrTaskNotFound())) return std::unexpected(t.error());
    }
    return std::unexpected(ErrTaskNotFound());
  }

  std::map<Type, QueuePtr> queues_;
  mutable std::shared_mutex mu_;
  const slog::Logger logger_;
  const sync::Context parent_ = sync::Context::Background();
  sync::Context ctx_;
  sync::CancelFunc cancel_;
};

ServicePtr NewService(std::vector<QueuePtr> queues) { return std::make_shared<realService>(std::move(queues)); }

}  // namespace kelvo::common::task
