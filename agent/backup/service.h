// The backup service: the one place that starts backups, keeps the running
// ones and the one that finished last, and routes the device's and the
// command line's later requests (send data, completion verdict, cancel,
// status) to the right backup.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/backup/backup.h"

namespace kelvo::agent::backup {

// What the service is built with (the server object gives it). References
// must outlive the service and every backup it started.
struct ServiceDeps {
  common::api::Client* device = nullptr;  // the backup device's client
  db::DB* db = nullptr;
  task::ServicePtr tasks;
  common::util::TimeProvider* clock = nullptr;  // every wait of every backup
  // Events 56280 and 56281; none: the process's event-log writer.
  std::shared_ptr<util::eventlog::Writer> events;
  snap::SnapshotSetMaker* snapshotSetMaker = nullptr;
  id::AgentID agentID;
  // The result of CheckOSFeatureVersion at start-up.
  bool osFeatureVersionChanged = false;
  // The stage bodies; none: DefaultStageBodies().
  std::optional<StageBodies> bodies;
  slog::Logger logger = slog::Default();
  // What the snapshot stage and finalization of every backup use.
  SnapshotParts snapshot;
  // Ends when the agent's service stops (the server's run); every
  // backup's messages to the device end with it.
  sync::Context stop;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Use NewService.
  explicit Service(ServiceDeps deps);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The caller has parsed the ID. The running backup of that ID, or a new
  // one (every other running backup is cancelled as an orphan, and every
  // other backup the service knows is superseded); the lock is held
  // throughout. The error is always none.
  errs::Result<std::shared_ptr<Backup>> Start(const id::BackupID& backupID, BackupStartRequest request,
                                              cbk::VolumesAndDisks volumesAndDisks);
  // The active backup, else the last finished one, else ErrBackupNotFound.
  errs::Result<std::shared_ptr<Backup>> Get(const id::BackupID& backupID);
  // (agent IDs, backup IDs), one entry per active backup.
  std::pair<std::vector<id::AgentID>, std::vector<id::BackupID>> List();
  bool HasRunningBackup();
  // Unknown IDs succeed without effect.
  errs::Status Cancel(const id::BackupID& backupID);
  // Unknown IDs: logged, ErrBackupNotFound. The blocking form returns once
  // the backup took the signal or can no longer take one.
  errs::Status StartDataTransfer(const id::BackupID& backupID, bool nonBlocking);
  // Unknown IDs: "backupCompleteMoveToFinalizeStage: backup not found".
  errs::Status BackupCompleteMoveToFinalizeStage(const id::BackupID& backupID, bool success);
  errs::Result<cbk::BackupStatusInfo> StatusRequest(const id::BackupID& backupID);
  void SetBackup(const id::BackupID& backupID, std::shared_ptr<Backup> b);
  bool OSFeatureVersionChanged();

 private:
  errs::Result<std::shared_ptr<Backup>> getLocked(const id::BackupID& backupID);
  void moveBackupToCompletedList(const std::shared_ptr<Backup>& b);
  void resetOSFeatureVersionChanged();

  ServiceDeps deps_;
  StageBodies bodies_;
  const slog::Logger logger_;

  std::mutex mu_;  // every operation takes it
  std::map<std::string, std::shared_ptr<Backup>> activeBackups_;
  std::map<std::string, std::shared_ptr<Backup>> completedBackups_;  // at most one
  bool osFeatureVersionChanged_;
};

std::shared_ptr<Service> NewService(ServiceDeps deps);

// Whether the Windows feature version changed since it was last stored. An
// empty stored version passes; a change fails with the code
// "e_agent_cbt_os_feature_version_changed". currentVersion reads the
// machine's (none: the process's, kernel32.dll's file version).
errs::Status CheckOSFeatureVersion(db::DB& store,
                                   const std::function<errs::Result<std::string>()>& currentVersion = nullptr);

inline constexpr std::string_view ErrCodeOSFeatureVersionChanged = "e_agent_cbt_os_feature_version_changed";

}  // namespace kelvo::agent::backup
