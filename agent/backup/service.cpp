/*
 * Keeps an agent's backups in two maps keyed by backup ID, one for running backups and one for the
 * last finished, and hands each request to the backup it names. A start cancels whatever else is
 * running, registers the new backup and gives it an end hook that later moves it to the finished
 * map. Requests look in the running map first, then the finished one. One mutex guards both maps
 * and the feature-version flag; calls that may take long copy the shared pointer under it and use
 * the backup after releasing it.
 */
#include "agent/backup/service.h"

#include "agent/db/db.h"
#include "common/os/os.h"

namespace kelvo::agent::backup {

// The later initialisers read deps_, not the parameter, which has been moved from by then; this
// relies on deps_ being declared first. osFeatureVersionChanged_ is a separate copy that can be
// cleared, while deps_ keeps the start-up value.
Service::Service(ServiceDeps deps)
    : deps_(std::move(deps)),
      bodies_(deps_.bodies ? *deps_.bodies : DefaultStageBodies()),
      logger_(deps_.logger.With("tag", "backup_service")),
      osFeatureVersionChanged_(deps_.osFeatureVersionChanged) {}

std::shared_ptr<Service> NewService(ServiceDeps deps) { return std::make_shared<Service>(std::move(deps)); }

errs::Result<std::shared_ptr<Backup>> Service::Start(const id::BackupID& backupID, BackupStartRequest request,
                                                     cbk::VolumesAndDisks volumesAndDisks) {
  // Held from beginning to end: orphans are cancelled, and the new backup
  // built and submitted, before any other request is looked at.
  std::lock_guard lock(mu_);
  // A repeated start for a running ID returns the same backup and drops the new request and
  // volumes. Only the active map is checked, so the ID of a finished backup starts a new one.
  if (auto it = activeBackups_.find(backupID.Text()); it != activeBackups_.end()) return it->second;

  for (auto it = activeBackups_.begin(); it != activeBackups_.end();) {
    logger_.Warn("Canceling orphaned backup on new backup start", "orphan_backup_id", it->first, "new_backup_id",
                 backupID.Text());
    it->second->maybeCancelStatusLoop();
    // Before the cancel: a failure the cancel brings about says nothing.
    it->second->supersede();
    // Runs with mu_ held. The end hook locks mu_ too, and the mutex is not recursive, so the hook
    // must not be run on this thread from inside Cancel.
    it->second->Cancel();
    // Its own end hook makes it the completed backup when its task ends.
    it = activeBackups_.erase(it);
  }
  // The device orders a backup once it is done with the earlier ones; what
  // an earlier one still says would be taken for the new one's.
  for (const auto& [_, done] : completedBackups_) done->supersede();

  // The backup keeps these callbacks and the service keeps the backup, so a strong pointer here
  // would form a cycle. weak_from_this yields a usable pointer only if a shared_ptr owns the
  // service, which NewService sees to.
  std::weak_ptr<Service> weak = weak_from_this();
  BackupDeps bd{.device = deps_.device,
                .db = deps_.db,
                .tasks = deps_.tasks,
                .clock = deps_.clock,
                .events = deps_.events,
                .snapshotSetMaker = deps_.snapshotSetMaker,
                .bodies = bodies_,
                .logger = deps_.logger,
                .snapshot = deps_.snapshot,
                .stop = deps_.stop};
  auto b = NewBackup(std::move(bd), deps_.agentID, backupID, std::move(request), std::move(volumesAndDisks),
                     osFeatureVersionChanged_, [weak] {
                       if (auto s = weak.lock()) s->resetOSFeatureVersionChanged();
                     });
  // Listed before its task starts, so the end hook finds an entry to remove.
  activeBackups_[backupID.Text()] = b;
  std::weak_ptr<Backup> weakBackup = b;
  b->Start([weak, weakBackup] {
    auto s = weak.lock();
    auto done = weakBackup.lock();
    if (s && done) s->moveBackupToCompletedList(done);
  });
  return b;
}

void Service::moveBackupToCompletedList(const std::shared_ptr<Backup>& b) {
  std::lock_guard lock(mu_);
  logger_.Debug("Moving backupID from active backup list to completed backup list", "backup_id", b->BackupID().Text());
  // Clearing first keeps the map to one entry; the backup that finished before this one can no
  // longer be looked up.
  completedBackups_.clear();
  completedBackups_[b->BackupID().Text()] = b;
  // Only this backup: an orphan was removed from the active map at the
  // start of its successor, which may run under the same ID.
  if (auto it = activeBackups_.find(b->BackupID().Text()); it != activeBackups_.end() && it->second == b) {
    // For example, A is started, orphaned by B, and A is started again: when the first A ends, the
    // pointers differ and the second A stays active. Both maps then hold A, and getLocked returns
    // the running one.
    activeBackups_.erase(it);
  }
}

void Service::resetOSFeatureVersionChanged() {
  std::lock_guard lock(mu_);
  osFeatureVersionChanged_ = false;
}

bool Service::OSFeatureVersionChanged() {
  std::lock_guard lock(mu_);
  return osFeatureVersionChanged_;
}

// The caller must hold mu_; locking here would deadlock, since every caller already has it.
errs::Result<std::shared_ptr<Backup>> Service::getLocked(const id::BackupID& backupID) {
  if (auto it = activeBackups_.find(backupID.Text()); it != activeBackups_.end()) return it->second;
  if (auto it = completedBackups_.find(backupID.Text()); it != completedBackups_.end()) return it->second;
  return std::unexpected(ErrBackupNotFound());
}

errs::Result<std::shared_ptr<Backup>> Service::Get(const id::BackupID& backupID) {
  std::lock_guard lock(mu_);
  return getLocked(backupID);
}

// The two vectors run in parallel: index i in both belongs to the same backup.
std::pair<std::vector<id::AgentID>, std::vector<id::BackupID>> Service::List() {
  std::lock_guard lock(mu_);
  std::pair<std::vector<id::AgentID>, std::vector<id::BackupID>> out;
  for (const auto& [_, b] : activeBackups_) {
    out.first.push_back(b->AgentID());
    out.second.push_back(b->BackupID());
  }
  return out;
}

bool Service::HasRunningBackup() {
  std::lock_guard lock(mu_);
  // An orphan left the map when its successor started, so it does not count here even if its task
  // is still ending.
  return !activeBackups_.empty();
}

void Service::SetBackup(const id::BackupID& backupID, std::shared_ptr<Backup> b) {
  std::lock_guard lock(mu_);
  // Replaces an entry with the same ID without cancelling it, and attaches no end hook.
  activeBackups_[backupID.Text()] = std::move(b);
}

errs::Status Service::Cancel(const id::BackupID& backupID) {
  std::lock_guard lock(mu_);
  auto b = getLocked(backupID);
  if (!b) {
    if (errs::Is(b.error(), ErrBackupNotFound())) return {};
    return std::unexpected(b.error());
  }
  (*b)->Cancel();
  return {};
}

errs::Status Service::StartDataTransfer(const id::BackupID& backupID, bool nonBlocking) {
  std::shared_ptr<Backup> b;
  {
    std::lock_guard lock(mu_);
    auto got = getLocked(backupID);
    if (!got) {
      if (errs::Is(got.error(), ErrBackupNotFound())) {
        logger_.Error("Starting data transfer, backup not found", "backup_id", backupID.Text());
      }
      return std::unexpected(got.error());
    }
    // The copied pointer keeps the backup alive after the unlock, even if a new start drops it
    // from the maps meanwhile.
    b = *got;
  }
  // Delivered without the lock: a blocking call may wait for stage 2.
  b->setBackupStartSendDataRequestReceived(nonBlocking);
  return {};
}

errs::Status Service::BackupCompleteMoveToFinalizeStage(const id::BackupID& backupID, bool success) {
  std::shared_ptr<Backup> b;
  {
    std::lock_guard lock(mu_);
    auto got = getLocked(backupID);
    if (!got) {
      if (errs::Is(got.error(), ErrBackupNotFound())) {
        return std::unexpected(errs::New("backupCompleteMoveToFinalizeStage: backup not found", "backup_id",
                                         backupID.Text()));
      }
      return std::unexpected(got.error());
    }
    b = *got;
  }
  logger_.Debug("Triggering backup to continue after waiting for backup complete", "backup_id", backupID.Text(),
                "success", success);
  b->deliverBackupCompleteVerdict(success);
  return {};
}

errs::Result<cbk::BackupStatusInfo> Service::StatusRequest(const id::BackupID& backupID) {
  std::shared_ptr<Backup> b;
  {
    std::lock_guard lock(mu_);
    auto got = getLocked(backupID);
    if (!got) return std::unexpected(got.error());
    b = *got;
  }
  return b->StatusRequest();
}

errs::Status CheckOSFeatureVersion(db::DB& store, const std::function<errs::Result<std::string>()>& currentVersion) {
  auto last = store.OSFeatureVersion();
  if (!last) return std::unexpected(errs::WrapMessage("error getting last OS feature version", last.error()));
  // Checked before the current version is read, so a store without a version passes even where
  // that read would fail.
  if (last->empty()) return {};
  auto current = currentVersion ? currentVersion() : common::os::OSFeatureVersion();
  if (!current) return std::unexpected(errs::WrapMessage("error getting current OS feature version", current.error()));
  // Plain inequality: any difference counts, whether the version went up or down.
  if (*last != *current) {
    return std::unexpected(errs::NewCode(ErrCodeOSFeatureVersionChanged, "os feature update occurred since last backup",
                                         "last_version", *last, "current_version", *current));
  }
  return {};
}

}  // namespace kelvo::agent::backup
