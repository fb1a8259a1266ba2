// What a check-in reports and how the cloud's answer is applied.
#include <algorithm>

#include <google/protobuf/timestamp.pb.h>

#include "agent/idmaker/idmaker.h"
#include "agent/server/server.h"
#include "agent/util/timezone/timezone.h"
#include "agent/util/uefi/uefi.h"
#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/api/conv/backup.h"
#include "common/api/conv/utf8.h"

namespace kelvo::agent::server {

namespace cpb = cloudpb::agent::v1;

std::vector<std::string> checkinDataCache::MountPoints() {
  std::shared_lock lock(checkinMu);
  std::vector<std::string> out;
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

errs::Status Server::BuildCheckinRequest(const sync::Context&, cpb::AgentCheckinRequest& req) {
  // The inventories: a failure fails the check-in.
  agent::idmaker::DiskIDMaker maker(*db_, logger_);
  auto vd = maker.HolisticVolumesPartitionsAndDisks();
  if (!vd) {
    logger_.Warn("Failed to get volumes and disks", vd.error());
    return std::unexpected(errs::WrapMessage("failed to get volumes and disks", vd.error()));
  }
  auto all = maker.AllHolisticVolumesPartitionsAndDisks();
  if (!all) {
    logger_.Warn("Failed to get all volumes and disks", all.error());
    return std::unexpected(errs::WrapMessage("failed to get all volumes and disks", all.error()));
  }
  {
    std::unique_lock lock(cache_.checkinMu);
    cache_.volumesAndDisks = std::move(*vd);
    cache_.allVolumesAndDisks = std::move(*all);
  }

  // Host facts and the firmware type never change while the process runs.
  if (!cache_.hostInfo) {
    auto host = common::os::Host();
    if (host) {
      cache_.hostInfo = *host;
    } else {
      logger_.Warn("Unable to get host info", errs::WrapMessage("failed to get host info", host.error()));
    }
  }
  if (cache_.firmwareType.empty()) {
    auto fw = common::os::FirmwareType();
    if (fw) {
      cache_.firmwareType = *fw;
    } else {
      logger_.Warn("Unable to get firmware type", errs::WrapMessage("failed to get firmware type", fw.error()));
    }
  }
  if (cache_.firmwareType == "UEFI") {
    auto vars = agent::util::uefi::Variables();
    if (!vars) {
      logger_.Warn("Unable to get EFI variables", vars.error());
    } else {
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
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(boot->time_since_epoch()).count();
    req.mutable_boot_time()->set_seconds(ns / 1'000'000'000);
    req.mutable_boot_time()->set_nanos(static_cast<std::int32_t>(ns % 1'000'000'000));
  } else {
    req.mutable_boot_time()->set_seconds(zeroTimeUnixSeconds);
  }
  req.set_os_version(common::os::Version());
  req.set_agent_version(config_->Version);
  {
    std::shared_lock lock(cache_.checkinMu);
    *req.mutable_volumes_and_disks() = common::api::conv::VolumesAndDisksToProto(*cache_.volumesAndDisks);
    *req.mutable_all_volumes_and_disks() = common::api::conv::VolumesAndDisksToProto(*cache_.allVolumesAndDisks);
  }
  req.set_firmware_type(cache_.firmwareType);
  if (cache_.hostInfo) {
    req.set_os(cache_.hostInfo->OS);
    req.set_platform(cache_.hostInfo->Platform);
    req.set_host_id(cache_.hostInfo->HostID);
    req.set_manufacturer(cache_.hostInfo->Manufacturer);
    req.set_system_model(cache_.hostInfo->SystemModel);
  }
  req.set_timezone(agent::util::timezone::Guess());
  for (const auto& c : config_->Capabilities.Strings()) req.add_capabilities(c);
  req.set_agent_type("windows");
  // No agentless service is held: the hypervisor proxy is not set up here.
  req.set_hypervisor_capable(false);
  // Every text, the inventories' included, without invalid UTF-8.
  common::api::conv::ToValidUTF8Fields(req, "");
  return {};
}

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

errs::Status Server::ApplyCheckinResponse(const sync::Context&, const cpb::AgentCheckinResponse& resp) {
  // An orphaned agent applies nothing else of the answer.
  if (resp.self_delete()) {
    {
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
  if (resp.should_update()) {
    // Runs inside this check-in and blocks it until the installer ends.
    if (auto st = updater_->UpdateAgent(resp.update_channel()); !st) logger_.Warn("Unable to update agent", st.error());
  }
  return {};
}

}  // namespace kelvo::agent::server
