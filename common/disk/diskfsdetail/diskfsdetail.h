// A second look at a disk's primary GPT header: where the partition array
// lies, which the table reader keeps to itself.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/disk/diskfs/util/util.h"
#include "common/errs/errors.h"

namespace kelvo::common::disk::diskfsdetail {

class Table {
 public:
  int LogicalSectorSize = 0;
  int PhysicalSectorSize = 0;
  // Left empty and false by Read.
  std::string GUID;
  bool ProtectiveMBR = false;

  // (first byte of the primary partition array, its length in bytes).
  std::pair<std::int64_t, std::int64_t> CalculatePartitionArrayLocations() const;

 private:
  friend errs::Result<Table> Read(diskfs::util::File& file, int lss, int pss);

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

// Reads and checks the primary header (signature, revision, size, reserved
// bytes, checksum); no entry-size or array limit, no array read.
errs::Result<Table> Read(diskfs::util::File& file, int lss, int pss);

}  // namespace kelvo::common::disk::diskfsdetail
