// The data transfer of a backup outside the single volume: stage 3 (the EFI
// system partitions, read from the live disks before any snapshot) and
// stage 8 (the disk areas outside volumes disk by disk, then every
// snapshot volume, then swap metadata). Every disk area is read straight
// from the physical disk and sent as raw data through the send pool,
// always diff-merged, so that areas the device already holds cost hashes
// rather than data.
#include <algorithm>
#include <optional>

#include "agent/backup/send.h"
#include "agent/backup/stages.h"
#include "agent/db/db.h"
#include "common/fs/fs.h"

namespace kelvo::agent::backup {

// ---- the snapshot stage's hand-over ----

void Backup::addSnapshotVolume(std::shared_ptr<snapshotVolume> sv) {
  // snapshotMu_ guards both the snapshot volumes and the list of transferred partitions.
  std::lock_guard lock(snapshotMu_);
  snapshotVolumes_.push_back(std::move(sv));
}

// Stage 3 fills this list and the partition loops of stage 8 read it, so that an EFI system
// partition already sent is not sent a second time.
void Backup::addTransferredPartition(const id::PartitionID& partitionID) {
  std::lock_guard lock(snapshotMu_);
  transferredPartitions_.push_back(partitionID);
}

bool Backup::partitionTransferred(const id::PartitionID& partitionID) const {
  std::lock_guard lock(snapshotMu_);
  return std::find(transferredPartitions_.begin(), transferredPartitions_.end(), partitionID) !=
         transferredPartitions_.end();
}

namespace {

// Stage 3 recognizes the partition by this GPT type alone; its name, position and size play no
// part.
constexpr std::string_view efiSystemPartitionType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
// An EBR is the single sector at the start of a logical partition that describes it, apart from
// the partition's own data.
constexpr std::int64_t ebrLengthBytes = 512;
// The dynamic-disk database at the end of a disk.
constexpr std::int64_t dynamicDiskDatabaseBytes = 1048576;
// Sent from the front of a disk on which no partition has a known position, so that a partition
// table or boot code there is still kept.
constexpr std::int64_t noPartitionsPrePartitionBytes = 1048576;
// Caps the area before the first partition at 101 x 1048576 = 105906176 bytes, so that a partition
// far into the disk does not cause a long stretch of raw disk to be sent.
constexpr std::int64_t unreasonableFirstPartitionPositionMB = 101;
constexpr std::int64_t unreasonableFirstPartitionPosition = unreasonableFirstPartitionPositionMB * 1048576;
// Given both to the ranger that splits a section and to sendRanges; change the two uses together.
constexpr std::uint64_t diskSectionPieceBytes = 4194304;
// The first page of a swap volume after its first two sectors holds its
// header.
constexpr std::int64_t swapPageBytes = 4096;

// Success is judged by err alone, so a default result is a success and a failure must carry an
// error as well as its code. The code is what callers hand to processDiskFailure.
struct sectionResult {
  cbk::ErrorCode code = cbk::NoError;
  errs::Err err;
  explicit operator bool() const { return !err; }
};

// Sends bytes [offset, offset + length) of the disk as raw data. A
// cancelled context ends the section quietly.
sectionResult transferDiskSection(Backup& b, const sync::Context& ctx, backupDisk& disk, std::int64_t offset,
                                  std::int64_t length) {
  const auto logger = b.logger().With("disk_id", disk.info.DiskID.Text(), "disk_section_offset", offset,
                                      "disk_section_length", length);
  const std::string device = disk.info.DiskInfo ? disk.info->Device : std::string();
  if (!b.fileSystem()) {
    return {cbk::ErrorOpeningPhysicalDisk, errs::New("unable to open physical disk", "disk", device)};
  }
  auto file = b.fileSystem()->OpenFileReadOnly(device);
  if (!file) {
    return {cbk::ErrorOpeningPhysicalDisk, errs::WrapMessage("unable to open physical disk", file.error(), "disk", device)};
  }
  // Closes the disk on each way out below, the early return for an empty section included. A
  // failed close is only logged, as it does not change what was sent.
  struct closer {
    std::unique_ptr<common::fs::File>& f;
    const slog::Logger& logger;
    ~closer() {
      if (auto st = f->Close(); !st) logger.Warn("Error closing physical disk", "error", st.error());
    }
  } close{*file, logger};
  // Tested after the open, so that even an empty section reports a disk that cannot be opened.
  // Zero does come in: partitionLength gives 0 for a partition without a description.
  if (length <= 0) return {};
  common::fs::File* f = file->get();
  auto ranges = std::make_shared<blk::SplitRanger>(
      diskSectionPieceBytes,
      std::make_shared<blk::MergedRanger>(
          blk::Range{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)},
          std::make_shared<blk::MultiRanger>(std::vector<blk::RangerPtr>{})));
  // Shared with the callback, which holds its own reference, and atomic, so that counting from the
  // pool's threads is allowed. It counts this section alone, while disk.bytesSent adds up over all
  // sections of the disk.
  auto sectionSent = std::make_shared<std::atomic<std::int64_t>>(0);
  // The type is differential whatever type the volumes of this backup have. The callbacks keep a
  // plain pointer to the disk, which therefore has to outlive the sending.
  SendTarget target{disk.info.DiskID, id::VolumeID(), cbk::BackupType(cbk::BackupTypeDifferential),
                    std::string(dataTypeRaw),
                    [sectionSent, d = &disk, logger](std::int64_t n) {
                      *sectionSent += n;
                      {
                        // The lock covers just the addition; the trace record is written without
                        // it.
                        std::unique_lock lock(d->mu);
                        d->bytesSent += n;
                      }
                      if (n > 0) logger.Trace("Message sent to device", "length", n);
                    },
                    [d = &disk](std::int64_t n) {
                      // Counted apart from bytesSent: an area the device already holds is
                      // processed without its data being sent, so the processed count can run
                      // ahead.
                      std::unique_lock lock(d->mu);
                      d->bytesProcessed += n;
                    }};
  // The reader borrows f, and the disk is closed when this function returns, so no read may go on
  // after sendRanges has come back.
  const auto sent = sendRanges(
      b, ctx, logger,
      {[f](std::span<char> buf, std::int64_t off) { return f->ReadAt(buf, off); }, nullptr, ranges,
       diskSectionPieceBytes, 1},
      target);
  if (sent.failure) {
    const auto& fail = *sent.failure;
    // A failure of the pool already has its own code and error and passes through unchanged;
    // anything else is taken as a read failure of the disk.
    if (fail.kind == SendFailure::Kind::Pool) return {fail.code, fail.err};
    // An unexpected end means that the disk gave fewer bytes than the section asked for, for
    // instance where it is shorter than the inventory says; it gets a code of its own.
    const bool shortRead = errs::Is(fail.err, ErrUnexpectedEOF());
    return {shortRead ? cbk::ErrorReadingPhysicalDiskShortData : cbk::ErrorReadingPhysicalDisk,
            errs::WrapMessage("error reading physical disk", fail.err, disk.info.DiskID, "disk_size", length)};
  }
  const std::int64_t requests = sent.requests;
  logger.Info("Total transferred data for physical disk", "bytes_transferred", sectionSent->load(), "data_requests",
              requests, "start_byte", offset, "length", length);
  // A cancelled section ends here too, so success does not prove that all of it was sent. Callers
  // check ctx.Done() before they record anything as complete.
  return {};
}

// Every partition of the disk as the inventory lists it.
errs::Result<std::vector<cbk::PartitionInfoWithID>> partitionsForDisk(Backup& b, const id::DiskID& diskID) {
  // Gives a copy of the inventory's list. A disk without partitions yields an empty list, while an
  // unknown disk is an error, and callers treat the two differently.
  for (const auto& d : b.volumesAndDisks().Disks) {
    if (d.DiskID == diskID) return d.Partitions;
  }
  return std::unexpected(errs::New("disk not found in all disks list", diskID));
}

// Where the partition's data begins, which for a logical partition can differ from
// StartBytePosition, where its EBR is read. Without a description both this and the length are 0,
// and transferDiskSection then sends nothing.
std::int64_t partitionDataStart(const cbk::PartitionInfoWithID& p) {
  return p.PartitionInfo ? p.PartitionInfo->PartitionDataBytePosition : 0;
}
std::int64_t partitionLength(const cbk::PartitionInfoWithID& p) {
  return p.PartitionInfo ? p.PartitionInfo->LengthBytes : 0;
}
// False for a partition without a description, so after a true result the caller may use
// PartitionInfo without another test.
bool hasRole(const cbk::PartitionInfoWithID& p, const common::disk::types::PartitionRoleType& role) {
  return p.PartitionInfo && p.PartitionInfo->PartitionRole == role;
}

// Takes the status field as a member pointer, so one function serves every non-volume status. It
// locks disk.mu itself and must not be called with that lock held.
void setStatus(backupDisk& disk, cbk::NonVolumeStateType backupDisk::*field, std::string_view s) {
  std::unique_lock lock(disk.mu);
  disk.*field = cbk::NonVolumeStateType(s);
}

// Null when the backup does not list the partition; the caller has to allow for that.
std::shared_ptr<backupPartition> backupPartitionOf(backupDisk& disk, const id::PartitionID& partitionID) {
  for (const auto& p : disk.backupPartitions) {
    if (p->info.PartitionID == partitionID) return p;
  }
  return nullptr;
}

}  // namespace

// Stage 7 uses the same function for the disk's total, so the total and the bytes really read stay
// in step. For a V2 order the whole inventory counts: with an unordered partition at 1048576 and
// an ordered one at 524288000, the area ends at 1048576 and does not run into the unordered one.
std::int64_t determinePrePartitionEndOffset(Backup& b, const cbk::DiskInfoWithID& disk) {
  std::vector<cbk::PartitionInfoWithID> parts = disk.Partitions;
  if (b.request().BackupRequestV2) {
    auto all = partitionsForDisk(b, disk.DiskID);
    if (all) {
      parts = std::move(*all);
    } else {
      // The disk's own partition list, set above, stays in use, so a missing inventory entry does
      // not end the backup here.
      b.logger().Warn("DeterminePrePartitionEndOffset: Disk not found in all disks list", "disk_id",
                      disk.DiskID.Text());
    }
  }
  // A partition without its description has no position: it cannot end
  // the area (taken as 0, it would leave out the boot code and the table).
  std::optional<std::int64_t> lowest;
  // The list need not be in disk order: the lowest position wins, wherever it stands.
  for (const auto& p : parts) {
    if (p.PartitionInfo) lowest = std::min(lowest.value_or(p->PartitionDataBytePosition), p->PartitionDataBytePosition);
  }
  if (!lowest) {
    b.logger().Info("No partitions found on disk, copying first section of disk", "up_to",
                    noPartitionsPrePartitionBytes);
    return noPartitionsPrePartitionBytes;
  }
  const std::int64_t first = *lowest;
  // The limit itself is still accepted. A first partition at 1048576 gives 1048576, and one at
  // 209715200 gives the cap of 105906176.
  if (first <= unreasonableFirstPartitionPosition) return first;
  b.logger().Warn("First partition is too far from zero, only copying part of the front of the disk.",
                  "first_partition_start", first, "unreasonable_first_partition_position_megs",
                  unreasonableFirstPartitionPositionMB);
  return unreasonableFirstPartitionPosition;
}

namespace {

// The area before the first partition, the EBRs of a V2 order, the
// dynamic-disk database and the backup GPT.
errs::Status transferNonPartitionNonVolumeData(Backup& b, const sync::Context& ctx, backupDisk& disk) {
  const auto logger = b.logger().With("disk_id", disk.info.DiskID.Text());
  const std::string device = disk.info.DiskInfo ? disk.info->Device : std::string();
  // The area, the backup GPT and the EBRs are deselected together. For a V1 order the EBR status
  // can still change later, since transferNonVolumePartitionData sends those EBRs under its own
  // setting.
  if (!b.request().IncludePrePartitionData) {
    logger.Debug("Skipping pre-partition data", "disk_device", device);
    setStatus(disk, &backupDisk::prePartitionDataStatus, cbk::NonVolumeStateNotSelected);
    setStatus(disk, &backupDisk::backupGPTStatus, cbk::NonVolumeStateNotSelected);
    setStatus(disk, &backupDisk::ebrStatus, cbk::NonVolumeStateNotSelected);
    return {};
  }
  // Set before the first read and replaced only once the later steps are through, so a status of
  // "started" at the end tells of an interrupted disk.
  setStatus(disk, &backupDisk::prePartitionDataStatus, cbk::NonVolumeStateStarted);
  const std::int64_t end = determinePrePartitionEndOffset(b, disk.info);
  logger.Info("Copying from zero to first partition", "first_partition_start", end);
  if (auto r = transferDiskSection(b, ctx, disk, 0, end); !r) {
    return std::unexpected(b.processDiskFailure(ctx, disk, true, false, {}, false, false, r.code,
                                                errs::WrapMessage("error transferring up to first partition", r.err)));
  }
  // What a cancel cut short stays "started".
  if (ctx.Done()) return {};
  // Both orders need the full list from here on, as EBRs and the dynamic-disk database are looked
  // for among all partitions of the disk.
  auto all = partitionsForDisk(b, disk.info.DiskID);
  if (!all) {
    return std::unexpected(b.processDiskFailure(
        ctx, disk, false, false, {}, false, true, cbk::ErrorDiskIDNotFound,
        errs::WrapMessage("error transferring non-partition non-volume data, disk not found in all disks list",
                          all.error())));
  }
  // A V2 order sends the EBR of each logical partition in the inventory, whether or not that
  // partition was ordered. A V1 order sends its EBRs with the partitions, so neither order sends
  // them in both places.
  if (b.request().BackupRequestV2) {
    setStatus(disk, &backupDisk::ebrStatus, cbk::NonVolumeStateStarted);
    int ebrs = 0;
    for (const auto& p : *all) {
      if (!hasRole(p, common::disk::types::PartitionRoleLogical)) continue;
      logger.Debug("Copying EBR for logical partition", "partition_id", p.PartitionID.Text());
      if (auto r = transferDiskSection(b, ctx, disk, p.PartitionInfo->StartBytePosition, ebrLengthBytes); !r) {
        logger.Warn("Error transferring EBR data", "error", r.err);
        return std::unexpected(b.processDiskFailure(ctx, disk, false, false, p.PartitionID, false, true, r.code,
                                                    errs::WrapMessage("error transferring EBR data", r.err)));
      }
      if (ctx.Done()) return {};
      ++ebrs;
    }
    if (ebrs == 0) logger.Trace("No EBRs found on disk");
    // A disk without logical partitions has nothing to send, which is reported as not selected,
    // not as a success.
    setStatus(disk, &backupDisk::ebrStatus, ebrs > 0 ? cbk::NonVolumeStateSucceeded : cbk::NonVolumeStateNotSelected);
  }
  const std::int64_t size = disk.info.DiskInfo ? disk.info->Size : 0;
  for (const auto& p : *all) {
    if (!hasRole(p, common::disk::types::PartitionRoleDynamic)) continue;
    logger.Debug("Copying Dynamic MBR LDM metadata", "partition_id", p.PartitionID.Text());
    // The last 1048576 bytes of the disk: for a size of 1073741824 the read starts at 1072693248.
    // Unlike a failed EBR, a failure here is logged and the disk goes on.
    if (auto r = transferDiskSection(b, ctx, disk, size - dynamicDiskDatabaseBytes, dynamicDiskDatabaseBytes); !r) {
      logger.Warn("Error transferring Dynamic MBR LDM metadata", "error_code", static_cast<std::uint32_t>(r.code),
                  "error", r.err);
    }
    if (ctx.Done()) return {};
  }
  setStatus(disk, &backupDisk::prePartitionDataStatus, cbk::NonVolumeStateSucceeded);
  if (disk.info.DiskInfo && disk.info->PartitionLayout == common::disk::types::PartitionLayoutGPT) {
    setStatus(disk, &backupDisk::backupGPTStatus, cbk::NonVolumeStateStarted);
    // The backup GPT lies at the very end of the disk. A GPTSpace of 16896 on a disk of 1073741824
    // bytes starts the read at 1073724928.
    const std::int64_t gptSpace = disk.info->GPTSpace;
    if (auto r = transferDiskSection(b, ctx, disk, size - gptSpace, gptSpace); !r) {
      logger.Warn("Error transferring backup GPT", "error", r.err);
      // Only this status fails and the transfer goes on: the primary GPT at the front of the disk
      // has been sent already.
      setStatus(disk, &backupDisk::backupGPTStatus, cbk::NonVolumeStateFailed);
    } else if (!ctx.Done()) {
      setStatus(disk, &backupDisk::backupGPTStatus, cbk::NonVolumeStateSucceeded);
    }
  } else {
    logger.Debug("Skipping backup gpt because disk is mbr");
    setStatus(disk, &backupDisk::backupGPTStatus, cbk::NonVolumeStateNotSelected);
  }
  return {};
}

// Shared by the V1 and V2 loops, so that a failed partition is reported the same way in both. The
// error that processDiskFailure gives back is what ends the stage.
errs::Err nonVolumePartitionFailure(Backup& b, const sync::Context& ctx, backupDisk& disk,
                                    const cbk::PartitionInfoWithID& p, const sectionResult& r) {
  return b.processDiskFailure(ctx, disk, false, true, p.PartitionID, false, false, r.code,
                              errs::WrapMessage("error transferring non-volume partition data", r.err));
}

// The partitions a V2 order names for the disk.
errs::Status transferNonVolumePartitionDataV2(Backup& b, const sync::Context& ctx, backupDisk& disk) {
  const auto logger = b.logger().With("disk_id", disk.info.DiskID.Text());
  setStatus(disk, &backupDisk::nonVolumePartitionStatus, cbk::NonVolumeStateStarted);
  int copied = 0;
  // Walks the partitions of the order, each with a status of its own, and not the disk's partition
  // list as the V1 path does.
  for (const auto& bp : disk.backupPartitions) {
    const auto& p = bp->info;
    {
      std::unique_lock lock(bp->mu);
      bp->startTime = b.clock().Now();
    }
    if (hasRole(p, common::disk::types::PartitionRoleExtended)) {
      // The refusal is recorded on the partition alone: the disk does not fail, and the partition
      // is not counted as copied. A disk with nothing else ordered ends as not selected.
      bp->setPartitionStatus("An extended partition is a container for logical partitions, it can not be backed up.",
                             cbk::ErrorIncludingExtendedPartition, 0, 0, b.clock().Now());
      logger.Debug("Skipping extended partition", "partition_id", p.PartitionID.Text());
      logger.Warn("Sanity failure, cloud should not have requested an extended partition", "partition_id",
                  p.PartitionID.Text());
      continue;
    }
    // Counted before the test for an earlier transfer: if the only ordered partition is the EFI
    // system partition sent in stage 3, the disk still ends as succeeded.
    ++copied;
    if (b.partitionTransferred(p.PartitionID)) {
      logger.Debug("Skipping already transferred partition", "partition_id", p.PartitionID.Text());
      // Stage 3 has already set the final status of this partition.
      continue;
    }
    logger.Debug("Copying partition in backup request", "partition_id", p.PartitionID.Text());
    if (auto r = transferDiskSection(b, ctx, disk, partitionDataStart(p), partitionLength(p)); !r) {
      bp->setPartitionStatus("Error transferring non-volume partition data", r.code, 0, 0, b.clock().Now());
      return std::unexpected(nonVolumePartitionFailure(b, ctx, disk, p, r));
    }
    // Leaves before any status is set, so that neither the partition nor the disk claims to be
    // complete after a cancel.
    if (ctx.Done()) return {};
    bp->setPartitionStatus("", cbk::NoError, partitionLength(p), partitionLength(p), b.clock().Now());
  }
  if (copied == 0) logger.Debug("No non-volume partitions on disk included in backup ");
  setStatus(disk, &backupDisk::nonVolumePartitionStatus,
            copied > 0 ? cbk::NonVolumeStateSucceeded : cbk::NonVolumeStateNotSelected);
  return {};
}

// The partitions without a volume (and, in a V1 order, the EBRs).
errs::Status transferNonVolumePartitionData(Backup& b, const sync::Context& ctx, backupDisk& disk) {
  const auto logger = b.logger().With("disk_id", disk.info.DiskID.Text());
  if (!b.request().IncludeNonVolumePartitions) {
    logger.Debug("Skipping non-volume partitions");
    setStatus(disk, &backupDisk::nonVolumePartitionStatus, cbk::NonVolumeStateNotSelected);
    return {};
  }
  // The V2 path branches off before the database setting is read, so that setting affects V1
  // orders only.
  if (b.request().BackupRequestV2) return transferNonVolumePartitionDataV2(b, ctx, disk);
  bool skip = false;
  if (b.store()) {
    auto s = b.store()->SkipNonVolumePartitions();
    if (!s) {
      // A setting that cannot be read leaves skip at false: the partitions are copied rather than
      // left out.
      logger.Warn("Error getting skip non-volume partitions setting from database", "error", s.error());
    } else {
      skip = *s;
    }
  }
  if (skip) {
    logger.Debug("Skipping non-volume partitions because of agent_config setting");
    setStatus(disk, &backupDisk::nonVolumePartitionStatus, cbk::NonVolumeStateNotSelected);
    return {};
  }
  setStatus(disk, &backupDisk::nonVolumePartitionStatus, cbk::NonVolumeStateStarted);
  setStatus(disk, &backupDisk::ebrStatus, cbk::NonVolumeStateStarted);
  int copied = 0, ebrs = 0;
  for (const auto& p : disk.info.Partitions) {
    // An extended partition only contains logical ones, which are handled as entries of their own;
    // copying it whole would send their data again.
    if (hasRole(p, common::disk::types::PartitionRoleExtended)) {
      logger.Debug("Skipping extended partition", "partition_id", p.PartitionID.Text());
      continue;
    }
    if (b.partitionTransferred(p.PartitionID)) {
      logger.Debug("Skipping already transferred partition", "partition_id", p.PartitionID.Text());
      continue;
    }
    // Comes before the volume test on purpose: a logical partition with a volume gets its data
    // from the snapshot, but its EBR lies outside the volume and would otherwise be lost.
    if (hasRole(p, common::disk::types::PartitionRoleLogical)) {
      logger.Debug("Copying EBR for logical partition", "partition_id", p.PartitionID.Text());
      if (auto r = transferDiskSection(b, ctx, disk, p.PartitionInfo->StartBytePosition, ebrLengthBytes); !r) {
        return std::unexpected(b.processDiskFailure(ctx, disk, false, false, p.PartitionID, false, true, r.code,
                                                    errs::WrapMessage("error transferring EBR data", r.err)));
      }
      if (ctx.Done()) return {};
      ++ebrs;
    }
    // Data of a partition with a volume belongs to the volume transfer of stage 8; a raw copy from
    // the live disk would send it twice.
    if (p.HasVolumes()) {
      logger.Debug("Skipping partition it has a volume id", "partition_id", p.PartitionID.Text(), "volume_id",
                   p.PrimaryVolumeID().Text(), "volume_name", p.PrimaryVolumeName());
      continue;
    }
    logger.Debug("Copying partition because it has no volume id", "partition_id", p.PartitionID.Text());
    if (auto r = transferDiskSection(b, ctx, disk, partitionDataStart(p), partitionLength(p)); !r) {
      return std::unexpected(nonVolumePartitionFailure(b, ctx, disk, p, r));
    }
    if (ctx.Done()) return {};
    ++copied;
  }
  if (copied == 0) logger.Debug("No non-volume partitions found on disk");
  if (ebrs == 0) logger.Trace("No EBRs found on disk");
  // The two counts are independent: two logical partitions that both hold volumes give ebrs = 2
  // and copied = 0, so the EBRs succeed while the partitions are not selected.
  setStatus(disk, &backupDisk::nonVolumePartitionStatus,
            copied > 0 ? cbk::NonVolumeStateSucceeded : cbk::NonVolumeStateNotSelected);
  setStatus(disk, &backupDisk::ebrStatus, ebrs > 0 ? cbk::NonVolumeStateSucceeded : cbk::NonVolumeStateNotSelected);
  return {};
}

// The header page of each swap volume on a backup disk. The Windows
// inventory has no swap volumes; where one appears, a failure fails the
// disk and ends the stage like every other disk failure, rather than
// letting the transfer go on to report success for a backup whose failure
// processing already ran.
errs::Status transferSwapMetadata(Backup& b, const sync::Context& ctx) {
  for (const auto& v : b.volumesAndDisks().Volumes) {
    if (!v.VolumeInfo || v->FileSystem.String() != "swap") continue;
    std::shared_ptr<backupDisk> disk;
    for (const auto& d : b.disks()) {
      if (d->info.DiskID == v.PrimaryDiskID()) disk = d;
    }
    // Swap on a disk outside this backup is left out without an error.
    if (!disk) {
      b.logger().Debug("Swap not on a disk to be backed up", "volume_id", v.VolumeID.Text());
      continue;
    }
    std::int64_t start = 0, sector = 512;
    for (const auto& p : disk->info.Partitions) {
      if (p.PartitionID == v.PrimaryPartitionID()) start = partitionDataStart(p);
    }
    if (disk->info.DiskInfo && disk->info->LogicalBlockSize > 0) sector = disk->info->LogicalBlockSize;
    // With 512-byte sectors this skips the first 1024 bytes and reads the remaining 3072 of the
    // first page.
    if (auto r = transferDiskSection(b, ctx, *disk, start + 2 * sector, swapPageBytes - 2 * sector); !r) {
      return std::unexpected(
          b.processDiskFailure(ctx, *disk, false, false, v.PrimaryPartitionID(), false, false, r.code, r.err));
    }
  }
  return {};
}

}  // namespace

errs::Status transferESPData(Backup& b, const sync::Context& ctx) {
  b.logger().Info("Starting transfer of ESP data");
  b.setBackupStatus(cbk::BackupStatusTransferringESP);
  for (const auto& disk : b.disks()) {
    // Disks with another layout, or without a description, are passed over here; their partitions
    // are left to stage 8.
    if (!disk->info.DiskInfo || disk->info->PartitionLayout != common::disk::types::PartitionLayoutGPT) continue;
    const cbk::PartitionInfoWithID* esp = nullptr;
    size_t index = 0;
    for (size_t i = 0; i < disk->info.Partitions.size(); ++i) {
      const auto& p = disk->info.Partitions[i];
      // Only the first EFI system partition of a disk is taken. A second one is not marked as
      // transferred, so stage 8 treats it like any other partition.
      if (p.PartitionInfo && p.PartitionInfo->PartitionType == efiSystemPartitionType) {
        esp = &p;
        index = i;
        break;
      }
    }
    if (!esp) {
      b.logger().Debug("EFI partition not found on GPT disk. This is expected on non-bootable disks", "disk_id",
                       disk->info.DiskID.Text());
      continue;
    }
    b.logger().Info("Transferring ESP data", "disk_id", disk->info.DiskID.Text(), "partition_id",
                    esp->PartitionID.Text());
    if (auto r = transferDiskSection(b, ctx, *disk, partitionDataStart(*esp), partitionLength(*esp)); !r) {
      // The first failure ends the stage, and the remaining disks are not tried.
      return std::unexpected(b.processDiskFailure(
          ctx, *disk, false, true, esp->PartitionID, false, false, r.code,
          errs::WrapMessage("error transferring non-volume partition data", r.err, disk->info.DiskID, "disk",
                            disk->info->Device, "partition_number", index, "start_byte",
                            esp->PartitionInfo->StartBytePosition, "partition_data_byte_position",
                            partitionDataStart(*esp), "length", partitionLength(*esp))));
    }
    // Has to stand before the partition is recorded: one cut short by a cancel must not be skipped
    // later as already transferred. The stage itself still returns success.
    if (ctx.Done()) break;
    b.addTransferredPartition(esp->PartitionID);
    if (auto bp = backupPartitionOf(*disk, esp->PartitionID)) {
      bp->setPartitionStatus("", cbk::NoError, partitionLength(*esp), partitionLength(*esp), b.clock().Now());
    } else {
      // The data has been sent and recorded either way; only the partition's own status has
      // nowhere to go.
      b.logger().Warn("Backup partition info not found for ESP partition", "partition_id", esp->PartitionID.Text());
    }
  }
  b.logger().Info("Transfer of ESP data complete");
  return {};
}

errs::Status transferData(Backup& b, const sync::Context& ctx) {
  b.setBackupStatus(cbk::BackupStatusTransferring);
  b.logger().Info("Starting transfer of pre-partition and partition data");
  const auto disks = b.disks();
  // An entry turns true only after both transfers of its disk have run without a cancel; a disk
  // that was interrupted or never reached stays false.
  std::vector<bool> done(disks.size(), false);
  for (size_t i = 0; i < disks.size() && !ctx.Done(); ++i) {
    backupDisk& disk = *disks[i];
    {
      std::unique_lock lock(disk.mu);
      // Both times start out equal, so the disk has a valid end time from the beginning; the end
      // moves forward as its transfers finish.
      disk.startTime = disk.endTime = b.clock().Now();
    }
    // The failure was processed where it occurred, so the error is handed on as it is, without
    // being reported again.
    if (auto st = transferNonPartitionNonVolumeData(b, ctx, disk); !st) return st;
    if (ctx.Done()) {
      std::unique_lock lock(disk.mu);
      disk.endTime = b.clock().Now();
      break;
    }
    if (auto st = transferNonVolumePartitionData(b, ctx, disk); !st) return st;
    {
      std::unique_lock lock(disk.mu);
      disk.endTime = b.clock().Now();
    }
    // A disk a cancel cut short is not done.
    if (ctx.Done()) break;
    done[i] = true;
  }
  if (b.request().BackupRequestV2 && std::find(done.begin(), done.end(), false) != done.end()) {
    std::string requested;
    for (const auto& d : disks) requested += (requested.empty() ? "" : ", ") + d->info.DiskID.Text();
    b.logger().Warn("Some disks from the backup request were not accounted for", "requested_disks", requested);
    return std::unexpected(
        b.processBackupFailure(ctx, cbk::ErrorRequiredDiskNotPresent,
                               errs::New("some disks from the backup request were not accounted for", b.BackupID())));
  }
  b.logger().Info("Starting transfer of volume data");
  std::int64_t bytes = 0, requests = 0;
  // Volumes are sent one after another, and a cancel is noticed between them here. The first
  // failed volume ends the stage, so swap metadata is not sent after it.
  for (const auto& sv : b.snapshotVolumes()) {
    if (ctx.Done()) break;
    auto r = transferVolume(b, ctx, *sv);
    if (!r) return std::unexpected(r.error());
    bytes += r->first;
    requests += r->second;
  }
  if (auto st = transferSwapMetadata(b, ctx); !st) {
    b.logger().Warn("Could not complete swap metadata transfer", "error_message", st.error()->Text());
    return st;
  }
  // The meters live as long as the backup; the record only borrows them.
  auto meter = [](const common::stats::ByteStats& m) {
    // Sharing from an empty shared_ptr<void> gives a pointer that owns nothing: no copy of it ever
    // deletes the meter, but none keeps it alive either.
    return errs::Value(errs::Value::FielderRef(std::shared_ptr<const errs::Fielder>(std::shared_ptr<void>(), &m)));
  };
  b.logger().Info("Backup transfer complete", "volume_bytes_transferred", bytes, "volume_data_requests", requests,
                  "transfer_speed", meter(b.transferSpeed()), "diff_hash_speed", meter(b.diffHashSpeed()),
                  "diff_request_speed", meter(b.diffRequestSpeed()));
  return {};
}

}  // namespace kelvo::agent::backup
