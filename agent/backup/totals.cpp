// Stage 7, "Updating disk and volume totals": before any byte is read, the
// bytes each volume and disk will process and the holes each will punch,
// so that status reports show progress against a total. The stage never
// fails: a total that cannot be worked out is estimated (used bytes) or
// left at 0 (holes).
#include <algorithm>

#include "agent/backup/stages.h"
#include "agent/blk/range.h"

namespace kelvo::agent::backup {

namespace {

// Sums length x cluster over a ranger to its end.
errs::Result<std::pair<std::int64_t, std::int64_t>> totalsWalk(blk::Ranger& ranger, std::uint64_t cluster) {
  std::int64_t bytes = 0, count = 0;
  for (;;) {
    auto r = ranger.Next();
    if (!r) {
      if (errs::Is(r.error(), errs::EndOfFile())) break;
      return std::unexpected(errs::WrapMessage("error getting next free block", r.error()));
    }
    if (!*r) break;
    bytes += static_cast<std::int64_t>((*r)->Length * cluster);
    ++count;
  }
  return std::pair{bytes, count};
}

}  // namespace

errs::Result<std::int64_t> volumeUsedBytes(Backup& b, const snapshotVolume& sv) {
  const backupVolume& v = *sv.volume;
  b.logger().Debug("Getting volume used bytes", v.volumeID);
  if (!v.info.VolumeInfo) return std::unexpected(errs::New("volume has no volume information", v.volumeID));
  if (!sv.freeClusters) return std::unexpected(errs::New("volume has no allocation bitmap", v.volumeID));
  auto rangers = excludedFileRangers(b, sv);
  rangers.push_back(sv.freeClusters());
  // The files' clusters and the free ones count only within the volume.
  auto free = clipToVolume(std::make_shared<blk::MultiRanger>(std::move(rangers)), v);
  auto walked = totalsWalk(*free, v.info->BlockSize);
  if (!walked) return std::unexpected(walked.error());
  const std::int64_t used = static_cast<std::int64_t>(v.info->Size) - walked->first;
  b.logger().Debug("Found used size of volume using bitmap", v.volumeID, "used_size", used);
  return used;
}

errs::Result<std::pair<std::int64_t, std::int64_t>> volumeHolePunchSizes(const snapshotVolume& sv) {
  auto ranger = newHolePunchRanger(sv);
  if (!ranger || !sv.volume->info.VolumeInfo) {
    return std::unexpected(errs::New("volume has no allocation bitmap", sv.volume->volumeID));
  }
  return totalsWalk(*ranger, sv.volume->info->BlockSize);
}

errs::Status updateDiskAndVolumesBytesTotal(Backup& b, const sync::Context&) {
  const auto disks = b.disks();
  for (const auto& sv : b.snapshotVolumes()) {
    backupVolume& v = *sv->volume;
    {
      std::shared_lock lock(v.mu);
      if (!v.validForTransfer) continue;
    }
    std::int64_t total = 0;
    if (auto used = volumeUsedBytes(b, *sv); used) {
      total = *used;
    } else {
      b.logger().Warn("Error finding volume total used bytes, falling back to estimate", used.error(), v.volumeID);
      if (v.info.VolumeInfo) total = static_cast<std::int64_t>(v.info->Size) - static_cast<std::int64_t>(v.info->FreeSize);
    }
    // The NTFS backup boot sector is sent after the volume, from its disk.
    if (v.info.VolumeInfo && v.info->FileSystem.String() == "NTFS") {
      for (const auto& d : disks) {
        if (d->info.DiskID == v.info.PrimaryDiskID() && d->info.DiskInfo) {
          total += d->info->LogicalBlockSize;
          break;
        }
      }
    }
    std::int64_t holeBytes = 0, holeCount = 0;
    if (auto holes = volumeHolePunchSizes(*sv); holes) {
      std::tie(holeBytes, holeCount) = *holes;
    } else {
      b.logger().Warn("Error finding volume hole punch sizes", holes.error(), v.volumeID);
    }
    std::unique_lock lock(v.mu);
    v.bytesTotal = total;
    v.holePunchBytesTotal = holeBytes;
    v.holePunchCountTotal = holeCount;
  }

  const auto volumes = b.volumes();
  for (const auto& d : disks) {
    std::int64_t size = determinePrePartitionEndOffset(b, d->info);
    if (d->info.DiskInfo && d->info->PartitionLayout == common::disk::types::PartitionLayoutGPT) {
      size += d->info->GPTSpace;
    }
    for (const auto& p : d->info.Partitions) {
      if (!p.PartitionInfo || p->PartitionRole == common::disk::types::PartitionRoleExtended) continue;
      if (b.request().BackupRequestV2 || p.PrimaryVolumeID().Empty()) size += p->LengthBytes;
    }
    std::int64_t holeBytes = 0, holeCount = 0;
    for (const auto& v : volumes) {
      if (v->info.PrimaryDiskID() != d->info.DiskID) continue;
      std::shared_lock lock(v->mu);
      if (!v->validForTransfer) continue;
      size += v->bytesTotal;
      holeBytes += v->holePunchBytesTotal;
      holeCount += v->holePunchCountTotal;
    }
    std::unique_lock lock(d->mu);
    d->bytesTotal = size;
    d->holePunchBytesTotal = holeBytes;
    d->holePunchCountTotal = holeCount;
  }
  return {};
}

}  // namespace kelvo::agent::backup
