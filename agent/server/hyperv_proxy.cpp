// The Hyper-V proxy: once per service run the host is checked (role,
// management service, server edition of a recent enough build); a host that
// qualifies gets the agentless service, published for the device's Hyper-V
// requests and the check-in, and then loses the recovery snapshots earlier
// runs left behind. Every failure only disables the proxy for the run.
#include <mutex>

#include "agent/server/server.h"
#include "agent/platform/windows/hyperv/inventory.h"
#include "common/util/retry.h"

namespace kelvo::agent::server {

namespace hyperv = platform::windows::hyperv;
namespace hypervisor = agent::util::hypervisor;

namespace {
std::vector<std::string> cleanupVMIDTexts(const std::vector<agentless::VMID>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.Str());
  return out;
}
}  // namespace

const errs::Err& errAgentlessNotConnected() {
  static const errs::Err& err = *new errs::Err(errs::Plain("agentless hypervisor not connected"));
  return err;
}

std::shared_ptr<agentless::Service> Server::getAgentless() {
  std::shared_lock lock(agentlessMu_);
  return agentless_;
}

void Server::setAgentless(std::shared_ptr<agentless::Service> svc) {
  std::unique_lock lock(agentlessMu_);
  agentless_ = std::move(svc);
}

bool Server::setupHypervisorProxy(const sync::Context& ctx) {
  const auto log = slog::With("tag", "hyperv", "agent_id", agentID_);
  hypervisor::Detector detector(hypervisorPlatform_ ? hypervisorPlatform_ : hypervisor::DefaultPlatform(), clock_);
  auto installed = detector.VmmsServiceInstalled();
  if (!installed) {
    log.Warn("Agentless HyperV proxy disabled: failed to check for HyperV role", installed.error());
    return false;
  }
  if (!*installed) {
    log.Info("Agentless HyperV proxy disabled: HyperV role is not installed");
    return false;
  }
  if (auto st = detector.WaitForVMMSService(ctx); !st) {
    // A service stop while waiting is no reason to say anything.
    if (!ctx.Done()) log.Warn("Agentless HyperV proxy disabled: vmms never became available", st.error());
    return false;
  }
  auto hv = newHyperV_ ? newHyperV_(logger_) : hyperv::NewService(logger_, {.factory = {}, .clock = clock_});
  if (!hv) {
    log.Warn("Agentless HyperV proxy disabled: service initialization failed", hv.error());
    return false;
  }
  auto info = (*hv)->submit<hyperv::HypervisorInfo>(ctx, [](hyperv::services& s) { return getHypervisorInfo(s); });
  if (!info) {
    (void)(*hv)->Close();
    log.Warn("Agentless HyperV proxy disabled: hypervisor info query failed", info.error());
    return false;
  }
  if (!info->SupportsProxy()) {
    (void)(*hv)->Close();
    log.Info("Agentless HyperV proxy disabled: host does not meet proxy requirements", "build",
             static_cast<std::int64_t>(info->BuildNumber), "is_server", info->IsServer);
    return false;
  }
  errs::Result<std::shared_ptr<agentless::Service>> svc;
  if (newAgentless_) {
    svc = newAgentless_(logger_, *hv, transferService_);
  } else {
    svc = agent::agentless::NewService(logger_, *hv, transferService_.get(), {.clock = clock_});
  }
  if (!svc) {
    (void)(*hv)->Close();
    log.Warn("Agentless HyperV proxy disabled: service initialization failed", svc.error());
    return false;
  }
  setAgentless(std::move(*svc));
  log.Info("Agentless HyperV proxy enabled");
  return true;
}

void Server::closeHypervisorProxy() {
  auto svc = getAgentless();
  if (!svc) return;
  if (auto st = svc->Close(); !st) {
    slog::With("tag", "hyperv", "agent_id", agentID_).Warn("Error closing HyperV proxy service", st.error());
  }
}

void Server::cleanupHyperVSnapshots(const sync::Context& ctx) {
  const auto log = slog::With("tag", "hyperv_cleanup", "agent_id", agentID_);
  // Only the machines whose clean-up failed are tried again; none listed
  // means every machine of the host.
  std::vector<agentless::VMID> retry;
  int attempt = 0;
  util::RetryPolicy policy;
  policy.MaxRetries = hyperVCleanupAttempts;
  policy.InitialBackoff = hyperVCleanupInitialBackoff;
  policy.MaxBackoff = hyperVCleanupMaxBackoff;
  policy.Clock = clock_;
  auto cancelled = [](const errs::Err& err) {
    return errs::Is(err, sync::Canceled()) || errs::Is(err, sync::DeadlineExceeded());
  };
  policy.Condition = [&](const errs::Err& err) {
    if (cancelled(err)) return false;
    ++attempt;
    if (attempt < hyperVCleanupAttempts) {
      log.Warn("Hyper-V snapshot cleanup failed, retrying", err, "attempt", static_cast<std::int64_t>(attempt),
               "vm_ids", cleanupVMIDTexts(retry));
    }
    return true;
  };
  auto st = util::RetryWithBackoffPolicy(
      ctx,
      [&]() -> errs::Status {
        auto svc = getAgentless();
        if (!svc) return std::unexpected(errAgentlessNotConnected());
        auto failed = svc->CleanupSnapshots(ctx, retry);
        if (!failed) return std::unexpected(failed.error());
        if (failed->empty()) return {};
        retry = std::move(*failed);
        return std::unexpected(errs::New("snapshot cleanup incomplete", "vm_ids", cleanupVMIDTexts(retry)));
      },
      policy);
  if (!st && !cancelled(st.error())) {
    log.Warn("Hyper-V snapshot cleanup failed after repeated attempts, giving up until next restart", st.error(),
             "attempts", static_cast<std::int64_t>(hyperVCleanupAttempts));
  }
}

}  // namespace kelvo::agent::server
