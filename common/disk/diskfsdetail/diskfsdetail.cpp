#include "common/disk/diskfsdetail/diskfsdetail.h"

#include <fmt/format.h>

#include <vector>

#include "common/disk/diskfs/partition/gpt/gpt.h"
#include "common/disk/diskfs/util/le.h"

namespace kelvo::common::disk::diskfsdetail {

namespace {

using diskfs::util::GetLE;

errs::Err plain(std::string s) { return errs::Plain(std::move(s)); }

}  // namespace

errs::Result<Table> Read(diskfs::util::File& file, int lss, int pss) {
  if (lss <= 0) {
    return std::unexpected(plain(fmt::format("read only 0 bytes of GPT from file instead of expected {}", 2 * lss)));
  }
  std::vector<char> buf(2 * static_cast<size_t>(lss));
  auto n = file.ReadAt(buf, 0);
  if (!n) return std::unexpected(diskfs::util::Errorf("error reading GPT from file: ", n.error()));
  if (*n != buf.size()) {
    return std::unexpected(
        plain(fmt::format("read only {} bytes of GPT from file instead of expected {}", *n, buf.size())));
  }
  auto b = diskfs::util::Bytes(std::span<const char>(buf)).subspan(static_cast<size_t>(lss));
  if (auto s = diskfs::partition::gpt::CheckHeader(b); !s) return std::unexpected(diskfs::util::Errorf("error reading GPT table: ", s.error()));
  Table t;
  t.primaryHeader_ = GetLE<std::uint64_t>(b, 24);
  t.secondaryHeader_ = GetLE<std::uint64_t>(b, 32);
  t.firstDataSector_ = GetLE<std::uint64_t>(b, 40);
  t.lastDataSector_ = GetLE<std::uint64_t>(b, 48);
  t.partitionFirstLBA_ = GetLE<std::uint64_t>(b, 72);
  t.partitionArraySize_ = GetLE<std::uint32_t>(b, 80);
  t.partitionEntrySize_ = GetLE<std::uint32_t>(b, 84);
  t.partitionEntryChecksum_ = GetLE<std::uint32_t>(b, 88);
  t.LogicalSectorSize = lss;
  t.PhysicalSectorSize = pss;
  t.initialized_ = true;
  return t;
}

std::pair<std::int64_t, std::int64_t> Table::CalculatePartitionArrayLocations() const {
  return {static_cast<std::int64_t>(partitionFirstLBA_ * static_cast<std::uint64_t>(LogicalSectorSize)),
          static_cast<std::int64_t>(std::uint64_t{partitionArraySize_} * partitionEntrySize_)};
}

}  // namespace kelvo::common::disk::diskfsdetail
