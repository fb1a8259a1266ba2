#include "agent/server/checkin.h"

#include <algorithm>

#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/task/queue.h"
#include "common/task/task.h"
#include "common/util/random.h"

namespace kelvo::agent::server {

namespace task = common::task;
namespace cpb = cloudpb::agent::v1;

errs::Duration clampCheckinInterval(std::uint32_t seconds) {
  const errs::Duration d = std::chrono::seconds(seconds);
  return std::clamp<errs::Duration>(d, minimumCheckinInterval, maximumCheckinInterval);
}

checkinService::checkinService(api::Client& cloud, task::ServicePtr tasks, slog::Logger logger,
                               std::weak_ptr<CheckinProvider> provider, util::TimeProvider& clock)
    : cloud_(cloud),
      tasks_(std::move(tasks)),
      logger_(std::move(logger)),
      provider_(std::move(provider)),
      clock_(clock),
      interval_(common::util::RandomizeDuration(defaultCheckinInterval, checkinJitter).count()) {}

bool checkinService::wait(const sync::Context& ctx, errs::Duration d) {
  auto [child, cancel] = sync::WithCancel(ctx);
  sync::EventRef timer = clock_.At(clock_.Now() + d);
  const std::uint64_t id = timer->OnFire(cancel);
  child.Wait();
  timer->RemoveCallback(id);
  cancel();
  return !ctx.Done();
}

errs::Status checkinService::Run(const sync::Context& ctx) {
  logger_.Info("Starting checkin loop");
  struct exitLog {
    const slog::Logger& l;
    ~exitLog() { l.Info("Exiting checkin loop"); }
  } onExit{logger_};
  // On every way out: no check-in reaches the provider any more, and those
  // that hold it are cancelled and awaited. The wait is bounded like the
  // server's wait for its tasks: a self-update's installer, run inside a
  // check-in and deaf to the cancel, may itself wait for this service to
  // stop.
  sync::Defer close([this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    closing_.Fire();
    // In real time, as the server's own wait: a stop must end even where
    // the machine clock stands still.
    auto [bound, stop] = sync::WithTimeout(sync::Context::Background(), taskShutdownWait);
    if (!holding_.Wait(bound)) logger_.Warn("Checkin still running as the checkin loop ends, leaving it");
    stop();
  });

  const errs::Duration first = common::util::RandomizeDuration(initialCheckinDelay, checkinJitter);
  logger_.Debug("Waiting for initial checkin", "delay_seconds", std::chrono::duration<double>(first).count());
  if (!wait(ctx, first)) return {};
  while (!ctx.Done()) {
    QueueCheckin();
    // The wait counts from the queueing: a check-in longer than the interval
    // makes the next one wait in the queue.
    const errs::Duration next = interval();
    logger_.Debug("Waiting for next checkin", "delay_seconds", std::chrono::duration<double>(next).count());
    if (!wait(ctx, next)) return {};
  }
  return {};
}

void checkinService::QueueCheckin() {
  std::weak_ptr<checkinService> weak = weak_from_this();
  auto stage = task::NewStage(
      "Checkin with cloud",
      [weak](const sync::Context& ctx) -> errs::Status {
        auto self = weak.lock();
        if (!self) return {};
        return self->checkin(ctx);
      },
      nullptr);
  auto t = task::New("Checkin with cloud", {task::WithType("checkin"), task::WithStages(std::move(stage))});
  auto st = tasks_->Start(t);
  if (st) return;
  if (errs::Is(st.error(), task::ErrQueueFull())) {
    logger_.Debug("Unable to start checkin task, queue full", st.error());
  } else {
    logger_.Warn("Unable to start checkin task", st.error());
  }
}

errs::Status checkinService::checkin(const sync::Context& taskCtx) {
  // Logged once the provider is let go: naming the error's stack can take
  // longer than a stop waits for a check-in to let go of the provider on a
  // loaded machine, and the provider must not end on this task's thread.
  auto st = checkinHoldingProvider(taskCtx);
  if (!st) logger_.Error("Checkin failed", st.error());
  return st;
}

errs::Status checkinService::checkinHoldingProvider(const sync::Context& taskCtx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    holding_.Add();
  }
  // Counted until the provider is let go (declared before it, so it ends
  // after it).
  sync::Defer held([this] { holding_.Done(); });
  auto [ctx, cancel] = sync::WithCancel(taskCtx);
  const std::uint64_t onClose = closing_.OnFire(cancel);
  sync::Defer unhook([&, cancel = cancel] {
    closing_.RemoveCallback(onClose);
    cancel();
  });
  // The provider owns the cloud client: both stay while this runs. A
  // provider already gone ends the check-in with nothing to do.
  auto provider = provider_.lock();
  if (!provider) return {};
  cpb::AgentCheckinRequest req;
  if (auto st = provider->BuildCheckinRequest(ctx, req); !st) {
    return std::unexpected(errs::WrapMessage("failed to gather checkin request", st.error()));
  }
  cpb::AgentCheckinResponse resp;
  if (auto st = cloud_.RequestCtx(ctx, req, resp); !st) {
    return std::unexpected(errs::WrapMessage("agent checkin failed", st.error()));
  }
  if (auto st = provider->ApplyCheckinResponse(ctx, resp); !st) {
    return std::unexpected(errs::WrapMessage("failed to apply the checkin response", st.error()));
  }
  interval_.store(clampCheckinInterval(resp.next_checkin_seconds()).count());
  return {};
}

}  // namespace kelvo::agent::server
