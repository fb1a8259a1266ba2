// The I/O controls that disk and volume discovery send, and the byte
// layouts of their requests and answers (little-endian, with the alignment
// filler of the Windows records), decoded and encoded without any platform
// header so that every layout is tested here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelvo::common::disk::ioctl {

inline constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x70050;
inline constexpr std::uint32_t IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
inline constexpr std::uint32_t IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x560000;
inline constexpr std::uint32_t IoctlVolumeIsClustered = 0x560030;
inline constexpr std::uint32_t FSCTL_ALLOW_EXTENDED_DASD_IO = 0x90083;
inline constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x700A0;

// Open flags of a query handle.
inline constexpr std::uint32_t GenericRead = 0x80000000;
inline constexpr std::uint32_t ShareReadWrite = 3;
inline constexpr std::uint32_t OpenExisting = 3;
inline constexpr std::uint32_t NoBufferingRandomAccess = 0x30000000;

// DRIVE_LAYOUT_INFORMATION_EX as declared here: 48 bytes of head and 128
// PARTITION_INFORMATION_EX entries of 152 bytes.
inline constexpr std::uint32_t PARTITION_STYLE_MBR = 0;
inline constexpr std::uint32_t PARTITION_STYLE_GPT = 1;
inline constexpr std::uint32_t PARTITION_STYLE_RAW = 2;
inline constexpr size_t DRIVE_LAYOUT_INFO_SIZE = 40;
inline constexpr size_t driveLayoutPartitionsOffset = 48;
inline constexpr size_t partitionInformationExSize = 152;
inline constexpr size_t driveLayoutPartitionCount = 128;
inline constexpr size_t driveLayoutSize = driveLayoutPartitionsOffset + driveLayoutPartitionCount * partitionInformationExSize;
static_assert(driveLayoutSize == 19504);

// What discovery reads of a drive layout: the style and, by style, the MBR
// disk signature or the GPT disk GUID (Data1, Data2, Data3 little-endian,
// Data4 as stored; kept as the 16 stored bytes).
struct DriveLayout {
  std::uint32_t PartitionStyle = PARTITION_STYLE_RAW;
  std::uint32_t PartitionCount = 0;
  std::uint32_t Signature = 0;          // MBR
  std::array<std::uint8_t, 16> GUID{};  // GPT, as stored
};
// None of the fields is read past the buffer: a short answer gives false.
bool DecodeDriveLayout(std::span<const std::uint8_t> b, DriveLayout& out);
std::vector<std::uint8_t> EncodeDriveLayout(const DriveLayout& l);

// STORAGE_PROPERTY_QUERY for the standard device-descriptor query.
inline constexpr std::uint32_t StorageDeviceProperty = 0;
inline constexpr std::uint32_t PropertyStandardQuery = 0;
inline constexpr size_t storagePropertyQuerySize = 12;
inline constexpr size_t storageDescriptorBufferSize = 4096;
std::array<std::uint8_t, storagePropertyQuerySize> EncodeStoragePropertyQuery();

struct DiskProperties {
  std::string ProductModel;
  std::string ProductSerial;
};
// The product ID (offset at 16) and serial number (offset at 24) of a
// storage device descriptor.
DiskProperties DecodeStorageDeviceDescriptor(std::span<const std::uint8_t> b);
// A descriptor buffer of 4096 bytes holding the two texts (empty texts get
// offset 0).
std::vector<std::uint8_t> EncodeStorageDeviceDescriptor(const DiskProperties& p);
// The NUL-terminated text at an offset of a descriptor buffer, with white
// space trimmed at both ends and inner runs folded to one blank; empty for
// offset 0 or one outside the buffer.
std::string ansiStringAtOffset(std::span<const std::uint8_t> b, std::uint32_t offset);

// VOLUME_DISK_EXTENTS with room for exactly one extent.
inline constexpr size_t volumeDiskExtentsSize = 32;
struct VolumeDiskExtent {
  std::uint32_t NumberOfDiskExtents = 0;
  std::uint32_t DiskNumber = 0;
  std::int64_t StartingOffset = 0;
  std::int64_t ExtentLength = 0;
};
bool DecodeVolumeDiskExtents(std::span<const std::uint8_t> b, VolumeDiskExtent& out);
// The bytes VOLUME_DISK_EXTENTS needs for a number of extents (24 each after
// the count and its filler): what a caller allocates after ERROR_MORE_DATA.
inline constexpr size_t VolumeDiskExtentsSize(std::uint32_t extents) { return 8 + size_t{24} * extents; }
// Every extent of an answer; false when the buffer is shorter than its
// count says.
bool DecodeAllVolumeDiskExtents(std::span<const std::uint8_t> b, std::vector<VolumeDiskExtent>& out);
std::array<std::uint8_t, volumeDiskExtentsSize> EncodeVolumeDiskExtents(const VolumeDiskExtent& e);

// DISK_GEOMETRY_EX: media type at 8 (RemovableMedia 11), bytes per sector at
// 20, disk size at 24.
inline constexpr std::uint32_t RemovableMedia = 11;
inline constexpr size_t diskGeometryExSize = 32;
struct DiskGeometry {
  std::uint32_t MediaType = 0;
  std::uint32_t BytesPerSector = 0;
  std::int64_t DiskSize = 0;
};
bool DecodeDiskGeometryEx(std::span<const std::uint8_t> b, DiskGeometry& out);
std::array<std::uint8_t, diskGeometryExSize> EncodeDiskGeometryEx(const DiskGeometry& g);

}  // namespace kelvo::common::disk::ioctl
