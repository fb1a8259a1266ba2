/*
 * Turns a command-line protobuf order into the engine's record, leaving unassigned fields at their
 * defaults.
 */
#include "agent/backup/request.h"
#include "agentpb/cli/v1/agent_cli.pb.h"

namespace kelvo::agent::backup {

BackupStartRequest FromCLIProto(const agentpb::cli::v1::BackupStartRequest& in) {
  BackupStartRequest out;
  out.BackupID = in.backup_id();
  out.SnapshotID = in.snapshot_id();
  out.IncludePrePartitionData = in.include_pre_partition_data();
  out.IncludeNonVolumePartitions = in.include_non_volume_partitions();
  // Members not named here keep their defaults, so PrefixHash is 0; duplicate volumes stay, in
  // order.
  for (const auto& v : in.volumes()) out.Volumes.push_back({.VolumeID = v.volume_id(), .BackupType = v.backup_type()});
  return out;
}

}  // namespace kelvo::agent::backup
