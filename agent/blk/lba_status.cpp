#include <algorithm>
#include <cstring>
#include <new>

#include "agent/blk/sources.h"
#include "common/disk/diskfs/util/le.h"

namespace kelvo::agent::blk {

namespace {

using common::disk::diskfs::util::GetLE;
using common::disk::diskfs::util::PutLE;

constexpr std::uint32_t kIoctlScsiPassThroughDirect = 0x4D014;
constexpr std::uint32_t kIoctlDiskGetLengthInfo = 0x7405C;
constexpr std::uint32_t kIoctlDiskGetDriveGeometry = 0x70000;
constexpr std::uint32_t kIoctlStorageQueryProperty = 0x2D1400;
constexpr std::uint32_t kStorageAdapterProperty = 1, kPropertyStandardQuery = 0;

// SCSI_PASS_THROUGH_DIRECT as a 64-bit process lays it out, and the sense
// area right behind it.
constexpr std::size_t kSptdBytes = 56, kSenseBytes = 32;
constexpr std::size_t kOffScsiStatus = 2, kOffCdbLength = 6, kOffSenseLength = 7, kOffDataIn = 8,
                      kOffTransferLength = 12, kOffTimeOut = 16, kOffDataBuffer = 24, kOffSenseOffset = 32,
                      kOffCdb = 36;
constexpr std::uint8_t kServiceActionIn16 = 0x9E, kGetLBAStatus = 0x12;

// Blocks of one status window: 32 KiB of bitmap.
constexpr std::uint64_t kWindowBlocks = kBitmapWindowBytes * 8;

std::uint64_t be(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

errs::Result<std::vector<LBAStatusDescriptor>> ParseLBAStatus(std::span<const std::uint8_t> response) {
  if (response.size() < 8) {
    return std::unexpected(errs::New("lba status response is too short", "response_bytes", response.size()));
  }
  std::uint64_t paramLength = be(response, 0, 4);
  if (paramLength < 4) {
    return std::unexpected(errs::New("lba status parameter length is too short", "parameter_length", paramLength));
  }
  if ((paramLength - 4) % 16 != 0) {
    return std::unexpected(errs::New("lba status descriptor data is misaligned", "descriptor_bytes", paramLength - 4));
  }
  std::uint64_t usable = std::min<std::uint64_t>(response.size(), paramLength + 4);
  if (usable < 24) {
    return std::unexpected(
        errs::New("lba status response contains no complete descriptors", "response_bytes", response.size()));
  }
  if ((usable - 8) % 16 != 0) {
    return std::unexpected(errs::New("lba status response ends within a descriptor", "response_bytes", usable));
  }
  std::vector<LBAStatusDescriptor> out;
  out.reserve((usable - 8) / 16);
  for (std::size_t at = 8; at < usable; at += 16) {
    LBAStatusDescriptor d{be(response, at, 8), be(response, at + 8, 4),
                          static_cast<std::uint8_t>(response[at + 12] & 0x0F)};
    if (d.blockCount == 0) {
      return std::unexpected(errs::New("lba status returned an empty descriptor", "start_block", d.startBlock));
    }
    if (d.startBlock + d.blockCount < d.startBlock) {
      return std::unexpected(errs::New("lba status descriptor overflows", "start_block", d.startBlock,
                                       "block_count", d.blockCount));
    }
    out.push_back(d);
  }
  return out;
}

errs::Result<std::span<const std::uint8_t>> LBAStatusReader::ReadLBAStatus(std::uint64_t startBlock,
                                                                           std::span<std::uint8_t> buffer) {
  if (buffer.empty() || buffer.size() > 0xFFFFFFFFu) {
    return std::unexpected(errs::New("invalid get LBA status buffer size", "buffer_bytes", buffer.size()));
  }
  std::fill(buffer.begin(), buffer.end(), 0);
  std::uint8_t req[kSptdBytes + kSenseBytes] = {};
  PutLE<std::uint16_t>(req, 0, kSptdBytes);
  req[kOffCdbLength] = 16;
  req[kOffSenseLength] = kSenseBytes;
  req[kOffDataIn] = 1;
  PutLE<std::uint32_t>(req, kOffTransferLength, static_cast<std::uint32_t>(buffer.size()));
  PutLE<std::uint32_t>(req, kOffTimeOut, 30);
  std::uint8_t* data = buffer.data();
  std::memcpy(req + kOffDataBuffer, &data, sizeof data);
  PutLE<std::uint32_t>(req, kOffSenseOffset, kSptdBytes);
  std::uint8_t* cdb = req + kOffCdb;
  cdb[0] = kServiceActionIn16;
  cdb[1] = kGetLBAStatus;
  for (int i = 0; i < 8; ++i) cdb[2 + i] = static_cast<std::uint8_t>(startBlock >> (8 * (7 - i)));
  auto len = static_cast<std::uint32_t>(buffer.size());
  for (int i = 0; i < 4; ++i) cdb[10 + i] = static_cast<std::uint8_t>(len >> (8 * (3 - i)));
  auto n = device_.Devices->DeviceIoControl(device_.Handle, kIoctlScsiPassThroughDirect, req, req);
  if (!n) return std::unexpected(errs::WrapMessage("scsi pass-through failed", n.error(), "start_block", startBlock));
  std::span<const std::uint8_t> r(req);
  if (std::uint8_t status = r[kOffScsiStatus]; status != 0) {
    std::span<const std::uint8_t> sense = r.subspan(kSptdBytes);
    return std::unexpected(errs::New("get LBA status returned a SCSI error", "scsi_status", status, "sense_key",
                                     sense[2] & 0x0F, "asc", sense[12], "ascq", sense[13]));
  }
  std::uint32_t transferred = GetLE<std::uint32_t>(r, kOffTransferLength);
  if (transferred > buffer.size()) {
    return std::unexpected(errs::New("get LBA status reported an invalid transfer length", "transferred_bytes",
                                     transferred, "buffer_bytes", buffer.size()));
  }
  return std::span<const std::uint8_t>(buffer.data(), transferred);
}

errs::Status LBAStatusReader::Close() {
  if (closed_) return {};
  closed_ = true;
  return device_.Devices->CloseHandle(device_.Handle);
}

LBABitmapProvider::LBABitmapProvider(LBAStatusReader reader, std::uint64_t totalBlocks, std::uint64_t blockSize,
                                     std::unique_ptr<std::uint8_t[], alignedFree> statusStore)
    : reader_(std::move(reader)),
      totalBlocks_(totalBlocks),
      blockSize_(blockSize),
      bitmapBuf_(kBitmapWindowBytes, 0),
      statusStore_(std::move(statusStore)),
      statusBuf_(statusStore_.get(), kLBAStatusBufferBytes) {}

void LBABitmapProvider::alignedFree::operator()(std::uint8_t* p) const {
  ::operator delete[](p, std::align_val_t{align});
}

LBABitmapProvider::~LBABitmapProvider() = default;

errs::Status LBABitmapProvider::Close() { return reader_.Close(); }

errs::Result<std::optional<std::span<const std::uint8_t>>> LBABitmapProvider::Bitmap(std::uint64_t& startBlock,
                                                                                      std::uint64_t& blocksRead) {
  // The end is judged on the block asked for: rounding a start past the
  // end down would hand out the last window again.
  if (startBlock >= totalBlocks_) return std::nullopt;
  startBlock &= ~std::uint64_t{7};
  std::uint64_t count = std::min(totalBlocks_ - startBlock, kWindowBlocks);
  blocksRead = count;
  auto bits = ReadBlockBitmapRange(startBlock, count);
  if (!bits) {
    return std::unexpected(errs::WrapMessage("error reading block bitmap range", bits.error(), "start_block",
                                             startBlock, "blocks_read", count));
  }
  std::size_t n = static_cast<std::size_t>((count + 7) / 8);
  std::size_t copied = std::min({bits->size(), bitmapBuf_.size(), n});
  std::copy_n(bits->begin(), copied, bitmapBuf_.begin());
  if (count % 8 != 0) {
    // Blocks past the device's end count as in use.
    bitmapBuf_[n - 1] |= static_cast<std::uint8_t>(0xFF << (count % 8));
  }
  return std::span<const std::uint8_t>(bitmapBuf_.data(), n);
}

errs::Result<std::vector<std::uint8_t>> LBABitmapProvider::ReadBlockBitmapRange(std::uint64_t start,
                                                                                std::uint64_t count) {
  std::uint64_t end = start + count;
  if (end < start) {
    return std::unexpected(
        errs::New("lba status bitmap range overflows", "start_block", start, "block_count", count));
  }
  std::vector<std::uint8_t> bitmap(static_cast<std::size_t>((count + 7) / 8), 0xFF);
  for (std::uint64_t query = start; query < end;) {
    auto got = reader_.ReadLBAStatus(query, statusBuf_);
    if (!got) return std::unexpected(errs::WrapMessage("read lba status failed", got.error(), "start_block", query));
    auto descs = ParseLBAStatus(*got);
    if (!descs) return std::unexpected(descs.error());
    // Descriptors must follow one another; the first may begin before the
    // block asked for (only the range's own blocks are cleared).
    std::uint64_t next = query;
    bool first = true;
    for (const auto& d : *descs) {
      if (!first && d.startBlock < next) {
        return std::unexpected(errs::New("lba status descriptors overlap or are out of order", "start_block",
                                         d.startBlock, "previous_end_block", next));
      }
      first = false;
      std::uint64_t dEnd = d.startBlock + d.blockCount;
      next = std::max(next, dEnd);
      if (d.status != 1) continue;
      std::uint64_t from = std::max(d.startBlock, start), to = std::min(dEnd, end);
      for (std::uint64_t b = from; b < to; ++b) {
        std::uint64_t i = b - start;
        bitmap[static_cast<std::size_t>(i / 8)] &= static_cast<std::uint8_t>(~(1u << (i % 8)));
      }
    }
    if (next <= query) return std::unexpected(errs::New("lba status made no progress", "start_block", query));
    query = next;
  }
  return bitmap;
}

errs::Result<std::shared_ptr<LBABitmapProvider>> NewLBABitmapProvider(std::shared_ptr<device::Devices> devices,
                                                                      const std::string& devicePath) {
  if (devicePath.find('\0') != std::string::npos) {
    return std::unexpected(errs::New("device path could not be encoded as UTF-16", "device_path", devicePath));
  }
  auto h = devices->CreateFileW(devicePath, device::GenericRead | device::GenericWrite, device::FileShareReadWrite,
                                device::OpenExisting, 0);
  if (!h) {
    return std::unexpected(errs::WrapMessage("failed to open device with read/write access required for SCSI "
                                             "pass-through",
                                             h.error(), "device_path", devicePath));
  }
  LBAStatusReader reader(DeviceFile{devices, *h});
  auto fail = [&](errs::Err e) -> errs::Result<std::shared_ptr<LBABitmapProvider>> {
    (void)reader.Close();
    return std::unexpected(std::move(e));
  };
  std::uint8_t length[8] = {};
  auto n = devices->DeviceIoControl(*h, kIoctlDiskGetLengthInfo, {}, length);
  if (!n) return fail(errs::WrapMessage("failed to get device length", n.error()));
  if (*n < 8) return fail(errs::New("device length response is too short", "response_bytes", *n));
  auto deviceLength = GetLE<std::uint64_t>(length, 0);

  std::uint8_t geometry[24] = {};
  n = devices->DeviceIoControl(*h, kIoctlDiskGetDriveGeometry, {}, geometry);
  if (!n) return fail(errs::WrapMessage("failed to get device geometry", n.error()));
  if (*n < 24) return fail(errs::New("device geometry response is too short", "response_bytes", *n));
  std::uint64_t blockSize = GetLE<std::uint32_t>(geometry, 20);
  if (blockSize == 0) return fail(errs::New("device reported a zero logical block size"));
  if (deviceLength % blockSize != 0) {
    return fail(errs::New("device length is not aligned to its logical block size", "device_length", deviceLength,
                          "block_size", blockSize));
  }

  std::uint8_t query[12] = {};
  PutLE<std::uint32_t>(query, 0, kStorageAdapterProperty);
  PutLE<std::uint32_t>(query, 4, kPropertyStandardQuery);
  std::uint8_t adapter[32] = {};
  n = devices->DeviceIoControl(*h, kIoctlStorageQueryProperty, query, adapter);
  if (!n) return fail(errs::WrapMessage("failed to get storage adapter alignment", n.error()));
  if (*n < 20) return fail(errs::New("storage adapter descriptor is too short", "response_bytes", *n));
  // STORAGE_ADAPTER_DESCRIPTOR: Version, Size, MaximumTransferLength,
  // MaximumPhysicalPages, AlignmentMask (u32 at 16).
  std::uint64_t mask = GetLE<std::uint32_t>(adapter, 16);
  if ((mask & (mask + 1)) != 0) {
    return fail(errs::New("storage adapter returned an invalid alignment mask", "alignment_mask", mask));
  }
  // Aligned as the adapter asks; an alignment the allocator cannot give is
  // refused like a malformed mask rather than ending the process.
  std::size_t align = std::max<std::size_t>(static_cast<std::size_t>(mask + 1), alignof(std::max_align_t));
  auto* raw = static_cast<std::uint8_t*>(::operator new[](kLBAStatusBufferBytes, std::align_val_t{align}, std::nothrow));
  if (!raw) return fail(errs::New("storage adapter returned an invalid alignment mask", "alignment_mask", mask));
  std::unique_ptr<std::uint8_t[], LBABitmapProvider::alignedFree> store(raw, {align});
  return std::shared_ptr<LBABitmapProvider>(
      new LBABitmapProvider(std::move(reader), deviceLength / blockSize, blockSize, std::move(store)));
}

errs::Result<std::shared_ptr<LBABitmapProvider>> NewLBABitmapProvider(const std::string& devicePath) {
  return NewLBABitmapProvider(device::Default(), devicePath);
}

}  // namespace kelvo::agent::blk
