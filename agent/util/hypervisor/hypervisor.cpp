/*
 * Answers three questions about the host through a Platform, which hides whether WMI and the
 * service manager are real or simulated. Detect runs its queries in order: the management service
 * decides presence, detectCluster then fills in the cluster fields, and the guest rows are counted
 * last. A failed query ends the pass with an error, except that a missing namespace counts as an
 * answer. WaitForVMMSService repeats Detect on the detector's clock until it reports presence,
 * while VmmsServiceInstalled asks only the service manager.
 */
#include "agent/util/hypervisor/hypervisor.h"

#include <algorithm>
#include <cctype>

#include "common/os/os.h"

namespace kelvo::agent::util::hypervisor {

namespace {
constexpr std::string_view kVirtualization = "root\\virtualization\\v2";
constexpr std::string_view kCluster = "root\\MSCluster";
constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
}  // namespace

// Compares text, not a code, so both the number and the worded form are recognised; lower-casing
// first lets 0x8004100E match as well. A null error gives false.
bool isInvalidNamespace(const errs::Err& err) {
  if (!err) return false;
  std::string text = err->Text();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("0x8004100e") != std::string::npos || text.find("invalid namespace") != std::string::npos;
}

// clock_ is a reference, so a clock passed in has to outlive the detector.
Detector::Detector(std::shared_ptr<Platform> p, common::util::TimeProvider* clock)
    : p_(std::move(p)), clock_(clock ? *clock : common::os::MachineTime()) {}

errs::Result<Detection> Detector::Detect() {
  auto mgmt = p_->Query(kVirtualization, "SELECT Name FROM Msvm_VirtualSystemManagementService");
  if (!mgmt) {
    if (isInvalidNamespace(mgmt.error())) return Detection{};
    return std::unexpected(errs::WrapMessage("could not query HyperV management service", mgmt.error()));
  }
  if (mgmt->empty()) return Detection{};
  // A host outside a cluster counts as one node, so the count starts at 1 and changes only when
  // node rows are found.
  Detection d{.Present = true, .ClusterID = "", .NodeCount = 1, .GuestCount = 0};
  if (auto st = detectCluster(d); !st) return std::unexpected(st.error());
  auto guests = p_->Query(kVirtualization, "SELECT Name FROM Msvm_ComputerSystem WHERE Caption = 'Virtual Machine'");
  if (!guests) return std::unexpected(errs::WrapMessage("could not query HyperV guests", guests.error()));
  d.GuestCount = static_cast<std::int32_t>(guests->size());
  return d;
}

// Success without a cluster leaves d as it was. If the node query fails, ClusterID is already set,
// but Detect then returns the error and drops d.
errs::Status Detector::detectCluster(Detection& d) {
  auto svc = p_->Query(kCluster, "SELECT ElementName FROM MSCluster_ClusterService");
  if (!svc) {
    if (isInvalidNamespace(svc.error())) return errs::Ok();
    return std::unexpected(errs::WrapMessage("could not query failover cluster", svc.error()));
  }
  if (svc->empty()) return errs::Ok();
  auto it = svc->front().find("ElementName");
  d.ClusterID = it == svc->front().end() ? "" : it->second;
  auto nodes = p_->Query(kCluster, "SELECT Name FROM MSCluster_Node");
  if (!nodes) return std::unexpected(errs::WrapMessage("could not query failover cluster nodes", nodes.error()));
  if (!nodes->empty()) d.NodeCount = static_cast<std::int32_t>(nodes->size());
  return errs::Ok();
}

errs::Status Detector::WaitForVMMSService(const common::sync::Context& ctx) {
  // The hour is measured on the clock the passes wait on.
  const errs::TimePoint deadline = clock_.Now() + waitForVMMSMaxWait;
  for (;;) {
    // A failed Detect is treated like an absent role: its error is dropped and the next pass tries
    // again.
    if (auto d = Detect(); d && d->Present) return errs::Ok();
    auto left = deadline - clock_.Now();
    if (left <= errs::Duration::zero()) return std::unexpected(common::sync::DeadlineExceeded());
    // The last sleep is cut to the time left: with 2 s to go it lasts 2 s, not 3.
    if (auto st = common::util::SleepCtx(clock_, ctx, std::min<errs::Duration>(waitForVMMSPollInterval, left)); !st) {
      return st;
    }
    // Checked again after the sleep so that no pass starts at the deadline itself; with instant
    // passes the last one is at 3597 s.
    if (clock_.Now() >= deadline) return std::unexpected(common::sync::DeadlineExceeded());
  }
}

errs::Result<bool> Detector::VmmsServiceInstalled() {
  if (auto st = p_->OpenSCManager(); !st) {
    return std::unexpected(errs::WrapMessage("failed to connect to service manager", st.error()));
  }
  if (auto st = p_->OpenService("vmms"); !st) {
    // Only error 1060 means "not installed". Another code, such as 5 for denied access, leaves the
    // question open and is returned as an error.
    if (static_cast<std::uint32_t>(errs::SysCode(st.error())) == kErrorServiceDoesNotExist) return false;
    return std::unexpected(errs::WrapMessage("failed to open vmms service handle", st.error()));
  }
  return true;
}

errs::Result<Detection> Detect() { return Detector().Detect(); }
errs::Status WaitForVMMSService(const common::sync::Context& ctx) { return Detector().WaitForVMMSService(ctx); }
errs::Result<bool> VmmsServiceInstalled() { return Detector().VmmsServiceInstalled(); }

}  // namespace kelvo::agent::util::hypervisor
