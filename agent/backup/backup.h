// Package backup: the backup engine. One device-driven backup runs as a task
// of ten stages on the task service's "general" queue; the backup service
// (service.h) starts, finds, cancels and routes backups.
//
// The frame and the stage bodies
//
// This package is built in layers. The frame (this header, backup.cpp,
// status.cpp, service.cpp) owns everything that does not depend on what a
// stage does: the stage list with its names and entry statuses, the two
// hand-offs from the device, the status loop, the end of the task, the
// status records and report, and failure processing. The work of the stages
// comes through one seam, StageBodies: one function per stage run (and per
// rollback that does real work), each called with the backup and the task's
// context. DefaultStageBodies (stages.cpp) is where the bodies are plugged
// in; until they are, each default succeeds and does nothing. Tests pass
// their own StageBodies to script success, a coded failure (through
// processBackupFailure and its sisters), a thrown exception or a block until
// cancelled.
//
// What the frame does around the bodies, whatever they are:
//   - sets the stage's entry status before its body runs ("preflight",
//     "transferring_esp", "creating_vss", "transferring", "succeeded");
//   - runs stage 2 (the wait for the send-data signal) and its rollback
//     itself, and the rollback of stage 1: any status but "failing" or
//     "canceling" becomes "failing", so every failed or cancelled task ends
//     "failed" or "canceled";
//   - stops the status loop when stage 8 ends, on every way out, and closes
//     the verdict hand-off when stage 9 ends;
//   - calls StageBodies::rollbackCreateSnapshots both as stage 5's rollback
//     and as the first step of failure processing.
// A body reaches the backup through its methods marked "for stage bodies"
// below; bodies that need more are written as friends (DefaultStageBodies is
// one).
//
// Locks: the service's lock, then a backup's mu, then one volume, disk or
// partition record's own lock; never two record locks at once. No hand-off
// wait happens under any of these locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "agent/backup/request.h"
#include "common/backup/error_code.h"
#include "common/backup/model.h"
#include "common/backup/status.h"
#include "common/errs/errors.h"
#include "common/id/id.h"
#include "common/slog/slog.h"
#include "common/stats/stats.h"
#include "common/sync/context.h"
#include "common/sync/sync.h"
#include "common/task/service.h"
#include "common/task/task.h"
#include "common/util/clock.h"

namespace kelvo::common::api {
class Client;
}
namespace kelvo::common::command {
class Runner;
}
namespace kelvo::common::disk::device {
class Devices;
}
namespace kelvo::common::fs {
class FS;
class File;
struct ReadPiece;
}  // namespace kelvo::common::fs
namespace kelvo::agent::blk {
class BitmapProvider;
class Ranger;
}  // namespace kelvo::agent::blk
namespace kelvo::agent::cbt {
class Tracker;
}
namespace kelvo::agent::quiescence {
class QuiescenceRunner;
}
namespace kelvo::agent::db {
class DB;
}
namespace kelvo::agent::snap {
class SnapshotSet;
class SnapshotSetMaker;
class SnapshotTracker;
}  // namespace kelvo::agent::snap
namespace kelvo::agent::util {
class GatherWriterMetadataProvider;
}
namespace kelvo::agent::util::eventlog {
class Writer;
}

namespace kelvo::agent::backup {

namespace errs = common::errs;
namespace slog = common::slog;
namespace id = common::id;
namespace sync = common::sync;
namespace task = common::task;
namespace cbk = common::backup;

// The wait for the send-data signal (stage 2) and for the completion verdict
// (stage 9).
inline constexpr errs::Duration requestTimeout = std::chrono::seconds(120);
inline constexpr errs::Duration backupStatusInterval = std::chrono::seconds(5);
// The time allowed for one attempt of the agent-complete request.
inline constexpr errs::Duration agentCompleteTimeout = std::chrono::seconds(60);
// Waits between retries of the backup's requests to the device.
const std::vector<errs::Duration>& retryBackOffs();
// How long a newer backup's start waits for an attempt of a superseded
// backup's message to come back (real time: it guards against a send that
// does not end, and ends at once when the attempt does).
inline constexpr errs::Duration supersedeWait = std::chrono::seconds(5);

// "backup not found"
const errs::Err& ErrBackupNotFound();

// The stage names, in order (stage n at index n - 1).
inline constexpr std::array<std::string_view, 10> stageNames = {
    "Validating request",
    "Wait for send data signal",
    "Transfer ESP data",
    "Run Quiescence Scripts PRE",
    "Creating snapshot(s)",
    "Run Quiescence Scripts POST",
    "Updating disk and volume totals",
    "Transferring data",
    "Wait for backup complete signal",
    "Finalizing backup",
};

// ---------------------------------------------------------------------------
// Status records. Each has its own lock over its fields; a caller that holds
// the backup's mu takes a record's lock after it, never the other way round,
// and never two record locks together.

struct backupVolume {
  id::VolumeID volumeID;
  // The inventory entry, or an empty placeholder when the volume is not in
  // the inventory.
  cbk::VolumeInfoWithID info;

  mutable std::shared_mutex mu;  // guards the fields below
  cbk::VolumeStateType volumeState;
  std::string errorMessage;  // error texts, each followed by one blank
  cbk::ErrorCode errorCode = cbk::NoError;
  std::int64_t bytesSent = 0, bytesProcessed = 0, bytesExcluded = 0, bytesTotal = 0;
  std::int64_t holePunchBytesSent = 0, holePunchBytesTotal = 0, holePunchCountSent = 0, holePunchCountTotal = 0;
  cbk::BackupType backupType;
  std::string diffMergeReason;
  cbk::OptionalTime startTime, endTime;
  bool validForTransfer = true;
};

struct backupPartition {
  cbk::PartitionInfoWithID info;

  mutable std::shared_mutex mu;  // guards the fields below
  std::string errorMessage;
  cbk::ErrorCode errorCode = cbk::NoError;
  cbk::OptionalTime startTime, endTime;
  std::int64_t bytesProcessed = 0, bytesTotal = 0;

  // Replaces the message, sets the code, the end time and both counters.
  void setPartitionStatus(std::string message, cbk::ErrorCode code, std::int64_t processed, std::int64_t total,
                          errs::TimePoint now);
};

struct backupDisk {
  cbk::DiskInfoWithID info;  // the disk with the partitions to back up
  std::vector<std::shared_ptr<backupPartition>> backupPartitions;  // fixed once the record is listed

  mutable std::shared_mutex mu;  // guards the fields below
  cbk::NonVolumeStateType prePartitionDataStatus, nonVolumePartitionStatus, backupGPTStatus, ebrStatus;
  std::string errorMessage;
  cbk::ErrorCode errorCode = cbk::NoError;
  cbk::OptionalTime startTime, endTime;
  std::int64_t bytesSent = 0, bytesProcessed = 0, bytesTotal = 0;
  std::int64_t holePunchBytesSent = 0, holePunchBytesTotal = 0, holePunchCountSent = 0, holePunchCountTotal = 0;

  void setPrePartitionDataStatus(cbk::NonVolumeStateType s);
  void setNonVolumePartitionStatus(cbk::NonVolumeStateType s);
  void setBackupGPTStatus(cbk::NonVolumeStateType s);
  void setEBRStatus(cbk::NonVolumeStateType s);
};

// One snapshotted volume: its status record, the open snapshot and the
// rangers over what a full or differential transfer leaves out (the
// snapshot stage fills them).
struct snapshotVolume {
  std::shared_ptr<backupVolume> volume;
  // Reads the snapshot at byte offsets; 0 bytes at its end.
  std::function<errs::Result<size_t>(std::span<char> buf, std::int64_t offset)> readAt;
  // Reads several pieces of the snapshot at once (the open snapshot file's
  // ReadPieces); empty: the transfer reads with readAt alone.
  std::function<void(std::span<common::fs::ReadPiece> pieces)> readPieces;
  // A new ranger over the free clusters of the snapshot's allocation bitmap,
  // ascending (the transfer and hole punching each walk one); none: no
  // cluster is free.
  std::function<std::shared_ptr<blk::Ranger>()> freeClusters;
  // The clusters of files left out of full and differential transfers, one
  // ranger per file, each ascending.
  std::vector<std::shared_ptr<blk::Ranger>> excludedFiles;

  // Kept by the snapshot stage (snapshot.cpp) for closing: the snapshot
  // device's path, its open file (none once closed; readAt then fails) and
  // the allocation bitmap read through that file.
  std::string snapshotPath;
  std::shared_ptr<common::fs::File> file;
  std::shared_ptr<blk::BitmapProvider> bitmap;
};

// The allocation bitmap of an open snapshot device (the bitmap-provider
// factory of the snapshot stage).
using BitmapProviderFactory = std::function<errs::Result<std::shared_ptr<blk::BitmapProvider>>(
    const slog::Logger& logger, const std::shared_ptr<common::fs::File>& snapshotFile,
    const std::string& snapshotPath)>;

// What the snapshot stage and finalization reach the machine with. Every
// part left empty is the machine's own (the file layer, the device calls,
// the allocation bitmap through the snapshot's own handle, the Windows
// feature version of this process); the tracker, runner and writer-metadata
// provider are handed to the snapshot-set maker as they are, and without a
// change tracker finalization resets nothing.
struct SnapshotParts {
  std::shared_ptr<common::fs::FS> fileSystem;
  std::shared_ptr<common::disk::device::Devices> devices;
  BitmapProviderFactory bitmapProvider;
  snap::SnapshotTracker* snapshotTracker = nullptr;
  common::command::Runner* runner = nullptr;
  util::GatherWriterMetadataProvider* gatherProvider = nullptr;
  std::shared_ptr<cbt::Tracker> tracker;
  std::function<errs::Result<std::string>()> osFeatureVersion;
  // Stages 4 and 6 and the rollback of 4; none: nothing to run.
  std::shared_ptr<quiescence::QuiescenceRunner> quiescence;
};

class Backup;
class SendPool;

// ---------------------------------------------------------------------------
// The stage seam.

// The work of one stage run or rollback. Empty: succeeds and does nothing.
using StageBody = std::function<errs::Status(Backup&, const sync::Context&)>;

struct StageBodies {
  StageBody validateRequest;                                      // 1
  StageBody transferESPData;                                      // 3
  StageBody runQuiescencePre;                                     // 4
  StageBody rollbackQuiescencePre;                                // rollback of 4 (the runner's RunPost)
  StageBody createSnapshots;                                      // 5
  StageBody rollbackCreateSnapshots;                              // rollback of 5; first step of failure processing
  StageBody runQuiescencePost;                                    // 6
  StageBody updateDiskAndVolumesBytesTotal;                       // 7
  StageBody transferData;                                         // 8
  StageBody sendTransferCompleteAndWaitForBackupCompleteRequest;  // 9
  StageBody finalize;                                             // 10

  // The run body of stage n (1 to 10); none for stage 2, whose run is the
  // frame's own.
  StageBody* Run(int stage);
};

// The bodies the service gives every backup unless told otherwise.
StageBodies DefaultStageBodies();

// ---------------------------------------------------------------------------

// What a backup is built with. References must outlive the backup.
struct BackupDeps {
  common::api::Client* device = nullptr;
  db::DB* db = nullptr;
  task::ServicePtr tasks;
  common::util::TimeProvider* clock = nullptr;
  // Where events 56280 and 56281 go; none: the process's writer.
  std::shared_ptr<util::eventlog::Writer> events;
  snap::SnapshotSetMaker* snapshotSetMaker = nullptr;
  StageBodies bodies;
  slog::Logger logger;  // parent of the backup's logger
  SnapshotParts snapshot;
  // Ends with the agent's service: the backup's messages to the device
  // that outlive a cancel of its task end with it too.
  sync::Context stop;
};

// One run of a backup the device ordered. Always held by shared_ptr.
class Backup : public std::enable_shared_from_this<Backup> {
 public:
  // Use NewBackup.
  Backup(BackupDeps deps, id::AgentID agentID, id::BackupID backupID, BackupStartRequest request,
         cbk::VolumesAndDisks volumesAndDisks, bool osFeatureVersionChanged,
         std::function<void()> resetOSFeatureVersionChanged);
  ~Backup();
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  // Writes event 56280, sets "started", builds the task "backup" of the ten
  // stages and submits it, all under mu. parentShutdown (may be empty) runs
  // after the backup's own end. A refused task is only logged: nothing runs,
  // and both hand-offs are closed at once.
  std::shared_ptr<Backup> Start(std::function<void()> parentShutdown);
  // Acts once, and not at all once the task has ended: "canceling", then the
  // task service cancels the task.
  void Cancel();
  task::TaskID TaskID() const;
  const id::BackupID& BackupID() const { return backupID_; }
  const id::AgentID& AgentID() const { return agentID_; }
  // The status report; the error is always none.
  errs::Result<cbk::BackupStatusInfo> StatusRequest() const;

  // The device's send-data signal. Non-blocking: placed in the one slot, or
  // dropped when the slot is taken. Blocking: returns once stage 2 took the
  // signal, or at once when the backup can no longer take one.
  void setBackupStartSendDataRequestReceived(bool nonBlocking);
  // The device's completion verdict: returns once stage 9 took it, or at
  // once when the backup no longer waits for one (the verdict is dropped).
  void deliverBackupCompleteVerdict(bool success);
  // Stops the status loop once, if it runs.
  void maybeCancelStatusLoop();
  // A newer backup has started: what this one still has to say to the
  // device (its failure's transfer-complete, which no cancel of its task
  // ends) ends now, and the call returns once an attempt already under way
  // has come back, or after supersedeWait. The device takes a message of
  // the transfer as its current backup's, so none of this backup's may
  // follow the newer one's start.
  void supersede();

  // ---- for stage bodies ----
  cbk::BackupStatus backupStatus() const;
  void setBackupStatus(std::string_view status);
  // Set by validation; named in failure processing's snapshot-rollback error.
  id::SnapshotID snapshotID() const;
  void setSnapshotID(id::SnapshotID snapshotID);
  const BackupStartRequest& request() const { return request_; }
  const cbk::VolumesAndDisks& volumesAndDisks() const { return volumesAndDisks_; }
  common::api::Client& device() const { return *deps_.device; }
  db::DB* store() const { return deps_.db; }
  snap::SnapshotSetMaker* snapshotSetMaker() const { return deps_.snapshotSetMaker; }
  // The change tracker an incremental asks for the unchanged clusters
  // (none: every incremental falls back) and the file layer the disk areas
  // outside volumes are read through (none: they fail).
  cbt::Tracker* changeBlockTracker() const { return deps_.snapshot.tracker.get(); }
  common::fs::FS* fileSystem() const { return deps_.snapshot.fileSystem.get(); }
  // Appends one snapshot volume (tests that transfer without stage 5).
  void addSnapshotVolume(std::shared_ptr<snapshotVolume> sv);
  // Partitions already sent in this backup (the EFI system partitions of
  // stage 3), which stage 8 does not send again.
  void addTransferredPartition(const id::PartitionID& partitionID);
  bool partitionTransferred(const id::PartitionID& partitionID) const;
  common::util::TimeProvider& clock() const { return *deps_.clock; }
  const slog::Logger& logger() const { return logger_; }
  bool osFeatureVersionChanged() const { return osFeatureVersionChanged_; }
  void resetOSFeatureVersionChanged() const {
    if (resetOSFeatureVersionChanged_) resetOSFeatureVersionChanged_();
  }
  common::stats::ByteStats& transferSpeed() const { return *transferSpeed_; }
  common::stats::ByteStats& diffHashSpeed() const { return *diffHashSpeed_; }
  common::stats::ByteStats& diffRequestSpeed() const { return *diffRequestSpeed_; }
  // The send pool (send.h), one per backup.
  SendPool& sendPool() const { return *sendPool_; }
  // Whether the device takes backup bytes in the envelope's data list; set
  // by validation from the connection's capabilities.
  bool deviceSupportsEnvelopeData() const { return deviceSupportsEnvelopeData_.load(); }
  void setDeviceSupportsEnvelopeData(bool v) { deviceSupportsEnvelopeData_.store(v); }
  // The order's writer configurations that validation kept, for the
  // snapshot set.
  std::vector<cbk::VSSWriterConfig> writerConfigs() const;
  void setWriterConfigs(std::vector<cbk::VSSWriterConfig> configs);
  const SnapshotParts& snapshotParts() const { return deps_.snapshot; }
  // Writes an information event to the backup's event log.
  void writeBackupEvent(std::uint32_t id, std::string_view message) const { writeEvent(id, message); }
  // The snapshot set stage 5 made, until it is closed (none before and
  // after).
  std::shared_ptr<snap::SnapshotSet> snapshotSet() const;
  void setSnapshotSet(std::shared_ptr<snap::SnapshotSet> set);
  // The snapshot volumes of the open set, in the order of the volume
  // records that are valid for transfer (stage 5 fills the list, stage 8
  // transfers them).
  std::vector<std::shared_ptr<snapshotVolume>> snapshotVolumes() const;
  void setSnapshotVolumes(std::vector<std::shared_ptr<snapshotVolume>> volumes);
  // Appends a record under mu (validation builds the lists this way).
  void addVolume(std::shared_ptr<backupVolume> v);
  void addDisk(std::shared_ptr<backupDisk> d);
  std::vector<std::shared_ptr<backupVolume>> volumes() const;
  std::vector<std::shared_ptr<backupDisk>> disks() const;
  // Stage 9's wait: the verdict, or none once timeout has passed on the
  // backup's clock. The task's cancellation is not watched. When it returns,
  // the verdict wait is over: later verdicts are dropped.
  std::optional<bool> waitForBackupCompleteVerdict(errs::Duration timeout);

  // Records a failure on the backup; the caller holds mu for writing.
  void addErrorCodeAndMessage(cbk::ErrorCode code, const errs::Err& err);
  // Failure processing: the one-time part (snapshot rollback, "failing",
  // the record, one transfer-complete with success false) once per backup,
  // then on every call "Backup failed" and event 56281. Returns the error
  // the failing stage returns.
  errs::Err processBackupFailure(const sync::Context& ctx, cbk::ErrorCode code, errs::Err err);
  errs::Err processVolumeFailure(const sync::Context& ctx, backupVolume& volume, cbk::ErrorCode code, errs::Err err);
  errs::Err processSnapshotVolumeFailure(const sync::Context& ctx, snapshotVolume& sv, cbk::ErrorCode code,
                                         errs::Err err);
  errs::Err processDiskFailure(const sync::Context& ctx, backupDisk& disk, bool prePartition, bool nonVolume,
                               const id::PartitionID& partitionID, bool backupGPT, bool ebr, cbk::ErrorCode code,
                               errs::Err err);

 private:
  friend StageBodies DefaultStageBodies();

  std::vector<task::StagePtr> buildStages();
  // Wraps a body: sets the entry status (when given), then runs the body.
  task::StageFunc bodyStage(const StageBody& body, std::string_view entryStatus);
  errs::Status waitForBackupStartSendDataRequest(const sync::Context& ctx);
  errs::Status waitForBackupStartRollback(const sync::Context& ctx);
  errs::Status validateRollback(const sync::Context& ctx);
  void agentStatusLoop(const sync::Context& ctx);
  errs::Status sendBackupStatus();
  void sendBackupAgentComplete();
  void shutdown();
  // The task has ended (or will never run): both hand-offs close.
  void closeHandOffs();
  void writeEvent(std::uint32_t id, std::string_view message) const;
  errs::TimePoint now() const { return deps_.clock->Now(); }

  const BackupDeps deps_;
  const id::AgentID agentID_;
  const id::BackupID backupID_;
  const BackupStartRequest request_;
  const cbk::VolumesAndDisks volumesAndDisks_;
  const slog::Logger logger_;
  const bool osFeatureVersionChanged_;
  const std::function<void()> resetOSFeatureVersionChanged_;

  // The send-data signal (one slot) and the completion verdict (taken
  // straight by stage 9: its sender waits until then). Each is closed when
  // its waiting stage ends and when the task ends, so no caller outlasts
  // them.
  sync::Slot<bool> transferDataTriggerChannel_;
  sync::Slot<bool> finalizeBackupTriggerChannel_;

  std::atomic<bool> deviceSupportsEnvelopeData_{false};
  std::atomic<bool> processErrorOnce_{false};
  std::atomic<bool> cancelOnce_{false};
  std::atomic<bool> statusCancelOnce_{false};
  // The status loop's thread, waited for at the end of the task.
  sync::WaitGroup statusLoop_;

  const std::shared_ptr<common::stats::ByteStats> transferSpeed_, diffHashSpeed_, diffRequestSpeed_;

  // The backup's messages to the device that a cancel of its task does not
  // end: they end when the service stops or a newer backup starts. Each is
  // counted while it goes, so that supersede can wait for it.
  sync::Context messages_;
  sync::CancelFunc endMessages_;
  sync::WaitGroup messagesGoing_;

  // Made in the constructor, after everything its sends read; its
  // destructor waits for sends still running.
  std::unique_ptr<SendPool> sendPool_;

  mutable std::mutex snapshotMu_;  // guards snapshotSet_ and snapshotVolumes_
  std::shared_ptr<snap::SnapshotSet> snapshotSet_;
  std::vector<std::shared_ptr<snapshotVolume>> snapshotVolumes_;
  std::vector<id::PartitionID> transferredPartitions_;  // guarded by snapshotMu_

  mutable std::shared_mutex mu_;
  cbk::BackupStatus status_{cbk::BackupStatusPending};
  id::SnapshotID snapshotID_;
  task::TaskPtr task_;  // from Start until the end of the task
  task::TaskID taskID_;
  sync::CancelFunc statusCancel_;
  bool ended_ = false;  // the task ended or was refused
  std::string errorMessage_;
  cbk::ErrorCode errorCode_ = cbk::NoError;
  std::optional<std::map<std::string, std::string>> errorFields_;
  std::vector<std::shared_ptr<backupVolume>> volumes_;
  std::vector<std::shared_ptr<backupDisk>> disks_;
  std::vector<cbk::VSSWriterConfig> writerConfigs_;
};

std::shared_ptr<Backup> NewBackup(BackupDeps deps, id::AgentID agentID, id::BackupID backupID,
                                  BackupStartRequest request, cbk::VolumesAndDisks volumesAndDisks,
                                  bool osFeatureVersionChanged, std::function<void()> resetOSFeatureVersionChanged);

}  // namespace kelvo::agent::backup
