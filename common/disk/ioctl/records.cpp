#include "common/disk/ioctl/records.h"

#include <cstring>

#include "common/disk/diskfs/util/le.h"

namespace kelvo::common::disk::ioctl {

namespace {

using diskfs::util::GetLE;
using diskfs::util::PutLE;

bool isSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool DecodeDriveLayout(std::span<const std::uint8_t> b, DriveLayout& out) {
  if (b.size() < driveLayoutPartitionsOffset) return false;
  out.PartitionStyle = GetLE<std::uint32_t>(b, 0);
  out.PartitionCount = GetLE<std::uint32_t>(b, 4);
  out.Signature = 0;
  out.GUID = {};
  if (out.PartitionStyle == PARTITION_STYLE_MBR) {
    out.Signature = GetLE<std::uint32_t>(b, 8);
  } else if (out.PartitionStyle == PARTITION_STYLE_GPT) {
    std::memcpy(out.GUID.data(), b.data() + 8, 16);
  }
  return true;
}

std::vector<std::uint8_t> EncodeDriveLayout(const DriveLayout& l) {
  std::vector<std::uint8_t> b(driveLayoutSize, 0);
  PutLE<std::uint32_t>(b, 0, l.PartitionStyle);
  PutLE<std::uint32_t>(b, 4, l.PartitionCount);
  if (l.PartitionStyle == PARTITION_STYLE_MBR) {
    PutLE<std::uint32_t>(b, 8, l.Signature);
  } else if (l.PartitionStyle == PARTITION_STYLE_GPT) {
    std::memcpy(b.data() + 8, l.GUID.data(), 16);
  }
  return b;
}

std::array<std::uint8_t, storagePropertyQuerySize> EncodeStoragePropertyQuery() {
  std::array<std::uint8_t, storagePropertyQuerySize> b{};
  PutLE<std::uint32_t>(b, 0, StorageDeviceProperty);
  PutLE<std::uint32_t>(b, 4, PropertyStandardQuery);
  return b;
}

std::string ansiStringAtOffset(std::span<const std::uint8_t> b, std::uint32_t offset) {
  if (offset == 0 || offset >= b.size()) return {};
  std::string out;
  bool pendingBlank = false;
  for (size_t i = offset; i < b.size() && b[i] != 0; ++i) {
    if (isSpace(b[i])) {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    out += static_cast<char>(b[i]);
  }
  return out;
}

DiskProperties DecodeStorageDeviceDescriptor(std::span<const std::uint8_t> b) {
  DiskProperties p;
  if (b.size() < 28) return p;
  p.ProductModel = ansiStringAtOffset(b, GetLE<std::uint32_t>(b, 16));
  p.ProductSerial = ansiStringAtOffset(b, GetLE<std::uint32_t>(b, 24));
  return p;
}

std::vector<std::uint8_t> EncodeStorageDeviceDescriptor(const DiskProperties& p) {
  std::vector<std::uint8_t> b(storageDescriptorBufferSize, 0);
  // Version and size of the fixed part (STORAGE_DEVICE_DESCRIPTOR: 40
  // bytes before its raw properties); the texts follow it.
  PutLE<std::uint32_t>(b, 0, 40);
  size_t at = 40;
  auto put = [&](size_t field, const std::string& text) {
    if (text.empty() || at + text.size() + 1 > b.size()) return;
    PutLE<std::uint32_t>(b, field, static_cast<std::uint32_t>(at));
    std::memcpy(b.data() + at, text.data(), text.size());
    at += text.size() + 1;
  };
  put(16, p.ProductModel);
  put(24, p.ProductSerial);
  PutLE<std::uint32_t>(b, 4, static_cast<std::uint32_t>(at));
  return b;
}

bool DecodeVolumeDiskExtents(std::span<const std::uint8_t> b, VolumeDiskExtent& out) {
  if (b.size() < volumeDiskExtentsSize) return false;
  out.NumberOfDiskExtents = GetLE<std::uint32_t>(b, 0);
  out.DiskNumber = GetLE<std::uint32_t>(b, 8);
  out.StartingOffset = GetLE<std::int64_t>(b, 16);
  out.ExtentLength = GetLE<std::int64_t>(b, 24);
  return true;
}

bool DecodeAllVolumeDiskExtents(std::span<const std::uint8_t> b, std::vector<VolumeDiskExtent>& out) {
  out.clear();
  if (b.size() < 8) return false;
  const auto count = GetLE<std::uint32_t>(b, 0);
  if (count == 0 || b.size() < VolumeDiskExtentsSize(count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    VolumeDiskExtent e;
    e.NumberOfDiskExtents = count;
    e.DiskNumber = GetLE<std::uint32_t>(b, 8 + size_t{24} * i);
    e.StartingOffset = GetLE<std::int64_t>(b, 16 + size_t{24} * i);
    e.ExtentLength = GetLE<std::int64_t>(b, 24 + size_t{24} * i);
    out.push_back(e);
  }
  return true;
}

std::array<std::uint8_t, volumeDiskExtentsSize> EncodeVolumeDiskExtents(const VolumeDiskExtent& e) {
  std::array<std::uint8_t, volumeDiskExtentsSize> b{};
  PutLE<std::uint32_t>(b, 0, e.NumberOfDiskExtents);
  PutLE<std::uint32_t>(b, 8, e.DiskNumber);
  PutLE<std::int64_t>(b, 16, e.StartingOffset);
  PutLE<std::int64_t>(b, 24, e.ExtentLength);
  return b;
}

bool DecodeDiskGeometryEx(std::span<const std::uint8_t> b, DiskGeometry& out) {
  if (b.size() < diskGeometryExSize) return false;
  out.MediaType = GetLE<std::uint32_t>(b, 8);
  out.BytesPerSector = GetLE<std::uint32_t>(b, 20);
  out.DiskSize = GetLE<std::int64_t>(b, 24);
  return true;
}

std::array<std::uint8_t, diskGeometryExSize> EncodeDiskGeometryEx(const DiskGeometry& g) {
  std::array<std::uint8_t, diskGeometryExSize> b{};
  PutLE<std::uint32_t>(b, 8, g.MediaType);
  PutLE<std::uint32_t>(b, 20, g.BytesPerSector);
  PutLE<std::int64_t>(b, 24, g.DiskSize);
  return b;
}

}  // namespace kelvo::common::disk::ioctl
