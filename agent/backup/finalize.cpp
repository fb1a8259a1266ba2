// Stage 10, "Finalizing backup": after the device's positive verdict the
// backup becomes the new base of change tracking. Each volume's tracking ID
// from the snapshot is first stored as a finalizing mark, then as the base
// (the mark cleared), so that a finalization cut short between the two
// leaves the mark for the next incremental to take into account. Nothing
// here fails the backup: the device already holds it.
#include "agent/backup/stages.h"
#include "agent/cbt/ids.h"
#include "agent/cbt/tracker.h"
#include "agent/db/db.h"
#include "agent/snap/snap.h"
#include "agent/util/eventlog/eventlog.h"
#include "common/os/host_facts.h"

namespace kelvo::agent::backup {

namespace {

// A volume without a tracking ID gets the all-zero one as its base: no
// change file carries it, so the next incremental of the volume falls back
// for want of change files.
const std::string& finalizeZeroTrackingID() {
  static const std::string& zero = *new std::string(cbt::TrackingID().String());
  return zero;
}

void updateOSFeatureVersion(Backup& b) {
  const auto& read = b.snapshotParts().osFeatureVersion;
  auto current = read ? read() : common::os::OSFeatureVersion();
  if (!current) {
    b.logger().Warn("Failed to get current OS feature version", current.error());
    return;
  }
  if (auto st = b.store()->SetOSFeatureVersion(*current); !st) {
    b.logger().Warn("Failed to set OS feature version", st.error(), "current_version", *current);
  }
  b.resetOSFeatureVersionChanged();
}

}  // namespace

errs::Status finalize(Backup& b, const sync::Context& ctx) {
  b.logger().Info("Finalizing backup");
  b.writeBackupEvent(util::eventlog::EventBackupEnding.id, util::eventlog::EventBackupEnding.With(b.BackupID().Text()));
  tryCleanupVolumeSnapshotFiles(b);
  // Kept past its closing: the closed set still answers for the tracking
  // IDs, and its ID names the one set this backup deletes.
  auto set = b.snapshotSet();
  if (set) set->BackupSuccess();
  db::DB& store = *b.store();
  const auto volumes = b.volumes();

  for (const auto& v : volumes) {
    auto trackingID = set ? set->TrackingID(v->volumeID)
                          : errs::Result<std::string>(std::unexpected(errs::New("no snapshot set")));
    if (!trackingID) {
      b.logger().Warn("Failed to get tracking ID to mark finalize start", v->volumeID, trackingID.error());
      continue;
    }
    const std::string guid = v->info.VolumeInfo ? v->info->GUID : std::string();
    if (auto st = store.SetFinalizingTrackingIDByGUID(*trackingID, guid); !st) {
      b.logger().Error("Failed to mark finalize start for volume", v->volumeID, "cbt_tracking_id", *trackingID,
                       st.error());
    }
  }

  if (auto st = closeSnapshotSet(b, ctx); !st) b.logger().Warn("Failed to close snapshot", b.snapshotID(), st.error());
  if (set) {
    b.logger().Info("Deleting the snapshot set created during the backup", "snapshot_set_id", set->SnapshotSetID());
    deleteOwnSnapshotSet(b, set->SnapshotSetID());
  }

  const auto& tracker = b.snapshotParts().tracker;
  for (const auto& v : volumes) {
    std::string trackingID = finalizeZeroTrackingID();
    if (auto got = set ? set->TrackingID(v->volumeID)
                       : errs::Result<std::string>(std::unexpected(errs::New("no snapshot set")));
        got) {
      trackingID = *got;
    } else {
      b.logger().Warn("Failed to get tracking ID for volume", v->volumeID, got.error());
    }
    const std::uint64_t size = v->info.VolumeInfo ? v->info->Size : 0;
    const std::string guid = v->info.VolumeInfo ? v->info->GUID : std::string();
    if (auto st = store.UpdateTrackingInfoByGUID(trackingID, size, "", guid); !st) {
      b.logger().Error("Failed to update base tracking ID for volume", v->volumeID, "cbt_tracking_id", trackingID,
                       st.error());
    } else {
      b.logger().Info("Base tracking ID updated for volume", v->volumeID, "cbt_tracking_id", trackingID);
      if (auto cl = store.SetFinalizingTrackingIDByGUID("", guid); !cl) {
        b.logger().Error("Failed to clear finalize marker for volume", v->volumeID, "cbt_tracking_id", trackingID,
                         cl.error());
      }
    }
    cbk::BackupType type;
    {
      std::shared_lock lock(v->mu);
      type = v->backupType;
    }
    if (type == cbk::BackupType(cbk::BackupTypeIncremental) || !tracker) continue;
    const std::string volumePath = "\\\\?\\Volume{" + guid + "}\\";
    b.logger().Info("Non-incremental backup finalizing, resetting tracking for volume", "cbt_tracking_id",
                    trackingID);
    auto parsed = cbt::NewTrackingID(trackingID);
    if (auto st = tracker->Reset(volumePath, parsed ? *parsed : cbt::TrackingID()); !st) {
      b.logger().Warn("Failed to update tracking ID for volume", v->volumeID, "cbt_tracking_id", trackingID,
                      st.error());
    }
  }
  updateOSFeatureVersion(b);
  return {};
}

}  // namespace kelvo::agent::backup
