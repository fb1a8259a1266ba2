// The backup's snapshot sets: what a backup reads from a snapshot set of its
// volumes, and the maker that creates and removes such sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/util/wrimeta.h"
#include "common/backup/error_code.h"
#include "common/backup/model.h"
#include "common/command/command.h"
#include "common/errs/errors.h"
#include "common/fs/fs.h"
#include "common/id/id.h"
#include "common/slog/slog.h"

namespace kelvo::agent::snap {

namespace errs = common::errs;
namespace slog = common::slog;
namespace id = common::id;

// The change-block tracker as a snapshot set drives it: prepared for each
// volume before the set is committed, told the outcome after it. IDs are
// braced upper-case GUID texts.
class SnapshotTracker {
 public:
  virtual ~SnapshotTracker() = default;
  virtual errs::Status PrepareForSnapshot(const std::string& volumeGUIDPath, const std::string& snapshotSetID,
                                          std::uint32_t blockSize) = 0;
  // The new tracking ID of the volume.
  virtual errs::Result<std::string> EndSnapshot(const std::string& volumeGUIDPath, const std::string& snapshotSetID,
                                                bool success) = 0;
};

class SnapshotSet {
 public:
  virtual ~SnapshotSet() = default;
  virtual void BackupSuccess() = 0;
  virtual errs::Status Close() = 0;
  virtual errs::Result<std::string> SnapshotDevicePath(const id::VolumeID& volumeID) const = 0;
  virtual std::vector<std::string> SnapshotFiles(const id::VolumeID& volumeID) const = 0;
  virtual id::SnapshotID SnapshotID() const = 0;
  virtual errs::Result<std::string> SnapshotMountPath(const id::VolumeID& volumeID) const = 0;
  virtual std::string SnapshotSetID() const = 0;
  // The volume's new tracking ID (braced upper-case text).
  virtual errs::Result<std::string> TrackingID(const id::VolumeID& volumeID) const = 0;
};

struct NewSetResult {
  std::shared_ptr<SnapshotSet> set;
  common::backup::ErrorCode code = common::backup::NoError;
  errs::Err err;
};

class SnapshotSetMaker {
 public:
  virtual ~SnapshotSetMaker() = default;
  virtual void ClearSnapshotSets(const slog::Logger& logger) = 0;
  virtual errs::Status DeleteSnapshotSet(const slog::Logger& logger, const std::string& setID) = 0;
  virtual NewSetResult NewSnapshotSet(const slog::Logger& logger, const id::SnapshotID& snapshotID,
                                      common::fs::FS* fileSystem,
                                      const std::vector<common::backup::VolumeInfoWithID>& volumes,
                                      errs::Duration timeout,
                                      const std::vector<common::backup::VSSWriterConfig>& writerConfigs,
                                      SnapshotTracker& tracker, common::command::Runner& runner,
                                      util::GatherWriterMetadataProvider& gatherProvider) = 0;
};

}  // namespace kelvo::agent::snap
