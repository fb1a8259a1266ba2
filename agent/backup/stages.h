// The stage bodies of the backup task, one function per stage run or
// rollback (see StageBodies in backup.h). DefaultStageBodies plugs them in;
// tests call them through a StageBodies of their own.
#pragma once

#include <string>

#include "agent/backup/backup.h"

namespace kelvo::agent::backup {

// The volume's root path for logs and errors, or "unknown volume".
std::string rootPath(const backupVolume& volume);

// Stage 1: checks the order against the inventory and builds the backup's
// volume and disk records. Any refusal but an unparsable backup ID goes
// through failure processing with its code.
errs::Status validateRequest(Backup& b, const sync::Context& ctx);

// Stage 3: sends the EFI system partition of every GPT disk of the backup,
// read from the live disk; stage 8 then passes it over.
errs::Status transferESPData(Backup& b, const sync::Context& ctx);

// Where the area before a disk's first partition ends (exclusive): the
// lowest partition start (of every partition of the disk in a V2 order),
// at most 101 MiB; 1 MiB on a disk without partitions.
std::int64_t determinePrePartitionEndOffset(Backup& b, const cbk::DiskInfoWithID& disk);

// Stage 8: the disk areas outside volumes disk by disk (the area before the
// first partition, EBRs, the dynamic-disk database, the backup GPT, the
// partitions without a volume), then every snapshot volume, then swap
// metadata. A disk or volume failure ends the stage with its failure
// processing's result.
errs::Status transferData(Backup& b, const sync::Context& ctx);

// Stage 9: tells the device that the transfer is complete and waits for its
// verdict. A false verdict or none within the wait fails the stage without
// failure processing; "canceling" from the device cancels the backup.
errs::Status sendTransferCompleteAndWaitForBackupCompleteRequest(Backup& b, const sync::Context& ctx);

}  // namespace kelvo::agent::backup
