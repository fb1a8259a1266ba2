#include "common/event/event.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/slog/slog.h"
#include "common/sync/sync.h"

namespace kelvo::common::event {

namespace {

struct handledNotifierWithCtx {
  ObserverHandle handle;
  NotifierWithCtx notifier;
};

// Runs an observer; an exception escaping it counts as its failure, so that
// it is logged like one and never ends the process from a bare thread.
template <typename F>
errs::Status runObserver(const F& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return std::unexpected(errs::Plain(e.what()));
  } catch (...) {
    return std::unexpected(errs::Plain("unknown exception"));
  }
}

class realBus final : public Bus, public std::enable_shared_from_this<realBus> {
 public:
  errs::Status DisableNotifications() override {
    return std::unexpected(errs::New("disabling notifications can only be done from tests"));
  }

  void Notify(EventPtr event) override { NotifyWithCtx(sync::Context::Background(), std::move(event)); }

  void NotifyWithCtx(const sync::Context& ctx, EventPtr event) override {
    if (disableNotifications_) return;
    if (!event) return;  // no type to look observers up by
    std::string typeName(event->TypeName());

    // Copies, so that registrations and removals after this point do not
    // disturb this publication.
    std::vector<Notifier> plain;
    std::vector<handledNotifierWithCtx> withCtx;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      if (auto it = events_.find(typeName); it != events_.end()) plain = it->second;
      if (auto it = eventsWithCtxHandled_.find(typeName); it != eventsWithCtxHandled_.end()) withCtx = it->second;
      if (plain.empty() && withCtx.empty()) return;
      // Counted before the lock is released, so that a Shutdown from here on
      // waits for these calls.
      wg_.Add(static_cast<std::int64_t>(plain.size() + withCtx.size()));
    }

    auto self = shared_from_this();
    for (auto& n : plain) {
      sync::Go([self, n = std::move(n), event, typeName] {
        errs::Status st = runObserver([&] { return n(event); });
        if (!st) self->logger_.Warn("Error notifying observer", st.error(), event, "event", typeName);
        self->wg_.Done();
      });
    }
    for (auto& h : withCtx) {
      sync::Go([self, n = std::move(h.notifier), ctx, event, typeName] {
        errs::Status st = runObserver([&] { return n(ctx, event); });
        if (!st) self->logger_.Warn("Error notifying observer with ctx", st.error(), event, "event", typeName);
        self->wg_.Done();
      });
    }
  }

  void Observe(const Event& event, Notifier notifier) override {
    if (!notifier) return;
    std::string typeName(event.TypeName());
    std::lock_guard lock(mu_);
    events_[typeName].push_back(std::move(notifier));
    logger_.Debug("Registered observer for event", "event", typeName);
  }

  void ObserveWithCtx(const Event& event, NotifierWithCtx notifier) override {
    (void)ObserveWithCtxReturningHandle(event, std::move(notifier));
  }

  ObserverHandle ObserveWithCtxReturningHandle(const Event& event, NotifierWithCtx notifier) override {
    if (!notifier) return 0;
    std::string typeName(event.TypeName());
    std::lock_guard lock(mu_);
    ObserverHandle handle = ++nextHandle_;
    if (handle == 0) handle = ++nextHandle_;  // 0 means "no handle", also after the counter wrapped
    eventsWithCtxHandled_[typeName].push_back({handle, std::move(notifier)});
    handleEventTypes_[handle] = typeName;
    logger_.Debug("Registered observer for event with ctx", "event", typeName, "handle", handle);
    return handle;
  }

  errs::Status Shutdown(const sync::Context& ctx) override {
    errs::Status first = wait(ctx);
    std::call_once(stopOnce_, [this] {
      std::lock_guard lock(mu_);
      stopped_ = true;
    });
    if (!first) return first;
    // Calls started between the first wait and the stop.
    return wait(ctx);
  }

  void UnobserveWithCtx(ObserverHandle handle) override {
    if (handle == 0) return;
    std::lock_guard lock(mu_);
    auto ht = handleEventTypes_.find(handle);
    if (ht == handleEventTypes_.end()) return;
    std::string typeName = ht->second;
    auto list = eventsWithCtxHandled_.find(typeName);
    if (list == eventsWithCtxHandled_.end()) {
      handleEventTypes_.erase(ht);
      return;
    }
    auto& entries = list->second;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->handle == handle) {
        entries.erase(it);
        break;
      }
    }
    if (entries.empty()) eventsWithCtxHandled_.erase(list);
    handleEventTypes_.erase(ht);
    logger_.Debug("Unregistered observer for event with ctx", "event", typeName, "handle", handle);
  }

 private:
  // Waits until no observer call is running, or fails when ctx ends first.
  errs::Status wait(const sync::Context& ctx) {
    if (errs::Status st = wg_.Wait(ctx); !st) {
      return std::unexpected(errs::WrapMessage("timed out waiting for event observers to drain", st.error()));
    }
    return {};
  }

  std::map<std::string, std::vector<Notifier>, std::less<>> events_;
  std::map<std::string, std::vector<handledNotifierWithCtx>, std::less<>> eventsWithCtxHandled_;
  std::map<ObserverHandle, std::string> handleEventTypes_;
  ObserverHandle nextHandle_ = 0;
  slog::Logger logger_ = slog::With("tag", "event_service");
  std::mutex mu_;
  sync::WaitGroup wg_;
  std::once_flag stopOnce_;
  bool stopped_ = false;
  // Never set in the delivered programs.
  bool disableNotifications_ = false;
};

}  // namespace

std::shared_ptr<Bus> NewBus() { return std::make_shared<realBus>(); }

}  // namespace kelvo::common::event
