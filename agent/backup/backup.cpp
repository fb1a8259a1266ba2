#include "agent/backup/backup.h"

#include <utility>

#include "agent/backup/send.h"
#include "agent/util/eventlog/eventlog.h"
#include "common/api/api.h"
#include "common/api/client.h"
#include "common/api/conv/backup.h"
#include "devicepb/agent/v1/device_agent.pb.h"

namespace kelvo::agent::backup {

namespace api = common::api;
namespace eventlog = util::eventlog;
using std::chrono::seconds;

const std::vector<errs::Duration>& retryBackOffs() {
  static const std::vector<errs::Duration> waits = {seconds(2),  seconds(5),  seconds(10), seconds(15), seconds(20),
                                                    seconds(25), seconds(30), seconds(35), seconds(45), seconds(60)};
  return waits;
}

const errs::Err& ErrBackupNotFound() {
  static const errs::Err& e = *new errs::Err(errs::Plain("backup not found"));
  return e;
}

StageBody* StageBodies::Run(int stage) {
  switch (stage) {
    case 1:
      return &validateRequest;
    case 3:
      return &transferESPData;
    case 4:
      return &runQuiescencePre;
    case 5:
      return &createSnapshots;
    case 6:
      return &runQuiescencePost;
    case 7:
      return &updateDiskAndVolumesBytesTotal;
    case 8:
      return &transferData;
    case 9:
      return &sendTransferCompleteAndWaitForBackupCompleteRequest;
    case 10:
      return &finalize;
    default:
      return nullptr;
  }
}

namespace {

// A context that ends when the clock reaches `timeout` from now, when the
// parent ends (none: it never does) or when the returned cancel runs.
struct clockDeadline {
  clockDeadline(common::util::TimeProvider& clock, errs::Duration timeout,
                const sync::Context& parent = sync::Context::Background()) {
    std::tie(ctx, cancel) = sync::WithCancel(parent);
    due = clock.At(clock.Now() + timeout);
    callback = due->OnFire(cancel);
  }
  ~clockDeadline() {
    due->RemoveCallback(callback);
    cancel();
  }
  clockDeadline(const clockDeadline&) = delete;
  clockDeadline& operator=(const clockDeadline&) = delete;
  // Whether the clock reached the deadline.
  bool expired() const { return due->Fired(); }

  sync::Context ctx;
  sync::CancelFunc cancel;
  sync::EventRef due;
  std::uint64_t callback = 0;
};

}  // namespace

Backup::Backup(BackupDeps deps, id::AgentID agentID, id::BackupID backupID, BackupStartRequest request,
               cbk::VolumesAndDisks volumesAndDisks, bool osFeatureVersionChanged,
               std::function<void()> resetOSFeatureVersionChanged)
    : deps_(std::move(deps)),
      agentID_(std::move(agentID)),
      backupID_(std::move(backupID)),
      request_(std::move(request)),
      volumesAndDisks_(std::move(volumesAndDisks)),
      logger_(deps_.logger.With("tag", "backup", "backup_id", backupID_.Text(), "agent_id", agentID_.Text())),
      osFeatureVersionChanged_(osFeatureVersionChanged),
      resetOSFeatureVersionChanged_(std::move(resetOSFeatureVersionChanged)),
      transferSpeed_(common::stats::NewByteStats(*deps_.clock)),
      diffHashSpeed_(common::stats::NewByteStats(*deps_.clock)),
      diffRequestSpeed_(common::stats::NewByteStats(*deps_.clock)),
      sendPool_(std::make_unique<SendPool>(*this)) {
  std::tie(messages_, endMessages_) = sync::WithCancel(deps_.stop);
}

Backup::~Backup() { endMessages_(); }

std::shared_ptr<Backup> NewBackup(BackupDeps deps, id::AgentID agentID, id::BackupID backupID,
                                  BackupStartRequest request, cbk::VolumesAndDisks volumesAndDisks,
                                  bool osFeatureVersionChanged, std::function<void()> resetOSFeatureVersionChanged) {
  return std::make_shared<Backup>(std::move(deps), std::move(agentID), std::move(backupID), std::move(request),
                                  std::move(volumesAndDisks), osFeatureVersionChanged,
                                  std::move(resetOSFeatureVersionChanged));
}

void Backup::writeEvent(std::uint32_t eventID, std::string_view message) const {
  if (deps_.events) {
    deps_.events->Info(eventID, message);
  } else {
    eventlog::Info(eventID, message);
  }
}

std::shared_ptr<Backup> Backup::Start(std::function<void()> parentShutdown) {
  writeEvent(eventlog::EventBackupStarting.id, eventlog::EventBackupStarting.With(backupID_.Text()));
  setBackupStatus(cbk::BackupStatusStarted);
  auto self = shared_from_this();
  // Held until the task is submitted: stage 1 sets its status under mu, so
  // it waits for the end of Start.
  std::unique_lock lock(mu_);
  // The task holds the backup until the task service lets the task go; the
  // backup drops its reference to the task when the task ends, so neither
  // keeps the other alive afterwards.
  task::TaskPtr t = task::New("backup", {task::WithStages(buildStages()),
                                         task::WithShutdown([self, parentShutdown = std::move(parentShutdown)] {
                                           self->shutdown();
                                           if (parentShutdown) parentShutdown();
                                         })});
  task_ = t;
  taskID_ = t->TaskID();
  if (auto st = deps_.tasks->Start(t); !st) {
    logger_.Warn("Unable to start backup task", st.error());
    // The task will never run, so nothing would ever take a signal or a
    // verdict: that counts as its end.
    ended_ = true;
    task_.reset();
    closeHandOffs();
  }
  return self;
}

task::StageFunc Backup::bodyStage(const StageBody& body, std::string_view entryStatus) {
  return [this, body, entryStatus](const sync::Context& ctx) -> errs::Status {
    if (!entryStatus.empty()) setBackupStatus(entryStatus);
    if (!body) return {};
    return body(*this, ctx);
  };
}

std::vector<task::StagePtr> Backup::buildStages() {
  // Every stage function keeps the backup alive for as long as the task holds it.
  auto self = shared_from_this();
  auto keep = [self](task::StageFunc fn) -> task::StageFunc {
    if (!fn) return nullptr;
    return [self, fn = std::move(fn)](const sync::Context& ctx) { return fn(ctx); };
  };
  const StageBodies& b = deps_.bodies;
  auto name = [](int n) { return std::string(stageNames[n - 1]); };
  auto bodyOrNone = [&](const StageBody& body) -> task::StageFunc {
    return body ? bodyStage(body, "") : nullptr;
  };

  std::vector<task::StagePtr> stages;
  stages.push_back(task::NewStage(name(1), keep(bodyStage(b.validateRequest, cbk::BackupStatusPreflight)),
                                  keep([this](const sync::Context& ctx) { return validateRollback(ctx); })));
  stages.push_back(
      task::NewStage(name(2), keep([this](const sync::Context& ctx) { return waitForBackupStartSendDataRequest(ctx); }),
                     keep([this](const sync::Context& ctx) { return waitForBackupStartRollback(ctx); })));
  stages.push_back(
      task::NewStage(name(3), keep(bodyStage(b.transferESPData, cbk::BackupStatusTransferringESP)), nullptr));
  stages.push_back(task::NewStage(name(4), keep(bodyStage(b.runQuiescencePre, "")),
                                  keep(bodyOrNone(b.rollbackQuiescencePre))));
  stages.push_back(task::NewStage(name(5), keep(bodyStage(b.createSnapshots, cbk::BackupStatusCreatingVSS)),
                                  keep(bodyOrNone(b.rollbackCreateSnapshots))));
  stages.push_back(task::NewStage(name(6), keep(bodyStage(b.runQuiescencePost, "")), nullptr));
  stages.push_back(task::NewStage(name(7), keep(bodyStage(b.updateDiskAndVolumesBytesTotal, "")), nullptr));
  // The status loop reports while data moves: it stops when this stage
  // ends, however it ends (a throw included).
  stages.push_back(task::NewStage(
      name(8),
      keep([this, run = bodyStage(b.transferData, cbk::BackupStatusTransferring)](const sync::Context& ctx) {
        sync::Defer stop([this] { maybeCancelStatusLoop(); });
        return run(ctx);
      }),
      nullptr));
  // Once stage 9 has ended no verdict can be taken any more.
  stages.push_back(task::NewStage(
      name(9),
      keep([this, run = bodyStage(b.sendTransferCompleteAndWaitForBackupCompleteRequest,
                                  cbk::BackupStatusSucceeded)](const sync::Context& ctx) {
        sync::Defer over([this] { finalizeBackupTriggerChannel_.Close(); });
        return run(ctx);
      }),
      nullptr));
  stages.push_back(task::NewStage(name(10), keep(bodyStage(b.finalize, "")), nullptr));
  return stages;
}

errs::Status Backup::validateRollback(const sync::Context&) {
  logger_.Info("Validating backup rollback");
  std::unique_lock lock(mu_);
  if (status_ == cbk::BackupStatusFailing || status_ == cbk::BackupStatusCanceling) return {};
  logger_.Warn("Backup cleanup called but backup status is not failing or canceling", "status", status_.String());
  status_ = cbk::BackupStatus(cbk::BackupStatusFailing);
  return {};
}

errs::Status Backup::waitForBackupStartSendDataRequest(const sync::Context& ctx) {
  logger_.Debug(
      "In waitForBackupStartSendDataRequest stage of backup task. Blocking waiting for signal from box to start the "
      "transfer.");
  errs::Result<bool> got = std::unexpected(sync::Canceled());
  {
    // The task's cancellation ends the wait too: a backup the device
    // cancelled before its send-data would otherwise keep its task and
    // thread for the whole wait, and then fail with a transfer-complete the
    // device takes for whichever backup it ordered since.
    clockDeadline deadline(*deps_.clock, requestTimeout, ctx);
    got = transferDataTriggerChannel_.Receive(deadline.ctx);
  }
  // The wait is over: a blocking sender waiting for room returns now.
  transferDataTriggerChannel_.Close();
  if (!got && ctx.Done()) {
    // The task goes on to its rollbacks and its end: "canceled" after
    // Cancel, which set "canceling" before it ended the task.
    logger_.Debug("Backup canceled while waiting for the send data signal");
    return {};
  }
  if (!got) {
    logger_.Warn("Timed out waiting for device to send handleBackupStartSendDataRequest");
    return std::unexpected(
        processBackupFailure(ctx, cbk::ErrorTimeoutWaitingForDeviceToStartDataTransfer,
                             errs::New("timed out waiting for device to send handleBackupStartSendDataRequest",
                                       "backup_id", backupID_.Text())));
  }
  logger_.Debug("Received signal to start sending data");
  auto [statusCtx, cancel] = sync::WithCancel(ctx);
  {
    std::unique_lock lock(mu_);
    statusCancel_ = cancel;
  }
  // The loop's thread ends before the task does (shutdown waits for it).
  statusLoop_.Go([this, statusCtx = statusCtx] { agentStatusLoop(statusCtx); });
  return {};
}

errs::Status Backup::waitForBackupStartRollback(const sync::Context&) {
  maybeCancelStatusLoop();
  return {};
}

void Backup::maybeCancelStatusLoop() {
  sync::CancelFunc cancel;
  {
    std::unique_lock lock(mu_);
    // Only a stored cancel counts: a call before the loop started must not
    // use up the once-guard of the calls that come after it.
    if (!statusCancel_ || statusCancelOnce_.exchange(true)) return;
    cancel = statusCancel_;
  }
  cancel();
}

void Backup::supersede() {
  endMessages_();
  if (!messagesGoing_.WaitFor(supersedeWait)) {
    logger_.Warn("Message of a superseded backup still going to the device", "wait_seconds",
                 std::chrono::duration<double>(supersedeWait).count());
  }
}

void Backup::agentStatusLoop(const sync::Context& ctx) {
  for (;;) {
    // A fresh wait on each pass: the first report goes one interval after
    // the signal, and a slow send never shortens the next interval.
    if (!common::util::SleepCtx(*deps_.clock, ctx, backupStatusInterval)) return;
    if (ctx.Done()) return;
    if (auto st = sendBackupStatus(); !st) logger_.Warn("Error sending backup status", st.error());
  }
}

errs::Status Backup::sendBackupStatus() {
  auto report = StatusRequest();
  if (!report) return std::unexpected(errs::WrapMessage("error getting backup status", report.error()));
  logger_.Debug("Sending backup status", "status", report->BackupStatus.String(), "error_message",
                report->ErrorMessage, "error_code", static_cast<std::uint32_t>(report->ErrorCode));
  auto msg = common::api::conv::BackupStatusInfoToProto(*report);
  if (auto st = deps_.device->Send(msg); !st) {
    return std::unexpected(errs::WrapMessage("error sending backup status", st.error()));
  }
  return {};
}

void Backup::sendBackupAgentComplete() {
  logger_.Debug("Sending backup agent complete");
  devicepb::agent::v1::BackupAgentCompleteRequest req;
  req.set_backup_id(backupID_.Text());
  devicepb::agent::v1::BackupAgentCompleteResponse resp;
  auto st = deps_.device->Request(
      req, resp,
      {api::WithTimeout(agentCompleteTimeout), api::WithRetryBackOffs(retryBackOffs()), api::WithClock(*deps_.clock)});
  if (!st) logger_.Warn("Error sending backup agent complete", st.error());
}

void Backup::closeHandOffs() {
  transferDataTriggerChannel_.Close();
  finalizeBackupTriggerChannel_.Close();
}

void Backup::shutdown() {
  {
    std::unique_lock lock(mu_);
    ended_ = true;
    if (status_ == cbk::BackupStatusFailing) {
      status_ = cbk::BackupStatus(cbk::BackupStatusFailed);
    } else if (status_ == cbk::BackupStatusCanceling) {
      status_ = cbk::BackupStatus(cbk::BackupStatusCanceled);
    }
  }
  closeHandOffs();
  maybeCancelStatusLoop();
  // No report of the loop may follow the last one.
  statusLoop_.Wait();
  if (auto st = sendBackupStatus(); !st) logger_.Warn("Error sending final backup status", st.error());
  sendBackupAgentComplete();
  std::unique_lock lock(mu_);
  task_.reset();
}

void Backup::Cancel() {
  task::TaskID taskID;
  {
    std::unique_lock lock(mu_);
    // A backup whose task has ended keeps its outcome.
    if (ended_ || cancelOnce_.exchange(true)) return;
    logger_.Debug("Canceling backup");
    status_ = cbk::BackupStatus(cbk::BackupStatusCanceling);
    taskID = taskID_;
  }
  deps_.tasks->Cancel(taskID);
}

task::TaskID Backup::TaskID() const {
  std::shared_lock lock(mu_);
  return taskID_;
}

void Backup::setBackupStartSendDataRequestReceived(bool nonBlocking) {
  if (nonBlocking) {
    if (transferDataTriggerChannel_.TrySend(true)) {
      logger_.Debug("Triggering backup to start data transfer");
    } else {
      logger_.Debug("Backup already triggered to start data transfer");
    }
    return;
  }
  logger_.Debug("Triggering backup to start data transfer");
  // Returns once stage 2 has taken the signal, or once the hand-off closed
  // (stage 2 over, task ended). A second signal then stays in the slot, so
  // later non-blocking calls drop theirs.
  if (transferDataTriggerChannel_.Send(sync::Context::Background(), true)) transferDataTriggerChannel_.TrySend(true);
}

void Backup::deliverBackupCompleteVerdict(bool success) {
  (void)finalizeBackupTriggerChannel_.Send(sync::Context::Background(), success);
}

std::optional<bool> Backup::waitForBackupCompleteVerdict(errs::Duration timeout) {
  errs::Result<bool> got = std::unexpected(sync::Canceled());
  {
    clockDeadline deadline(*deps_.clock, timeout);
    got = finalizeBackupTriggerChannel_.Receive(deadline.ctx);
  }
  finalizeBackupTriggerChannel_.Close();
  if (!got) return std::nullopt;
  return *got;
}

cbk::BackupStatus Backup::backupStatus() const {
  std::shared_lock lock(mu_);
  return status_;
}

void Backup::setBackupStatus(std::string_view status) {
  std::unique_lock lock(mu_);
  status_ = cbk::BackupStatus(status);
}

id::SnapshotID Backup::snapshotID() const {
  std::shared_lock lock(mu_);
  return snapshotID_;
}

void Backup::setSnapshotID(id::SnapshotID snapshotID) {
  std::unique_lock lock(mu_);
  snapshotID_ = std::move(snapshotID);
}

std::shared_ptr<snap::SnapshotSet> Backup::snapshotSet() const {
  std::lock_guard lock(snapshotMu_);
  return snapshotSet_;
}

void Backup::setSnapshotSet(std::shared_ptr<snap::SnapshotSet> set) {
  std::lock_guard lock(snapshotMu_);
  snapshotSet_ = std::move(set);
}

std::vector<std::shared_ptr<snapshotVolume>> Backup::snapshotVolumes() const {
  std::lock_guard lock(snapshotMu_);
  return snapshotVolumes_;
}

void Backup::setSnapshotVolumes(std::vector<std::shared_ptr<snapshotVolume>> volumes) {
  std::lock_guard lock(snapshotMu_);
  snapshotVolumes_ = std::move(volumes);
}

void Backup::addVolume(std::shared_ptr<backupVolume> v) {
  std::unique_lock lock(mu_);
  volumes_.push_back(std::move(v));
}

std::vector<cbk::VSSWriterConfig> Backup::writerConfigs() const {
  std::shared_lock lock(mu_);
  return writerConfigs_;
}

void Backup::setWriterConfigs(std::vector<cbk::VSSWriterConfig> configs) {
  std::unique_lock lock(mu_);
  writerConfigs_ = std::move(configs);
}

void Backup::addDisk(std::shared_ptr<backupDisk> d) {
  std::unique_lock lock(mu_);
  disks_.push_back(std::move(d));
}

std::vector<std::shared_ptr<backupVolume>> Backup::volumes() const {
  std::shared_lock lock(mu_);
  return volumes_;
}

std::vector<std::shared_ptr<backupDisk>> Backup::disks() const {
  std::shared_lock lock(mu_);
  return disks_;
}

}  // namespace kelvo::agent::backup
