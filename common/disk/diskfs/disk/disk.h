// An open disk as the partition-table readers see it.
#pragma once

#include <cstdint>
#include <memory>

#include "common/disk/diskfs/partition/partition.h"
#include "common/disk/diskfs/util/util.h"

namespace kelvo::common::disk::diskfs::disk {

enum class Type { File = 0, Device = 1 };

struct Disk {
  std::shared_ptr<util::File> File;
  disk::Type Type = Type::File;
  // Bytes.
  std::int64_t Size = 0;
  std::int64_t LogicalBlocksize = 0;
  std::int64_t PhysicalBlocksize = 0;
  // The partition table once read, either kind.
  std::shared_ptr<partition::Table> Table;
  bool Writable = false;
  bool DefaultBlocks = false;
};

}  // namespace kelvo::common::disk::diskfs::disk
