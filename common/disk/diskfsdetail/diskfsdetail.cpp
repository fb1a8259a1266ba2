#include "common/disk/diskfsdetail/diskfsdetail.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "common/disk/diskfs/util/le.h"

namespace kelvo::common::disk::diskfsdetail {

namespace {

using diskfs::util::ByteList;
using diskfs::util::GetLE;

constexpr int headerBytes = 92;

errs::Err plain(std::string s) { return errs::Plain(std::move(s)); }

errs::Status checkHeader(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t signature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
  static constexpr std::uint8_t revision[4] = {0x00, 0x00, 0x01, 0x00};
  if (b.size() < static_cast<size_t>(headerBytes)) {
    return std::unexpected(plain(fmt::format("logical block of {} bytes cannot hold a GPT header of {} bytes",
                                             b.size(), headerBytes)));
  }
  if (std::memcmp(b.data(), signature, 8) != 0) {
    return std::unexpected(plain("invalid EFI Signature " + ByteList(b.first(8))));
  }
  if (std::memcmp(b.data() + 8, revision, 4) != 0) {
    return std::unexpected(plain("invalid EFI Revision " + ByteList(b.subspan(8, 4))));
  }
  if (GetLE<std::uint32_t>(b, 12) != headerBytes) {
    return std::unexpected(plain("invalid EFI Header size " + ByteList(b.subspan(12, 4))));
  }
  if (GetLE<std::uint32_t>(b, 20) != 0) {
    return std::unexpected(plain("invalid EFI Header, expected zeroes, got " + ByteList(b.subspan(20, 4))));
  }
  std::uint8_t h[headerBytes];
  std::memcpy(h, b.data(), headerBytes);
  std::memset(h + 16, 0, 4);
  auto computed = static_cast<std::uint32_t>(crc32(0L, h, headerBytes));
  auto stored = GetLE<std::uint32_t>(b, 16);
  if (computed != stored) {
    return std::unexpected(plain(fmt::format("invalid EFI Header Checksum, expected {}, got {}", computed, stored)));
  }
  return {};
}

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
  if (auto s = checkHeader(b); !s) return std::unexpected(diskfs::util::Errorf("error reading GPT table: ", s.error()));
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
