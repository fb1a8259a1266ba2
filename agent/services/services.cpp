#include "agent/services/services.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/api/client.h"
#include "common/util/random.h"

namespace kelvo::agent::services {

namespace {

namespace cpb = cloudpb::agent::v1;
namespace slog = common::slog;

// A failure that carries a Windows error number: the number, else none.
std::optional<std::uint32_t> windowsErrno(const errs::Err& err) {
  if (auto se = errs::As<errs::SysError>(err)) return static_cast<std::uint32_t>(se->code());
  return std::nullopt;
}

errs::Result<model::ServiceInfo> queryService(Manager& manager, const EnumEntry& entry) {
  model::ServiceInfo info;
  info.Name = entry.name;
  info.DisplayName = entry.displayName;
  info.State = stateToString(entry.currentState);
  if (entry.serviceType & serviceUserService) {
    return std::unexpected(errs::NewCode(ErrCodeSkippingPerUserService, "skipping per-user service"));
  }
  auto svc = manager.Open(entry.name);
  if (!svc) return std::unexpected(svc.error());
  auto cfg = (*svc)->QueryConfig();
  if (!cfg) return std::unexpected(errs::WrapMessage("failed to query service config", cfg.error(), "service", entry.name));
  auto delayed = (*svc)->DelayedAutoStart();
  if (!delayed) {
    return std::unexpected(
        errs::WrapMessage("failed to query delayed start config", delayed.error(), "service", entry.name));
  }
  auto description = (*svc)->Description();
  if (description) {
    info.Description = std::move(*description);
  } else if (windowsErrno(description.error()) != errMUIFileNotFound) {
    return std::unexpected(
        errs::WrapMessage("failed to query service description", description.error(), "service", entry.name));
  }
  info.Startup = startTypeToString(cfg->startType, *delayed);
  info.Error = errorControlToString(cfg->errorControl);
  return info;
}

// One warning per error number, the smaller number first.
void logFailures(const slog::Logger& logger, Platform& platform,
                 std::map<std::uint32_t, std::vector<std::string>>& failures) {
  for (auto& [code, names] : failures) {
    std::sort(names.begin(), names.end());
    logger.Warn("Failed to query services", "count", names.size(), "errno", code, "error", platform.ErrorText(code),
                "services", names);
  }
}

class realService final : public Service, public std::enable_shared_from_this<realService> {
 public:
  realService(common::api::Client* cloud, std::string agentID, common::task::ServicePtr taskService,
              std::shared_ptr<common::event::Bus> events, Options opts)
      : cloud_(cloud),
        agentID_(std::move(agentID)),
        taskService_(std::move(taskService)),
        logger_(slog::With("tag", "service_verify")),
        events_(std::move(events)),
        platform_(opts.platform ? std::move(opts.platform) : DefaultPlatform()),
        clock_(opts.clock ? opts.clock : &common::util::SystemTime()),
        send_(std::move(opts.send)) {
    if (!send_ && cloud_) {
      send_ = [c = cloud_](const google::protobuf::Message& m) { return c->Send(m); };
    }
  }

  ~realService() override { Close(); }

  void Close() override {
    if (observer_ != 0 && events_) events_->UnobserveWithCtx(observer_);
    observer_ = 0;
    stop_();
    if (loop_.joinable()) loop_.join();
    // A trigger already running finishes under this lock; later ones see
    // the service closed.
    std::lock_guard lock(closeMu_);
    closed_ = true;
  }

  void start() {
    std::weak_ptr<realService> weak = weak_from_this();
    if (events_) {
      observer_ = events_->ObserveWithCtxReturningHandle(
          model::BoxDeviceIDChangedEvent{},
          [weak](const sync::Context& ctx, const common::event::EventPtr& e) -> errs::Status {
            auto self = weak.lock();
            if (!self) return errs::Ok();
            std::lock_guard lock(self->closeMu_);
            return self->closed_ ? errs::Ok() : self->handleBoxDeviceIDChanged(ctx, e);
          });
    }
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    stop_ = cancel;
    loop_ = std::thread([this, ctx] { startReconcileLoop(ctx); });
  }

  errs::Status MaybeReconcileServices(const sync::Context& ctx) override {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      logger_.Debug("Service reconcile already running, skipping");
      return {};
    }
    return reconcileServices(ctx);
  }

  errs::Result<std::vector<model::ServiceInfo>> QueryAllServices(const sync::Context& ctx) override {
    return services::QueryAllServices(ctx, *platform_, logger_);
  }

 private:
  errs::Status reconcileServices(const sync::Context& ctx) {
    auto all = QueryAllServices(ctx);
    if (!all) return std::unexpected(errs::WrapMessage("error querying services for reconcile", all.error()));
    std::sort(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    cpb::ReconcileServicesRequest req;
    for (const auto& s : *all) {
      auto* a = req.add_services();
      a->set_name(s.Name);
      a->set_status(s.State);
      a->set_startup(s.Startup);
      a->set_description(s.Description);
      a->set_display_name(s.DisplayName);
    }
    if (!send_) return std::unexpected(errs::New("error sending reconcile request to cloud"));
    if (auto st = send_(req); !st) {
      return std::unexpected(errs::WrapMessage("error sending reconcile request to cloud", st.error()));
    }
    return {};
  }

  void startReconcileLoop(const sync::Context& ctx) {
    while (!ctx.Done()) {
      const errs::Duration wait = common::util::RandomizeDuration(checkDelay, checkJitter);
      if (!common::util::SleepCtx(*clock_, ctx, wait)) return;
      if (auto st = MaybeReconcileServices(ctx); !st) logger_.Warn("Service reconcile failed", st.error());
    }
  }

  errs::Status handleBoxDeviceIDChanged(const sync::Context& ctx, const common::event::EventPtr& e) {
    if (!e || e->TypeName() != model::BoxDeviceIDChangedEvent::kTypeName) {
      return std::unexpected(errs::New("event is not a BoxDeviceIDChangedEvent"));
    }
    logger_.Info("Agent pairing changed, triggering immediate service reconcile");
    return MaybeReconcileServices(ctx);
  }

  common::api::Client* cloud_;
  std::string agentID_;
  common::task::ServicePtr taskService_;
  slog::Logger logger_;
  std::shared_ptr<common::event::Bus> events_;
  std::mutex mu_;  // held for the whole of one reconcile

  std::shared_ptr<Platform> platform_;
  common::util::TimeProvider* clock_;
  std::function<errs::Status(const google::protobuf::Message&)> send_;
  common::event::ObserverHandle observer_ = 0;
  std::mutex closeMu_;  // held by a running device-change trigger
  bool closed_ = false;  // under closeMu_
  sync::CancelFunc stop_ = [] {};
  std::thread loop_;
};

}  // namespace

std::string stateToString(std::uint32_t state) {
  switch (state) {
    case 1: return "Stopped";
    case 2: return "StartPending";
    case 3: return "StopPending";
    case 4: return "Running";
    case 5: return "ContinuePending";
    case 6: return "PausePending";
    case 7: return "Paused";
    default: return fmt::format("Unknown({})", state);
  }
}

std::string startTypeToString(std::uint32_t startType, bool delayed) {
  switch (startType) {
    case 2: return delayed ? "AutomaticDelayedStart" : "Automatic";
    case 3: return "Manual";
    case 4: return "Disabled";
    default: return fmt::format("Unknown({})", startType);
  }
}

std::string errorControlToString(std::uint32_t errorControl) {
  switch (errorControl) {
    case 0: return "Service Error Ignore";
    case 1: return "Service Error Normal";
    case 2: return "Service Error Severe";
    case 3: return "Service Error Critical";
    default: return fmt::format("Unknown({})", errorControl);
  }
}

errs::Result<std::vector<model::ServiceInfo>> QueryAllServices(const sync::Context& ctx, Platform& platform,
                                                               const common::slog::Logger& logger) {
  auto manager = platform.Connect();
  if (!manager) return std::unexpected(errs::WrapMessage("failed to connect to service manager", manager.error()));
  auto entries = (*manager)->List();
  if (!entries) return std::unexpected(entries.error());
  std::vector<model::ServiceInfo> out;
  std::map<std::uint32_t, std::vector<std::string>> failures;
  for (const auto& entry : *entries) {
    if (ctx.Done()) {
      return std::unexpected(
          errs::WrapMessage("context canceled while querying services", ctx.Err(), "service", entry.name));
    }
    auto info = queryService(**manager, entry);
    if (info) {
      out.push_back(std::move(*info));
      continue;
    }
    if (errs::HasCode(info.error(), ErrCodeSkippingPerUserService)) continue;
    if (auto code = windowsErrno(info.error())) {
      failures[*code].push_back(entry.name);
    } else {
      logger.Warn("Failed to query service", info.error(), "service", entry.name);
    }
  }
  logFailures(logger, platform, failures);
  return out;
}

std::shared_ptr<Service> NewService(common::api::Client* cloud, std::string agentID,
                                    common::task::ServicePtr taskService, std::shared_ptr<common::event::Bus> bus,
                                    Options opts) {
  auto s = std::make_shared<realService>(cloud, std::move(agentID), std::move(taskService), std::move(bus),
                                         std::move(opts));
  s->start();
  return s;
}

}  // namespace kelvo::agent::services
