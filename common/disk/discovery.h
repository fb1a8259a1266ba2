// Disk, partition and volume discovery: the machine's physical disks with
// their partitions, and its volumes, as disk and volume records.
//
// Everything is asked afresh at every listing through the device calls
// (common/disk/device), the disk driver's enumeration in the registry and the
// system-volume query; nothing is cached but the system volume, which is
// asked once per Discovery.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/disk/device/device.h"
#include "common/disk/types/types.h"
#include "common/errs/errors.h"
#include "common/slog/slog.h"

namespace kelvo::common::disk {

using DiskList = std::vector<std::shared_ptr<types::DiskInfo>>;
using VolumeList = std::vector<std::shared_ptr<types::VolumeInfo>>;

// The disk number of a volume whose position is not known.
inline constexpr std::int64_t unknownDiskNumber = -1;

// HKLM\SYSTEM\CurrentControlSet\Services\disk\Enum, open for queries.
class DiskEnumKey {
 public:
  virtual ~DiskEnumKey() = default;
  // The value "Count".
  virtual errs::Result<std::uint64_t> Count() = 0;
  // The string value named by the disk number: the device instance ID.
  virtual errs::Result<std::string> InstanceID(std::uint32_t diskNumber) = 0;
  virtual errs::Status Close() = 0;
};

// What discovery asks of the machine.
struct Machine {
  std::shared_ptr<device::Devices> devices;
  std::function<errs::Result<std::unique_ptr<DiskEnumKey>>()> openDiskEnum;
  // The system volume's GUID path with its final backslash.
  std::function<errs::Result<std::string>()> systemVolume;
};

// This process's machine.
Machine DefaultMachine();

class Discovery {
 public:
  explicit Discovery(Machine m);

  // Every disk the disk driver counts, in number order; a disk that fails to
  // load is left out with a warning.
  errs::Result<DiskList> Disks();
  // The disks that hold the volumes, in no fixed order; never fails.
  errs::Result<DiskList> DisksFromVolumes(const slog::Logger& logger, const VolumeList& volumes,
                                          bool skipEmptyDisks);
  // The volumes a backup can take.
  errs::Result<VolumeList> Volumes();
  // Every volume the system enumerates, with the not-ready, BitLocker-locked
  // and no-disk flags.
  errs::Result<VolumeList> AllVolumes();

  struct FreeSpace {
    std::uint64_t sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  };
  errs::Result<FreeSpace> GetDiskFreeSpace(const std::string& rootPath);

  // One disk by number (registry key for the USB test, or none).
  errs::Status loadDiskInfo(std::uint32_t n, const std::shared_ptr<types::DiskInfo>& disk, DiskEnumKey* key);
  // The disk's serial from its drive layout.
  errs::Result<std::string> physicalDiskID(const types::DiskInfo& disk);

 private:
  struct Candidate {
    std::string rootPath;
    bool driveLetterMount = false;
    bool rootPathValid = false;
  };
  struct Resolved {
    std::string guid;
    std::vector<std::string> mountPoints;
    std::string fullVolumePath;
  };
  errs::Status loadDiskInfoFromDevice(types::DiskInfo& disk);
  errs::Status loadDiskInfoFromDiskProperties(types::DiskInfo& disk);
  errs::Status loadPartitionInfoFromDevice(const std::shared_ptr<types::DiskInfo>& disk);

  errs::Result<std::vector<std::string>> enumeratedVolumes();
  errs::Result<std::vector<Candidate>> candidates(bool all);
  Resolved getVolumeGUIDAndMountPoints(const std::string& root, bool& valid);
  // Where the volume lies: its pieces in volume order (one for a volume on
  // one disk).
  errs::Result<std::vector<types::DiskExtent>> getPhysicalDiskNumberAndStartExtent(const std::string& root,
                                                                                 bool driveLetterMount);
  errs::Status isClusteredSharedVolume(const std::string& guid, bool& clustered);
  errs::Result<std::string> systemDriveLetter();
  errs::Result<std::string> systemVolume();
  errs::Result<VolumeList> listVolumes(bool all);

  Machine m_;
  std::once_flag systemVolumeOnce_;
  std::optional<errs::Result<std::string>> systemVolume_;
};

// The discovery of this process's machine, shared by every caller so that
// the system volume is asked once per process.
Discovery& ProcessDiscovery();

// The same listings on this process's machine.
errs::Result<DiskList> Disks();
errs::Result<DiskList> DisksFromVolumes(const slog::Logger& logger, const VolumeList& volumes, bool skipEmptyDisks);
errs::Result<VolumeList> Volumes();
errs::Result<VolumeList> AllVolumes();

// Moves the data start of each dynamic MBR disk's first dynamic partition to
// its first NTFS volume.
void AlterMBRPartitionOnDynamicDisks(const slog::Logger& logger, const DiskList& disks, const VolumeList& volumes);

// The number of a \\.\PhysicalDriveN path.
errs::Result<std::uint32_t> PhysicalDiskNumber(const std::string& path);

// The Windows GUID record and its disk-serial text (8-4-4-8-8, lower case,
// no braces).
struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};
  std::string String() const;
};

// The partition code of a GPT type GUID; 0 when none matches.
std::int32_t lookupPartitionTypeCodeByGUID(const std::string& typeGUID);

// The logging form of an error: its fields with "error" as
// "error_message", after kv; the text under "error_message" for any other
// failure.
errs::KV fieldsFromError(const errs::Err& err, errs::KV kv);

}  // namespace kelvo::common::disk
