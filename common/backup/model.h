// The inventory of volumes and disks with their stable identifiers, the
// status report of a backup, and the small records of writers.
//
// The inventory records wrap the discovery records of common/disk/types by
// shared pointer: a change made through one holder (a cleared RootPathValid)
// is seen by every other. `->` reaches the wrapped record's fields.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backup/error_code.h"
#include "common/backup/status.h"
#include "common/disk/types/types.h"
#include "common/errs/value.h"
#include "common/id/id.h"

namespace kelvo::common::backup {

namespace types = common::disk::types;

using PolicyReason = std::string;
using VolumeStateType = std::string;     // the VolumeState* words
using NonVolumeStateType = std::string;  // the NonVolumeState* words

struct Policy {
  PolicyStatus Status;
  PolicyReason Reason;
  bool Equal(const Policy& other) const { return Status == other.Status && Reason == other.Reason; }
};

inline constexpr std::string_view BackingKindPartition = "partition";
inline constexpr std::string_view BackingKindDisk = "disk";

// One contiguous piece of a volume on a partition or directly on a disk.
struct VolumeExtent {
  id::ExtentID ExtentID;
  id::PartitionID PartitionID;  // empty for a piece backed by the disk itself
  id::DiskID DiskID;
  std::string BackingKind;  // "partition" or "disk"
  std::int64_t VolumeOffsetBytes = 0;
  std::int64_t BackingOffsetBytes = 0;
  std::uint64_t LengthBytes = 0;
  int ExtentIndex = 0;  // the piece's position in the volume
  friend bool operator==(const VolumeExtent&, const VolumeExtent&) = default;
};

struct VolumeInfoWithID {
  std::shared_ptr<types::VolumeInfo> VolumeInfo;
  id::VolumeID VolumeID;
  // Empty when the volume is described by PartitionID and DiskID alone.
  std::vector<VolumeExtent> Extents;
  id::PartitionID PartitionID;
  id::DiskID DiskID;
  backup::Policy Policy;

  types::VolumeInfo* operator->() const { return VolumeInfo.get(); }

  // The first extent's, else the volume's own.
  id::PartitionID PrimaryPartitionID() const;
  id::DiskID PrimaryDiskID() const;
  // With extents: their distinct non-empty IDs in order of first appearance;
  // without: the volume's own when not empty.
  std::vector<id::PartitionID> AllPartitionIDs() const;
  std::vector<id::DiskID> AllDiskIDs() const;
  bool IsSpanned() const { return Extents.size() > 1; }
  // With extents: whether any has the ID; without: equality with the
  // volume's own (so an empty ID matches a volume without one).
  bool UsesPartition(const id::PartitionID& partitionID) const;
  bool UsesDisk(const id::DiskID& diskID) const;
};

struct PartitionInfoWithID {
  std::shared_ptr<types::PartitionInfo> PartitionInfo;
  id::PartitionID PartitionID;
  // The list and the map take precedence over the single VolumeID and
  // VolumeName when they are filled.
  std::vector<id::VolumeID> VolumeIDs;
  std::map<id::VolumeID, std::string> VolumeNames;
  id::VolumeID VolumeID;
  std::string VolumeName;
  backup::Policy Policy;

  types::PartitionInfo* operator->() const { return PartitionInfo.get(); }

  id::VolumeID PrimaryVolumeID() const;
  std::string PrimaryVolumeName() const;
  bool HasVolumes() const { return !VolumeIDs.empty() || !VolumeID.Empty(); }
  bool HasMultipleVolumes() const { return VolumeIDs.size() > 1; }
  bool ContainsVolume(const id::VolumeID& volumeID) const;
  std::string GetVolumeName(const id::VolumeID& volumeID) const;
  // VolumeIDs when filled, else VolumeID alone when set, else empty.
  std::vector<id::VolumeID> AllVolumeIDs() const;
};

struct DiskInfoWithID {
  std::shared_ptr<types::DiskInfo> DiskInfo;
  id::DiskID DiskID;
  std::vector<PartitionInfoWithID> Partitions;
  backup::Policy Policy;

  types::DiskInfo* operator->() const { return DiskInfo.get(); }

  // A copy of the disk record (its partition records still shared) with the
  // same identifier, partition list and policy; replacing the copy's
  // partition list leaves the source alone.
  DiskInfoWithID Clone() const;
};

// The inventory: what the identifier makers build and the converters carry.
struct VolumesAndDisks {
  std::vector<VolumeInfoWithID> Volumes;
  std::vector<DiskInfoWithID> Disks;
};

// Times not yet reached (a volume that has not started) are empty.
using OptionalTime = std::optional<errs::TimePoint>;

struct BackupStatusPartitionInfo {
  id::PartitionID PartitionID;
  std::string ErrorMessage;
  backup::ErrorCode ErrorCode = NoError;
  OptionalTime StartTime;
  OptionalTime EndTime;
  std::int64_t BytesProcessed = 0;
  std::int64_t BytesTotal = 0;
};

struct BackupStatusVolumeInfo {
  id::VolumeID VolumeID;
  VolumeStateType VolumeState;
  std::string ErrorMessage;
  backup::ErrorCode ErrorCode = NoError;
  std::int64_t BytesSent = 0;
  std::int64_t BytesProcessed = 0;
  std::int64_t BytesTotal = 0;
  std::int64_t HolePunchBytesSent = 0;
  std::int64_t HolePunchBytesTotal = 0;
  std::int64_t HolePunchCountSent = 0;
  std::int64_t HolePunchCountTotal = 0;
  backup::BackupType BackupType;
  std::string DiffMergeReason;
  OptionalTime StartTime;
  OptionalTime EndTime;
  bool ValidForTransfer = false;
  std::string FileSystem;
};

struct BackupStatusDiskInfo {
  id::DiskID DiskID;
  backup::BackupType BackupType;
  NonVolumeStateType PrePartitionDataStatus;    // the area before the first partition
  NonVolumeStateType NonVolumePartitionStatus;  // partitions without a volume
  NonVolumeStateType BackupGPTStatus;
  NonVolumeStateType EBRStatus;  // the extended boot records
  std::string ErrorMessage;
  backup::ErrorCode ErrorCode = NoError;
  OptionalTime StartTime;
  OptionalTime EndTime;
  std::int64_t BytesSent = 0;
  std::int64_t BytesProcessed = 0;
  std::int64_t BytesTotal = 0;
  std::int64_t HolePunchBytesSent = 0;
  std::int64_t HolePunchBytesTotal = 0;
  std::int64_t HolePunchCountSent = 0;
  std::int64_t HolePunchCountTotal = 0;
  std::vector<BackupStatusPartitionInfo> Partitions;
};

struct BackupStatusInfo {
  id::BackupID BackupID;
  backup::BackupStatus BackupStatus;        // overall
  backup::BackupStatus BackupStatusAgent;   // the agent's side
  backup::BackupStatus BackupStatusDevice;  // the device's side
  std::int64_t BackupBytesSent = 0;
  std::int64_t BackupBytesSentPerSecond = 0;
  std::int64_t BackupBytesProcessed = 0;
  std::int64_t BackupBytesTotal = 0;
  std::int64_t HolePunchBytesSent = 0;
  std::int64_t HolePunchBytesTotal = 0;
  std::int64_t HolePunchCountSent = 0;
  std::int64_t HolePunchCountTotal = 0;
  std::string ErrorMessage;
  backup::ErrorCode ErrorCode = NoError;
  std::map<std::string, std::string> ErrorFields;
  SnapshotConsistency Consistency;
  OptionalTime StatusTime;
  std::vector<BackupStatusVolumeInfo> Volume;
  std::vector<BackupStatusDiskInfo> Disk;
};

// A shadow-copy writer's state as reported at check-in and in logs.
struct VSSWriter : errs::Fielder {
  std::string WriterID;
  std::string WriterName;
  std::string InstanceID;
  std::uint32_t State = 0;
  std::string StateDesc;
  std::string LastError;

  errs::FieldMap Fields() const override;
  // {"vss_writer_id":...,"vss_writer_name":...,"vss_writer_instance_id":...,
  // "vss_writer_state":N,"vss_writer_state_description":...,
  // "vss_writer_last_error":...}
  std::string ToJSON() const;
};

// A writer exclusion of a backup request.
struct VSSWriterConfig : errs::Fielder {
  std::string WriterID;
  std::string WriterName;
  bool Excluded = false;

  // Its log fields: "vss_writer_id", "vss_writer_name", "vss_writer_excluded".
  errs::FieldMap Fields() const override;
  // {"writer_id":...,"writer_name":...,"excluded":bool}
  std::string ToJSON() const;
};

}  // namespace kelvo::common::backup
