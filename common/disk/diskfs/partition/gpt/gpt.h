// The GUID partition table: reading (both checksums, a bounded entry array),
// writing with a protective MBR, verifying the backup header, adapting the
// table's end to another disk size, and one partition's contents.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/disk/diskfs/partition/part/part.h"
#include "common/disk/diskfs/partition/partition.h"
#include "common/disk/diskfs/util/util.h"
#include "common/errs/errors.h"

namespace kelvo::common::disk::diskfs::partition::gpt {

// The type GUID text of an unused entry.
inline constexpr std::string_view emptyPartitionType = "00000000-0000-0000-0000-000000000000";
// Every entry array is read in one request of at most this many bytes.
inline constexpr std::uint64_t maxPartitionArrayBytes = 1048576;
inline constexpr std::uint32_t partitionEntryBytes = 128;
inline constexpr int headerBytes = 92;
inline constexpr int maxNameCodeUnits = 36;

class Table;

class Partition final : public part::Partition {
 public:
  // First and last LBA (inclusive).
  std::uint64_t Start = 0;
  std::uint64_t End = 0;
  // Length in bytes.
  std::uint64_t Size = 0;
  // Type GUID text; emptyPartitionType marks an unused entry.
  std::string Type;
  std::string Name;
  // Unique partition GUID text.
  std::string GUID;
  std::uint64_t Attributes = 0;
  // 1-based slot in the entry array.
  int Number = 0;

  std::int64_t GetSize() const override { return static_cast<std::int64_t>(Size); }
  std::int64_t GetStart() const override;
  bool IsBootable() const override;
  errs::Result<std::int64_t> ReadContents(util::File& file, const util::Writer& out) override;
  std::string UUID() const override { return GUID; }
  errs::Result<std::uint64_t> WriteContents(util::File& file, const util::Reader& in) override;

  void Expand(std::uint64_t sectors);
  bool Equal(const Partition* other) const;
  // The 128-byte entry.
  errs::Result<std::vector<char>> toBytes() const;

 private:
  friend class Table;
  friend errs::Result<std::shared_ptr<Partition>> partitionFromBytes(std::span<const std::uint8_t> b, int lss,
                                                                     int pss);
  bool empty() const { return Type == emptyPartitionType; }
  errs::Status initEntry(std::uint64_t sectorSize, std::uint64_t proposedStart);

  int logicalSectorSize_ = 0;
  int physicalSectorSize_ = 0;
};

// Parses one entry; none (a null pointer) for an unused one.
errs::Result<std::shared_ptr<Partition>> partitionFromBytes(std::span<const std::uint8_t> b, int lss, int pss);

class Table final : public partition::Table {
 public:
  // The used entries, in array order.
  std::vector<std::shared_ptr<Partition>> Partitions;
  int LogicalSectorSize = 0;
  int PhysicalSectorSize = 0;
  // Disk GUID text.
  std::string GUID;
  bool ProtectiveMBR = false;

  std::vector<std::shared_ptr<part::Partition>> GetPartitions() const override;
  errs::Status Repair(std::int64_t diskSize) override;
  void Resize(std::int64_t diskSize);
  std::string Type() const override { return "gpt"; }
  std::string UUID() const override { return GUID; }
  errs::Status Verify(util::File& file, std::int64_t diskSize) override;
  errs::Status Write(util::File& file, std::int64_t diskSize) override;

  std::int64_t TotalSize() const;
  std::uint64_t LastDataSector() const { return lastDataSector_; }
  bool Equal(const Table* other) const;

 private:
  friend errs::Result<Table> readGPTHeader(std::span<const std::uint8_t> b);
  friend errs::Result<Table> tableFromBytes(std::span<const std::uint8_t> b, int lss, int pss);
  friend errs::Result<Table> Read(util::File& file, int lss, int pss);

  errs::Status initTable(std::int64_t diskSize);
  std::uint64_t arraySectors() const;
  errs::Result<std::vector<char>> toPartitionArrayBytes();
  errs::Result<std::vector<char>> toGPTBytes(bool primary);

  std::uint32_t partitionArraySize_ = 0;
  std::uint32_t partitionEntrySize_ = 0;
  std::uint64_t partitionFirstLBA_ = 0;
  std::uint32_t partitionEntryChecksum_ = 0;
  std::uint64_t primaryHeader_ = 0;
  std::uint64_t secondaryHeader_ = 0;
  std::uint64_t firstDataSector_ = 0;
  std::uint64_t lastDataSector_ = 0;
  bool initialized_ = false;
};

// Reads the primary header (LBA 1) and entry array of a disk.
errs::Result<Table> Read(util::File& file, int lss, int pss);
// The header checks on one block.
// The checks every reader of a GPT header makes before trusting a field:
// room for the header, signature, revision, header size, reserved bytes
// and the header CRC, each failing with its own text.
errs::Status CheckHeader(std::span<const std::uint8_t> b);
errs::Result<Table> readGPTHeader(std::span<const std::uint8_t> b);
// The first two blocks: protective MBR and primary header.
errs::Result<Table> tableFromBytes(std::span<const std::uint8_t> b, int lss, int pss);
// Whether the first block holds a protective MBR for a disk whose backup
// header lies at secondaryHeader. Never an error.
bool readProtectiveMBR(std::span<const std::uint8_t> b, std::uint64_t secondaryHeader);

}  // namespace kelvo::common::disk::diskfs::partition::gpt
