#include <fmt/format.h>

#include "common/disk/diskfs/odirect/odirect.h"
#include "common/disk/diskfs/partition/gpt/gpt.h"
#include "common/disk/diskfs/partition/gpt/guid.h"
#include "common/disk/diskfs/util/le.h"
#include "common/fs/utf16.h"

namespace kelvo::common::disk::diskfs::partition::gpt {

namespace {

using util::GetLE;
using util::PutLE;
namespace fs = common::fs;

// Name units up to the first zero unit; an unpaired surrogate becomes U+FFFD.
std::string decodeName(std::span<const std::uint8_t> b) {
  std::u16string units;
  for (size_t i = 0; i + 1 < b.size() && units.size() < maxNameCodeUnits; i += 2) {
    char16_t u = static_cast<char16_t>(b[i] | b[i + 1] << 8);
    if (u == 0) break;
    units.push_back(u);
  }
  return fs::FromUTF16Replacing(units);
}

// UTF-8 to UTF-16; a byte that starts no valid sequence counts as U+FFFD.
std::u16string encodeName(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0xFFFD;
    size_t len = 1;
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && cont(1)) {
      cp = (c & 0x1Fu) << 6 | (s[i + 1] & 0x3F);
      len = cp >= 0x80 ? 2 : 1;
      if (len == 1) cp = 0xFFFD;
    } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      cp = (c & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3F);
      len = (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ? 3 : 1;
      if (len == 1) cp = 0xFFFD;
    } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      cp = (c & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3F);
      len = (cp >= 0x10000 && cp <= 0x10FFFF) ? 4 : 1;
      if (len == 1) cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::uint64_t orDefault(int size) { return size == 0 ? 512 : static_cast<std::uint64_t>(size); }

}  // namespace

errs::Result<std::shared_ptr<Partition>> partitionFromBytes(std::span<const std::uint8_t> b, int lss, int pss) {
  if (b.size() != partitionEntryBytes) {
    return std::unexpected(
        errs::Plain(fmt::format("data for partition was {} bytes instead of expected {}", b.size(), partitionEntryBytes)));
  }
  bool used = false;
  for (size_t i = 0; i < 16; ++i) used |= b[i] != 0;
  if (!used) return nullptr;
  auto p = std::make_shared<Partition>();
  p->Type = FormatGUID(bytesToUUIDBytes(b.subspan<0, 16>()), true);
  p->GUID = FormatGUID(bytesToUUIDBytes(b.subspan<16, 16>()), true);
  p->Start = GetLE<std::uint64_t>(b, 32);
  p->End = GetLE<std::uint64_t>(b, 40);
  p->Attributes = GetLE<std::uint64_t>(b, 48);
  p->Name = decodeName(b.subspan(56, 72));
  p->logicalSectorSize_ = lss;
  p->physicalSectorSize_ = pss;
  return p;
}

errs::Result<std::vector<char>> Partition::toBytes() const {
  std::vector<char> out(partitionEntryBytes, 0);
  if (empty()) return out;
  auto type = ParseGUID(Type);
  if (!type) return std::unexpected(errs::Plain("unable to parse partition type GUID: invalid UUID format"));
  auto id = ParseGUID(GUID);
  if (!id) return std::unexpected(errs::Plain("unable to parse partition identifier GUID: invalid UUID format"));
  auto units = encodeName(Name);
  if (units.size() > maxNameCodeUnits) {
    return std::unexpected(errs::Plain(fmt::format(
        "cannot use {} as partition name, has {} Unicode code units, maximum size is {}", Name, units.size(),
        maxNameCodeUnits)));
  }
  auto b = util::Bytes(std::span<char>(out));
  auto t = bytesToUUIDBytes(*type);
  auto g = bytesToUUIDBytes(*id);
  std::copy(t.begin(), t.end(), b.begin());
  std::copy(g.begin(), g.end(), b.begin() + 16);
  PutLE<std::uint64_t>(b, 32, Start);
  PutLE<std::uint64_t>(b, 40, End);
  PutLE<std::uint64_t>(b, 48, Attributes);
  for (size_t i = 0; i < units.size(); ++i) PutLE<std::uint16_t>(b, 56 + 2 * i, units[i]);
  return out;
}

errs::Status Partition::initEntry(std::uint64_t sectorSize, std::uint64_t proposedStart) {
  if (empty()) return {};
  if (GUID.empty()) {
    GUID = FormatGUID(NewGUID(), true);
  } else {
    auto g = ParseGUID(GUID);
    if (!g) return std::unexpected(errs::Plain(fmt::format("invalid UUID: {}", GUID)));
    GUID = FormatGUID(*g, true);
  }
  bool ordered = End >= Start;
  std::uint64_t e = ordered ? (End - Start + 1) * sectorSize : 0;
  if (ordered && Size == e) return {};
  if (Size == 0 && ordered) {
    Size = e;
    return {};
  }
  if (Size != 0 && Size % sectorSize == 0 && End == 0) {
    if (Start == 0) Start = proposedStart;
    End = Start + Size / sectorSize - 1;
    return {};
  }
  return std::unexpected(errs::Plain(fmt::format(
      "invalid partition entry, size {} bytes does not match start sector {} and end sector {}", Size, Start, End)));
}

std::int64_t Partition::GetStart() const {
  return static_cast<std::int64_t>(Start * orDefault(logicalSectorSize_));
}

bool Partition::IsBootable() const {
  return Type == "21686148-6449-6E6F-744E-656564454649" || Type == "83BD6B9D-7F41-11DC-BE0B-001560B84F0F" ||
         Type == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
}

void Partition::Expand(std::uint64_t sectors) {
  End += sectors;
  Size += sectors * static_cast<std::uint64_t>(logicalSectorSize_);
}

bool Partition::Equal(const Partition* other) const {
  return other && Start == other->Start && End == other->End && Size == other->Size && Type == other->Type &&
         Name == other->Name && GUID == other->GUID && Attributes == other->Attributes &&
         Number == other->Number && logicalSectorSize_ == other->logicalSectorSize_ &&
         physicalSectorSize_ == other->physicalSectorSize_;
}

errs::Result<std::int64_t> Partition::ReadContents(util::File& file, const util::Writer& out) {
  std::uint64_t pss = orDefault(physicalSectorSize_), lss = orDefault(logicalSectorSize_);
  auto buf = odirect::Alloc(static_cast<std::int64_t>(pss), static_cast<std::int64_t>(lss));
  if (!buf) {
    return std::unexpected(
        errs::WrapMessage("could not allocate partition read buffer", buf.error(), "pss", pss, "lss", lss));
  }
  std::uint64_t start = Start * lss, total = 0;
  while (total < Size) {
    auto n = file.ReadAt(buf->span(), static_cast<std::int64_t>(start + total));
    if (!n) return std::unexpected(util::Errorf("error reading from file: ", n.error(), false));
    if (*n == 0) break;
    size_t piece = static_cast<size_t>(std::min<std::uint64_t>(*n, Size - total));
    if (auto w = out(std::span<const char>(buf->data(), piece)); !w) {
      return std::unexpected(util::Errorf("error writing to file: ", w.error(), false));
    }
    total += piece;
  }
  return static_cast<std::int64_t>(total);
}

errs::Result<std::uint64_t> Partition::WriteContents(util::File& file, const util::Reader& in) {
  std::uint64_t pss = orDefault(physicalSectorSize_), lss = orDefault(logicalSectorSize_);
  bool ordered = End >= Start;
  std::uint64_t e = ordered ? (End - Start + 1) * lss : 0;
  if (Size == 0 && ordered) {
    Size = e;
  } else if (ordered && Size == e) {
  } else if (Size != 0 && Size % lss == 0 && End == 0) {
    End = Start + Size / lss - 1;
  } else {
    return std::unexpected(
        errs::Plain(fmt::format("cannot reconcile partition size {} with start {} / end {}", Size, Start, End)));
  }
  std::vector<char> buf(pss);
  std::uint64_t total = 0;
  for (;;) {
    auto n = in(buf);
    if (!n) return std::unexpected(util::Errorf("could not read contents to pass to partition: ", n.error(), false));
    if (*n == 0) break;
    if (total + *n > Size) {
      return std::unexpected(errs::Plain(
          fmt::format("requested to write at least {} bytes to partition but maximum size is {}", total + *n, Size)));
    }
    auto w = file.WriteAt(std::span<const char>(buf.data(), *n), static_cast<std::int64_t>(Start * lss + total));
    if (!w) return std::unexpected(util::Errorf("error writing to file: ", w.error(), false));
    if (*w != *n) return std::unexpected(errs::Plain("error writing to file: short write"));
    total += *n;
  }
  if (total != Size) {
    return std::unexpected(errs::Plain(fmt::format("write {} bytes to partition but actual size is {}", total, Size)));
  }
  return total;
}

}  // namespace kelvo::common::disk::diskfs::partition::gpt
