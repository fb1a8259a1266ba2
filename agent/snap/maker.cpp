#include "agent/snap/maker.h"

namespace kelvo::agent::snap {

namespace vss = platform::windows::vss;

void VSSSnapshotSetMaker::ClearSnapshotSets(const slog::Logger& logger) {
  auto ids = db_->ShadowCopyIDs();
  if (!ids) {
    logger.Warn("Unable to get shadow copy IDs from database", ids.error());
    return;
  }
  for (const auto& setID : *ids) {
    if (setID.empty()) {
      logger.Info("No VSS shadow copy ID in database, nothing to delete");
      continue;
    }
    if (auto st = DeleteSnapshotSet(logger, setID); !st) {
      logger.Warn("Unable to delete shadow copy set", st.error(), "vss_snapshot_set_id", setID);
      continue;
    }
    logger.Info("Deleted VSS shadow copy set", "vss_snapshot_set_id", setID);
    if (auto st = db_->DeleteShadowCopyByShadowCopyID(setID); !st) {
      logger.Warn("Unable to delete shadow copy ID from database", st.error(), "vss_snapshot_set_id", setID);
    }
  }
}

errs::Status VSSSnapshotSetMaker::DeleteSnapshotSet(const slog::Logger& logger, const std::string& setID) {
  return vss::DeleteSnapshotSet(logger, setID, vssProviderID_, env_);
}

NewSetResult VSSSnapshotSetMaker::NewSnapshotSet(const slog::Logger& logger, const id::SnapshotID& snapshotID,
                                                 common::fs::FS* /*fileSystem*/,
                                                 const std::vector<common::backup::VolumeInfoWithID>& volumes,
                                                 errs::Duration timeout,
                                                 const std::vector<common::backup::VSSWriterConfig>& writerConfigs,
                                                 SnapshotTracker& tracker, common::command::Runner& runner,
                                                 util::GatherWriterMetadataProvider& gatherProvider) {
  std::vector<id::VolumeID> ids;
  std::vector<std::uint32_t> blockSizes;
  for (const auto& v : volumes) {
    ids.push_back(v.VolumeID);
    blockSizes.push_back(v.VolumeInfo ? static_cast<std::uint32_t>(v.VolumeInfo->BlockSize) : 0);
  }
  auto set = vss::NewSnapshotSet(logger, snapshotID, ids, blockSizes, db_, timeout, writerConfigs, tracker, runner,
                                 gatherProvider, vssProviderID_, env_);
  if (!set) return {nullptr, common::backup::ErrorCreatingSnapshotSet, set.error()};
  return {*set, common::backup::NoError, nullptr};
}

}  // namespace kelvo::agent::snap
