// The Hyper-V role of the simulated machine, in its CIM repository (cim.h):
// the namespace root\virtualization\v2 with the classes the agent reads,
// the host's computer system and the management services (one instance
// each), and the failover cluster's namespace root\MSCluster.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::winsim {

// Adds the role; a machine that has it keeps what it holds (machines, jobs)
// and gets the classes of this build.
errs::Status InstallHyperVRole(const Machine& m);
// Removes the role's namespace (and with it every machine it held).
errs::Status RemoveHyperVRole(const Machine& m);

struct ClusterFacts {
  std::string name;  // MSCluster_Cluster.Name
  std::string id;    // MSCluster_ClusterService.ElementName
  std::vector<std::string> nodes;  // MSCluster_Node.Name, one row each
};
// Makes the machine a cluster member (replacing earlier facts).
errs::Status SetCluster(const Machine& m, const ClusterFacts& c);
// Leaves the cluster: root\MSCluster is gone, as on a host without failover clustering.
errs::Status RemoveCluster(const Machine& m);

// The repository's disk model: what "GetVirtualHardDiskSettingData" reports
// for a file path (compared without case). Files are not read; a path the
// model lacks fails the call as a missing file does.
struct VirtualDiskFacts {
  std::string path;
  std::string diskID;  // the virtual disk identifier (GUID text)
  std::uint64_t sizeBytes = 0;
  std::uint32_t logicalSectorSize = 512;
  std::uint32_t physicalSectorSize = 4096;
  std::string parentPath;  // a differencing disk's parent; "" for a base disk
  std::uint16_t format = 3;  // 2 VHD, 3 VHDX
};
errs::Status DeclareDisks(const Machine& m, const std::vector<VirtualDiskFacts>& disks);

// The path of one of a machine's disk files: the machine by its name or
// GUID, the disk by its path or by its position among the machine's disks
// (from 0).
errs::Result<std::string> VMDiskPath(const Machine& m, const std::string& vm, const std::string& disk);

// A virtual machine of the host, with its settings and their components.
struct VMSpec {
  std::string id;  // GUID text (Msvm_ComputerSystem.Name)
  std::string name;
  int generation = 2;
  bool secureBoot = false;
  bool tpm = false;
  std::uint32_t processors = 1;
  std::uint64_t memoryMB = 1024;
  std::string configVersion = "9.0";
  std::uint16_t enabledState = 3;  // Hyper-V's EnabledState: 2 running, 3 off
  std::uint64_t uptimeMs = 0;
  std::vector<std::string> macs;
  // None: the machine has no key-value exchange row.
  std::optional<std::map<std::string, std::string>> kvp;
  std::vector<std::string> guestAddresses;
  std::vector<std::string> disks;  // file paths, one attachment each
};
// Adds the machine (replacing one with the same ID).
errs::Status AddVM(const Machine& m, const VMSpec& vm);

// A snapshot put on a machine directly (for snapshots the agent did not
// make: another tool's, old ones, other types), with copies of the
// machine's disks as "CreateSnapshot" makes them.
struct SnapshotFacts {
  std::string vmID;
  std::string name;  // "": Hyper-V's form, the machine's name and the time
  std::string type = "Recovery";  // after "Microsoft:Hyper-V:Snapshot:"
  std::optional<std::vector<std::string>> notes;  // none: no Notes property
  errs::TimePoint created;
};
// Returns the snapshot's instance ID.
errs::Result<std::string> AddSnapshot(const Machine& m, const SnapshotFacts& f);

// Registers the role's method handlers in this process (the repository
// calls it before its first method call).
void RegisterHyperVRoleMethods();

}  // namespace kelvo::platform::winsim
