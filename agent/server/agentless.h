// What the server asks of the agentless service: the hypervisor-neutral
// face of backing up virtual machines that run no agent of their own. The
// device's Hyper-V requests and the proxy set-up reach the service only
// through this interface; the records are those of the agentless model.
#pragma once

#include <cstdint>
#include <functional>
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
#include "common/transfer/service.h"

namespace kelvo::agent::server::agentless {

namespace errs = common::errs;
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
  std::string Platform;
  std::string PlatformVersion;
  std::string HypervisorVersion;
  std::string ClusterID;
  std::int32_t NodeCount = 0;
  std::int64_t TotalMemoryBytes = 0;
  std::int32_t CPUCount = 0;
  HypervisorCapabilities Capabilities;
};

struct GuestInfo {
  std::string OSType;
  std::string OSName;
  std::string OSVersion;
  std::string Hostname;
  std::vector<std::string> IPAddresses;
  std::string Architecture;

  // All five texts empty and no address.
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
  std::uint32_t LogicalBlockSize = 0;
  std::uint32_t PhysicalBlockSize = 0;
};

struct VM {
  VMID ID;
  std::string Name;
  agentless::PowerState PowerState;
  bool GuestToolsPresent = false;
  GuestInfo Guest;
  std::vector<VMDisk> Disks;
  std::string FirmwareType;
  bool SecureBoot = false;
  bool TPMPresent = false;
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

// A disk's change-tracking ID at a reference point, by disk.
using CBTIDs = std::map<VMDiskID, VMDiskCBTID>;

class Service {
 public:
  virtual ~Service() = default;
  // Deletes leftover recovery snapshots of the listed machines (of every
  // machine when none is listed); the machines whose clean-up failed.
  virtual errs::Result<std::vector<VMID>> CleanupSnapshots(const common::sync::Context& ctx,
                                                           const std::vector<VMID>& vmIDs) = 0;
  // Closes the Hyper-V service under it.
  virtual errs::Status Close() = 0;
  virtual errs::Result<Snapshot> CreateSnapshot(const common::sync::Context& ctx, const VMID& vmID,
                                                const SnapshotConsistency& consistency) = 0;
  virtual errs::Result<agentless::HypervisorInfo> HypervisorInfo(const common::sync::Context& ctx) = 0;
  virtual errs::Result<std::vector<Snapshot>> ListSnapshots(const common::sync::Context& ctx,
                                                            const VMID& vmID) = 0;
  virtual errs::Result<std::vector<VM>> ListVMs(const common::sync::Context& ctx) = 0;
  virtual errs::Status ReleaseSnapshot(const common::sync::Context& ctx, const VMSnapshotID& snapshotID) = 0;
  virtual errs::Result<CBTIDs> SealSnapshot(const common::sync::Context& ctx, const VMSnapshotID& snapshotID,
                                            const CBTIDs& previous) = 0;
  virtual errs::Result<std::vector<ConfigFile>> VMConfig(const common::sync::Context& ctx,
                                                         const VMSnapshotID& snapshotID) = 0;
};

// Builds the service over a Hyper-V service; with a transfer service it also
// registers the agentless transfer sender there.
using NewServiceFunc = std::function<errs::Result<std::shared_ptr<Service>>(
    common::slog::Logger, std::shared_ptr<platform::windows::hyperv::Service>, common::transfer::ServicePtr)>;

}  // namespace kelvo::agent::server::agentless
