// One partition of a partition table, of either table kind.
#pragma once

#include <cstdint>
#include <string>

#include "common/disk/diskfs/util/util.h"
#include "common/errs/errors.h"

namespace kelvo::common::disk::diskfs::partition::part {

class Partition {
 public:
  virtual ~Partition() = default;
  // Length in bytes.
  virtual std::int64_t GetSize() const = 0;
  // First byte on the disk.
  virtual std::int64_t GetStart() const = 0;
  virtual bool IsBootable() const = 0;
  // Copies the partition's bytes from the disk to the writer; the count
  // passed on, also with an error.
  virtual errs::Result<std::int64_t> ReadContents(util::File& file, const util::Writer& out) = 0;
  virtual std::string UUID() const = 0;
  // Fills the partition from the reader; the count written.
  virtual errs::Result<std::uint64_t> WriteContents(util::File& file, const util::Reader& in) = 0;
};

}  // namespace kelvo::common::disk::diskfs::partition::part
