#include <algorithm>

#include "agent/blk/sources.h"
#include "common/disk/diskfs/util/le.h"

namespace kelvo::agent::blk {

namespace {

using common::disk::diskfs::util::GetLE;
using common::disk::diskfs::util::PutLE;

constexpr std::uint32_t kErrorInvalidHandle = 6;

// The answer of FSCTL_GET_VOLUME_BITMAP: {StartingLcn i64, BitmapSize i64
// (clusters from StartingLcn to the volume's end), the bitmap bytes}.
class volumeBitmapGetter final : public BitmapProvider {
 public:
  explicit volumeBitmapGetter(DeviceFile volume) : volume_(std::move(volume)), bitmapBuf_(kBitmapWindowBytes, 0) {}

  errs::Result<std::optional<std::span<const std::uint8_t>>> Bitmap(std::uint64_t& startBlock,
                                                                     std::uint64_t& blocksRead) override {
    std::uint8_t in[8];
    PutLE<std::uint64_t>(in, 0, startBlock);
    auto n = volume_.Devices->DeviceIoControl(volume_.Handle, device::FsctlGetVolumeBitmap, in, bitmapBuf_);
    std::uint32_t returned = 0;
    if (n) {
      returned = *n;
    } else {
      // The header still holds the last answer that wrote one. A start at
      // or past the volume's end it gives has no clusters left: the end
      // of input, not a failure (the file system refuses such a start).
      auto lcn = GetLE<std::uint64_t>(bitmapBuf_, 0), size = GetLE<std::uint64_t>(bitmapBuf_, 8);
      if (size > 0 && startBlock >= lcn + size) return std::nullopt;
      std::uint32_t code = static_cast<std::uint32_t>(errs::SysCode(n.error()));
      if (code != device::ErrorMoreData) {
        if (code == kErrorInvalidHandle) {
          common::slog::Warn(
              "The volume file appears to have been closed on us, invalid handle returned during "
              "fsCtlGetVolumeBitmap");
        }
        return std::unexpected(n.error());
      }
      // More data: the file system filled the whole buffer.
      returned = static_cast<std::uint32_t>(bitmapBuf_.size());
    }
    if (returned < 16) return std::unexpected(errs::New("volume bitmap answer is too short", "response_bytes", returned));
    auto lcn = GetLE<std::uint64_t>(bitmapBuf_, 0), size = GetLE<std::uint64_t>(bitmapBuf_, 8);
    startBlock = lcn;
    blocksRead = std::min<std::uint64_t>(size, std::uint64_t{returned - 16} * 8);
    return std::span<const std::uint8_t>(bitmapBuf_).subspan(16, returned - 16);
  }

 private:
  DeviceFile volume_;
  std::vector<std::uint8_t> bitmapBuf_;
};

}  // namespace

VolumeSnapshotFile NewVolumeSnapshotFile(common::disk::types::VolumeInfo volumeInfo, std::string snapshotDevicePath,
                                         DeviceFile snapshotFile) {
  return VolumeSnapshotFile{std::move(volumeInfo), std::move(snapshotDevicePath), std::move(snapshotFile)};
}

std::shared_ptr<BitmapProvider> NewVolumeBitmapGetter(const common::slog::Logger&, const DeviceFile& snapshot) {
  return std::make_shared<volumeBitmapGetter>(snapshot);
}

}  // namespace kelvo::agent::blk
