// The snapshot-set maker of backups: shadow-copy sets through the VSS
// snapshot-set code, with the set IDs recorded in the store so that sets
// left over by an earlier run are deleted at start-up.
#pragma once

#include <string>

#include "agent/db/db.h"
#include "agent/platform/windows/vss/snapshot_set.h"
#include "agent/snap/snap.h"

namespace kelvo::agent::snap {

class VSSSnapshotSetMaker final : public SnapshotSetMaker {
 public:
  // db is the agent's store (not owned); vssProviderID the configured
  // provider ("vss-provider-id").
  VSSSnapshotSetMaker(db::DB* db, std::string vssProviderID, platform::windows::vss::Environment env)
      : db_(db), vssProviderID_(std::move(vssProviderID)), env_(std::move(env)) {}

  // Deletes every set the store records and drops the record of each set
  // deleted; failures are logged and never stop the service.
  void ClearSnapshotSets(const slog::Logger& logger) override;
  errs::Status DeleteSnapshotSet(const slog::Logger& logger, const std::string& setID) override;
  // A failure carries the backup error code 8000. The file system is not
  // used.
  NewSetResult NewSnapshotSet(const slog::Logger& logger, const id::SnapshotID& snapshotID,
                              common::fs::FS* fileSystem,
                              const std::vector<common::backup::VolumeInfoWithID>& volumes, errs::Duration timeout,
                              const std::vector<common::backup::VSSWriterConfig>& writerConfigs,
                              SnapshotTracker& tracker, common::command::Runner& runner,
                              util::GatherWriterMetadataProvider& gatherProvider) override;

 private:
  db::DB* db_;
  std::string vssProviderID_;
  platform::windows::vss::Environment env_;
};

}  // namespace kelvo::agent::snap
