// The sources of ranges a backup leaves out besides change tracking: the
// file system's allocation bitmap of a volume (read through its snapshot
// device), the provisioning status of a disk's blocks (SCSI GET LBA
// STATUS), and the clusters one file occupies (its retrieval pointers).
// All of them reach the machine through the device calls, so the same code
// runs against Windows and against the simulated machine.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/blk/range.h"
#include "common/disk/device/device.h"
#include "common/disk/types/types.h"
#include "common/slog/slog.h"

namespace kelvo::agent::blk {

namespace device = common::disk::device;

// An open device or file of the machine: the calls that reach it and its
// handle. Whoever opened it closes it.
struct DeviceFile {
  std::shared_ptr<device::Devices> Devices;
  device::Handle Handle = 0;
};

// The snapshot device of one volume as the backup engine keeps it open.
struct VolumeSnapshotFile {
  common::disk::types::VolumeInfo VolumeInfo;
  std::string SnapshotDevicePath;
  DeviceFile SnapshotFile;
};
VolumeSnapshotFile NewVolumeSnapshotFile(common::disk::types::VolumeInfo volumeInfo, std::string snapshotDevicePath,
                                         DeviceFile snapshotFile);

// Bytes of bitmap asked for per request, by both bitmap sources.
inline constexpr std::size_t kBitmapWindowBytes = 32768;

// The file system's allocation bitmap of the volume behind snapshot, in
// windows of 32 KiB (262,016 clusters). Never fails to build; the logger is
// accepted for the factory's shape and not used.
std::shared_ptr<BitmapProvider> NewVolumeBitmapGetter(const common::slog::Logger& logger, const DeviceFile& snapshot);

// One provisioning descriptor of a GET LBA STATUS answer.
struct LBAStatusDescriptor {
  std::uint64_t startBlock = 0;
  std::uint64_t blockCount = 0;
  std::uint8_t status = 0;  // 0 mapped or not reported, 1 deallocated
  bool operator==(const LBAStatusDescriptor&) const = default;
};

// The parameter data of GET LBA STATUS (big-endian), checked descriptor by
// descriptor.
errs::Result<std::vector<LBAStatusDescriptor>> ParseLBAStatus(std::span<const std::uint8_t> response);

// Reads GET LBA STATUS from a disk device through SCSI pass-through.
class LBAStatusReader {
 public:
  explicit LBAStatusReader(DeviceFile device) : device_(std::move(device)) {}
  // The parameter data received into buffer (cleared first): its first
  // bytes, as many as the device sent.
  errs::Result<std::span<const std::uint8_t>> ReadLBAStatus(std::uint64_t startBlock, std::span<std::uint8_t> buffer);
  errs::Status Close();
  const DeviceFile& Device() const { return device_; }

 private:
  DeviceFile device_;
  bool closed_ = false;
};

// The blocks of a disk device that are in use (set) or deallocated (clear),
// from the device's provisioning status, in windows of 262,144 blocks.
class LBABitmapProvider final : public BitmapProvider {
 public:
  // Releases the status buffer, allocated with the adapter's alignment.
  struct alignedFree {
    std::size_t align;
    void operator()(std::uint8_t* p) const;
  };

  ~LBABitmapProvider() override;
  errs::Result<std::optional<std::span<const std::uint8_t>>> Bitmap(std::uint64_t& startBlock,
                                                                     std::uint64_t& blocksRead) override;
  std::uint64_t BlockSize() const { return blockSize_; }
  std::uint64_t TotalBlocks() const { return totalBlocks_; }
  // ceil(count / 8) bytes: bit i is block start + i, set unless a
  // descriptor reports it deallocated.
  errs::Result<std::vector<std::uint8_t>> ReadBlockBitmapRange(std::uint64_t start, std::uint64_t count);
  errs::Status Close();

 private:
  friend errs::Result<std::shared_ptr<LBABitmapProvider>> NewLBABitmapProvider(
      std::shared_ptr<device::Devices> devices, const std::string& devicePath);
  LBABitmapProvider(LBAStatusReader reader, std::uint64_t totalBlocks, std::uint64_t blockSize,
                    std::unique_ptr<std::uint8_t[], alignedFree> statusStore);

  LBAStatusReader reader_;
  std::uint64_t totalBlocks_ = 0;
  std::uint64_t blockSize_ = 0;
  std::vector<std::uint8_t> bitmapBuf_;
  std::unique_ptr<std::uint8_t[], alignedFree> statusStore_;
  std::span<std::uint8_t> statusBuf_;
};

// Bytes of the status buffer: the 8-byte header and 4,095 descriptors.
inline constexpr std::size_t kLBAStatusBufferBytes = 65528;

// Opens the disk device at devicePath (read and write access, which SCSI
// pass-through needs) and learns its length, block size and the adapter's
// alignment.
errs::Result<std::shared_ptr<LBABitmapProvider>> NewLBABitmapProvider(std::shared_ptr<device::Devices> devices,
                                                                      const std::string& devicePath);
errs::Result<std::shared_ptr<LBABitmapProvider>> NewLBABitmapProvider(const std::string& devicePath);

// A file opened by its native path; Close closes the handle.
class NTFile {
 public:
  NTFile(std::shared_ptr<device::Devices> devices, device::Handle handle)
      : devices_(std::move(devices)), Handle(handle) {}
  errs::Status Close() { return devices_->CloseHandle(Handle); }

 private:
  std::shared_ptr<device::Devices> devices_;

 public:
  device::Handle Handle;
};

// The NT name a Win32 path is opened by: "\\?\GLOBALROOT" removed, and
// "\??\" put before a name that does not start with a backslash.
std::string NTPathName(std::string_view path);

// Opens path with DELETE access alone, which reads a file's layout without
// sharing conflicts with the file's own users (the page file, for one).
errs::Result<NTFile> NtFileOpenDelete(const std::shared_ptr<device::Devices>& devices, const std::string& path);

// Extents of FSCTL_GET_RETRIEVAL_POINTERS as {NextVcn, Lcn}.
struct Extent {
  std::int64_t NextVcn = 0;
  std::int64_t Lcn = 0;
};
struct RetrievalPointers {
  std::uint32_t ExtentCount = 0;
  std::int64_t StartingVcn = 0;
  std::vector<Extent> Extents;
};
// Most extents that one 32 KiB answer holds.
inline constexpr std::uint32_t kMaxExtents = 2047;
errs::Result<RetrievalPointers> DecodePointersBuffer(std::span<const std::uint8_t> buffer);

// The clusters one file occupies on its volume, in cluster units, sorted by
// Offset; computed on the first Next.
class FileRanger final : public Ranger {
 public:
  FileRanger(std::shared_ptr<device::Devices> devices, std::string filePath)
      : devices_(std::move(devices)), filePath_(std::move(filePath)) {}
  errs::Result<RangePtr> Next() override;

 private:
  std::shared_ptr<device::Devices> devices_;
  std::string filePath_;
  std::vector<RangePtr> ranges_;
  std::size_t rangeIdx_ = 0;
};
std::shared_ptr<FileRanger> NewFileRanger(std::string filePath);
std::shared_ptr<FileRanger> NewFileRanger(std::shared_ptr<device::Devices> devices, std::string filePath);

}  // namespace kelvo::agent::blk
