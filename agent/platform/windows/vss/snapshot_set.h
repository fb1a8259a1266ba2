// One shadow-copy snapshot set per backup: made with change tracking frozen
// around the snapshot, read through the backup engine's snapshot-set
// interface, completed and deleted at close; and the removal of sets left
// over from earlier runs, whose IDs the store keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/db/db.h"
#include "agent/platform/windows/vss/components_api.h"
#include "agent/snap/snap.h"
#include "agent/util/wrimeta.h"
#include "common/backup/excluded_files.h"
#include "common/backup/model.h"
#include "common/command/command.h"
#include "common/disk/device/device.h"
#include "common/id/id.h"
#include "common/util/clock.h"

namespace kelvo::agent::platform::windows::vss {

namespace id = common::id;

// Snapshot contexts handed to SetContext.
inline constexpr std::int32_t vssCtxBackupWithWriters = 9;   // backup, persistent, no auto-release
inline constexpr std::int32_t vssCtxBackupWriterless = 11;   // the same without auto-recovery
inline constexpr std::int32_t vssCtxAll = -1;                // deletions only

inline constexpr int vssMaxRetries = 3;
inline constexpr std::chrono::seconds vssRetryBackoffSeconds[] = {std::chrono::seconds(15), std::chrono::seconds(30),
                                                                  std::chrono::seconds(60)};
// Shadow-copy storage (difference area) files, below a shadow device's root.
inline constexpr std::string_view vssSnapshotDir = common::backup::kStorageFileFolder;
inline constexpr std::string_view vssSnapshotDirPattern = common::backup::kStorageFilePattern;

inline constexpr std::uint32_t eventIDSnapshotStarted = 56276;
inline constexpr std::uint32_t eventIDSnapshotCreated = 56277;
inline constexpr std::uint32_t eventIDSnapshotFailed = 56278;
inline constexpr std::uint32_t eventIDBackupCompleted = 56279;

extern const errs::Err& ErrSnapshotDeviceNotFound;
extern const errs::Err& ErrChangeBlockTrackingUnavailable;
extern const errs::Err& ErrMismatchedSnapshotOriginVolume;
inline constexpr std::string_view codeCBTVolumeTrackingUnavailable = "e_agent_cbt_volume_tracking_unavailable";

// A GUID text in 32-digit, dashed or braced form (digits in either case) as
// the braced upper-case text; none for anything else.
std::optional<std::string> ParseGUIDText(std::string_view text);

// One volume of a set.
struct Snapshot : errs::Fielder {
  id::VolumeID volumeID;
  std::string volumeGUIDPath;
  std::string snapshotID;  // the shadow copy's GUID
  std::string snapshotDeviceObject;

  const id::VolumeID& VolumeID() const { return volumeID; }
  const std::string& SnapshotDeviceObject() const { return snapshotDeviceObject; }
  // "volume_id", "volume_guid_path", "vss_snapshot_id", "vss_snapshot_device_path".
  errs::FieldMap Fields() const override;
};

// The store's description of a volume, for logging.
struct volumeInfo : errs::Fielder {
  std::string volumeGUID;
  std::string prettyName;
  std::uint64_t volumeSizeBytes = 0;
  // "volume_guid", "pretty_name", "volume_size_bytes".
  errs::FieldMap Fields() const override;
};

// The machine facilities a set works with; empty members take the system's.
struct Environment {
  ComponentsFactory factory;  // the service's components when empty
  common::util::TimeProvider* clock = nullptr;
  // Writes an information event to the Application log.
  std::function<void(std::uint32_t id, std::string_view message)> event;
  // The file calls on volumes and shadow-copy devices.
  std::shared_ptr<common::disk::device::Devices> devices;
};

class VSSSnapshotSet final : public snap::SnapshotSet {
 public:
  struct Parts {
    id::SnapshotID snapshotID;
    std::string snapshotSetID;
    std::map<id::VolumeID, std::string> trackingIDs;
    std::map<id::VolumeID, Snapshot> snapshots;
    std::map<id::VolumeID, volumeInfo> volumeInfos;
    ComponentsPtr vss;
    errs::Duration timeout{};
    slog::Logger logger;
    db::DB* db = nullptr;
    Environment env;
  };
  explicit VSSSnapshotSet(Parts p) : p_(std::move(p)) {}

  void BackupSuccess() override {}
  errs::Status Close() override;
  errs::Result<std::string> SnapshotDevicePath(const id::VolumeID& volumeID) const override;
  std::vector<std::string> SnapshotFiles(const id::VolumeID& volumeID) const override;
  id::SnapshotID SnapshotID() const override { return p_.snapshotID; }
  errs::Result<std::string> SnapshotMountPath(const id::VolumeID& volumeID) const override {
    return SnapshotDevicePath(volumeID);
  }
  std::string SnapshotSetID() const override { return p_.snapshotSetID; }
  errs::Result<std::string> TrackingID(const id::VolumeID& volumeID) const override;

  const std::map<id::VolumeID, Snapshot>& Snapshots() const { return p_.snapshots; }

 private:
  errs::Status close();

  Parts p_;
  std::once_flag closeOnce_;
  errs::Status closed_;
};

// Makes one committed set of the volumes (one block size per volume, in the
// same order), trying up to four times with waits of 15, 30 and 60 s.
errs::Result<std::shared_ptr<VSSSnapshotSet>> NewSnapshotSet(
    const slog::Logger& logger, const id::SnapshotID& snapshotID, const std::vector<id::VolumeID>& volumeIDs,
    const std::vector<std::uint32_t>& volumeBlockSizes, db::DB* db, errs::Duration timeout,
    const std::vector<common::backup::VSSWriterConfig>& writerConfigs, snap::SnapshotTracker& tracker,
    common::command::Runner& runner, agent::util::GatherWriterMetadataProvider& gatherProvider,
    const std::string& vssProviderID, const Environment& env);

// Deletes the set with that ID on a components object of its own; a set that
// no longer exists counts as deleted. The store's record is the caller's.
errs::Status DeleteSnapshotSet(const slog::Logger& logger, const std::string& setID, const std::string& vssProviderID,
                               const Environment& env);

}  // namespace kelvo::agent::platform::windows::vss
