// The host and its virtual machines as the service describes them: host
// facts, the inventory of machines with their disks, hardware, network
// adapters and guest facts, and the settings of disk files with the walk
// from a differencing disk to its base. Everything here runs on the
// service's worker over its connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/windows/hyperv/service.h"

namespace kelvo::agent::platform::windows::hyperv {

inline constexpr std::uint16_t diskFormatVHDX = 3;
inline constexpr int maxDiskChainParents = 64;

// Hyper-V's EnabledState as a VMState.
VMState newVMState(std::uint32_t enabledState);
std::string VMStateString(VMState s);
// "running", "paused" or "stopped".
std::string VMPowerState(VMState s);

// The guest facts of a machine from its key-value exchange items (embedded
// instances; those that do not parse are skipped).
GuestOS newGuestOS(const std::vector<std::string>& items);
bool GuestToolsPresent(const GuestOS& g);
std::string GuestOSType(const GuestOS& g);
std::string GuestArch(const GuestOS& g);
std::string GuestProductTypeName(const GuestOS& g);

// "UEFI" for a generation-2 sub type (ending in ":2"), else "BIOS".
std::string firmwareTypeFromSubType(std::string_view subType);

struct diskSettingData {
  VMDiskID diskID;
  std::uint64_t sizeBytes = 0;
  std::uint32_t logicalSectorSize = 0;
  std::uint32_t physicalSectorSize = 0;
  std::string parentPath;
  bool isVHDX = false;
};
diskSettingData diskSettingDataFromProps(const std::map<std::string, std::string>& props);
errs::Result<diskSettingData> queryDiskSettingData(services& s, const DispRef& imageService, std::string_view path);

struct baseDisk {
  std::string path;
  diskSettingData settings;
};
// Follows ParentPath from the attached file's settings to the base disk, at
// most 64 parents; a longer chain or a loop fails with
// "disk chain exceeds 64 parents: <leaf path>".
errs::Result<baseDisk> resolveBaseDisk(services& s, const DispRef& imageService, std::string_view leafPath,
                                       const diskSettingData& leaf);
// The same walk, every file of it: the attached file first, the base last.
errs::Result<std::vector<baseDisk>> resolveDiskChain(services& s, const DispRef& imageService, std::string_view leafPath,
                                                     const diskSettingData& leaf);
// The file whose identity each disk of one machine (or one snapshot) takes,
// given the disks' chains in order: its base, as long as no other disk's
// chain holds the base's identifier. Disks built on one base would share
// it, and a backup keyed by disk ID would then carry one of them only; such
// a disk takes the file nearest its base that no other disk's chain holds.
// Where there is none, the disks cannot be told apart and the error names
// two of them.
errs::Result<std::vector<baseDisk>> stableDiskIdentities(const std::vector<std::vector<baseDisk>>& chains);

// The virtual hard disk attachments of a settings object (a machine's or a
// snapshot's), with the query's error.
std::pair<std::vector<VMDisk>, errs::Err> queryVMDisks(services& s, std::string_view settingsInstanceID);

errs::Result<HypervisorInfo> getHypervisorInfo(services& s);
errs::Result<std::vector<VM>> listVMs(services& s);
// The machine whose ID is the canonical form of id, or ErrNotFound unwrapped.
errs::Result<VM> getVM(services& s, const VMID& id);

}  // namespace kelvo::agent::platform::windows::hyperv
