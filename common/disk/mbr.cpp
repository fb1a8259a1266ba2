#include "common/disk/mbr.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/disk/diskfs/util/le.h"

namespace kelvo::common::disk {

namespace {

using diskfs::util::GetLE;
using diskfs::util::PutLE;

errs::Err plain(std::string s) { return errs::Plain(std::move(s)); }

}  // namespace

errs::Result<std::shared_ptr<Partition>> partitionFromBytes(std::span<const std::uint8_t> b, int lss, int pss) {
  if (b.size() != partitionEntrySize) {
    return std::unexpected(
        plain(fmt::format("data for partition was {} bytes instead of expected {}", b.size(), partitionEntrySize)));
  }
  if (b[0] != 0x00 && b[0] != 0x80) return std::unexpected(plain("invalid partition"));
  auto p = std::make_shared<Partition>();
  p->Bootable = b[0] == 0x80;
  p->StartHead = b[1];
  p->StartSector = b[2];
  p->StartCylinder = b[3];
  p->Type = b[4];
  p->EndHead = b[5];
  p->EndSector = b[6];
  p->EndCylinder = b[7];
  p->Start = GetLE<std::uint32_t>(b, 8);
  p->Size = GetLE<std::uint32_t>(b, 12);
  p->logicalSectorSize_ = lss;
  p->physicalSectorSize_ = pss;
  return p;
}

errs::Result<Table> tableFromBytes(std::span<const std::uint8_t> b, int lss, int pss) {
  if (b.size() != mbrSize) {
    return std::unexpected(
        plain(fmt::format("data for partition was {} bytes instead of expected {}", b.size(), mbrSize)));
  }
  if (b[signatureStart] != 0x55 || b[signatureStart + 1] != 0xAA) {
    return std::unexpected(plain("invalid MBR Signature " + diskfs::util::ByteList(b.subspan(signatureStart, 2))));
  }
  Table t;
  t.partitionTableUUID_ = fmt::format("{:x}", GetLE<std::uint32_t>(b, partitionTableUUIDStart));
  for (int slot = 1; slot <= partitionEntriesCount; ++slot) {
    auto p = partitionFromBytes(
        b.subspan(partitionEntriesStart + partitionEntrySize * (slot - 1), partitionEntrySize), lss, pss);
    if (!p) {
      return std::unexpected(plain(
          fmt::format("error reading partition entry {}: {}", slot - 1, diskfs::util::ErrText(p.error()))));
    }
    (*p)->partitionUUID_ = fmt::format("{:.33}-{:02x}", t.partitionTableUUID_, slot);
    (*p)->Number = slot;
    t.Partitions.push_back(std::move(*p));
  }
  t.LogicalSectorSize = lss;
  t.PhysicalSectorSize = pss;
  return t;
}

errs::Result<Table> mbrRead(diskfs::util::File& file, std::int64_t offset, int lbs, int pbs) {
  std::vector<char> buf(static_cast<size_t>(std::max(lbs, 0)));
  auto n = file.ReadAt(buf, offset);
  if (!n) return std::unexpected(diskfs::util::Errorf("error reading MBR from file: ", n.error(), false));
  if (*n != buf.size()) {
    return std::unexpected(
        plain(fmt::format("read only {} bytes of MBR from file instead of expected {}", *n, buf.size())));
  }
  if (lbs < mbrSize) {
    return std::unexpected(plain(fmt::format(
        "logical block size {} bytes has to be greater than the mbr size {} bytes", lbs, mbrSize)));
  }
  return tableFromBytes(diskfs::util::Bytes(std::span<const char>(buf)).first(mbrSize), lbs, pbs);
}

std::pair<int, int> Partition::sectorSizes() const {
  return {physicalSectorSize_ == 0 ? physicalSectorSize : physicalSectorSize_,
          logicalSectorSize_ == 0 ? logicalSectorSize : logicalSectorSize_};
}

std::int64_t Partition::GetStart() const { return std::int64_t{Start} * sectorSizes().second; }

std::int64_t Partition::GetSize() const { return std::int64_t{Size} * sectorSizes().second; }

bool Partition::Equal(const Partition* other) const {
  return other && Bootable == other->Bootable && Type == other->Type && Start == other->Start &&
         Size == other->Size;
}

std::array<std::uint8_t, partitionEntrySize> Partition::toBytes() const {
  std::array<std::uint8_t, partitionEntrySize> b{};
  b[0] = Bootable ? 0x80 : 0x00;
  b[1] = StartHead;
  b[2] = StartSector;
  b[3] = StartCylinder;
  b[4] = Type;
  b[5] = EndHead;
  b[6] = EndSector;
  b[7] = EndCylinder;
  PutLE<std::uint32_t>(b, 8, Start);
  PutLE<std::uint32_t>(b, 12, Size);
  return b;
}

errs::Result<std::int64_t> Partition::ReadContents(diskfs::util::File& file, const diskfs::util::Writer& out) {
  auto [pss, lss] = sectorSizes();
  std::vector<char> buf(static_cast<size_t>(pss));
  std::int64_t start = std::int64_t{Start} * lss, size = std::int64_t{Size} * lss, total = 0;
  while (total < size) {
    auto n = file.ReadAt(buf, start + total);
    if (!n) return std::unexpected(diskfs::util::Errorf("error reading from file: ", n.error(), false));
    if (*n == 0) break;
    // Nothing behind the partition's end reaches the writer.
    auto piece = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(*n), size - total));
    if (auto w = out(std::span<const char>(buf.data(), piece)); !w) {
      return std::unexpected(diskfs::util::Errorf("error writing to file: ", w.error(), false));
    }
    total += static_cast<std::int64_t>(piece);
  }
  return total;
}

errs::Result<std::uint64_t> Partition::WriteContents(diskfs::util::File& file, const diskfs::util::Reader& in) {
  auto [pss, lss] = sectorSizes();
  std::vector<char> buf(static_cast<size_t>(pss));
  std::uint64_t capacity = std::uint64_t{Size} * static_cast<std::uint64_t>(lss), total = 0;
  std::int64_t start = std::int64_t{Start} * lss;
  for (;;) {
    auto n = in(buf);
    if (!n) {
      return std::unexpected(
          diskfs::util::Errorf("could not read contents to pass to partition: ", n.error(), false));
    }
    if (*n == 0) break;
    if (total + *n > capacity) {
      return std::unexpected(plain(fmt::format(
          "requested to write at least {} bytes to partition but maximum size is {}", total + *n, capacity)));
    }
    auto w = file.WriteAt(std::span<const char>(buf.data(), *n), start + static_cast<std::int64_t>(total));
    if (!w) return std::unexpected(diskfs::util::Errorf("error writing to file: ", w.error(), false));
    if (*w != *n) return std::unexpected(plain("error writing to file: short write"));
    total += *n;
  }
  if (total != capacity) {
    return std::unexpected(plain(fmt::format("write {} bytes to partition but actual size is {}", total, capacity)));
  }
  return total;
}

std::vector<std::shared_ptr<diskfs::partition::part::Partition>> Table::GetPartitions() const {
  return {Partitions.begin(), Partitions.end()};
}

std::array<std::uint8_t, 66> Table::toBytes() const {
  std::array<std::uint8_t, 66> b{};
  for (size_t i = 0; i < partitionEntriesCount && i < Partitions.size(); ++i) {
    if (!Partitions[i]) continue;
    auto e = Partitions[i]->toBytes();
    std::copy(e.begin(), e.end(), b.begin() + static_cast<std::ptrdiff_t>(i * partitionEntrySize));
  }
  b[64] = 0x55;
  b[65] = 0xAA;
  return b;
}

errs::Status Table::Write(diskfs::util::File& file, std::int64_t) {
  auto b = toBytes();
  auto n = file.WriteAt(std::span<const char>(reinterpret_cast<const char*>(b.data()), b.size()),
                        partitionEntriesStart);
  if (!n) return std::unexpected(diskfs::util::Errorf("error writing partition table to disk: ", n.error(), false));
  if (*n != b.size()) {
    return std::unexpected(
        plain(fmt::format("partition table wrote {} bytes to disk instead of the expected {}", *n, b.size())));
  }
  return {};
}

bool Table::Equal(const Table* other) const {
  if (!other) return false;
  if (LogicalSectorSize != other->LogicalSectorSize || PhysicalSectorSize != other->PhysicalSectorSize) return false;
  if (Partitions.size() != other->Partitions.size()) return false;
  for (size_t i = 0; i < Partitions.size(); ++i) {
    if (!Partitions[i] || !Partitions[i]->Equal(other->Partitions[i].get())) return false;
  }
  return true;
}

}  // namespace kelvo::common::disk
