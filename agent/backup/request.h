// The engine's form of a backup order: what the device (or the command line)
// asks to back up. Plain data; the validation stage checks it against the
// inventory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/backup/model.h"

namespace agentpb::device::v1 {
class BackupStartRequest;
}
namespace agentpb::cli::v1 {
class BackupStartRequest;
}

namespace kelvo::agent::backup {

struct BackupStartVolume {
  std::string VolumeID;
  std::string BackupType;  // "full", "differential" or "incremental"
  std::uint64_t PrefixHash = 0;
  std::string DiffMergeReason;
};

struct BackupStartDisk {
  std::string DiskID;
  std::vector<std::string> PartitionIDs;
};

struct BackupStartRequest {
  std::string BackupID;
  std::string SnapshotID;
  bool IncludePrePartitionData = false;
  bool IncludeNonVolumePartitions = false;
  std::vector<BackupStartVolume> Volumes;
  std::vector<common::backup::VSSWriterConfig> VSSWriterConfigs;
  std::vector<BackupStartDisk> Disks;  // used only with BackupRequestV2
  bool BackupRequestV2 = false;
};

// The device's order as the engine's record: field by field, every list in
// the device's order. Nothing is checked here; validation does that.
BackupStartRequest FromDeviceProto(const agentpb::device::v1::BackupStartRequest& in);
// A backup started by hand from the command line: IDs, the two inclusion
// flags and the volumes as given; no prefix hashes, merge reasons, writer
// settings or disks, and never the second form.
BackupStartRequest FromCLIProto(const agentpb::cli::v1::BackupStartRequest& in);

}  // namespace kelvo::agent::backup
