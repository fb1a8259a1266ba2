// The transfer of one snapshot volume (see send.h).
#include <algorithm>
#include <array>

#include "agent/backup/send.h"
#include "agent/backup/stages.h"
#include "agent/cbt/tracker.h"
#include "agent/db/db.h"
#include "common/db/sql.h"
#include "agent/snap/snap.h"
#include "common/api/api.h"
#include "common/api/client.h"
#include "devicepb/agent/v1/device_agent.pb.h"

namespace kelvo::agent::backup {

// Gives the clusters per chunk, aiming at 4 MiB. Clusters of 4096 bytes give 1024 and clusters of
// 65536 give 1024 / 16 = 64, both 4 MiB. Below 4096 the divisor stays 1, so 512-byte clusters give
// 1024 of them, or 512 KiB. Above 4 MiB the division yields 0, which transferVolume refuses.
std::uint64_t chunkBufSizeBlocks(std::uint64_t clusterSize) {
  const std::uint64_t d = std::max<std::uint64_t>(1, clusterSize / 4096);
  return 1024 / d;
}

namespace {

// Returns null if the backup has no record for the disk, for instance because the request did not
// name it. Callers must test for that.
std::shared_ptr<backupDisk> diskOf(Backup& b, const id::DiskID& diskID) {
  for (auto& d : b.disks()) {
    if (d->info.DiskID == diskID) return d;
  }
  return nullptr;
}

// The NTFS copy of the boot sector lies in the partition's last sector,
// beyond the volume's reported size: the snapshot's first sector goes
// there, as raw disk data, sent straight (neither pooled nor diff-merged).
errs::Status transferNTFSBackupBootSector(Backup& b, const slog::Logger& logger, backupDisk* disk,
                                          snapshotVolume& sv) {
  backupVolume& v = *sv.volume;
  if (!disk) {
    return std::unexpected(errs::New("disk not found for volume", v.volumeID, v.info.PrimaryPartitionID(),
                                     v.info.PrimaryDiskID()));
  }
  // The partition is looked up in the inventory and not in the backup's disk record, whose list
  // validateDisks may have narrowed to the partitions requested.
  const cbk::DiskInfoWithID* agentDisk = nullptr;
  for (const auto& d : b.volumesAndDisks().Disks) {
    if (d.DiskID == disk->info.DiskID) agentDisk = &d;
  }
  if (!agentDisk || !agentDisk->DiskInfo) return std::unexpected(errs::New("could not find matching agent disk"));
  const cbk::PartitionInfoWithID* part = nullptr;
  for (const auto& p : agentDisk->Partitions) {
    if (p.PartitionID == v.info.PrimaryPartitionID()) part = &p;
  }
  if (!part || !part->PartitionInfo) return std::unexpected(errs::New("partition not found for volume", v.volumeID));
  const std::int64_t sector = (*agentDisk)->LogicalBlockSize;
  auto buf = odirect::Alloc(sector, sector);
  if (!buf) {
    return std::unexpected(errs::WrapMessage("could not allocate NTFS boot sector buffer", buf.error(),
                                             "logical_block_size", sector, "ntfs_boot_sector_size", sector));
  }
  std::int64_t got = 0;
  // A read may return fewer bytes than asked for, so it continues from where the last one ended. A
  // read of 0 bytes must fail, as the loop would otherwise never finish.
  while (got < sector) {
    auto n = sv.readAt(buf->span().subspan(static_cast<size_t>(got)), got);
    if (!n) return std::unexpected(errs::WrapMessage("error reading NTFS boot sector", n.error()));
    if (*n == 0) return std::unexpected(errs::WrapMessage("error reading NTFS boot sector", ErrUnexpectedEOF()));
    got += static_cast<std::int64_t>(*n);
  }
  // The offset counts from the start of the disk. A partition at 1048576 with a length of
  // 104857600 and 512-byte sectors gives 1048576 + 104857600 - 512 = 105905664.
  const std::int64_t diskOffset = (*part)->PartitionDataBytePosition + (*part)->LengthBytes - sector;
  // The chunk only points into buf, which therefore has to live until this call returns.
  auto r = transferChunksToDevice(b, v.info.PrimaryDiskID(), v.volumeID, dataTypeRaw,
                                  {Chunk{diskOffset, std::span<const char>(buf->data(), buf->size()), nullptr}});
  if (r.err) return std::unexpected(errs::WrapMessage("error transferring NTFS backup boot sector", r.err));
  {
    // Volume and disk are locked one after the other in separate blocks, never together. Processed
    // grows by the sector read, sent by what the transfer reports.
    std::unique_lock lock(v.mu);
    v.bytesProcessed += sector;
    v.bytesSent += r.bytes;
  }
  {
    std::unique_lock lock(disk->mu);
    disk->bytesProcessed += sector;
    disk->bytesSent += r.bytes;
  }
  logger.Debug("NTFS backup boot sector transferred", "disk_offset", diskOffset, "length", sector);
  return {};
}

}  // namespace

namespace {

// The codes of the checks before an incremental, with the reason each gives
// a differential, in the order they are tested. Nothing raises the chain
// reset today; it keeps its place in the order.
constexpr std::string_view codeFinalizeInterrupted = "e_agent_cbt_volume_finalize_interrupted";
constexpr std::string_view codeRestartedSinceLastBackup = cbt::ErrCodeVolumeRestartedSinceLastBackup;
constexpr std::string_view codeInitialBackupRequired = "e_agent_cbt_volume_initial_backup_required";
constexpr std::string_view codeVolumeResized = "e_agent_cbt_volume_resized";
constexpr std::string_view codeOSFeatureVersionChanged = "e_agent_cbt_os_feature_version_changed";

// Pairs an error code with the sentence recorded as a volume's diff-merge reason.
struct diffMergeReasonRow {
  std::string_view code, reason;
};
// The order of the rows matters: diffMergeReasonFor takes the first row whose code the error
// carries, so an error with several codes gets the earliest reason. The array size must be kept in
// step with the rows, since a size too large would leave rows with an empty code.
constexpr std::array<diffMergeReasonRow, 9> diffMergeReasons = {{
    {cbt::ErrCodeVolumeNotTracking, "Volume was not tracking incremental change."},
    {cbt::ErrCodeVolumeMissingChangeFile, "Volume was missing change files."},
    {codeFinalizeInterrupted, "A previous backup was interrupted while finalizing."},
    {codeRestartedSinceLastBackup, "The system was restarted since the last backup of this volume."},
    {"e_agent_cbt_volume_tracking_chain_reset", "Incremental tracking was rebuilt since the last backup."},
    {codeInitialBackupRequired, "Volume has not yet completed a successful initial backup."},
    {"e_agent_cbt_volume_tracking_unavailable", "System requires a reboot to enable tracking incremental change."},
    {codeOSFeatureVersionChanged, "An OS feature update occurred since the last backup."},
    {codeVolumeResized, "Volume has been resized."},
}};
// Used when there is no error to look at and when none of its codes is in the table.
constexpr std::string_view unrecognizedDiffMergeReason = "Unrecognized error caused differential merge.";

// File systems on which a restart since the last backup forbids an
// incremental: their changes are not tracked across one.
bool rebootDifferentialFileSystem(std::string_view fs) { return fs == "xfs"; }

// No boot ID is recorded on this platform, so every volume of such a file
// system counts as restarted.
errs::Status restartedSinceLastBackup(Backup& b, snapshotVolume& sv, const std::string& guid) {
  // A volume without VolumeInfo gets an empty name, which matches no such file system, so it
  // passes.
  const std::string fs = sv.volume->info.VolumeInfo ? sv.volume->info->FileSystem.String() : std::string();
  // Returns before the store is read, so for other file systems a boot ID that cannot be read does
  // not prevent an incremental.
  if (!rebootDifferentialFileSystem(fs)) return {};
  auto recorded = b.store()->BootIDByGUID(guid);
  if (!recorded) return std::unexpected(errs::WrapMessage("error getting volume boot id", recorded.error()));
  const std::string current;
  return std::unexpected(errs::WrapCodeMessage(
      codeRestartedSinceLastBackup, "system restarted since the last backup",
      errs::New("system restarted since the last backup of this volume", "recorded_boot_id", *recorded,
                "current_boot_id", current, "file_system", fs)));
}

}  // namespace

// Turns the error that stopped an incremental into the reason kept on the volume. The codes are
// taken from the nearest error that errs::Nearest finds.
std::string diffMergeReasonFor(const errs::Err& err) {
  const auto e = errs::Nearest(err);
  if (!e) return std::string(unrecognizedDiffMergeReason);
  const auto codes = e->Codes();
  for (const auto& row : diffMergeReasons) {
    if (codes.Has(row.code)) return std::string(row.reason);
  }
  return std::string(unrecognizedDiffMergeReason);
}

// Gets the cluster ranges that did not change between the last recorded backup and the current
// snapshot. The store gives the base tracking ID, the snapshot set gives the target, and the
// change-block tracker compares the two. An error does not fail the backup: transferVolume falls
// back to a differential and derives the reason from the error's codes, so the order of the checks
// decides which reason is given.
errs::Result<UnchangedClusters> incremental(Backup& b, snapshotVolume& sv) {
  backupVolume& v = *sv.volume;
  b.logger().Debug("Validating incremental backup support for volume", "volume_id", v.volumeID.Text());
  if (b.osFeatureVersionChanged()) {
    return std::unexpected(errs::NewCode(codeOSFeatureVersionChanged, "os feature version changed"));
  }
  if (!b.store()) return std::unexpected(errs::New("error getting volume GUID", "cause", "no store"));
  // The GUID is the key for the store lookups below and also forms the volume path given to the
  // tracker.
  auto guid = b.store()->VolumeGUIDByID(v.volumeID);
  if (!guid) return std::unexpected(errs::WrapMessage("error getting volume GUID", guid.error()));
  auto finalizing = b.store()->FinalizingTrackingIDByGUID(*guid);
  if (!finalizing) return std::unexpected(errs::WrapMessage("error getting volume finalize marker", finalizing.error()));
  // A marker that is still set means an earlier backup stopped while finalizing, so the recorded
  // tracking ID is not used as a base.
  if (!finalizing->empty()) {
    return std::unexpected(errs::WrapCodeMessage(
        codeFinalizeInterrupted, "a previous backup was interrupted while finalizing",
        errs::New("previous backup did not finish finalizing", "finalizing_tracking_id", *finalizing)));
  }
  auto info = b.store()->TrackingInfoByGUID(*guid);
  if (!info) {
    // A missing row and a row with an empty tracking ID mean the same: no completed backup to
    // build on. Other store errors are passed on with their own cause.
    if (errs::Is(info.error(), common::db::ErrNoRows())) {
      return std::unexpected(
          errs::NewCode(codeInitialBackupRequired, "volume has not yet completed a successful initial backup"));
    }
    return std::unexpected(errs::WrapMessage("error getting volume tracking ID", info.error()));
  }
  if (info->TrackingID.empty()) {
    return std::unexpected(
        errs::NewCode(codeInitialBackupRequired, "volume has not yet completed a successful initial backup"));
  }
  if (auto st = restartedSinceLastBackup(b, sv, *guid); !st) return std::unexpected(st.error());
  auto base = cbt::NewTrackingID(info->TrackingID);
  if (!base) return std::unexpected(errs::WrapMessage("error converting volume tracking ID", base.error()));
  auto set = b.snapshotSet();
  if (!set) {
    return std::unexpected(errs::WrapMessage("error getting volume tracking ID from snapshot set",
                                             errs::New("no snapshot set")));
  }
  // The target comes from the snapshot set because the data sent is read from the snapshot, not
  // from the live volume.
  auto targetText = set->TrackingID(v.volumeID);
  if (!targetText) {
    return std::unexpected(errs::WrapMessage("error getting volume tracking ID from snapshot set", targetText.error()));
  }
  auto target = cbt::NewTrackingID(*targetText);
  if (!target) {
    return std::unexpected(errs::WrapMessage("error getting volume tracking ID from snapshot set", target.error()));
  }
  // Without VolumeInfo the size counts as 0, which differs from any recorded size other than 0.
  const std::uint64_t size = v.info.VolumeInfo ? v.info->Size : 0;
  // A recorded size of 0 skips the comparison. Otherwise any difference, growth or shrinkage,
  // refuses the incremental.
  if (info->SizeBytes != 0 && info->SizeBytes != size) {
    return std::unexpected(errs::NewCode(codeVolumeResized, "volume has been resized", "recorded_size",
                                         info->SizeBytes, "volume_size", size));
  }
  const std::string volumePath = "\\\\?\\Volume{" + *guid + "}\\";
  b.logger().Info("Generating unchanged block ranges for volume", "volume_id", v.volumeID.Text(),
                  "base_tracking_id", base->String(), "target_tracking_id", target->String());
  if (!b.changeBlockTracker()) {
    return std::unexpected(errs::WrapMessage("failed to get unchanged block ranges for an incremental backup",
                                             errs::New("no change-block tracker")));
  }
  auto r = b.changeBlockTracker()->Incremental(v.info, volumePath, *base, *target);
  if (!r) {
    return std::unexpected(
        errs::WrapMessage("failed to get unchanged block ranges for an incremental backup", r.error()));
  }
  return UnchangedClusters{r->Ranger, r->TotalBlocks, r->UnchangedBlocks};
}

// Number of clusters that make up 1 MiB, and at least 1. Clusters of 4096 bytes give 256 and
// clusters of 65536 give 16; those of 1 MiB or more give 1, and so does a size of 0, which is
// tested before the division.
std::uint64_t holePunchMinLengthBlocks(std::uint64_t clusterSize) {
  const std::uint64_t q = clusterSize == 0 ? 0 : 1048576 / clusterSize;
  return q <= 1 ? 1 : q;
}

// Tells the device which ranges of the volume are holes, in batches, and returns the bytes of the
// batches it accepted. Failed batches are logged and not counted in the result; they do not fail
// the volume. disk may be null, and then only the volume's counters move.
std::int64_t holePunchVolume(Backup& b, const sync::Context& ctx, backupDisk* disk, snapshotVolume& sv) {
  backupVolume& v = *sv.volume;
  const std::uint64_t cluster = v.info.VolumeInfo ? v.info->BlockSize : 0;
  auto ranger = newHolePunchRanger(sv);
  if (!ranger || cluster == 0) return 0;
  const id::DiskID diskID = v.info.PrimaryDiskID();
  const auto logger = b.logger().With("disk_id", diskID.Text(), "volume_id", v.volumeID.Text(), "data_type",
                                      std::string(dataTypeVolume));

  std::int64_t accepted = 0;
  // bytes must be the total length of the ranges in req. A request without ranges is not sent, so
  // the call after the loop does nothing if the last batch was just full.
  auto send = [&](devicepb::agent::v1::BackupDataRequest& req, std::int64_t bytes) {
    if (req.ranges_size() == 0) return;
    logger.Trace("Sending hole punch ranges to device", "ranges", req.ranges_size());
    devicepb::agent::v1::BackupDataResponse resp;
    auto st = b.device().Request(req, resp,
                                 {common::api::WithPurpose(common::api::PurposeBackupData),
                                  common::api::WithTimeout(backupDataRequestTimeout),
                                  common::api::WithRetryBackOffs(retryBackOffs()), common::api::WithClock(b.clock())});
    // A request that was delivered still counts as failed if the device answers that the backup is
    // failing. The logged error is then made here, because st holds none.
    if (!st || resp.backup_status() == cbk::BackupStatusFailing) {
      logger.Warn("Failed to send hole punch ranges to device", "error",
                  st ? errs::New("device backup status is failing") : st.error());
    } else if (resp.backup_status() == cbk::BackupStatusCanceling) {
      logger.Debug("Backup is being canceled, stopping hole punch");
      b.Cancel();
    } else {
      logger.Trace("Received hole punch response from device", "bytes_hole_punched", bytes);
      accepted += bytes;
    }
    // The sent counters count every batch tried.
    {
      std::unique_lock lock(v.mu);
      v.holePunchBytesSent += bytes;
      v.holePunchCountSent += req.ranges_size();
    }
    if (disk) {
      std::unique_lock lock(disk->mu);
      disk->holePunchBytesSent += bytes;
      disk->holePunchCountSent += req.ranges_size();
    }
  };
  // Each batch starts from a new request, so that it carries the volume's IDs and no ranges of the
  // batch before.
  auto fresh = [&] {
    devicepb::agent::v1::BackupDataRequest req;
    req.set_data_type(std::string(dataTypeVolume));
    req.set_disk_id(diskID.Text());
    req.set_volume_id(v.volumeID.Text());
    req.set_data_range_type("hole");
    return req;
  };
  auto req = fresh();
  std::int64_t bytes = 0;
  while (!ctx.Done()) {
    auto r = ranger->Next();
    // An error from the ranger and its normal end both leave the loop, and the ranges gathered so
    // far are still sent below.
    if (!r || !*r) break;
    logger.Trace("Hole punch range to send", "offset", (*r)->Offset, "length", (*r)->Length);
    auto* out = req.add_ranges();
    // The ranger counts in clusters, the device in bytes. With 4096-byte clusters, offset 10 and
    // length 256 become 40960 and 1048576.
    out->set_offset(static_cast<std::int64_t>((*r)->Offset * cluster));
    out->set_length(static_cast<std::int64_t>((*r)->Length * cluster));
    bytes += out->length();
    // A test for equality is enough, as each turn adds exactly one range.
    if (req.ranges_size() == holePunchRangeBatchSize) {
      send(req, bytes);
      req = fresh();
      bytes = 0;
    }
  }
  // Sends the last, partly filled batch, also when the loop ended because the context was done.
  send(req, bytes);
  return accepted;
}

// Picks the backup type, builds the ranges to leave out, sends the rest, then adds the NTFS boot
// sector and the holes and closes the counters. Returns the bytes sent for the volume and the
// number of requests made by sendRanges. A volume that is not valid for transfer returns zeros and
// keeps its state.
errs::Result<std::pair<std::int64_t, std::int64_t>> transferVolume(Backup& b, const sync::Context& ctx,
                                                                   snapshotVolume& sv) {
  backupVolume& v = *sv.volume;
  const auto logger = b.logger().With("volume_id", v.volumeID.Text(), "root_path", rootPath(v));
  if (!v.validForTransfer) {
    logger.Info("Skipping volume because it is not valid for transfer");
    return std::pair<std::int64_t, std::int64_t>{0, 0};
  }
  const std::uint64_t cluster = v.info.VolumeInfo ? v.info->BlockSize : 0;
  const std::uint64_t size = v.info.VolumeInfo ? v.info->Size : 0;
  bool wantIncremental;
  {
    std::unique_lock lock(v.mu);
    v.volumeState = cbk::VolumeStateStarted;
    // The end time starts equal to the start time and is set again only after the sending steps,
    // so a volume that fails earlier in this function does not get a later one here.
    v.startTime = v.endTime = b.clock().Now();
    wantIncremental = v.backupType == cbk::BackupType(cbk::BackupTypeIncremental);
  }
  // Validation lets a cluster size of 0 through; it must not divide.
  const std::uint64_t pieceBlocks = cluster == 0 ? 0 : chunkBufSizeBlocks(cluster);
  // Also catches clusters above 4 MiB, for which chunkBufSizeBlocks gives 0. Past this point the
  // cluster size can be used as a divisor.
  if (pieceBlocks == 0) {
    return std::unexpected(b.processSnapshotVolumeFailure(
        ctx, sv, cbk::ErrorReadingSourceData,
        errs::New("invalid cluster size for volume transfer", v.volumeID, "cluster_size", cluster)));
  }
  const std::uint64_t lengthBlocks = volumeLengthBlocks(v);
  if (size % cluster != 0) logger.Warn("Volume size is not a multiple of cluster size", "size", size);
  const id::DiskID diskID = v.info.PrimaryDiskID();
  // May be null, so each later use tests it; the volume is then transferred without disk counters.
  auto disk = diskOf(b, diskID);

  // An incremental leaves out what did not change; excluded files and free
  // clusters written since the last backup are sent.
  blk::RangerPtr unchanged;
  if (wantIncremental) {
    // Runs before v.mu is taken, so the store and tracker work does not hold up others that need
    // the record.
    auto inc = incremental(b, sv);
    std::unique_lock lock(v.mu);
    if (inc) {
      // The counts are unsigned: 100 total with 120 unchanged would wrap to a huge number, so that
      // case gives 0.
      const std::uint64_t changed = inc->totalBlocks > inc->unchangedBlocks ? inc->totalBlocks - inc->unchangedBlocks : 0;
      logger.Info("Incremental change statistics", "total_blocks_changed", changed, "total_bytes_changed",
                  changed * cluster);
      // Progress is now measured against the changed data only. With 1000 blocks, 900 of them
      // unchanged, and 4096-byte clusters, the total becomes 409600 bytes.
      v.bytesTotal = static_cast<std::int64_t>(changed * cluster);
      unchanged = inc->ranger;
    } else {
      logger.Warn("An incremental backup was requested, but cannot be performed", "error", inc.error());
      v.backupType = cbk::BackupType(cbk::BackupTypeDifferential);
      // A reason that is already there, such as one sent by the device, is kept; the error
      // supplies one only if the field is empty.
      if (v.diffMergeReason.empty()) v.diffMergeReason = diffMergeReasonFor(inc.error());
    }
  }
  cbk::BackupType type;
  {
    std::shared_lock lock(v.mu);
    // Read again because a failed incremental has just changed it. This copy also goes into the
    // send target.
    type = v.backupType;
    logger.Info("Backup type for volume has been chosen", "backup_type", type.String(), "diff_merge_reason",
                v.diffMergeReason);
  }

  std::int64_t excluded = 0;  // touched by this thread only (inside the chunker)
  blk::RangerPtr exclude;
  // With a successful incremental the excluded files are not walked, so excluded stays 0.
  if (unchanged) {
    exclude = unchanged;
  } else {
    std::vector<blk::RangerPtr> rangers;
    for (const auto& f : sv.excludedFiles) {
      // The hook adds up lengths as the ranges are pulled, so excluded grows while sendRanges
      // runs. It holds a reference to the local variable, and the ranger must therefore not be
      // used after this function returns.
      rangers.push_back(std::make_shared<blk::WrappedRanger>(f, [&excluded, cluster](const blk::RangePtr& r,
                                                                                      const errs::Err& err) {
        if (!err && r) excluded += static_cast<std::int64_t>(r->Length * cluster);
      }));
    }
    // A null result means there are no free clusters to leave out, and it must not enter the list.
    // Free clusters are not counted in excluded, only files are.
    if (auto free = volumeFreeClusters(sv)) rangers.push_back(std::move(free));
    exclude = std::make_shared<blk::MultiRanger>(std::move(rangers));
  }
  // Merging takes the excluded ranges out of the whole volume, which runs from cluster 0 for
  // lengthBlocks clusters. Splitting then cuts what is left into pieces that fit a chunk of
  // pieceBlocks clusters.
  auto ranges = std::make_shared<blk::SplitRanger>(
      pieceBlocks, std::make_shared<blk::MergedRanger>(blk::Range{0, lengthBlocks}, exclude));
  auto fail = [&](cbk::ErrorCode code, errs::Err err) {
    return std::unexpected(b.processSnapshotVolumeFailure(ctx, sv, code, std::move(err)));
  };
  // The target carries two callbacks, the first for bytes sent and the second for bytes processed.
  // Each updates the disk record, if there is one, and then the volume.
  SendTarget target{diskID, v.volumeID, type, std::string(dataTypeVolume),
                    [sv = sv.volume, disk](std::int64_t n) {
                      // The disk lock ends with this block, before the volume's lock is taken, so
                      // the two are never held together.
                      if (disk) {
                        std::unique_lock lock(disk->mu);
                        disk->bytesSent += n;
                      }
                      std::unique_lock lock(sv->mu);
                      sv->bytesSent += n;
                    },
                    [&v, &excluded, disk](std::int64_t n) {
                      if (disk) {
                        std::unique_lock lock(disk->mu);
                        disk->bytesProcessed += n;
                      }
                      std::unique_lock lock(v.mu);
                      v.bytesProcessed += n;
                      v.bytesExcluded = excluded;
                    }};
  const auto sent = sendRanges(b, ctx, logger, {sv.readAt, sv.readPieces, ranges, pieceBlocks, cluster}, target);
  const std::int64_t requests = sent.requests;
  if (sent.failure) {
    const auto& f = *sent.failure;
    // A pool failure keeps its own code and error. The other failures are reported as read errors,
    // with a separate code for an unexpected end and for a snapshot file that is gone.
    if (f.kind == SendFailure::Kind::Pool) return fail(f.code, f.err);
    const cbk::ErrorCode code = errs::Is(f.err, ErrUnexpectedEOF())           ? cbk::ErrorUnexpectedEOF
                                : errs::Is(f.err, ErrFileNoLongerAvailable()) ? cbk::ErrorVSSFileNoLongerAvailable
                                                                              : cbk::ErrorReadingSourceData;
    return fail(code, errs::WrapMessage("error reading volume", f.err, v.volumeID, "volume_size", size));
  }
  // A failure to copy the boot sector is only logged; the volume can still end as succeeded.
  if (v.info.VolumeInfo && v.info->FileSystem.String() == "NTFS") {
    if (auto st = transferNTFSBackupBootSector(b, logger, disk.get(), sv); !st) {
      logger.Warn("Error performing volume post-transfer operations",
                  "error", errs::WrapMessage("error trying to copy NTFS backup boot sector for volume", st.error()));
    }
  }
  const std::int64_t holes = ctx.Done() ? 0 : holePunchVolume(b, ctx, disk.get(), sv);
  std::unique_lock lock(v.mu);
  v.bytesExcluded = excluded;
  v.endTime = b.clock().Now();
  // What a cancel cut short stays "started" with the bytes it counted.
  if (!ctx.Done()) {
    // The disk gets whatever the volume has not yet counted as processed, so that both totals
    // agree. With a total of 1000 and 900 processed, the disk gains 100 and the volume is then set
    // to 1000. The boot sector can push processed beyond the total, and the lower bound of 0 keeps
    // the disk's counter from going back.
    if (disk) {
      // Built without locking, because the volume's lock is still held here and has to be released
      // first.
      std::unique_lock dl(disk->mu, std::defer_lock);
      lock.unlock();  // never two record locks at once
      const std::int64_t rest = [&] {
        std::shared_lock vl(v.mu);
        return v.bytesTotal - v.bytesProcessed;
      }();
      dl.lock();
      disk->bytesProcessed += std::max<std::int64_t>(0, rest);
      dl.unlock();
      // Taken again for the final values, which are written, logged and returned under the
      // volume's lock.
      lock.lock();
    }
    v.bytesProcessed = v.bytesTotal;
    v.volumeState = cbk::VolumeStateSucceeded;
  }
  logger.Info("Volume transfer complete", "bytes_sent", v.bytesSent, "bytes_processed", v.bytesProcessed,
              "bytes_excluded", v.bytesExcluded,
              "bytes_successfully_hole_punched", holes, "bytes_total", v.bytesTotal);
  return std::pair<std::int64_t, std::int64_t>{v.bytesSent, requests};
}

}  // namespace kelvo::agent::backup
