#include "common/disk/diskfs/partition/gpt/gpt.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cstring>

#include "common/disk/diskfs/odirect/odirect.h"
#include "common/disk/diskfs/partition/gpt/guid.h"
#include "common/disk/diskfs/util/le.h"

namespace kelvo::common::disk::diskfs::partition::gpt {

namespace {

using util::ByteList;
using util::GetLE;
using util::PutLE;

constexpr std::uint8_t signature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr std::uint8_t revision[4] = {0x00, 0x00, 0x01, 0x00};
constexpr size_t protectiveBytes = 66;

std::uint32_t crc(std::span<const std::uint8_t> b) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt per call.
  while (!b.empty()) {
    auto n = static_cast<uInt>(std::min<size_t>(b.size(), 1u << 30));
    c = crc32(c, b.data(), n);
    b = b.subspan(n);
  }
  return static_cast<std::uint32_t>(c);
}

// a x b when it fits in a signed 64-bit offset.
std::optional<std::int64_t> mulOffset(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r) || r > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

// The header CRC: bytes 0-91 with the CRC field taken as zero.
std::uint32_t headerCRC(std::span<const std::uint8_t> b) {
  std::uint8_t h[headerBytes];
  std::memcpy(h, b.data(), headerBytes);
  std::memset(h + 16, 0, 4);
  return crc(h);
}

}  // namespace

errs::Status CheckHeader(std::span<const std::uint8_t> b) {
  if (b.size() < static_cast<size_t>(headerBytes)) {
    return std::unexpected(errs::Plain(fmt::format("logical block of {} bytes cannot hold a GPT header of {} bytes",
                                             b.size(), headerBytes)));
  }
  if (std::memcmp(b.data(), signature, 8) != 0) {
    return std::unexpected(errs::Plain("invalid EFI Signature " + ByteList(b.first(8))));
  }
  if (std::memcmp(b.data() + 8, revision, 4) != 0) {
    return std::unexpected(errs::Plain("invalid EFI Revision " + ByteList(b.subspan(8, 4))));
  }
  if (GetLE<std::uint32_t>(b, 12) != headerBytes) {
    return std::unexpected(errs::Plain("invalid EFI Header size " + ByteList(b.subspan(12, 4))));
  }
  if (GetLE<std::uint32_t>(b, 20) != 0) {
    return std::unexpected(errs::Plain("invalid EFI Header, expected zeroes, got " + ByteList(b.subspan(20, 4))));
  }
  std::uint32_t computed = headerCRC(b), stored = GetLE<std::uint32_t>(b, 16);
  if (computed != stored) {
    return std::unexpected(errs::Plain(fmt::format("invalid EFI Header Checksum, expected {}, got {}", computed, stored)));
  }
  return {};
}

errs::Result<Table> readGPTHeader(std::span<const std::uint8_t> b) {
  if (auto s = CheckHeader(b); !s) return std::unexpected(s.error());
  Table t;
  t.GUID = FormatGUID(bytesToUUIDBytes(b.subspan<56, 16>()), true);
  t.primaryHeader_ = GetLE<std::uint64_t>(b, 24);
  t.secondaryHeader_ = GetLE<std::uint64_t>(b, 32);
  t.firstDataSector_ = GetLE<std::uint64_t>(b, 40);
  t.lastDataSector_ = GetLE<std::uint64_t>(b, 48);
  t.partitionFirstLBA_ = GetLE<std::uint64_t>(b, 72);
  t.partitionArraySize_ = GetLE<std::uint32_t>(b, 80);
  t.partitionEntrySize_ = GetLE<std::uint32_t>(b, 84);
  t.partitionEntryChecksum_ = GetLE<std::uint32_t>(b, 88);
  if (t.partitionEntrySize_ < partitionEntryBytes) {
    return std::unexpected(errs::Plain(fmt::format("invalid EFI partition entry size {}, expected at least {}",
                                             t.partitionEntrySize_, partitionEntryBytes)));
  }
  std::uint64_t arrayBytes = std::uint64_t{t.partitionArraySize_} * t.partitionEntrySize_;
  if (arrayBytes > maxPartitionArrayBytes) {
    return std::unexpected(errs::Plain(fmt::format("EFI partition array of {} bytes exceeds the {} byte maximum", arrayBytes,
                                             maxPartitionArrayBytes)));
  }
  return t;
}

bool readProtectiveMBR(std::span<const std::uint8_t> b, std::uint64_t secondaryHeader) {
  if (b.size() < 512) return false;
  if (b[510] != 0x55 || b[511] != 0xAA) return false;
  for (size_t i = 462; i < 510; ++i) {
    if (b[i] != 0) return false;
  }
  return b[446] == 0 && b[450] == 0xEE && GetLE<std::uint32_t>(b, 454) == 1 &&
         GetLE<std::uint32_t>(b, 458) == static_cast<std::uint32_t>(secondaryHeader);
}

errs::Result<Table> tableFromBytes(std::span<const std::uint8_t> b, int lss, int pss) {
  size_t block = static_cast<size_t>(lss);
  if (lss <= 0 || b.size() < 2 * block) {
    return std::unexpected(
        errs::Plain(fmt::format("data for partition was {} bytes instead of expected minimum {}", b.size(), 2 * lss)));
  }
  auto t = readGPTHeader(b.subspan(block, block));
  if (!t) return t;
  t->ProtectiveMBR = readProtectiveMBR(b.first(block), t->secondaryHeader_);
  t->LogicalSectorSize = lss;
  t->PhysicalSectorSize = pss;
  t->initialized_ = true;
  return t;
}

errs::Result<Table> Read(util::File& file, int lss, int pss) {
  auto head = odirect::Alloc(2 * static_cast<std::int64_t>(lss), 512);
  if (!head) return std::unexpected(errs::WrapMessage("could not allocate GPT header buffer", head.error()));
  auto n = file.ReadAt(head->span(), 0);
  if (!n) return std::unexpected(util::Errorf("error reading GPT from file: ", n.error()));
  if (*n != head->size()) {
    return std::unexpected(
        errs::Plain(fmt::format("read only {} bytes of GPT from file instead of expected {}", *n, head->size())));
  }
  auto t = tableFromBytes(head->bytes(), lss, pss);
  if (!t) return std::unexpected(util::Errorf("error reading GPT table: ", t.error()));

  std::uint64_t entrySize = t->partitionEntrySize_;
  std::uint64_t arrayBytes = std::uint64_t{t->partitionArraySize_} * entrySize;
  auto array = odirect::Alloc(static_cast<std::int64_t>(arrayBytes), lss);
  if (!array) return std::unexpected(errs::WrapMessage("could not allocate GPT partition array buffer", array.error()));
  // An array placed beyond any addressable offset reads as past the end.
  size_t got = 0;
  if (auto at = mulOffset(t->partitionFirstLBA_, static_cast<std::uint64_t>(lss))) {
    auto r = file.ReadAt(array->span(), *at);
    if (!r) return std::unexpected(util::Errorf("error reading partitions from file: ", r.error()));
    got = *r;
  }
  if (got != array->size()) {
    return std::unexpected(
        errs::Plain(fmt::format("read only {} bytes of GPT from file instead of expected {}", got, array->size())));
  }
  std::uint32_t computed = crc(array->bytes());
  if (computed != t->partitionEntryChecksum_) {
    return std::unexpected(errs::Plain(fmt::format("invalid EFI Partition Entry Checksum, expected {}, got {}", computed,
                                             t->partitionEntryChecksum_)));
  }
  auto bytes = array->bytes();
  for (std::uint64_t slot = 0; slot < t->partitionArraySize_; ++slot) {
    auto p = partitionFromBytes(bytes.subspan(slot * entrySize, entrySize),
                                lss, pss);
    if (!p) {
      auto entry = errs::Plain(fmt::format("error reading partition entry {}: {}", slot, util::ErrText(p.error())));
      return std::unexpected(util::Errorf("error parsing partition data: ", entry));
    }
    if (!*p) continue;
    auto& part = **p;
    // A used entry must lie inside the usable sectors: the table comes from
    // a disk, and every consumer takes its positions and sizes on trust.
    if (part.End < part.Start || part.Start < t->firstDataSector_ || part.End > t->lastDataSector_) {
      auto entry = errs::Plain(fmt::format("partition entry {} (sectors {} to {}) lies outside the usable sectors {} to {}",
                                     slot, part.Start, part.End, t->firstDataSector_, t->lastDataSector_));
      return std::unexpected(util::Errorf("error parsing partition data: ", entry));
    }
    part.Number = static_cast<int>(slot + 1);
    part.Size = static_cast<std::uint64_t>(lss) * (part.End - part.Start + 1);
    t->Partitions.push_back(std::move(*p));
  }
  return t;
}

std::uint64_t Table::arraySectors() const {
  return std::uint64_t{partitionArraySize_} * partitionEntrySize_ / static_cast<std::uint64_t>(LogicalSectorSize);
}

errs::Status Table::initTable(std::int64_t diskSize) {
  if (LogicalSectorSize == 0) LogicalSectorSize = 512;
  if (PhysicalSectorSize == 0) PhysicalSectorSize = 512;
  if (primaryHeader_ == 0) primaryHeader_ = 1;
  if (GUID.empty()) GUID = FormatGUID(NewGUID(), false);
  if (partitionArraySize_ == 0) partitionArraySize_ = 128;
  if (partitionEntrySize_ == 0) partitionEntrySize_ = partitionEntryBytes;
  if (firstDataSector_ == 0) firstDataSector_ = arraySectors() + 2;
  if (secondaryHeader_ == 0) {
    // Two headers and two arrays must fit, or the values below wrap around.
    std::int64_t sectors = diskSize / LogicalSectorSize;
    if (sectors < static_cast<std::int64_t>(firstDataSector_ + arraySectors() + 2)) {
      return std::unexpected(errs::Plain(fmt::format("disk of {} bytes is too small for the partition table", diskSize)));
    }
    secondaryHeader_ = static_cast<std::uint64_t>(sectors) - 1;
  }
  if (lastDataSector_ == 0) lastDataSector_ = secondaryHeader_ - arraySectors() - 1;
  initialized_ = true;
  return {};
}

errs::Result<std::vector<char>> Table::toPartitionArrayBytes() {
  // Slots are filled by list position: more partitions than slots would
  // silently lose the rest.
  if (Partitions.size() > partitionArraySize_) {
    return std::unexpected(errs::Plain(fmt::format("table holds {} partitions but the partition array has {} entries",
                                             Partitions.size(), partitionArraySize_)));
  }
  auto lss = static_cast<std::uint64_t>(LogicalSectorSize);
  std::uint64_t proposed = lss;
  for (size_t i = 0; i < Partitions.size(); ++i) {
    auto& p = Partitions[i];
    if (!p) continue;
    if (auto s = p->initEntry(lss, proposed); !s) {
      return std::unexpected(
          errs::Plain(fmt::format("could not initialize partition {} correctly: {}", i, util::ErrText(s.error()))));
    }
    if (!p->empty()) proposed = p->End + 1;
  }
  std::vector<char> out(std::uint64_t{partitionArraySize_} * partitionEntrySize_, 0);
  for (size_t i = 0; i < Partitions.size(); ++i) {
    if (!Partitions[i]) continue;
    auto b = Partitions[i]->toBytes();
    if (!b) {
      return std::unexpected(errs::Plain(
          fmt::format("error preparing partition entry {} for writing to disk: {}", i, util::ErrText(b.error()))));
    }
    std::memcpy(out.data() + i * partitionEntrySize_, b->data(), b->size());
  }
  return out;
}

errs::Result<std::vector<char>> Table::toGPTBytes(bool primary) {
  if (LogicalSectorSize < headerBytes) {
    return std::unexpected(errs::Plain(fmt::format("logical block of {} bytes cannot hold a GPT header of {} bytes",
                                             LogicalSectorSize, headerBytes)));
  }
  std::vector<char> out(static_cast<size_t>(LogicalSectorSize), 0);
  auto b = util::Bytes(std::span<char>(out));
  std::memcpy(b.data(), signature, 8);
  std::memcpy(b.data() + 8, revision, 4);
  PutLE<std::uint32_t>(b, 12, headerBytes);
  PutLE<std::uint64_t>(b, 24, primary ? primaryHeader_ : secondaryHeader_);
  PutLE<std::uint64_t>(b, 32, primary ? secondaryHeader_ : primaryHeader_);
  PutLE<std::uint64_t>(b, 40, firstDataSector_);
  PutLE<std::uint64_t>(b, 48, lastDataSector_);
  // Both headers must carry the same GUID: a new one is kept in the table.
  if (GUID.empty()) GUID = FormatGUID(NewGUID(), false);
  auto guid = ParseGUID(GUID);
  if (!guid) return std::unexpected(errs::Plain(fmt::format("invalid UUID: {}", GUID)));
  auto g = bytesToUUIDBytes(*guid);
  std::copy(g.begin(), g.end(), b.begin() + 56);
  PutLE<std::uint64_t>(b, 72, primary ? primaryHeader_ + 1 : secondaryHeader_ - arraySectors());
  PutLE<std::uint32_t>(b, 80, partitionArraySize_);
  PutLE<std::uint32_t>(b, 84, partitionEntryBytes);
  auto array = toPartitionArrayBytes();
  if (!array) {
    return std::unexpected(
        errs::Plain(fmt::format("error converting partition array to bytes: {}", util::ErrText(array.error()))));
  }
  PutLE<std::uint32_t>(b, 88, crc(util::Bytes(std::span<const char>(*array))));
  PutLE<std::uint32_t>(b, 16, headerCRC(b));
  return out;
}

errs::Status Table::Write(util::File& file, std::int64_t diskSize) {
  if (!initialized_) {
    if (auto s = initTable(diskSize); !s) return s;
  }
  // Refused before anything reaches the disk.
  if (Partitions.size() > partitionArraySize_) {
    return std::unexpected(errs::Plain(fmt::format("table holds {} partitions but the partition array has {} entries",
                                             Partitions.size(), partitionArraySize_)));
  }
  auto lss = static_cast<std::uint64_t>(LogicalSectorSize);
  auto write = [&](std::span<const char> data, std::uint64_t at, std::string_view failed,
                   std::string_view shortText) -> errs::Status {
    auto n = file.WriteAt(data, static_cast<std::int64_t>(at));
    if (!n) return std::unexpected(util::Errorf(std::string(failed), n.error(), false));
    if (*n != data.size()) {
      return std::unexpected(errs::Plain(fmt::format(fmt::runtime(shortText), *n, data.size())));
    }
    return {};
  };
  if (ProtectiveMBR) {
    std::vector<char> mbr(protectiveBytes, 0);
    auto b = util::Bytes(std::span<char>(mbr));
    b[4] = 0xEE;
    PutLE<std::uint32_t>(b, 8, 1);
    PutLE<std::uint32_t>(b, 12, static_cast<std::uint32_t>(secondaryHeader_));
    b[64] = 0x55;
    b[65] = 0xAA;
    if (auto s = write(mbr, 446, "error writing protective MBR to disk: ", "wrote {} bytes of protective MBR instead of {}");
        !s) {
      return s;
    }
  }
  auto primary = toGPTBytes(true);
  if (!primary) {
    return std::unexpected(
        errs::Plain(fmt::format("error converting primary GPT header to byte array: {}", util::ErrText(primary.error()))));
  }
  if (auto s = write(*primary, lss, "error writing primary GPT to disk: ", "wrote {} bytes of primary GPT header instead of {}");
      !s) {
    return s;
  }
  auto array = toPartitionArrayBytes();
  if (!array) {
    return std::unexpected(errs::Plain(
        fmt::format("error converting primary GPT partitions to byte array: {}", util::ErrText(array.error()))));
  }
  if (auto s = write(*array, (primaryHeader_ + 1) * lss, "error writing primary partition arrayto disk: ",
                     "wrote {} bytes of primary partition array instead of {}");
      !s) {
    return s;
  }
  if (auto s = write(*array, (secondaryHeader_ - arraySectors()) * lss, "error writing secondary partition array to disk: ",
                     "wrote {} bytes of secondary partition array instead of {}");
      !s) {
    return s;
  }
  auto secondary = toGPTBytes(false);
  if (!secondary) {
    return std::unexpected(errs::Plain(
        fmt::format("error converting secondary GPT header to byte array: {}", util::ErrText(secondary.error()))));
  }
  return write(*secondary, secondaryHeader_ * lss, "error writing secondary GPT to disk: ",
               "wrote {} bytes of secondary GPT header instead of {}");
}

errs::Status Table::Verify(util::File& file, std::int64_t diskSize) {
  if (LogicalSectorSize == 0) return std::unexpected(errs::Plain("table is not initialized"));
  auto lss = static_cast<std::uint64_t>(LogicalSectorSize);
  std::uint64_t expected = lss * (secondaryHeader_ + 1);
  if (diskSize < 0 || expected != static_cast<std::uint64_t>(diskSize)) {
    return std::unexpected(errs::Plain(fmt::format(
        "secondary Header is not at end of the disk, expected =>  {} / actual => {}", expected, diskSize)));
  }
  auto buf = odirect::Alloc(LogicalSectorSize, 512);
  if (!buf) return std::unexpected(errs::WrapMessage("could not allocate GPT verify buffer", buf.error()));
  std::uint64_t at = secondaryHeader_ * lss;
  auto fail = [&](const errs::Err& cause) {
    return std::unexpected(errs::Plain(
        fmt::format("error reading GPT from file at {} / disksize {} : {}", at, diskSize, util::ErrText(cause))));
  };
  auto n = file.ReadAt(buf->span(), static_cast<std::int64_t>(at));
  if (!n) return fail(n.error());
  if (*n != buf->size()) {
    return fail(errs::Plain(fmt::format("read only {} bytes of GPT from file instead of expected {}", *n, buf->size())));
  }
  auto backup = readGPTHeader(buf->bytes());
  if (!backup) return fail(backup.error());
  if (backup->firstDataSector_ != firstDataSector_) {
    return std::unexpected(errs::Plain(fmt::format("error comparing GPT headers expected =>  {} / actual => {}",
                                             firstDataSector_, backup->firstDataSector_)));
  }
  if (secondaryHeader_ - arraySectors() != lastDataSector_ + 1) {
    return std::unexpected(errs::Plain(fmt::format("error comparing GPT secondary headers expected =>  {} / actual => {}",
                                             lastDataSector_, secondaryHeader_ - arraySectors() - 1)));
  }
  return {};
}

errs::Status Table::Repair(std::int64_t diskSize) {
  if (LogicalSectorSize == 0) return std::unexpected(errs::Plain("table is not initialized"));
  auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(diskSize, 0)) / static_cast<std::uint64_t>(LogicalSectorSize);
  // The backup array and header must fit behind the primary ones.
  if (n < firstDataSector_ + arraySectors() + 2) {
    return std::unexpected(errs::Plain(fmt::format("disk of {} bytes is too small for the partition table", diskSize)));
  }
  Resize(diskSize);
  return {};
}

void Table::Resize(std::int64_t diskSize) {
  if (LogicalSectorSize <= 0 || diskSize <= 0) return;
  auto n = static_cast<std::uint64_t>(diskSize) / static_cast<std::uint64_t>(LogicalSectorSize);
  if (n < arraySectors() + 2) return;
  secondaryHeader_ = n - 1;
  lastDataSector_ = n - arraySectors() - 2;
}

std::vector<std::shared_ptr<part::Partition>> Table::GetPartitions() const {
  return {Partitions.begin(), Partitions.end()};
}

std::int64_t Table::TotalSize() const {
  return static_cast<std::int64_t>((secondaryHeader_ + 1) * static_cast<std::uint64_t>(LogicalSectorSize));
}

bool Table::Equal(const Table* other) const {
  if (!other) return false;
  if (LogicalSectorSize != other->LogicalSectorSize || PhysicalSectorSize != other->PhysicalSectorSize ||
      partitionEntrySize_ != other->partitionEntrySize_ || primaryHeader_ != other->primaryHeader_ ||
      secondaryHeader_ != other->secondaryHeader_ || firstDataSector_ != other->firstDataSector_ ||
      lastDataSector_ != other->lastDataSector_ || partitionArraySize_ != other->partitionArraySize_ ||
      ProtectiveMBR != other->ProtectiveMBR || GUID != other->GUID) {
    return false;
  }
  if (Partitions.size() != other->Partitions.size()) return false;
  for (size_t i = 0; i < Partitions.size(); ++i) {
    const auto* a = Partitions[i].get();
    const auto* b = other->Partitions[i].get();
    bool aEmpty = !a || a->empty(), bEmpty = !b || b->empty();
    if (aEmpty && bEmpty) continue;
    if (!a || !a->Equal(b)) return false;
  }
  return true;
}

}  // namespace kelvo::common::disk::diskfs::partition::gpt
