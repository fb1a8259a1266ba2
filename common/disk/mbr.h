// The classic master boot record partition table, the chain of extended
// boot records that holds the logical partitions, and the choice between
// MBR and GPT for a disk.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/disk/diskfs/disk/disk.h"
#include "common/disk/diskfs/partition/part/part.h"
#include "common/disk/diskfs/partition/partition.h"
#include "common/disk/diskfs/util/util.h"
#include "common/disk/types/types.h"
#include "common/errs/errors.h"

namespace kelvo::common::disk {

inline constexpr int mbrSize = 512;
inline constexpr int partitionEntriesStart = 446;
inline constexpr int partitionEntriesCount = 4;
inline constexpr int partitionEntrySize = 16;
inline constexpr int signatureStart = 510;
inline constexpr int partitionTableUUIDStart = 440;
inline constexpr int partitionTableUUIDEnd = 444;
// The sector size assumed when a table carries none.
inline constexpr int logicalSectorSize = 512;
inline constexpr int physicalSectorSize = 512;
// The bound of the extended boot record chain.
inline constexpr int maxLogicalPartitions = 128;

class Partition final : public diskfs::partition::part::Partition {
 public:
  bool Bootable = false;
  std::uint8_t Type = 0;
  // First sector and number of sectors.
  std::uint32_t Start = 0;
  std::uint32_t Size = 0;
  // Raw CHS bytes: kept and written back as they are.
  std::uint8_t StartCylinder = 0, StartHead = 0, StartSector = 0;
  std::uint8_t EndCylinder = 0, EndHead = 0, EndSector = 0;
  // The slot 1 to 4.
  int Number = 0;

  std::int64_t GetSize() const override;
  std::int64_t GetStart() const override;
  bool IsBootable() const override { return Bootable; }
  errs::Result<std::int64_t> ReadContents(diskfs::util::File& file, const diskfs::util::Writer& out) override;
  std::string UUID() const override { return partitionUUID_; }
  errs::Result<std::uint64_t> WriteContents(diskfs::util::File& file, const diskfs::util::Reader& in) override;

  bool Equal(const Partition* other) const;
  std::array<std::uint8_t, partitionEntrySize> toBytes() const;
  // (physical, logical) sector sizes, each 512 when unset.
  std::pair<int, int> sectorSizes() const;

 private:
  friend errs::Result<std::shared_ptr<Partition>> partitionFromBytes(std::span<const std::uint8_t> b, int lss,
                                                                     int pss);
  friend class Table;
  friend errs::Result<class Table> tableFromBytes(std::span<const std::uint8_t> b, int lss, int pss);
  int logicalSectorSize_ = 0;
  int physicalSectorSize_ = 0;
  std::string partitionUUID_;
};

class Table final : public diskfs::partition::Table {
 public:
  // Always the four slots after reading, empty ones included.
  std::vector<std::shared_ptr<Partition>> Partitions;
  int LogicalSectorSize = 0;
  int PhysicalSectorSize = 0;

  std::vector<std::shared_ptr<diskfs::partition::part::Partition>> GetPartitions() const override;
  errs::Status Repair(std::int64_t) override { return {}; }
  std::string Type() const override { return "mbr"; }
  std::string UUID() const override { return partitionTableUUID_; }
  errs::Status Verify(diskfs::util::File&, std::int64_t) override { return {}; }
  // Writes the four entries and the boot signature (66 bytes at 446); the
  // boot code and the disk signature stay as they are on disk.
  errs::Status Write(diskfs::util::File& file, std::int64_t diskSize) override;

  bool Equal(const Table* other) const;
  std::array<std::uint8_t, 66> toBytes() const;

 private:
  friend errs::Result<Table> tableFromBytes(std::span<const std::uint8_t> b, int lss, int pss);
  // The disk signature in lower-case hexadecimal without leading zeros.
  std::string partitionTableUUID_;
};

// Reads one MBR or EBR at a byte offset.
errs::Result<Table> mbrRead(diskfs::util::File& file, std::int64_t offset, int lbs, int pbs);
errs::Result<Table> tableFromBytes(std::span<const std::uint8_t> b, int lss, int pss);
errs::Result<std::shared_ptr<Partition>> partitionFromBytes(std::span<const std::uint8_t> b, int lss, int pss);

// The disk's table: MBR unless the MBR is unreadable or its first slot is a
// GPT protective entry, then GPT; "unknown disk partition type" when
// neither reads.
errs::Result<std::shared_ptr<diskfs::partition::Table>> partitionRead(diskfs::util::File& file, int lbs, int pbs);
// partitionRead on the disk's file and block sizes; keeps the table in the
// disk.
errs::Result<std::shared_ptr<diskfs::partition::Table>> getPartitionTable(diskfs::disk::Disk& d);

// Walks the extended boot records of an extended partition and appends its
// logical partitions (numbered from 5) to the disk record. A chain that
// links back to a record already read, or that is longer than
// maxLogicalPartitions, fails with "extended partition chain did not
// terminate"; an unreadable record fails too. The partitions found before
// the failure stay in the disk record.
errs::Status addExtendedPartitions(diskfs::util::File& file, const Partition& ext,
                                   const std::shared_ptr<types::DiskInfo>& disk);

}  // namespace kelvo::common::disk
