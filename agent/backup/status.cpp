// The backup's status records, its status report, and failure processing.
#include <utility>

#include "agent/backup/backup.h"
#include "agent/util/eventlog/eventlog.h"
#include "common/api/api.h"
#include "common/api/client.h"
#include "devicepb/agent/v1/device_agent.pb.h"

namespace kelvo::agent::backup {

namespace api = common::api;
namespace eventlog = util::eventlog;

// Overwrites the partition's whole result in one hold of its lock, so StatusRequest, which copies
// these fields under the same lock, never pairs a new message with old byte counts. The message is
// replaced here, not appended as it is for volumes and disks. startTime stays as it was.
void backupPartition::setPartitionStatus(std::string message, cbk::ErrorCode code, std::int64_t processed,
                                         std::int64_t total, errs::TimePoint now) {
  std::unique_lock lock(mu);
  errorMessage = std::move(message);
  errorCode = code;
  endTime = now;
  bytesProcessed = processed;
  bytesTotal = total;
}

// Takes the disk's lock itself, as do the three setters below, so none of them may be called with
// disk.mu held. processDiskFailure, which already holds it, therefore writes these fields
// directly.
void backupDisk::setPrePartitionDataStatus(cbk::NonVolumeStateType s) {
  std::unique_lock lock(mu);
  prePartitionDataStatus = std::move(s);
}

void backupDisk::setNonVolumePartitionStatus(cbk::NonVolumeStateType s) {
  std::unique_lock lock(mu);
  nonVolumePartitionStatus = std::move(s);
}

void backupDisk::setBackupGPTStatus(cbk::NonVolumeStateType s) {
  std::unique_lock lock(mu);
  backupGPTStatus = std::move(s);
}

void backupDisk::setEBRStatus(cbk::NonVolumeStateType s) {
  std::unique_lock lock(mu);
  ebrStatus = std::move(s);
}

// Copies the backup's state into a report by value, so the caller can use it without a lock. Each
// record is copied under its own lock: one entry agrees with itself, but two entries may show
// slightly different moments.
errs::Result<cbk::BackupStatusInfo> Backup::StatusRequest() const {
  cbk::BackupStatusInfo info;
  // Read before mu_ is taken, so the status can be older than the error fields copied below. The
  // reverse mix occurs too: processBackupFailure sets the failing status before it records the
  // error, and a report made in between shows no error yet.
  info.BackupStatus = backupStatus();
  // Held shared until the return, with the record locks taken inside it. That fixes the order as
  // mu_ first, then a record's lock; code that holds a record's lock must release it before it
  // takes mu_.
  std::shared_lock lock(mu_);
  info.BackupID = backupID_;
  info.BackupBytesSentPerSecond = transferSpeed_->WindowedAveragePerSecond();
  info.ErrorMessage = errorMessage_;
  info.ErrorCode = errorCode_;
  if (errorFields_) info.ErrorFields = *errorFields_;
  info.StatusTime = now();

  for (const auto& v : volumes_) {
    std::shared_lock vl(v->mu);
    cbk::BackupStatusVolumeInfo e;
    e.VolumeID = v->volumeID;
    e.VolumeState = v->volumeState;
    e.ErrorMessage = v->errorMessage;
    e.ErrorCode = v->errorCode;
    e.BytesSent = v->bytesSent;
    e.BytesProcessed = v->bytesProcessed;
    e.BytesTotal = v->bytesTotal;
    e.HolePunchBytesSent = v->holePunchBytesSent;
    e.HolePunchBytesTotal = v->holePunchBytesTotal;
    e.HolePunchCountSent = v->holePunchCountSent;
    e.HolePunchCountTotal = v->holePunchCountTotal;
    e.BackupType = v->backupType;
    e.DiffMergeReason = v->diffMergeReason;
    e.StartTime = v->startTime;
    e.EndTime = v->endTime;
    e.ValidForTransfer = v->validForTransfer;
    // A volume without VolumeInfo is still reported, with the entry's file system left at its
    // default.
    if (v->info.VolumeInfo) e.FileSystem = v->info->FileSystem.value;
    info.Volume.push_back(std::move(e));
  }

  for (const auto& d : disks_) {
    cbk::BackupStatusDiskInfo e;
    // Each partition under its own lock, before the disk's: never two
    // record locks at once.
    for (const auto& p : d->backupPartitions) {
      std::shared_lock pl(p->mu);
      cbk::BackupStatusPartitionInfo pe;
      pe.PartitionID = p->info.PartitionID;
      pe.ErrorMessage = p->errorMessage;
      pe.ErrorCode = p->errorCode;
      pe.StartTime = p->startTime;
      pe.EndTime = p->endTime;
      pe.BytesProcessed = p->bytesProcessed;
      pe.BytesTotal = p->bytesTotal;
      e.Partitions.push_back(std::move(pe));
    }
    std::shared_lock dl(d->mu);
    e.DiskID = d->info.DiskID;
    e.PrePartitionDataStatus = d->prePartitionDataStatus;
    e.NonVolumePartitionStatus = d->nonVolumePartitionStatus;
    e.BackupGPTStatus = d->backupGPTStatus;
    e.EBRStatus = d->ebrStatus;
    e.ErrorMessage = d->errorMessage;
    e.ErrorCode = d->errorCode;
    e.StartTime = d->startTime;
    e.EndTime = d->endTime;
    e.BytesSent = d->bytesSent;
    e.BytesProcessed = d->bytesProcessed;
    e.BytesTotal = d->bytesTotal;
    e.HolePunchBytesSent = d->holePunchBytesSent;
    e.HolePunchBytesTotal = d->holePunchBytesTotal;
    e.HolePunchCountSent = d->holePunchCountSent;
    e.HolePunchCountTotal = d->holePunchCountTotal;
    // The disks carry the volumes' bytes too: only they are summed.
    info.BackupBytesSent += e.BytesSent;
    // For example, two disks of 300 and 200 bytes report a total of 500; a volume of 250 bytes on
    // the first disk is already within its 300 and is not added again.
    info.BackupBytesProcessed += e.BytesProcessed;
    info.BackupBytesTotal += e.BytesTotal;
    info.HolePunchBytesSent += e.HolePunchBytesSent;
    info.HolePunchBytesTotal += e.HolePunchBytesTotal;
    info.HolePunchCountSent += e.HolePunchCountSent;
    info.HolePunchCountTotal += e.HolePunchCountTotal;
    info.Disk.push_back(std::move(e));
  }
  return info;
}

// Takes no lock: the caller must hold mu_ exclusively. The code is replaced while messages
// accumulate, each followed by a space, so "a" and then "b" give "a b ". A null error adds just
// the space.
void Backup::addErrorCodeAndMessage(cbk::ErrorCode code, const errs::Err& err) {
  errorCode_ = code;
  errorMessage_ += (err ? err->Text() : std::string()) + " ";
  if (auto e = errs::Nearest(err)) {
    errs::FieldMap fields = e->Fields();
    // An error without fields leaves those of an earlier error in place. One whose only field is
    // "error" replaces them with an empty map, since that key is left out.
    if (!fields.empty()) {
      std::map<std::string, std::string> m;
      for (const auto& [k, v] : fields) {
        if (k != "error") m.emplace(k, v.Text());
      }
      errorFields_ = std::move(m);
    }
  }
}

// The common end of the volume, snapshot volume and disk failures. The first call rolls back,
// records the error and tells the device; a later call only logs, writes the event and returns its
// own error.
errs::Err Backup::processBackupFailure(const sync::Context& ctx, cbk::ErrorCode code, errs::Err err) {
  // The exchange lets exactly one caller in, even when two fail at the same moment. The other does
  // not wait for it and may return before the device has been told.
  if (!processErrorOnce_.exchange(true)) {
    // The rollback runs before the error is recorded, so that its own failure can become part of
    // the record. The body may be unset, and the step is then skipped.
    if (deps_.bodies.rollbackCreateSnapshots) {
      if (auto st = deps_.bodies.rollbackCreateSnapshots(*this, ctx); !st) {
        // The rollback's error takes the place of the original, whose text survives as the field
        // "original_error". The code stays that of the original failure.
        err = errs::WrapMessage("while processing backup failure, error trying to delete snapshot set", st.error(),
                                snapshotID(), "original_error", err ? err->Text() : std::string());
      }
    }
    setBackupStatus(cbk::BackupStatusFailing);
    {
      // Released before the request below: its retries can take long, and StatusRequest would be
      // blocked all that time.
      std::unique_lock lock(mu_);
      addErrorCodeAndMessage(code, err);
    }
    devicepb::agent::v1::BackupTransferCompleteRequest req;
    req.set_success(false);
    devicepb::agent::v1::BackupTransferCompleteResponse resp;
    // Not on the failing stage's context: after a cancel that context is
    // already done, and the device would never hear that the transfer
    // ended. The request is bounded by its own time limit per attempt and
    // the fixed list of retry waits, and ends when the service stops or a
    // newer backup starts: the message names no backup, so the device takes
    // it for whichever backup it ordered last. Counted (with its outcome's
    // log line) from before the look at the context, so a newer backup's
    // start either finds it going and waits for it, or it finds the
    // context ended and sends nothing.
    messagesGoing_.Add();
    sync::Defer gone([this] { messagesGoing_.Done(); });
    errs::Status st;
    if (messages_.Done()) {
      st = std::unexpected(errs::WrapMessage("request context done", messages_.Err()));
    } else {
      st = deps_.device->RequestCtx(messages_, req, resp,
                                    {api::WithPurpose(api::PurposeBackupData),
                                     api::WithTimeout(api::DefaultRequestTimeout),
                                     api::WithRetryBackOffs(retryBackOffs()), api::WithClock(clock())});
    }
    // An undelivered message is only logged. The caller still gets the backup's own error, not the
    // one from sending.
    if (!st) logger_.Error("Error from sending transfer complete failure request, we will fail this backup", st.error());
  }
  logger_.Error("Backup failed", err);
  writeEvent(eventlog::EventBackupFailed.id, eventlog::EventBackupFailed.With(backupID_.Text()));
  return err;
}

// Marks the volume as failed, then fails the whole backup. The error must not be null, as its text
// is read here without a check.
errs::Err Backup::processVolumeFailure(const sync::Context& ctx, backupVolume& volume, cbk::ErrorCode code,
                                       errs::Err err) {
  {
    // The block ends this lock before processBackupFailure takes mu_. Keeping it would reverse the
    // lock order of StatusRequest and could deadlock with a report being made.
    std::unique_lock lock(volume.mu);
    volume.volumeState = cbk::VolumeStateFailed;
    volume.errorMessage += err->Text() + " ";
    volume.errorCode = code;
    volume.endTime = now();
  }
  return processBackupFailure(ctx, code,
                              errs::WrapMessage("backup failed while processing volume", err, volume.volumeID));
}

// Records the failure on the backupVolume behind the snapshot, because that is the record
// StatusRequest reports. Both sv.volume and the error must be non-null.
errs::Err Backup::processSnapshotVolumeFailure(const sync::Context& ctx, snapshotVolume& sv, cbk::ErrorCode code,
                                               errs::Err err) {
  backupVolume& volume = *sv.volume;
  {
    std::unique_lock lock(volume.mu);
    volume.volumeState = cbk::VolumeStateFailed;
    volume.errorMessage += err->Text() + " ";
    volume.errorCode = code;
    volume.endTime = now();
  }
  return processBackupFailure(
      ctx, code, errs::WrapMessage("backup failed while processing snapshot volume", err, volume.volumeID));
}

// The flags are tested in the order prePartition, nonVolume, backupGPT, ebr, and the first true
// one decides which area is marked failed. With none set, only the disk's own error fields change.
// partitionID is used for nonVolume and ebr alone.
errs::Err Backup::processDiskFailure(const sync::Context& ctx, backupDisk& disk, bool prePartition, bool nonVolume,
                                     const id::PartitionID& partitionID, bool backupGPT, bool ebr, cbk::ErrorCode code,
                                     errs::Err err) {
  const id::DiskID& diskID = disk.info.DiskID;
  errs::Err wrapped;
  {
    std::unique_lock lock(disk.mu);
    const std::string failed(cbk::NonVolumeStateFailed);
    if (prePartition) {
      disk.prePartitionDataStatus = failed;
      wrapped = errs::WrapMessage("backup failed while transferring pre-partition data on disk", err, diskID);
    } else if (nonVolume) {
      disk.nonVolumePartitionStatus = failed;
      wrapped =
          errs::WrapMessage("backup failed while transferring non-partition data on disk", err, diskID, partitionID);
    } else if (backupGPT) {
      disk.backupGPTStatus = failed;
      wrapped = errs::WrapMessage("backup failed while transferring backup GPT on disk", err, diskID);
    } else if (ebr) {
      disk.ebrStatus = failed;
      wrapped = errs::WrapMessage("backup failed while transferring extended partition EBR on disk", err, diskID,
                                  partitionID);
    } else {
      wrapped = errs::WrapMessage("backup failed while processing disk", err, diskID);
    }
    disk.errorMessage += wrapped->Text() + " ";
    disk.errorCode = code;
    disk.endTime = now();
  }
  // The disk keeps the message that names the area, while the backup's error gets a further wrap
  // around it. disk.mu is released by now, as processBackupFailure takes mu_.
  return processBackupFailure(ctx, code, errs::WrapMessage("backup failed while processing disk", wrapped, diskID));
}

}  // namespace kelvo::agent::backup
