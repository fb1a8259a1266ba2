// A partition table of either kind (MBR or GPT).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/disk/diskfs/partition/part/part.h"
#include "common/disk/diskfs/util/util.h"
#include "common/errs/errors.h"

namespace kelvo::common::disk::diskfs::partition {

class Table {
 public:
  virtual ~Table() = default;
  // The entries as generic partitions, in table order.
  virtual std::vector<std::shared_ptr<part::Partition>> GetPartitions() const = 0;
  // Adapts the table to a disk of this size in bytes (in memory only).
  virtual errs::Status Repair(std::int64_t diskSize) = 0;
  // "mbr" or "gpt".
  virtual std::string Type() const = 0;
  virtual std::string UUID() const = 0;
  virtual errs::Status Verify(util::File& file, std::int64_t diskSize) = 0;
  virtual errs::Status Write(util::File& file, std::int64_t diskSize) = 0;
};

}  // namespace kelvo::common::disk::diskfs::partition
