#include <fmt/format.h>

#include <set>

#include "common/disk/diskfs/partition/gpt/gpt.h"
#include "common/disk/mbr.h"

namespace kelvo::common::disk {

errs::Result<std::shared_ptr<diskfs::partition::Table>> partitionRead(diskfs::util::File& file, int lbs, int pbs) {
  auto mbr = mbrRead(file, 0, lbs, pbs);
  if (mbr && (mbr->Partitions.empty() || mbr->Partitions[0]->Type != 0xEE)) {
    return std::make_shared<Table>(std::move(*mbr));
  }
  auto gpt = diskfs::partition::gpt::Read(file, lbs, pbs);
  if (gpt) return std::make_shared<diskfs::partition::gpt::Table>(std::move(*gpt));
  return std::unexpected(errs::Plain("unknown disk partition type"));
}

errs::Result<std::shared_ptr<diskfs::partition::Table>> getPartitionTable(diskfs::disk::Disk& d) {
  if (!d.File) return std::unexpected(errs::Plain("unknown disk partition type"));
  auto t = partitionRead(*d.File, static_cast<int>(d.LogicalBlocksize), static_cast<int>(d.PhysicalBlocksize));
  if (t) d.Table = *t;
  return t;
}

errs::Status addExtendedPartitions(diskfs::util::File& file, const Partition& ext,
                                   const std::shared_ptr<types::DiskInfo>& disk) {
  auto sectorOf = [](const Partition& p) -> std::int64_t { return p.sectorSizes().second; };
  const std::int64_t base = std::int64_t{ext.Start} * sectorOf(ext);
  std::int64_t offset = base;
  std::uint64_t number = 5;
  // A link back to a record already read would list the same partitions
  // again on every turn: the chain ends there.
  std::set<std::int64_t> seen;
  for (int i = 0; i < maxLogicalPartitions && seen.insert(offset).second; ++i) {
    auto ebr = mbrRead(file, offset, static_cast<int>(disk->LogicalBlockSize),
                       static_cast<int>(disk->PhysicalBlockSize));
    if (!ebr) return std::unexpected(errs::WrapMessage("error reading EBR from file", ebr.error()));
    const Partition& logical = *ebr->Partitions[0];
    const Partition& link = *ebr->Partitions[1];
    auto p = std::make_shared<types::PartitionInfo>();
    p->PhysicalDiskNumber = disk->PhysicalDiskNumber;
    p->PartitionCode = logical.Type;
    p->PartitionType = std::to_string(logical.Type);
    p->PartitionRole = types::PartitionRoleLogical;
    p->StartBytePosition = offset;
    p->PartitionDataBytePosition = offset + std::int64_t{logical.Start} * sectorOf(logical);
    p->LengthBytes = std::int64_t{logical.Size} * sectorOf(logical);
    p->PartitionNumber = number;
    p->Disk = disk;
    if (p->LengthBytes > 0) {
      disk->Partitions.push_back(std::move(p));
      ++number;
    }
    if (link.Start == 0 && link.Size == 0) return {};
    offset = base + std::int64_t{link.Start} * sectorOf(link);
  }
  return std::unexpected(errs::NewCode("", "extended partition chain did not terminate", "max_logical_partitions",
                                       maxLogicalPartitions));
}

}  // namespace kelvo::common::disk
