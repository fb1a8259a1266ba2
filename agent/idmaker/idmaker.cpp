#include "agent/idmaker/idmaker.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace kelvo::agent::idmaker {

namespace id = common::id;
namespace slog = common::slog;
namespace sqldb = common::db;

namespace {

// The key of a disk that cannot go by its serial alone: the serial with the
// product serial, or with the device path when the disk reports none. The
// derived forms contain "|", which no serial that discovery produces does.
std::string derivedKey(const types::DiskInfo& d) {
  return d.ProductSerial.empty() ? d.Serial + "|device:" + d.Device : d.Serial + "|product:" + d.ProductSerial;
}

}  // namespace

// The store keys of the disks of one call. A disk's key must not depend on
// which other disks the call holds (the backup set holds only the disks of
// backup volumes, the full inventory all of them), nor change as a disk with
// the same serial (an offline clone) comes and goes. So the choice is made
// once and kept in the store:
//   - a disk without serial always goes by its derived key;
//   - a disk whose derived key has a row was once told apart from another
//     disk with its serial: it keeps going by that derived key, alone or not;
//   - of the other disks, one that is alone with its serial in the call goes
//     by the serial; when several share it, the one the serial's row was
//     recorded for (same device path) keeps the serial, else the one with
//     the lowest disk number, and the others take their derived keys (rows
//     written now, so the choice holds from then on).
// A key still taken (two disks with one serial and one product serial, or
// input that repeats a device path) falls back to the device path, then gets
// "#2", "#3", ..., so no two disks of a call ever share a key.
errs::Result<std::vector<std::string>> DiskIDMaker::diskKeys(
    const std::vector<std::shared_ptr<types::DiskInfo>>& disks) const {
  std::vector<std::string> keys(disks.size());
  std::map<std::string, std::vector<size_t>> open;  // serial -> disks still to decide
  for (size_t i = 0; i < disks.size(); ++i) {
    const auto& d = *disks[i];
    if (d.Serial.empty()) {
      keys[i] = derivedKey(d);
      continue;
    }
    auto known = store_->DiskIDBySerial(derivedKey(d));
    if (known) {
      keys[i] = derivedKey(d);
      continue;
    }
    if (!errs::Is(known.error(), sqldb::ErrNoRows())) {
      logger_.Error("Error getting disk id from database", "disk_serial", derivedKey(d), "error", known.error());
      return std::unexpected(known.error());
    }
    open[d.Serial].push_back(i);
  }
  for (const auto& [serial, group] : open) {
    size_t owner = group.front();
    if (group.size() > 1) {
      auto recorded = store_->DiskPrettyNameBySerial(serial);
      if (!recorded && !errs::Is(recorded.error(), sqldb::ErrNoRows())) {
        logger_.Error("Error getting disk id from database", "disk_serial", serial, "error", recorded.error());
        return std::unexpected(recorded.error());
      }
      std::optional<size_t> sameDevice;
      for (size_t i : group) {
        if (disks[i]->PhysicalDiskNumber < disks[owner]->PhysicalDiskNumber) owner = i;
        if (recorded && disks[i]->Device == *recorded) sameDevice = sameDevice ? SIZE_MAX : i;
      }
      if (sameDevice && *sameDevice != SIZE_MAX) owner = *sameDevice;
    }
    for (size_t i : group) keys[i] = i == owner ? serial : derivedKey(*disks[i]);
  }
  // Distinct keys, decided in disk-number order so that the input order
  // plays no part.
  std::vector<size_t> order(disks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return disks[a]->PhysicalDiskNumber < disks[b]->PhysicalDiskNumber;
  });
  std::set<std::string> taken;
  for (size_t i : order) {
    std::string key = keys[i];
    if (taken.contains(key)) key = disks[i]->Serial + "|device:" + disks[i]->Device;
    std::string unique = key;
    for (int n = 2; taken.contains(unique); ++n) unique = key + "#" + std::to_string(n);
    taken.insert(unique);
    keys[i] = std::move(unique);
  }
  return keys;
}

errs::Result<std::vector<backup::DiskInfoWithID>> DiskIDMaker::CreateOrRetrieveDiskIDs(
    const std::vector<std::shared_ptr<types::DiskInfo>>& disks) const {
  std::vector<backup::DiskInfoWithID> out;
  if (disks.empty()) return out;
  auto keys = diskKeys(disks);
  if (!keys) return std::unexpected(keys.error());
  PartitionIDMaker partitions(*store_);
  for (size_t i = 0; i < disks.size(); ++i) {
    const auto& disk = disks[i];
    const std::string& key = (*keys)[i];
    if (disk->Serial.empty()) {
      logger_.Warn("Disk has no serial number, cannot assign stable disk ID", "device", disk->Device);
    }
    std::optional<id::DiskID> drawn;
    auto got = store_->CreateOrRetrieveDiskID(key, disk->Device, [&] {
      drawn = id::NewDiskID();
      return *drawn;
    });
    if (!got) {
      if (drawn) {
        logger_.Error("Unable to store new disk id in database", "diskID", drawn->Text(), "disk_serial", key,
                      "error", got.error());
      } else {
        logger_.Error("Error getting disk id from database", "disk_serial", key, "error", got.error());
      }
      return std::unexpected(got.error());
    }
    auto diskID = id::ParseDiskID(got->ID.Text());
    if (!diskID) {
      logger_.Error("Error parsing disk id from database", "disk id", got->ID.Text(), "error", diskID.error());
      return std::unexpected(diskID.error());
    }
    auto parts = partitions.CreateOrRetrievePartitionIDs(disk->Partitions, key);
    if (!parts) return std::unexpected(parts.error());
    out.push_back(backup::DiskInfoWithID{disk, std::move(*diskID), std::move(*parts), {}});
  }
  return out;
}

errs::Result<std::vector<backup::PartitionInfoWithID>> PartitionIDMaker::CreateOrRetrievePartitionIDs(
    const std::vector<std::shared_ptr<types::PartitionInfo>>& partitions, const std::string& diskSerial) const {
  std::vector<backup::PartitionInfoWithID> out;
  auto logger = slog::Default();
  for (const auto& p : partitions) {
    const auto physicalDisk = static_cast<std::int32_t>(p->PhysicalDiskNumber);
    const std::int64_t startByte = p->PartitionDataBytePosition;
    std::optional<id::PartitionID> drawn;
    auto got = store_->CreateOrRetrievePartitionID(diskSerial, startByte, physicalDisk, [&] {
      drawn = id::NewPartitionID();
      return *drawn;
    });
    if (!got) {
      if (drawn) {
        logger.Error("Unable to store new partition id in database", "partitionID", drawn->Text(), "physical disk",
                     p->PhysicalDiskNumber, "start byte", startByte, "disk serial", diskSerial, "error", got.error());
      } else {
        logger.Error("Error getting partition id from database", "physical disk", p->PhysicalDiskNumber,
                     "start byte", startByte, "disk_serial", diskSerial, "error", got.error());
      }
      return std::unexpected(got.error());
    }
    auto partitionID = id::ParsePartitionID(got->ID.Text());
    if (!partitionID) {
      logger.Error("Error parsing partition id from database", "partition id", got->ID.Text(), "error",
                   partitionID.error());
      return std::unexpected(partitionID.error());
    }
    backup::PartitionInfoWithID withID;
    withID.PartitionInfo = p;
    withID.PartitionID = std::move(*partitionID);
    out.push_back(std::move(withID));
  }
  return out;
}

errs::Result<VolumeIDsResult> VolumeIDMaker::CreateOrRetrieveVolumeIDs(
    const std::vector<std::shared_ptr<types::VolumeInfo>>& volumes) const {
  return createOrRetrieveVolumeIDsInternal(volumes, true);
}

errs::Result<std::vector<backup::VolumeInfoWithID>> VolumeIDMaker::CreateOrRetrieveAllVolumeIDs(
    const std::vector<std::shared_ptr<types::VolumeInfo>>& volumes) const {
  return createOrRetrieveVolumeIDsInternal(volumes, false).Kept;
}

VolumeIDsResult VolumeIDMaker::createOrRetrieveVolumeIDsInternal(
    const std::vector<std::shared_ptr<types::VolumeInfo>>& volumes, bool filterUnrecognized) const {
  VolumeIDsResult result{{}, volumes};
  auto logger = slog::Default();
  for (const auto& v : volumes) {
    if (v->GUID.empty()) continue;
    std::optional<id::VolumeID> drawn;
    auto got = store_->CreateOrRetrieveVolumeID(v->GUID, v->RootPath, v->Size, [&] {
      drawn = id::NewVolumeID();
      return *drawn;
    });
    if (!got) {
      if (drawn) {
        // Nothing was recorded (the transaction rolled back), so reporting
        // the drawn identifier would name the volume by an identifier that
        // the next enumeration replaces: the volume is left out instead.
        logger.Error("Unable to store new volume id in database, volume will skipped", "volume_id", drawn->Text(),
                     "volume_GUID", v->GUID, "volume", v->GUID, "error", got.error());
        v->RootPathValid = false;
      } else {
        logger.Error("Error getting volume id from database, volume will be skipped", "volume", v->GUID, "error",
                     got.error());
      }
      continue;
    }
    auto volumeID = id::ParseVolumeID(got->ID.Text());
    if (!volumeID) {
      logger.Error("Error parsing volume id from database, volume will be skipped", "volume id", got->ID.Text(),
                   "volume", v->GUID, "error", volumeID.error());
      v->RootPathValid = false;
      continue;
    }
    if (filterUnrecognized && !v->FileSystemRecognized) continue;
    backup::VolumeInfoWithID withID;
    withID.VolumeInfo = v;
    withID.VolumeID = std::move(*volumeID);
    result.Kept.push_back(std::move(withID));
  }
  return result;
}

errs::Result<std::vector<backup::VolumeExtent>> ExtentIDMaker::CreateOrRetrieveExtentIDs(
    const id::VolumeID& volumeID, const std::vector<backup::VolumeExtent>& extents) const {
  std::vector<backup::VolumeExtent> out;
  auto logger = slog::Default();
  for (const auto& e : extents) {
    db::ExtentRecord record;
    record.PartitionID = e.PartitionID;
    record.DiskID = e.DiskID;
    record.BackingKind = e.BackingKind;
    record.VolumeOffsetBytes = e.VolumeOffsetBytes;
    record.BackingOffsetBytes = e.BackingOffsetBytes;
    record.ExtentSizeBytes = static_cast<std::int64_t>(e.LengthBytes);
    record.ExtentOrder = e.ExtentIndex;
    std::optional<id::ExtentID> drawn;
    auto got = store_->CreateOrRetrieveExtentID(volumeID, record, [&] {
      drawn = id::NewExtentID();
      return *drawn;
    });
    if (!got) {
      if (drawn) {
        logger.Error("Unable to store new extent ID in database", "extent_id", drawn->Text(), "volume_id",
                     volumeID.Text(), "partition_id", e.PartitionID.Text(), "extent_order", e.ExtentIndex, "error",
                     got.error());
      } else {
        logger.Error("Error getting extent ID from database", "volume_id", volumeID.Text(), "extent_order",
                     e.ExtentIndex, "error", got.error());
      }
      return std::unexpected(got.error());
    }
    auto extentID = id::ParseExtentID(got->ID.Text());
    if (!extentID) {
      logger.Error("Error parsing extent ID from database", "extent_id", got->ID.Text(), "error", extentID.error());
      return std::unexpected(extentID.error());
    }
    backup::VolumeExtent withID = e;
    withID.ExtentID = std::move(*extentID);
    out.push_back(std::move(withID));
  }
  return out;
}

}  // namespace kelvo::agent::idmaker
