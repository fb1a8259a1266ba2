// Backups of virtual machines that run no agent of their own, driven by the
// backup device: the host's facts and machines, recovery snapshots, their
// sealing into reference points (the baselines of incremental transfers),
// the machines' frozen configuration files and the clean-up of snapshots
// earlier runs left behind. All host work goes through the Hyper-V service.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/platform/windows/hyperv/service.h"
#include "common/agentless/agentless.h"
#include "common/backup/status.h"
#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace kelvo::common::transfer {
class Service;
}

namespace kelvo::agent::agentless {

namespace errs = common::errs;
namespace sync = common::sync;
namespace hyperv = platform::windows::hyperv;
using common::agentless::ConfigFile;
using common::agentless::PowerState;
using common::agentless::VMDiskCBTID;
using common::agentless::VMDiskID;
using common::agentless::VMID;
using common::agentless::VMSnapshotID;
using common::backup::SnapshotConsistency;

struct HypervisorCapabilities {
  bool AppConsistent = false;
  bool Incremental = false;
  bool ClusterScope = false;
};

struct HypervisorInfo {
  std::string Platform, PlatformVersion, HypervisorVersion, ClusterID;
  std::int32_t NodeCount = 0;
  std::int64_t TotalMemoryBytes = 0;
  std::int32_t CPUCount = 0;
  HypervisorCapabilities Capabilities;
};

struct GuestInfo {
  std::string OSType, OSName, OSVersion, Hostname;
  std::vector<std::string> IPAddresses;
  std::string Architecture;
  bool Empty() const {
    return OSType.empty() && OSName.empty() && OSVersion.empty() && Hostname.empty() && Architecture.empty() &&
           IPAddresses.empty();
  }
};

struct VMDisk {
  VMDiskID ID;
  std::uint64_t SizeBytes = 0;
  bool CBTAvailable = false;
  std::string Path;
  std::uint32_t LogicalBlockSize = 0, PhysicalBlockSize = 0;
};

struct VM {
  VMID ID;
  std::string Name;
  agentless::PowerState PowerState;
  bool GuestToolsPresent = false;
  GuestInfo Guest;
  std::vector<VMDisk> Disks;
  std::string FirmwareType;
  bool SecureBoot = false, TPMPresent = false;
  std::int32_t CPUCount = 0;
  std::int64_t MemoryBytes = 0;
  std::vector<std::string> MACAddresses;
  errs::TimePoint BootTime;
};

struct Disk {
  VMDiskID ID;
  std::uint64_t SizeBytes = 0;
};

struct Snapshot {
  VMSnapshotID ID;
  agentless::VMID VMID;
  std::vector<Disk> Disks;
  SnapshotConsistency Consistency;
  errs::TimePoint CreatedAt;
};

class Service {
 public:
  virtual ~Service() = default;
  // Deletes leftover recovery snapshots of the machines (all the host's
  // when none are named); returns the machines whose clean-up failed.
  virtual errs::Result<std::vector<VMID>> CleanupSnapshots(const sync::Context& ctx, std::vector<VMID> vmIDs) = 0;
  virtual errs::Status Close() = 0;
  virtual errs::Result<Snapshot> CreateSnapshot(const sync::Context& ctx, const VMID& vmID,
                                                const SnapshotConsistency& consistency) = 0;
  virtual errs::Result<::kelvo::agent::agentless::HypervisorInfo> HypervisorInfo(const sync::Context& ctx) = 0;
  virtual errs::Result<std::vector<Snapshot>> ListSnapshots(const sync::Context& ctx, const VMID& vmID) = 0;
  virtual errs::Result<std::vector<VM>> ListVMs(const sync::Context& ctx) = 0;
  virtual errs::Status ReleaseSnapshot(const sync::Context& ctx, const VMSnapshotID& snapshotID) = 0;
  virtual errs::Result<std::map<VMDiskID, VMDiskCBTID>> SealSnapshot(const sync::Context& ctx,
                                                                     const VMSnapshotID& snapshotID,
                                                                     const std::map<VMDiskID, VMDiskCBTID>& previous) = 0;
  virtual errs::Result<std::vector<ConfigFile>> VMConfig(const sync::Context& ctx, const VMSnapshotID& snapshotID) = 0;
};

class DiskOpener;

struct ServiceOptions {
  // The snapshots' ages (default: the system's clock).
  common::util::TimeProvider* clock = nullptr;
  // How the transfer sender reaches the snapshots' disks (default: the
  // Hyper-V service's listing, this process's virtual disk API and devices).
  std::shared_ptr<DiskOpener> opener;
};

// The Hyper-V service; with a transfer service, the agentless transfer
// sender's factory is registered with it under "AgentlessBackup".
std::shared_ptr<Service> NewService(const common::slog::Logger& logger, std::shared_ptr<hyperv::Service> hv,
                                    common::transfer::Service* transfers, ServiceOptions opts = {});

// The code by which the device learns that the snapshot it named is gone.
inline constexpr std::string_view ErrCodeSnapshotInvalid = "e_agentless_snapshot_invalid";

}  // namespace kelvo::agent::agentless
