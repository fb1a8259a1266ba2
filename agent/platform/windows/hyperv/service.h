// The Hyper-V service: the agent's only way to Hyper-V's management layer.
// Everything it asks goes through WMI, and all of that runs on one worker
// thread that owns the WMI connection to root\virtualization\v2 and holds a
// reference of the process's COM apartment for its life. Callers on any
// thread hand the worker a request through a queue of 32 and wait for the
// first of its result, their context's end and the service's close.
//
// The records and constants of the package live here too; the operations
// over them (inventory, recovery snapshots, reference points) are requests
// built on submit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/windows/hyperv/dispatch.h"
#include "agent/platform/windows/hyperv/errors.h"
#include "agent/platform/windows/hyperv/wmi.h"
#include "common/agentless/agentless.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/sync/event.h"
#include "common/util/clock.h"

namespace kelvo::agent::platform::windows::hyperv {

using common::agentless::VMDiskCBTID;
using common::agentless::VMDiskID;
using common::agentless::VMID;
using common::agentless::VMSnapshotID;

using ConsistencyLevel = int;
inline constexpr ConsistencyLevel ConsistencyUnknown = 0;
inline constexpr ConsistencyLevel ConsistencyApplication = 1;
inline constexpr ConsistencyLevel ConsistencyCrash = 2;

using VMState = int;
inline constexpr VMState VMStateUnknown = 0;
inline constexpr VMState VMStateRunning = 1;
inline constexpr VMState VMStateStopped = 2;
inline constexpr VMState VMStatePaused = 3;
inline constexpr VMState VMStateSaved = 4;
inline constexpr VMState VMStateStarting = 5;
inline constexpr VMState VMStateStopping = 6;
inline constexpr VMState VMStatePausing = 7;
inline constexpr VMState VMStateCritical = 8;

using SnapshotOwnership = std::string;
inline const SnapshotOwnership SnapshotOwnershipKelvoTagged = "kelvo_tagged";
inline const SnapshotOwnership SnapshotOwnershipForeign = "foreign";
inline const SnapshotOwnership SnapshotOwnershipUnclassifiable = "unclassifiable";

// The age from which a tagged recovery snapshot left behind counts as abandoned.
inline constexpr std::chrono::seconds KelvoGracePeriod{1800};
inline constexpr std::uint32_t minServerBuild = 14393;

using VMDiskInstanceID = std::string;
using ReferencePointID = std::string;

struct HypervisorCapabilities {
  bool AppConsistent = false;
  bool Incremental = false;
  bool ClusterScope = false;
};

struct HypervisorInfo {
  std::string Platform;
  std::string PlatformVersion;
  std::string HypervisorVersion;
  std::uint32_t BuildNumber = 0;
  bool IsServer = false;
  std::string ClusterID;
  std::string ClusterName;
  std::int32_t NodeCount = 0;
  std::int64_t TotalMemoryBytes = 0;
  std::int32_t CPUCount = 0;
  HypervisorCapabilities Capabilities;

  // The agent serves as agentless proxy only on a server of build 14393 or later.
  bool SupportsProxy() const { return IsServer && BuildNumber > minServerBuild - 1; }
};

struct GuestOS {
  std::string OSName, OSVersion, BuildNumber, OSPlatformID, ProcessorArchitecture, ProductType,
      FullyQualifiedDomainName, IntegrationServicesVersion;
  std::vector<std::string> IPAddresses;
};

struct VMDisk {
  VMDiskInstanceID InstanceID;
  std::string Path;
  std::uint16_t Access = 0;
  VMDiskID DiskID;
  std::uint64_t SizeBytes = 0;
  bool CBTAvailable = false;
  std::uint32_t LogicalSectorSize = 0;
  std::uint32_t PhysicalSectorSize = 0;
};

struct VM {
  VMID ID;
  std::string Name;
  VMState State = VMStateUnknown;
  errs::TimePoint InstallDate;
  errs::TimePoint TimeOfLastStateChange;
  std::uint32_t ProcessID = 0;
  hyperv::GuestOS GuestOS;
  std::vector<VMDisk> Disks;
  std::string ConfigVersion;
  bool GuestToolsPresent = false;
  std::string FirmwareType;
  bool SecureBoot = false;
  bool TPMPresent = false;
  std::int32_t CPUCount = 0;
  std::int64_t MemoryBytes = 0;
  std::vector<std::string> MACAddresses;
  errs::TimePoint BootTime;
};

struct Snapshot {
  VMSnapshotID ID;
  VMID VirtualSystemIdentifier;
  hyperv::ConsistencyLevel ConsistencyLevel = ConsistencyUnknown;
  std::string ElementName;
  std::string VirtualSystemType;
  errs::TimePoint CreationTime;
  // None: the notes could not be read (not the same as no notes).
  std::optional<std::vector<std::string>> Notes;
};

struct ReferencePoint {
  ReferencePointID ID;
  VMID VirtualSystemIdentifier;
  std::uint16_t ReferencePointType = 0;
  hyperv::ConsistencyLevel ConsistencyLevel = ConsistencyUnknown;
  bool HasAssociatedData = false;
  std::vector<VMDiskInstanceID> VirtualDiskIdentifiers;
  std::vector<VMDiskCBTID> ResilientChangeTrackingIdentifiers;
};

// The canonical GUID form of a machine's or a disk's identifier.
inline VMID normalizeVMID(const VMID& id) { return VMID(canonicalGUID(id.Str())); }
inline VMDiskID normalizeDiskID(const VMDiskID& id) { return VMDiskID(canonicalGUID(id.Str())); }

// How a service reaches WMI: the automation objects and the clock that job
// waits run on (defaults: this process's, and the machine's clock).
struct ServiceOptions {
  ObjectFactory factory;
  common::util::TimeProvider* clock = nullptr;
};

class service {
 public:
  static constexpr size_t kQueueSize = 32;
  static constexpr std::string_view kNamespace = "root\\virtualization\\v2";

  // Starts the worker and waits for its connection; a failed connection
  // ends the worker and is returned (an Error with Op "connectWMI").
  static errs::Result<std::shared_ptr<service>> New(common::slog::Logger logger, ServiceOptions opts = {});
  ~service();
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Raises the close signal once and returns at once; never fails. A
  // running request goes on; queued ones never run.
  errs::Status Close();

  // Runs op on the worker. Waits for room in the queue whatever the
  // context (ErrClosed once closed), then for the first of the result, the
  // context's end (its error; the request still runs in its turn) and the
  // close (ErrClosed). What a request makes after its caller stopped
  // waiting would reach nobody: when op succeeds for a caller that is gone,
  // abandoned (if given) runs on the worker right after it, to remove what
  // op made.
  template <typename T>
  errs::Result<T> submit(const common::sync::Context& ctx, std::function<errs::Result<T>(services&)> op,
                         std::function<void(services&, const T&)> abandoned = nullptr) {
    auto slot = std::make_shared<ResultSlot<T>>();
    auto st = enqueue([slot, op = std::move(op), abandoned = std::move(abandoned)](services& s) {
      auto r = op(s);
      {
        std::lock_guard lock(slot->mu);
        if (!slot->gone) {
          slot->value = std::move(r);
          slot->ready.Fire();
          return;
        }
      }
      if (r && abandoned) abandoned(s, *r);
    });
    if (!st) return std::unexpected(st.error());
    if (auto e = waitFor(ctx, slot->ready); e) {
      std::lock_guard lock(slot->mu);
      // A result that came while the wait ended is still handed out.
      if (!slot->value) {
        slot->gone = true;
        return std::unexpected(e);
      }
    }
    return std::move(*slot->value);
  }
  errs::Status submitVoid(const common::sync::Context& ctx, std::function<errs::Status(services&)> op);

  const common::slog::Logger& logger() const;

  struct State;

 private:
  template <typename T>
  struct ResultSlot {
    common::sync::Event ready;
    std::mutex mu;
    std::optional<errs::Result<T>> value;  // under mu
    bool gone = false;                     // the caller stopped waiting; under mu
  };
  explicit service(std::shared_ptr<State> st) : st_(std::move(st)) {}
  errs::Status enqueue(std::function<void(services&)> req);
  // None when ready fired first; else the context's error or ErrClosed.
  errs::Err waitFor(const common::sync::Context& ctx, const common::sync::Event& ready);

  std::shared_ptr<State> st_;
};

using Service = service;

inline errs::Result<std::shared_ptr<Service>> NewService(common::slog::Logger logger, ServiceOptions opts = {}) {
  return service::New(std::move(logger), std::move(opts));
}

// Workers alive in this process (each ends after its service's close).
size_t LiveWorkers();

}  // namespace kelvo::agent::platform::windows::hyperv
