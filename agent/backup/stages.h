// The stage bodies of the backup task, one function per stage run or
// rollback (see StageBodies in backup.h). DefaultStageBodies plugs them in;
// tests call them through a StageBodies of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/backup/backup.h"
#include "agent/blk/range.h"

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
// at most 101 MiB; 1 MiB on a disk without partitions. Stage 7 counts the
// area and stage 8 sends it by this one rule.
std::int64_t determinePrePartitionEndOffset(Backup& b, const cbk::DiskInfoWithID& disk);

// Stage 8: the disk areas outside volumes disk by disk (the area before the
// first partition, EBRs, the dynamic-disk database, the backup GPT, the
// partitions without a volume), then every snapshot volume, then swap
// metadata. A disk or volume failure ends the stage with its failure
// processing's result.
errs::Status transferData(Backup& b, const sync::Context& ctx);

// Stage 4 and its rollback, and stage 6: the quiescence runner's RunPre,
// then RunPost (the runner of this platform does nothing).
errs::Status runQuiescencePre(Backup& b, const sync::Context& ctx);
errs::Status runQuiescencePost(Backup& b, const sync::Context& ctx);

// Stage 5: one snapshot set of the volumes valid for transfer, each
// snapshot device opened, its bitmap read and one cluster test-read; up to
// maxSnapshotRetries attempts, the backup failing with the first attempt's
// code (through its volume when it named one). With the feature-version
// flag set, the stored tracking IDs are cleared once first.
errs::Status createSnapshots(Backup& b, const sync::Context& ctx);
// The rollback of stage 5, and the first step of failure processing: closes
// the snapshot files and the set, then deletes the set this backup made
// (never another backup's) and drops its record from the store.
errs::Status rollbackCreateSnapshots(Backup& b, const sync::Context& ctx);
// Closes the open set and forgets it; none open: nothing to do.
errs::Status closeSnapshotSet(Backup& b, const sync::Context& ctx);
// Closes every open snapshot file; a file that refuses stays open.
void tryCleanupVolumeSnapshotFiles(Backup& b);
// Deletes the set of that ID through the maker and drops its record.
void deleteOwnSnapshotSet(Backup& b, const std::string& snapshotSetID);

// The files full and differential transfers leave out, one ranger each:
// hiberfil.sys and Pagefile.sys when the snapshot holds them, the set's own
// storage files on the volume, and the change tracker's shutdown file.
std::vector<std::shared_ptr<blk::Ranger>> excludedFileRangers(Backup& b, const snapshotVolume& sv);
// The whole clusters of the volume (its size over its cluster size, rounded
// down); 0 without a cluster size.
std::uint64_t volumeLengthBlocks(const backupVolume& v);
// The ranges cut to the volume's whole clusters. An allocation bitmap is
// kept in whole bytes, and the bits past the last cluster may be clear:
// nothing past the volume's end may count as free, be read or be reported
// as a hole.
blk::RangerPtr clipToVolume(blk::RangerPtr ranges, const backupVolume& v);
// The free clusters of the snapshot's bitmap within the volume; none
// without a bitmap.
blk::RangerPtr volumeFreeClusters(const snapshotVolume& sv);
// The free runs hole punching reports (of at least 1 MiB), within the
// volume; none without a bitmap.
std::shared_ptr<blk::Ranger> newHolePunchRanger(const snapshotVolume& sv);

// Stage 7: the bytes every volume and disk will process and the holes they
// will punch. Never fails.
errs::Status updateDiskAndVolumesBytesTotal(Backup& b, const sync::Context& ctx);
// The bytes in use on the snapshot, the excluded files counted as free.
errs::Result<std::int64_t> volumeUsedBytes(Backup& b, const snapshotVolume& sv);
// The bytes and the number of the holes hole punching will report.
errs::Result<std::pair<std::int64_t, std::int64_t>> volumeHolePunchSizes(const snapshotVolume& sv);

// Stage 10: makes the backup the new base of change tracking. Never fails.
errs::Status finalize(Backup& b, const sync::Context& ctx);

// Stage 9: tells the device that the transfer is complete and waits for its
// verdict. A false verdict or none within the wait fails the stage without
// failure processing; "canceling" from the device cancels the backup.
errs::Status sendTransferCompleteAndWaitForBackupCompleteRequest(Backup& b, const sync::Context& ctx);

}  // namespace kelvo::agent::backup
