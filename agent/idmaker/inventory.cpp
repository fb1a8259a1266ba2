// The inventory: discovery, identifiers, and the links between volumes,
// partitions and disks.
#include "agent/idmaker/idmaker.h"

namespace kelvo::agent::idmaker {

namespace disk = common::disk;

common::disk::Discovery& DiskIDMaker::discovery() const {
  return discovery_ ? *discovery_ : disk::ProcessDiscovery();
}

diskattachments::Registry& DiskIDMaker::attachments() const {
  return attachments_ ? *attachments_ : diskattachments::Default();
}

errs::Result<backup::VolumesAndDisks> DiskIDMaker::HolisticVolumesPartitionsAndDisks() const {
  bool skipEmpty = false;
  if (auto s = store_->SkipEmptyDisks(); s) {
    skipEmpty = *s;
  } else {
    logger_.Warn("Failed to get skip empty disks setting from database, defaulting to false", "error", s.error());
  }
  auto volumes = discovery().Volumes();
  if (!volumes) return std::unexpected(errs::WrapMessage("failed to discover volumes", volumes.error()));
  auto withIDs = VolumeIDMaker(*store_, logger_).CreateOrRetrieveVolumeIDs(*volumes);
  if (!withIDs) {
    return std::unexpected(errs::WrapMessage("failed to create or retrieve volume IDs", withIDs.error()));
  }
  auto disks = discovery().DisksFromVolumes(logger_, withIDs->All, skipEmpty);
  if (!disks) return std::unexpected(errs::WrapMessage("failed to discover disks from volumes", disks.error()));
  disk::AlterMBRPartitionOnDynamicDisks(logger_, *disks, withIDs->All);
  auto diskIDs = CreateOrRetrieveDiskIDs(*disks);
  if (!diskIDs) return std::unexpected(errs::WrapMessage("failed to create or retrieve disk IDs", diskIDs.error()));
  backup::VolumesAndDisks out{std::move(withIDs->Kept), std::move(*diskIDs)};
  VolumeIDMaker(*store_, logger_).MapVolumes(out.Volumes, out.Disks);
  return out;
}

errs::Result<DiskIDMaker::HostStorage> DiskIDMaker::discoverHostStorage(const common::slog::Logger& logger) const {
  auto& reg = attachments();
  reg.RLock();
  struct unlock {
    diskattachments::Registry& r;
    ~unlock() { r.RUnlock(); }
  } guard{reg};
  auto volumes = discovery().AllVolumes();
  if (!volumes) return std::unexpected(errs::WrapMessage("failed to discover volumes", volumes.error()));
  auto disks = discovery().Disks();
  if (!disks) return std::unexpected(errs::WrapMessage("failed to discover disks", disks.error()));
  return excludeSelfAttachedDisks(logger, std::move(*disks), std::move(*volumes), reg.DiskNumbers());
}

errs::Result<backup::VolumesAndDisks> DiskIDMaker::AllHolisticVolumesPartitionsAndDisks() const {
  auto host = discoverHostStorage(logger_);
  if (!host) return std::unexpected(host.error());
  auto volumes = VolumeIDMaker(*store_, logger_).CreateOrRetrieveAllVolumeIDs(host->volumes);
  if (!volumes) {
    return std::unexpected(errs::WrapMessage("failed to create or retrieve volume IDs", volumes.error()));
  }
  disk::AlterMBRPartitionOnDynamicDisks(logger_, host->disks, host->volumes);
  auto diskIDs = CreateOrRetrieveDiskIDs(host->disks);
  if (!diskIDs) return std::unexpected(errs::WrapMessage("failed to create or retrieve disk IDs", diskIDs.error()));
  backup::VolumesAndDisks out{std::move(*volumes), std::move(*diskIDs)};
  VolumeIDMaker(*store_, logger_).MapVolumes(out.Volumes, out.Disks);
  return out;
}

DiskIDMaker::HostStorage excludeSelfAttachedDisks(const common::slog::Logger& logger, disk::DiskList disks,
                                                  disk::VolumeList volumes, const std::set<std::uint32_t>& attached) {
  if (attached.empty()) return {std::move(disks), std::move(volumes)};
  DiskIDMaker::HostStorage out;
  for (auto& d : disks) {
    if (attached.contains(d->PhysicalDiskNumber)) {
      logger.Debug("Excluding self-attached disk from host enumeration", "physical_disk_number",
                   d->PhysicalDiskNumber);
      continue;
    }
    out.disks.push_back(std::move(d));
  }
  for (auto& v : volumes) {
    const std::int64_t n = v->DiskExtents.empty() ? v->PhysicalDiskNumber : v->DiskExtents.front()->PhysicalDiskNumber;
    if (n >= 0 && n <= 0xFFFFFFFF && attached.contains(static_cast<std::uint32_t>(n))) {
      logger.Debug("Excluding volume on self-attached disk from host enumeration", "volume", v->RootPath,
                   "physical_disk_number", n);
      continue;
    }
    out.volumes.push_back(std::move(v));
  }
  return out;
}

namespace {

// The first partition, extended containers aside, whose data range holds
// the position; its index in the disk's list, or -1.
int matchPartition(const backup::DiskInfoWithID& d, std::int64_t position) {
  for (size_t i = 0; i < d.Partitions.size(); ++i) {
    const auto& p = d.Partitions[i];
    if (p->PartitionRole == types::PartitionRoleExtended) continue;
    if (p->PartitionDataBytePosition <= position && position < p->PartitionDataBytePosition + p->LengthBytes) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

void VolumeIDMaker::MapVolumes(std::vector<backup::VolumeInfoWithID>& volumes,
                               std::vector<backup::DiskInfoWithID>& disks) const {
  std::map<std::uint32_t, backup::DiskInfoWithID*> index;
  for (auto& d : disks) index[d->PhysicalDiskNumber] = &d;
  logger_.Info("Mapping volumes to disks and partitions", "volume_count", volumes.size(), "disk_count", disks.size());
  for (auto& v : volumes) {
    if (!v->DiskExtents.empty()) {
      mapVolumeWithDiskExtents(v, index);
    } else {
      mapVolumeWithLegacyMatching(v, index);
    }
  }
}

void VolumeIDMaker::mapVolumeWithLegacyMatching(backup::VolumeInfoWithID& v,
                                                std::map<std::uint32_t, backup::DiskInfoWithID*>& disks) const {
  const std::int64_t n = v->PhysicalDiskNumber;
  if (n < 0) {
    logger_.Debug("No disk found for this volume", "volume", v->RootPath, v.VolumeID);
    return;
  }
  auto it = disks.find(static_cast<std::uint32_t>(n));
  if (it == disks.end()) {
    if (v->Removable) {
      logger_.Debug("While mapping volumes to disks, no disk found for removable volume", "volume", v->RootPath,
                    "physical_disk", n, v.VolumeID);
    } else {
      logger_.Error("While mapping volumes to disks, no disk found for this volume", "volume", v->RootPath,
                    "physical_disk", n, v.VolumeID);
    }
    return;
  }
  auto& d = *it->second;
  v.DiskID = d.DiskID;
  const std::int64_t start = v->StartExtentBytePosition;
  int i = matchPartition(d, start);
  if (i < 0) {
    logger_.Info("No partition found for this volume, this will cause a backup failure if this volume is included.",
                 "volume", v->RootPath, "physical_disk", n, "start_byte", start, v.VolumeID);
    return;
  }
  auto& p = d.Partitions[static_cast<size_t>(i)];
  logger_.Trace("Found matching partition for volume", "volume", v->RootPath, "physical_disk", n, "start_byte", start,
                "partition_number", i, v.VolumeID, p.PartitionID, d.DiskID);
  p.VolumeID = v.VolumeID;
  p.VolumeName = v->RootPath;
  v.PartitionID = p.PartitionID;
}

void VolumeIDMaker::mapVolumeWithDiskExtents(backup::VolumeInfoWithID& v,
                                             std::map<std::uint32_t, backup::DiskInfoWithID*>& disks) const {
  std::vector<backup::VolumeExtent> extents;
  std::int64_t offset = 0;
  for (size_t i = 0; i < v->DiskExtents.size(); ++i) {
    const auto& e = *v->DiskExtents[i];
    const int index = static_cast<int>(i);
    if (e.PhysicalDiskNumber < 0) {
      logger_.Warn("Invalid physical disk number in extent", "volume", v->RootPath, v.VolumeID, "extent_index", index,
                   "physical_disk", e.PhysicalDiskNumber);
      continue;
    }
    auto it = e.PhysicalDiskNumber > 0xFFFFFFFF ? disks.end()
                                                : disks.find(static_cast<std::uint32_t>(e.PhysicalDiskNumber));
    if (it == disks.end()) {
      logger_.Warn("Disk not found for extent", "volume", v->RootPath, v.VolumeID, "extent_index", index,
                   "physical_disk", e.PhysicalDiskNumber);
      continue;
    }
    auto& d = *it->second;
    backup::VolumeExtent x;
    x.DiskID = d.DiskID;
    x.VolumeOffsetBytes = offset;
    x.BackingOffsetBytes = e.StartBytePosition;
    x.LengthBytes = static_cast<std::uint64_t>(e.LengthBytes);
    x.ExtentIndex = index;
    int pi = matchPartition(d, e.StartBytePosition);
    if (pi >= 0) {
      auto& p = d.Partitions[static_cast<size_t>(pi)];
      p.VolumeID = v.VolumeID;
      p.VolumeName = v->RootPath;
      if (!v->VGName.empty()) p->VGName = v->VGName;
      x.BackingKind = "partition";
      x.PartitionID = p.PartitionID;
      logger_.Trace("Mapped extent for volume", "volume", v->RootPath, v.VolumeID, "extent_index", index,
                    p.PartitionID, d.DiskID, "start_byte", e.StartBytePosition, "length", e.LengthBytes);
    } else {
      logger_.Debug("No partition found for extent, using raw disk", "volume", v->RootPath, v.VolumeID,
                    "extent_index", index, "physical_disk", e.PhysicalDiskNumber, "start_byte", e.StartBytePosition);
      x.BackingKind = "disk";
    }
    extents.push_back(std::move(x));
    offset += e.LengthBytes;
  }
  if (extents.empty()) {
    logger_.Warn("No extents could be mapped for multi-extent volume", "volume", v->RootPath, v.VolumeID);
    return;
  }
  v.DiskID = extents.front().DiskID;
  v.PartitionID = extents.front().PartitionID;
  auto withIDs = ExtentIDMaker(*store_).CreateOrRetrieveExtentIDs(v.VolumeID, extents);
  if (!withIDs) {
    logger_.Error("Failed to create extent IDs for volume", "volume", v->RootPath, v.VolumeID, "error",
                  withIDs.error());
    return;
  }
  v.Extents = std::move(*withIDs);
  logger_.Info("Mapped multi-extent volume", "volume", v->RootPath, v.VolumeID, "extent_count", v.Extents.size());
}

}  // namespace kelvo::agent::idmaker
