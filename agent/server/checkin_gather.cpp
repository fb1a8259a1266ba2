// What a check-in reports and how the cloud's answer is applied.
#include <algorithm>

#include <google/protobuf/timestamp.pb.h>

#include "agent/cbt/tracker.h"
#include "agent/idmaker/idmaker.h"
#include "agent/platform/windows/vss/components_surface.h"
#include "agent/platform/windows/vss/writers.h"
#include "agent/server/server.h"
#include "agent/util/strings.h"
#include "agent/util/timezone/timezone.h"
#include "agent/util/uefi/uefi.h"
#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/api/conv/backup.h"
#include "common/api/conv/utf8.h"

namespace kelvo::agent::server {

namespace cpb = cloudpb::agent::v1;

// Collects the machine's state for a check-in and acts on the cloud's answer. BuildCheckinRequest
// refreshes the cached inventories and VSS writers first, then reads the remaining facts and
// copies everything into the message. ApplyCheckinResponse either starts the self-delete or goes
// through redial, settings and update. The cache carries results between check-ins: inventories
// and driver state are replaced together under checkinMu, which MountPoints also takes to read
// them, while the writer list and the remembered host, firmware and Hyper-V facts are used here
// without that lock and count on one check-in running at a time.
std::vector<std::string> checkinDataCache::MountPoints() {
  std::shared_lock lock(checkinMu);
  std::vector<std::string> out;
  // Before the first successful refresh the list is empty, which a caller cannot tell from a
  // machine without mount points.
  if (!allVolumesAndDisks) return out;
  for (const auto& v : allVolumesAndDisks->Volumes) {
    if (!v.VolumeInfo) continue;
    for (const auto& m : v.VolumeInfo->MountPoints) out.push_back(m);
  }
  return out;
}

namespace {

// Seconds since 0001-01-01 00:00:00 UTC to the Unix epoch: the zero time a
// report carries when the boot time is unknown.
constexpr std::int64_t zeroTimeUnixSeconds = -62135596800;

}  // namespace

// The empty string doubles as "not known yet": a failed lookup stores nothing, so the next
// check-in asks again, while a value once found is kept as long as the cache lives.
errs::Result<std::string> checkinDataCache::firmwareTypeValue() {
  if (!firmwareType.empty()) return firmwareType;
  auto fw = common::os::FirmwareType();
  if (!fw) return std::unexpected(errs::WrapMessage("failed to get firmware type", fw.error()));
  firmwareType = *fw;
  return firmwareType;
}

// Asked of the system until it succeeds once; after that each call returns a copy of the stored
// answer, so a later change of the host's details does not show while this cache lives.
errs::Result<common::os::HostInfo> checkinDataCache::hostInfoValue() {
  if (hostInfo) return *hostInfo;
  auto host = common::os::Host();
  if (!host) return std::unexpected(errs::WrapMessage("failed to get host info", host.error()));
  hostInfo = *host;
  return *hostInfo;
}

// Only absence is remembered. Once a detection reports no Hyper-V, later calls return an empty
// Detection without looking again; while it is present, each call detects afresh, so the node and
// guest counts stay current. A failed detection leaves the remembered answer as it was.
errs::Result<agent::util::hypervisor::Detection> checkinDataCache::hyperVDetectionValue(
    const std::function<errs::Result<agent::util::hypervisor::Detection>()>& detect) {
  if (hyperVPresent && !*hyperVPresent) return agent::util::hypervisor::Detection{};
  auto d = detect ? detect() : agent::util::hypervisor::Detect();
  if (!d) return d;
  hyperVPresent = d->Present;
  return d;
}

// True tells maybeRefreshSystemInfo to keep the inventories it already has.
bool Server::checkBackupInProgress() {
  {
    std::shared_lock lock(cache_.checkinMu);
    // Until one refresh succeeded there is nothing to keep.
    if (!cache_.volumesAndDisks && !cache_.allVolumesAndDisks) return false;
  }
  // An unset callback counts as no backup running. The callback runs after checkinMu is released,
  // so it cannot hold up those waiting for the cache.
  if (!hasRunningBackup_ || !hasRunningBackup_()) return false;
  logger_.Debug("Skipping dynamic system info refresh because a backup is in progress.");
  return true;
}

// Returns the driver version, empty if it cannot be read, and whether the driver answered for the
// whole inventory. The first volume that fails ends the loop: with three volumes and an error on
// the second, the result is false and the third is not asked. An inventory without volumes gives
// true.
std::pair<std::string, bool> Server::gatherDriverState(const common::backup::VolumesAndDisks& vd) {
  auto tracker = cbt::NewKelvoCBT(logger_);
  std::string version;
  if (auto v = tracker->DriverVersion()) {
    version = *v;
  } else {
    logger_.Debug("Unable to get driver version", v.error());
  }
  // Every volume that answers counts, whatever it answered.
  for (const auto& v : vd.Volumes) {
    auto path = kelvo::agent::util::VolumeGUIDPath(v->GUID);
    // Only the error half of the answer is used; a GUID that gives no path counts as a failed
    // query.
    errs::Err err = path ? tracker->IsDriverLoaded(*path).second : path.error();
    if (err) {
      logger_.Debug("Unable to get driver state of volume", err);
      return {version, false};
    }
  }
  return {version, true};
}

// Gathers everything into locals and stores it only when complete, so a failure leaves the
// previous inventories in place. During a backup it returns success and the request reports the
// cached ones.
errs::Status Server::maybeRefreshSystemInfo() {
  if (checkBackupInProgress()) return {};
  common::backup::VolumesAndDisks vd, all;
  // A set source replaces both ID maker calls and delivers the pair in the same order: the
  // narrower inventory first, the full one second.
  if (sources_.inventories) {
    auto both = sources_.inventories();
    if (!both) {
      logger_.Warn("Failed to get volumes and disks", both.error());
      return std::unexpected(errs::WrapMessage("failed to get volumes and disks", both.error()));
    }
    vd = std::move(both->first);
    all = std::move(both->second);
  } else {
    agent::idmaker::DiskIDMaker maker(*db_, logger_);
    auto set = maker.HolisticVolumesPartitionsAndDisks();
    if (!set) {
      logger_.Warn("Failed to get volumes and disks", set.error());
      return std::unexpected(errs::WrapMessage("failed to get volumes and disks", set.error()));
    }
    auto full = maker.AllHolisticVolumesPartitionsAndDisks();
    if (!full) {
      logger_.Warn("Failed to get all volumes and disks", full.error());
      return std::unexpected(errs::WrapMessage("failed to get all volumes and disks", full.error()));
    }
    vd = std::move(*set);
    all = std::move(*full);
  }
  // Must come before vd is moved into the cache. Querying the driver ahead of the lock also keeps
  // readers from waiting on it.
  auto [version, loaded] = gatherDriverState(vd);
  // One exclusive lock covers all four fields, so a reader never sees inventories from one refresh
  // with driver state from another.
  std::unique_lock lock(cache_.checkinMu);
  cache_.volumesAndDisks = std::move(vd);
  cache_.allVolumesAndDisks = std::move(all);
  cache_.driverVersion = std::move(version);
  cache_.driverLoaded = loaded;
  return {};
}

// Without a cached list the writers are gathered even during a backup. On failure the old list
// stays, and the request still reports it.
errs::Status Server::maybeRefreshVSSWriters() {
  if (cache_.vssWriters && hasRunningBackup_ && hasRunningBackup_()) {
    logger_.Debug("Skipping VSS writer status refresh because a backup is in progress.");
    return {};
  }
  // Both ways of gathering below dereference the provider.
  if (!gatherProvider_) return std::unexpected(errs::New("sanity failure: gather provider is nil"));
  auto writers = sources_.vssWriters
                     ? sources_.vssWriters(logger_, config_->VSSProviderID, *gatherProvider_)
                     : agent::platform::windows::vss::ParseVSSWriterInformation(
                           logger_, config_->VSSProviderID, *gatherProvider_,
                           agent::platform::windows::vss::ServiceComponents());
  if (!writers) {
    logger_.Warn("Unable to get VSS writers information", writers.error());
    return std::unexpected(writers.error());
  }
  cache_.vssWriters = std::move(*writers);
  return {};
}

// The refreshes come first because the message is filled from the cache they update.
errs::Status Server::BuildCheckinRequest(const sync::Context&, cpb::AgentCheckinRequest& req) {
  // Only the inventories fail the check-in.
  if (auto st = maybeRefreshSystemInfo(); !st) return st;
  if (auto st = maybeRefreshVSSWriters(); !st) logger_.Warn("Unable to get VSS writers status information", st.error());
  auto hyperV = cache_.hyperVDetectionValue(sources_.detectHyperV);
  if (!hyperV) logger_.Warn("Unable to detect HyperV", hyperV.error());
  auto host = cache_.hostInfoValue();
  if (!host) logger_.Warn("Unable to get host info", host.error());
  auto fw = cache_.firmwareTypeValue();
  if (!fw) logger_.Warn("Unable to get firmware type", fw.error());
  // EFI variables are read only on a machine known to boot through UEFI; an unknown firmware type
  // skips them too.
  if (fw && *fw == "UEFI") {
    auto vars = agent::util::uefi::Variables();
    if (!vars) {
      logger_.Warn("Unable to get EFI variables", vars.error());
    } else {
      // The message takes ownership of the converted object, hence the release.
      req.set_allocated_efi_variables(common::api::conv::EFIVariablesToProto(&*vars).release());
    }
  }

  auto net = common::net::New(sources_.interfaces);
  auto addrs = net->Addresses();
  if (!addrs) logger_.Warn("Unable to get addresses", addrs.error());
  std::vector<std::shared_ptr<common::net::Address>> list = addrs ? *addrs : decltype(list){};
  // The interface the device was last reached through comes first.
  const std::string last = lastAgentAddress();
  if (!last.empty()) {
    // Matching entries move to the front and the rest keep their order: A, B, C with a match on B
    // becomes B, A, C. Only an interface's first IP is compared, and the emptiness test guards
    // front().
    std::stable_partition(list.begin(), list.end(), [&](const std::shared_ptr<common::net::Address>& a) {
      return !a->IPs.empty() && common::net::IPString(a->IPs.front()) == last;
    });
  }
  for (const auto& a : list) {
    auto* out = req.mutable_addrs()->add_addresses();
    out->set_mac(a->MAC);
    for (const auto& ip : a->IPs) out->add_ips(common::net::FormatIPAddr(ip));
  }

  auto hostname = sources_.hostname ? sources_.hostname() : common::os::Hostname();
  if (!hostname) logger_.Warn("Unable to get hostname", hostname.error());
  req.set_hostname(hostname ? *hostname : "");
  auto boot = common::os::BootTime();
  if (!boot) logger_.Warn("Unable to get OS boot time", boot.error());
  if (boot) {
    // Split into whole seconds and the remainder, as a protobuf timestamp wants: 1,700,000,000.25
    // s gives seconds 1700000000 and nanos 250000000.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(boot->time_since_epoch()).count();
    req.mutable_boot_time()->set_seconds(ns / 1'000'000'000);
    req.mutable_boot_time()->set_nanos(static_cast<std::int32_t>(ns % 1'000'000'000));
  } else {
    // Left unset, the seconds would be 0 and read as a boot in 1970.
    req.mutable_boot_time()->set_seconds(zeroTimeUnixSeconds);
  }
  req.set_os_version(common::os::Version());
  req.set_agent_version(config_->Version);
  {
    // Held across both inventories and the driver fields, so that they come from the same refresh.
    std::shared_lock lock(cache_.checkinMu);
    *req.mutable_volumes_and_disks() = common::api::conv::VolumesAndDisksToProto(
        cache_.volumesAndDisks ? *cache_.volumesAndDisks : common::backup::VolumesAndDisks{});
    *req.mutable_all_volumes_and_disks() = common::api::conv::VolumesAndDisksToProto(
        cache_.allVolumesAndDisks ? *cache_.allVolumesAndDisks : common::backup::VolumesAndDisks{});
    req.set_driver_version(cache_.driverVersion);
    req.set_driver_loaded(cache_.driverLoaded);
  }
  if (cache_.vssWriters) {
    for (const auto& w : *cache_.vssWriters) {
      auto* out = req.add_vss_writers();
      out->set_writer_id(w.WriterID);
      out->set_writer_name(w.WriterName);
      out->set_state(w.State);
      out->set_state_desc(w.StateDesc);
      out->set_last_error(w.LastError);
    }
  }
  req.set_firmware_type(fw ? *fw : "");
  if (host) {
    req.set_os(host->OS);
    req.set_platform(host->Platform);
    req.set_host_id(host->HostID);
    req.set_manufacturer(host->Manufacturer);
    req.set_system_model(host->SystemModel);
  }
  req.set_timezone(agent::util::timezone::Guess());
  for (const auto& c : config_->Capabilities.Strings()) req.add_capabilities(c);
  req.set_agent_type("windows");
  // The host serves as Hyper-V proxy once its agentless service is set.
  req.set_hypervisor_capable(getAgentless() != nullptr);
  // The Hyper-V part is left out of the message altogether when detection failed or found nothing.
  if (hyperV && hyperV->Present) {
    auto* info = req.mutable_hyperv_info();
    info->set_cluster_id(hyperV->ClusterID);
    info->set_node_count(hyperV->NodeCount);
    info->set_guest_count(hyperV->GuestCount);
  }
  // Every text, the inventories' included, without invalid UTF-8.
  common::api::conv::ToValidUTF8Fields(req, "");
  return {};
}

// Writes both settings if either differs from the database, and nothing if both match. With
// true/false stored and true/true asked for, both are written. If the second write fails, the
// first remains, and the next check-in finds the difference and tries again.
errs::Status Server::storeAgentConfigSettings(bool skipEmptyDisks, bool skipNonVolumePartitions) {
  auto empty = db_->SkipEmptyDisks();
  if (!empty) return std::unexpected(empty.error());
  auto nonVolume = db_->SkipNonVolumePartitions();
  if (!nonVolume) return std::unexpected(nonVolume.error());
  if (*empty == skipEmptyDisks && *nonVolume == skipNonVolumePartitions) return {};
  if (auto st = db_->SetSkipEmptyDisks(skipEmptyDisks); !st) {
    return std::unexpected(errs::WrapMessage("failed to set skip empty disks setting in database", st.error()));
  }
  if (auto st = db_->SetSkipNonVolumePartitions(skipNonVolumePartitions); !st) {
    return std::unexpected(
        errs::WrapMessage("failed to set skip non-volume partitions setting in database", st.error()));
  }
  logger_.Debug("Updated agent config settings", "skip_empty_disks", skipEmptyDisks, "skip_non_volume_partitions",
                skipNonVolumePartitions);
  return {};
}

// Redial, settings and update are independent: a failure is logged and the next step still runs.
// The result is success either way, so the caller goes on to adopt the interval from the answer.
errs::Status Server::ApplyCheckinResponse(const sync::Context&, const cpb::AgentCheckinResponse& resp) {
  // An orphaned agent applies nothing else of the answer.
  if (resp.self_delete()) {
    {
      // The flag is set before cancel_ is called, so that it already stands when the stop begins;
      // handleCLIAgentUnpairRequest keeps the same order.
      std::unique_lock lock(mu_);
      unpairRequested_ = true;
    }
    logger_.Info("Orphaned agent detected, self-deleting");
    cancel_();
    return {};
  }
  std::vector<std::string> addresses(resp.device_addresses().begin(), resp.device_addresses().end());
  if (auto st = maybeRedialDevice(resp.device_id(), std::move(addresses)); !st) {
    logger_.Warn("Unable to redial device", st.error());
  }
  if (auto st = storeAgentConfigSettings(resp.skip_empty_disks(), resp.skip_non_volume_partitions()); !st) {
    logger_.Warn("Unable to store agent config settings", st.error());
  }
  // Comes last because the installer may wait for this service to stop; by then the redial and the
  // settings have had their turn.
  if (resp.should_update()) {
    // Runs inside this check-in and blocks it until the installer ends.
    if (auto st = updater_->UpdateAgent(resp.update_channel()); !st) logger_.Warn("Unable to update agent", st.error());
  }
  return {};
}

}  // namespace kelvo::agent::server
