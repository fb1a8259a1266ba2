// The shared backup model into protocol messages and back: the inventory of
// volumes and disks (check-in, backup-start answers, disk listings), the
// status of a backup, and the firmware variables of a check-in.
//
// Pure copying: no store, no logging, no lock. Conversions into messages
// never fail; their texts are cleaned to valid UTF-8 on the way, since
// machine texts (serials, models, labels, names) carry whatever bytes the
// system handed out and a receiver refuses a message with invalid UTF-8.
// Conversions from messages fail only on identifiers that do not have their
// kind's form.
#pragma once

#include <memory>

#include "common/backup/efi.h"
#include "common/backup/model.h"
#include "common/errs/errors.h"
#include "commonpb/v1/common.pb.h"

namespace kelvo::common::api::conv {

namespace pb = ::commonpb::v1;

// Not carried: the policies, a volume's DriveLetterMount and disk-extent list
// (only the first piece's disk number and start byte travel), and the
// partitions' volume lists and numbers. A volume's partition and disk are
// those of its first extent when it has extents; a partition's volume and
// name its primary ones.
pb::AgentVolumesAndDisks VolumesAndDisksToProto(const backup::VolumesAndDisks& in);

// An absent message (nullptr) gives an empty inventory. Volumes first, then
// disks; the first identifier that does not parse is the error ("invalid
// volume ID: ..." and its sisters). Partition roles missing from older
// senders read as "primary" with the data starting at the start position.
errs::Result<backup::VolumesAndDisks> VolumesAndDisksFromProto(const pb::AgentVolumesAndDisks* in);

// Every time is carried, an unset one as the zero time (0001-01-01); the
// agent's and device's statuses and the backup-wide byte and hole-punch
// counters have no field in the message.
pb::BackupStatusResponse BackupStatusInfoToProto(const backup::BackupStatusInfo& in);

// Absent stays absent.
std::unique_ptr<pb::EFIVariables> EFIVariablesToProto(const backup::EFIVariables* in);

}  // namespace kelvo::common::api::conv
