// The plain records that describe the machine's storage: disks, their
// partitions, Windows volumes and the pieces of volumes on disks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::common::disk::types {

// "MBR", "GPT", "Unknown", or empty when no table could be read.
struct PartitionLayout {
  std::string value;
  const std::string& String() const { return value; }
  bool operator==(const PartitionLayout&) const = default;
};
inline const PartitionLayout PartitionLayoutMBR{"MBR"};
inline const PartitionLayout PartitionLayoutGPT{"GPT"};
inline const PartitionLayout PartitionLayoutUnknown{"Unknown"};

// The file-system name as Windows reports it (NTFS, ReFS, FAT32, ...).
struct FileSystem {
  std::string value;
  const std::string& String() const { return value; }
  bool operator==(const FileSystem&) const = default;
};

// "primary", "extended", "logical" or "dynamic".
struct PartitionRoleType {
  std::string value;
  const std::string& String() const { return value; }
  bool operator==(const PartitionRoleType&) const = default;
};
inline const PartitionRoleType PartitionRolePrimary{"primary"};
inline const PartitionRoleType PartitionRoleExtended{"extended"};
inline const PartitionRoleType PartitionRoleLogical{"logical"};
inline const PartitionRoleType PartitionRoleDynamic{"dynamic"};

struct DiskInfo;

struct PartitionInfo {
  std::uint32_t PhysicalDiskNumber = 0;
  std::int32_t PartitionCode = 0;
  std::string PartitionType;
  std::string PartitionName;
  PartitionRoleType PartitionRole;
  std::int64_t StartBytePosition = 0;
  std::int64_t PartitionDataBytePosition = 0;
  std::int64_t LengthBytes = 0;
  std::string GUID;
  bool Bootable = false;
  std::uint64_t PartitionNumber = 0;
  // The disk that holds the partition: a back-reference, never owning and
  // never part of the JSON form.
  std::weak_ptr<DiskInfo> Disk;
  std::string VGName;

  std::string JSON() const;
};

struct DiskInfo {
  std::uint32_t PhysicalDiskNumber = 0;
  std::string Device;
  std::string Serial;
  types::PartitionLayout PartitionLayout;
  std::int64_t Size = 0;
  std::uint32_t LogicalBlockSize = 0;
  std::uint32_t PhysicalBlockSize = 0;
  // Shared records: a partition may sit in several lists at once.
  std::vector<std::shared_ptr<PartitionInfo>> Partitions;
  std::uint32_t GPTSpace = 0;
  bool Valid = false;
  bool Dynamic = false;
  bool Removable = false;
  std::string ProductModel;
  std::string ProductSerial;

  // A new record with equal fields; the partition records are shared with
  // the source (and still refer to the source disk).
  std::shared_ptr<DiskInfo> Clone() const;
  std::string JSON() const;
};

struct DiskExtent {
  std::int64_t PhysicalDiskNumber = 0;
  std::int64_t StartBytePosition = 0;
  std::int64_t LengthBytes = 0;
};

struct VolumeInfo {
  std::string RootPath;
  bool RootPathValid = false;
  bool DriveLetterMount = false;
  std::string Name;
  std::string SerialNumberString;
  bool FileSystemRecognized = false;
  types::FileSystem FileSystem;
  std::uint64_t BytesPerSector = 0;
  std::uint64_t SectorsPerBlock = 0;
  std::uint64_t BlockSize = 0;
  std::uint64_t Size = 0;
  std::uint64_t FreeSize = 0;
  bool InvalidPath = false;
  bool NoRootDir = false;
  bool Removable = false;
  bool Fixed = false;
  bool Remote = false;
  bool CDROM = false;
  bool RAMDisk = false;
  std::string GUID;
  std::vector<std::string> MountPoints;
  std::vector<std::shared_ptr<DiskExtent>> DiskExtents;
  std::int64_t PhysicalDiskNumber = 0;
  std::int64_t StartExtentBytePosition = 0;
  std::string VolumeDeviceName;
  bool BootVolume = false;
  bool SystemVolume = false;
  bool ReadOnly = false;
  std::string FullVolumePath;
  bool NoDisk = false;
  bool NotReady = false;
  bool BitLockerLocked = false;
  bool EncryptionLocked = false;
  bool ClusteredSharedVolume = false;
  std::string VGName;
  std::string LVName;

  bool IsSpanned() const { return DiskExtents.size() > 1; }
  std::int64_t PrimaryDiskNumber() const;
  std::int64_t PrimaryStartPosition() const;
  std::string ShallowestMountPoint() const;
  std::string JSON() const;
};

// The mount point with the fewest path components (the earlier one on a
// tie), unchanged; empty when no entry is an absolute Windows path.
std::string ShallowestMountPoint(std::span<const std::string> paths);

// Windows lexical path clean: separators unified to backslashes, repeated
// ones collapsed, . and .. resolved.
std::string CleanWindowsPath(std::string_view path);

// The partition code of a GPT type GUID (exact upper-case text); 0 for any
// other text.
std::int32_t GPTPartitionCode(std::string_view typeGUID);

}  // namespace kelvo::common::disk::types
