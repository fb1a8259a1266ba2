// The change-block tracker: the service's one object for change tracking of
// volumes. It drives the driver through the library binding around every
// snapshot, keeps the driver's finished bitmaps as change files on the
// volume, and turns the chain of change files between two tracking IDs into
// the ranges of blocks an incremental backup leaves out.
//
// The tracker keeps no state between calls (the state lives in the driver
// and in the change files) beyond what its attempts to switch shutdown
// tracking on came to, which the driver cannot be asked. Volumes are named by their GUID path
// "\\?\Volume{<GUID>}\", handed to the library unchanged.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/blk/range.h"
#include "agent/cbt/dirsecurity.h"
#include "agent/cbt/ids.h"
#include "agent/cbt/library.h"
#include "common/backup/model.h"
#include "common/command/command.h"
#include "common/disk/device/device.h"
#include "common/slog/slog.h"

namespace kelvo::agent::cbt {

// The driver's tracking state of a volume.
inline constexpr volumeState KelvoDisabled = 0;
inline constexpr volumeState KelvoEnabled = 1;
inline constexpr volumeState KelvoTracking = 2;
inline constexpr volumeState KelvoFailed = 3;
inline constexpr volumeState KelvoStateMax = 4;
// "Disabled", "Enabled", "Tracking", "Failed" or "Unknown".
std::string VolumeStateName(volumeState s);

// The codes an incremental backup's failure carries.
inline constexpr std::string_view ErrCodeVolumeNotTracking = "e_agent_cbt_volume_not_tracking";
inline constexpr std::string_view ErrCodeVolumeMissingChangeFile = "e_agent_cbt_volume_missing_change_file";
// The chain ends at a restart of the system whose changes the driver could
// not carry over (no shutdown tracking, or a boot that could not load the
// save, as after a crash).
inline constexpr std::string_view ErrCodeVolumeRestartedSinceLastBackup =
    "e_agent_cbt_volume_restarted_since_last_backup";

struct ChangeFileDescription {
  std::string TrackingID, SnapshotSetID, NextTrackingID, FileType;
};

struct TrackingRecord {
  TrackingID ID;
  SnapshotSetID SnapshotID;
  TrackingID NextTrackingID;
};

// Whether the volume's changes survive an orderly reboot. The tracker
// switches shutdown tracking on at the end of every snapshot; where it could
// not (most often the shutdown file could not be made for want of free
// space), every reboot ends the volume's chain and the next backup falls
// back. Unknown until a snapshot of the volume ended in this service run.
// The enable at the end of a snapshot finds shutdown tracking on already at
// every snapshot but the first (the driver holds the file): that is On.
enum class ShutdownTrackingStatus { Unknown, On, Unavailable };
struct ShutdownTrackingState {
  ShutdownTrackingStatus Status = ShutdownTrackingStatus::Unknown;
  errs::Err Cause;  // of Unavailable: the library's failure to switch it on
};

// What an incremental backup leaves out: the unchanged blocks.
struct IncrementalRanges {
  std::shared_ptr<blk::BitmapRanger> Ranger;
  std::uint64_t TotalBlocks = 0;
  std::uint64_t UnchangedBlocks = 0;
};

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual errs::Result<ChangeFileDescription> ChangeFileInfo(const std::string& changeFilePath) = 0;
  virtual errs::Status DeleteTrackingID(const std::string& volumePath, const TrackingID& id) = 0;
  virtual errs::Status Disable(const std::string& volumePath) = 0;
  virtual errs::Status DisableShutdownTracking(const std::string& volumePath) = 0;
  virtual errs::Result<TrackingID> EndSnapshot(const std::string& volumePath, const SnapshotSetID& set,
                                               bool snapshotSucceeded) = 0;
  virtual errs::Result<IncrementalRanges> Incremental(const common::backup::VolumeInfoWithID& volume,
                                                      const std::string& volumePath, const TrackingID& base,
                                                      const TrackingID& target) = 0;
  virtual errs::Status PrepareForSnapshot(const std::string& volumePath, const SnapshotSetID& set,
                                          std::uint32_t blockSize) = 0;
  virtual errs::Status Reset(const std::string& volumePath, const TrackingID& unused) = 0;
  virtual errs::Result<std::string> State(const std::string& volumePath) = 0;
  virtual errs::Result<std::vector<TrackingID>> TrackingIDs(const std::string& volumePath) = 0;
  virtual errs::Result<TrackingRecord> TrackingInfo(const std::string& volumePath, const TrackingID& id) = 0;
  // What is known of the volume's shutdown tracking (see kelvoCBT).
  virtual ShutdownTrackingState ShutdownTracking(const std::string& /*volumePath*/) { return {}; }
};

// What the tracker reaches besides the library: the volume's files (through
// the device calls), PowerShell for the deduplication settings, and the
// change-file folder's access list.
struct TrackerDeps {
  std::shared_ptr<Library> library;
  std::shared_ptr<common::disk::device::Devices> devices;
  std::shared_ptr<common::command::Runner> runner;
  std::shared_ptr<DirectorySecurity> security;
};

class kelvoCBT final : public Tracker {
 public:
  kelvoCBT(common::slog::Logger logger, TrackerDeps deps);

  errs::Result<ChangeFileDescription> ChangeFileInfo(const std::string& changeFilePath) override;
  errs::Status DeleteTrackingID(const std::string& volumePath, const TrackingID& id) override;
  errs::Status Disable(const std::string& volumePath) override;
  errs::Status DisableShutdownTracking(const std::string& volumePath) override;
  errs::Result<TrackingID> EndSnapshot(const std::string& volumePath, const SnapshotSetID& set,
                                       bool snapshotSucceeded) override;
  errs::Result<IncrementalRanges> Incremental(const common::backup::VolumeInfoWithID& volume,
                                              const std::string& volumePath, const TrackingID& base,
                                              const TrackingID& target) override;
  errs::Status PrepareForSnapshot(const std::string& volumePath, const SnapshotSetID& set,
                                  std::uint32_t blockSize) override;
  errs::Status Reset(const std::string& volumePath, const TrackingID& unused) override;
  errs::Result<std::string> State(const std::string& volumePath) override;
  errs::Result<std::vector<TrackingID>> TrackingIDs(const std::string& volumePath) override;
  errs::Result<TrackingRecord> TrackingInfo(const std::string& volumePath, const TrackingID& id) override;

  errs::Result<std::string> DriverVersion();
  // True whenever the volume's state can be read, whatever it is.
  std::pair<bool, errs::Err> IsDriverLoaded(const std::string& volumePath);

  // The change-file folder of the volume, made ready for use (created
  // hidden, protected and uncompressed; an existing one kept out of
  // deduplication and compression). Its path.
  errs::Result<std::string> EnsureChangeFileDir(const std::string& volumePath);
  // Writes the driver's finished bitmaps to change files, then drops them
  // from the driver.
  errs::Status SaveTrackedChanges(const std::string& volumePath);
  // The merged change bitmap of the chain from base to target, one bit per
  // cluster; a chain whose files differ in block size is refused.
  errs::Result<std::vector<std::uint8_t>> ChangeFilesBitmap(const std::string& volumePath, const TrackingID& base,
                                                            const TrackingID& target);
  // Keeps the volume's change files out of data deduplication.
  errs::Status ExcludeFromDedup(const std::string& volumePath);
  // What the latest attempt of this service run to switch shutdown tracking
  // on for the volume came to.
  ShutdownTrackingState ShutdownTracking(const std::string& volumePath) override;
  // "Tracking" and the like, with what is known of shutdown tracking:
  // "Tracking, shutdown tracking on" or "..., shutdown tracking
  // unavailable"; the state alone while that is unknown.
  static std::string StateWithShutdownTracking(const std::string& state, const ShutdownTrackingState& shutdown);

 private:
  struct found {
    std::string path;
    TrackingID next;
    std::uint32_t blockSize = 0;
  };
  errs::Status lookUp(std::string_view exportName, std::string_view msg, const std::string& volumePath);
  errs::Result<std::vector<std::string>> globChangeFiles(const std::string& dir);
  bool exists(const std::string& path);
  errs::Result<found> findChangeFile(const std::vector<std::string>& files, changeFileType kind, const TrackingID& id);
  errs::Status decompress(const std::string& path);
  errs::Status createDir(const std::string& dir);
  errs::Status resetDir(const std::string& dir);
  void deleteChangeFiles(const std::string& volumePath, const std::vector<std::string>& files,
                         const std::vector<std::string>& keep);

  void recordShutdownTracking(const std::string& volumePath, const std::string& shutdownPath,
                              const errs::Status& enabled);

  common::slog::Logger logger_;
  TrackerDeps deps_;
  std::mutex shutdownMu_;
  struct shutdownRecord {
    ShutdownTrackingState state;
    bool logged = false;  // the error of this run
  };
  // By volume path. The service keeps one tracker for its run, so the
  // error logged at a volume's first failure comes once per boot.
  std::map<std::string, shutdownRecord> shutdown_;
  // Under shutdownMu_ too, by volume path: the driver's state when this run
  // first prepared the volume, where it had no bitmap to go on with
  // (Enabled: the boot had no save to load; Failed: the load failed), and
  // the tracking IDs this run's snapshots started. A chain from an ID
  // before such a boot ended with the restart.
  std::map<std::string, volumeState> lostAtBoot_;
  std::set<std::string> preparedOnce_;
  std::map<std::string, std::set<std::string>> started_;
};

// The tracker of this machine: the installed library, the machine's device
// calls, the system's PowerShell.
std::shared_ptr<kelvoCBT> NewKelvoCBT(const common::slog::Logger& logger);
std::shared_ptr<kelvoCBT> NewKelvoCBTWith(const common::slog::Logger& logger, TrackerDeps deps);

}  // namespace kelvo::agent::cbt
