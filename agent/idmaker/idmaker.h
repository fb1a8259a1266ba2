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

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/db/db.h"
#include "agent/diskattachments/diskattachments.h"
#include "common/backup/model.h"
#include "common/disk/discovery.h"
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
  // Discovery and the attachments registry default to this process's.
  DiskIDMaker(db::DB& store, common::slog::Logger logger,
              std::shared_ptr<common::disk::Discovery> discovery = nullptr,
              diskattachments::Registry* attachments = nullptr)
      : store_(&store), logger_(std::move(logger)), discovery_(std::move(discovery)), attachments_(attachments) {}

  // The backup set: the volumes a backup can take and the disks that hold
  // them, linked to each other. Takes no lock of the attachments registry.
  errs::Result<backup::VolumesAndDisks> HolisticVolumesPartitionsAndDisks() const;
  // The full inventory: every volume and disk of the host less the disks
  // the agent attached itself (and the volumes on them), enumerated under
  // the registry's read lock so that no attach or detach falls in between.
  errs::Result<backup::VolumesAndDisks> AllHolisticVolumesPartitionsAndDisks() const;

  // Identifiers of the disks, in input order, each with its partitions'.
  // A disk is known by its serial. A disk without serial, or one told apart
  // from another disk with its serial (a clone), is keyed by its serial
  // together with its product serial or else its device path; the choice is
  // kept in the store, so that a disk has one identifier whichever other
  // disks the call holds (see diskKeys). No two disks of one call share an
  // identifier. Stops at the first failure (logged) and returns it.
  errs::Result<std::vector<backup::DiskInfoWithID>> CreateOrRetrieveDiskIDs(
      const std::vector<std::shared_ptr<types::DiskInfo>>& disks) const;

  // Discovery under the read lock of the attachments registry.
  struct HostStorage {
    common::disk::DiskList disks;
    common::disk::VolumeList volumes;
  };
  errs::Result<HostStorage> discoverHostStorage(const common::slog::Logger& logger) const;

 private:
  common::disk::Discovery& discovery() const;
  errs::Result<std::vector<std::string>> diskKeys(const std::vector<std::shared_ptr<types::DiskInfo>>& disks) const;
  diskattachments::Registry& attachments() const;

  db::DB* store_;
  common::slog::Logger logger_;
  std::shared_ptr<common::disk::Discovery> discovery_;
  diskattachments::Registry* attachments_;
};

// Leaves out the disks whose numbers are in the set and the volumes whose
// first piece lies on one of them; both lists keep their order.
DiskIDMaker::HostStorage excludeSelfAttachedDisks(const common::slog::Logger& logger, common::disk::DiskList disks,
                                                  common::disk::VolumeList volumes,
                                                  const std::set<std::uint32_t>& attached);

// The volumes that received an identifier, and the whole input list (the
// inventory needs every discovered volume to find the disks).
struct VolumeIDsResult {
  std::vector<backup::VolumeInfoWithID> Kept;
  std::vector<std::shared_ptr<types::VolumeInfo>> All;
};

class VolumeIDMaker {
 public:
  explicit VolumeIDMaker(db::DB& store, common::slog::Logger logger = common::slog::Default())
      : store_(&store), logger_(std::move(logger)) {}

  // Ties each volume to the disk and partition on which it starts (or, for
  // a volume with disk extents, to each piece's partition or raw disk
  // range) and each partition to its volume, in place. Never fails: what
  // cannot be tied is logged and left unlinked.
  void MapVolumes(std::vector<backup::VolumeInfoWithID>& volumes, std::vector<backup::DiskInfoWithID>& disks) const;
  void mapVolumeWithLegacyMatching(backup::VolumeInfoWithID& v,
                                   std::map<std::uint32_t, backup::DiskInfoWithID*>& disks) const;
  void mapVolumeWithDiskExtents(backup::VolumeInfoWithID& v,
                                std::map<std::uint32_t, backup::DiskInfoWithID*>& disks) const;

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
  common::slog::Logger logger_;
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
