// Stable identifiers of disks, partitions, volumes and volume extents.
//
// The backup device stores backups under these identifiers, so an object must
// get the same one on every enumeration and across restarts. Each maker looks
// the object up in the agent's store by a natural key the machine reports (a
// disk's serial, a partition's disk serial and data start byte, a volume's
// GUID, an extent's volume and position) and, when the store has none, draws
// a new random identifier and records it. Lookup and insert run in one write
// transaction of the store, so two enumerations (threads or processes) that
// meet a new object at once record it once and return the same identifier.
//
// A row once written is never rewritten: a disk that moved keeps its stored
// name, a volume that grew its stored size. The returned records always carry
// the values of the current enumeration.
//
// The makers hold the store and nothing else; they may be used from several
// threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/db/db.h"
#include "common/backup/model.h"
#include "common/disk/types/types.h"
#include "common/slog/slog.h"

namespace kelvo::agent::idmaker {

namespace backup = common::backup;
namespace types = common::disk::types;
namespace errs = common::errs;

class PartitionIDMaker {
 public:
  explicit PartitionIDMaker(db::DB& store) : store_(&store) {}

  // Identifiers by (diskSerial, PartitionDataBytePosition): a partition
  // recreated at the same place on the same disk gets its old identifier
  // back, whatever its number. Stops at the first failure (logged) and
  // returns it; rows already written stay.
  errs::Result<std::vector<backup::PartitionInfoWithID>> CreateOrRetrievePartitionIDs(
      const std::vector<std::shared_ptr<types::PartitionInfo>>& partitions, const std::string& diskSerial) const;

 private:
  db::DB* store_;
};

class DiskIDMaker {
 public:
  DiskIDMaker(db::DB& store, common::slog::Logger logger) : store_(&store), logger_(std::move(logger)) {}

  // Identifiers of the disks, in input order, each with its partitions'.
  // A disk is known by its serial. Disks of this list whose serial is empty
  // or shared with another disk of the list have no natural key of their
  // own; they are keyed by their serial together with their product serial
  // (when that tells them apart) or else their device path, so that no two
  // disks of one inventory share an identifier. Stops at the first failure
  // (logged) and returns it.
  errs::Result<std::vector<backup::DiskInfoWithID>> CreateOrRetrieveDiskIDs(
      const std::vector<std::shared_ptr<types::DiskInfo>>& disks) const;

 private:
  db::DB* store_;
  common::slog::Logger logger_;
};

// The volumes that received an identifier, and the whole input list (the
// inventory needs every discovered volume to find the disks).
struct VolumeIDsResult {
  std::vector<backup::VolumeInfoWithID> Kept;
  std::vector<std::shared_ptr<types::VolumeInfo>> All;
};

class VolumeIDMaker {
 public:
  explicit VolumeIDMaker(db::DB& store) : store_(&store) {}

  // Volumes with an identifier and a recognised file system. Per-volume
  // problems are logged and the volume is left out, so the error is always
  // empty.
  errs::Result<VolumeIDsResult> CreateOrRetrieveVolumeIDs(
      const std::vector<std::shared_ptr<types::VolumeInfo>>& volumes) const;
  // Every volume with an identifier, whatever its file system.
  errs::Result<std::vector<backup::VolumeInfoWithID>> CreateOrRetrieveAllVolumeIDs(
      const std::vector<std::shared_ptr<types::VolumeInfo>>& volumes) const;

 private:
  VolumeIDsResult createOrRetrieveVolumeIDsInternal(const std::vector<std::shared_ptr<types::VolumeInfo>>& volumes,
                                                    bool filterUnrecognized) const;
  db::DB* store_;
};

class ExtentIDMaker {
 public:
  explicit ExtentIDMaker(db::DB& store) : store_(&store) {}

  // The extents with ExtentID set, by (volumeID, ExtentIndex); a new row
  // takes the extent's fields. Stops at the first failure (logged).
  errs::Result<std::vector<backup::VolumeExtent>> CreateOrRetrieveExtentIDs(
      const common::id::VolumeID& volumeID, const std::vector<backup::VolumeExtent>& extents) const;

 private:
  db::DB* store_;
};

}  // namespace kelvo::agent::idmaker
