// The I/O control codes by which the library drives the volume filter, the
// records that travel with them and the tracking-bitmap statistics shared by
// the driver's answers, the change-file header and the library's change-file
// information. All multi-byte fields are little-endian; every record's size
// and field offsets are fixed by static_assert below, because both sides
// of the control interface and the files on disk depend on them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Src/common/ntstatus.h"

namespace kelvo::Src::common {

// Records are used in place as bytes on the wire and on disk.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// A GUID in the platform's in-memory layout.
struct Guid {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(Guid) == 16 && alignof(Guid) == 4);

constexpr bool operator==(const Guid& a, const Guid& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
constexpr bool IsZeroGuid(const Guid& g) { return g == Guid{}; }

// Names the volume's current (live) bitmap wherever a tracking ID is an
// input, whatever that bitmap's own ID is.
inline constexpr Guid KELVOCBT_CURRENT_TRACKING_ID = {
    0xC948002E, 0x7DBB, 0x42E7, {0xB8, 0xB9, 0xD5, 0x6B, 0xFA, 0x7A, 0xFE, 0x3D}};

// Control codes: device type FILE_DEVICE_KELVOCBT, METHOD_BUFFERED,
// FILE_ANY_ACCESS, function 0x801 + n.
inline constexpr std::uint32_t FILE_DEVICE_KELVOCBT = 0xAC79;
constexpr std::uint32_t KelvoCbtControlCode(std::uint32_t n) {
  constexpr std::uint32_t methodBuffered = 0, fileAnyAccess = 0;
  return FILE_DEVICE_KELVOCBT << 16 | fileAnyAccess << 14 | (0x801 + n) << 2 | methodBuffered;
}

inline constexpr std::uint32_t IOCTL_KELVOCBT_VOLUME_GET_STATE = KelvoCbtControlCode(0);
inline constexpr std::uint32_t IOCTL_KELVOCBT_VOLUME_PREPARE_FOR_SNAPSHOT = KelvoCbtControlCode(1);
inline constexpr std::uint32_t IOCTL_KELVOCBT_VOLUME_END_SNAPSHOT = KelvoCbtControlCode(2);
inline constexpr std::uint32_t IOCTL_KELVOCBT_VOLUME_WRITE_CHANGE_FILE = KelvoCbtControlCode(3);
inline constexpr std::uint32_t IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING = KelvoCbtControlCode(4);
inline constexpr std::uint32_t IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO = KelvoCbtControlCode(5);
inline constexpr std::uint32_t IOCTL_KELVOCBT_VOLUME_ENABLE = KelvoCbtControlCode(6);
inline constexpr std::uint32_t IOCTL_KELVOCBT_VOLUME_DISABLE = KelvoCbtControlCode(7);
inline constexpr std::uint32_t IOCTL_KELVOCBT_VOLUME_GET_TRACKING_IDS = KelvoCbtControlCode(8);
inline constexpr std::uint32_t IOCTL_KELVOCBT_VOLUME_DELETE_TRACKING_ID = KelvoCbtControlCode(9);
inline constexpr std::uint32_t IOCTL_KELVOCBT_VOLUME_DISABLE_SHUTDOWN_TRACKING = KelvoCbtControlCode(10);
inline constexpr std::uint32_t IOCTL_KELVOCBT_VOLUME_REOPEN_SHUTDOWN_FILE = KelvoCbtControlCode(11);

static_assert(IOCTL_KELVOCBT_VOLUME_GET_STATE == 0xAC792004);
static_assert(IOCTL_KELVOCBT_VOLUME_END_SNAPSHOT == 0xAC79200C);
static_assert(IOCTL_KELVOCBT_VOLUME_REOPEN_SHUTDOWN_FILE == 0xAC792030);

// True for the filter's own twelve codes. The subtraction wraps for codes
// below the range, so one comparison covers both ends.
constexpr bool IsKelvoCbtControlCode(std::uint32_t code) {
  std::uint32_t d = code - IOCTL_KELVOCBT_VOLUME_GET_STATE;
  return d <= 44 && d % 4 == 0;
}

// Platform codes that the filter also acts on before passing them down.
inline constexpr std::uint32_t IOCTL_DISK_COPY_DATA = 0x7C064;
inline constexpr std::uint32_t IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES = 0x53C000;
inline constexpr std::uint32_t IOCTL_VOLSNAP_RELEASE_WRITES = 0x53C004;

// Change-file kinds.
inline constexpr std::uint32_t KELVOCBT_CHANGE_FILE_VOLUME = 2328;
inline constexpr std::uint32_t KELVOCBT_CHANGE_FILE_SHADOW = 2329;
inline constexpr std::uint32_t KELVOCBT_CHANGE_FILE_SHUTDOWN = 2330;
inline constexpr std::uint32_t KELVOCBT_CHANGE_FILE_RECOVERED = 2331;

struct KELVOCBT_PREPARE_SNAPSHOT_INPUT {
  Guid SnapshotSetID;
  std::uint32_t BlockCount;
  std::uint32_t BlockSize;
  std::uint32_t Flags;  // bit 0: trace every marked range of the new bitmap
};

struct KELVOCBT_END_SNAPSHOT_INPUT {
  Guid SnapshotSetID;
  std::uint8_t SnapshotSucceeded;  // carried, never consulted by the driver
  std::uint8_t Reserved[3];
};

struct KELVOCBT_BITMAP_STATS {
  std::uint32_t BlockSize;
  std::uint32_t BlockCount;
  std::uint32_t BlocksWritten;  // counted once per marking, repeats included
  std::uint32_t L2TablesAllocated;
  std::uint32_t L3BitmapsAllocated;
  std::uint32_t BitmapBufferSize;  // bytes per bitmap page, always 4096
};

struct KELVOCBT_TRACKING_ID_INFO {
  Guid TrackingID;
  Guid SnapshotID;
  Guid NextTrackingID;
  KELVOCBT_BITMAP_STATS VolumeStats;
  KELVOCBT_BITMAP_STATS ShadowStats;  // all zero when there is no split child
};

// Count, then count IDs newest first; the record as declared holds one.
struct KELVOCBT_TRACKING_ID_LIST {
  std::uint32_t Count;
  Guid TrackingIDs[1];
};

struct KELVOCBT_FILE_EXTENT {
  std::uint64_t FileOffset;
  std::uint64_t VolumeOffset;  // cluster number x bytes per cluster
  std::uint64_t Length;
};

// Where a preallocated change file lies on the volume: a fixed part of
// KELVOCBT_CHANGE_FILE_DESCRIPTOR_HEADER_SIZE bytes, then ExtentCount extents
// in file order. The record as declared holds one extent.
struct KELVOCBT_CHANGE_FILE_DESCRIPTOR {
  std::uint32_t Kind;
  Guid TrackingID;  // KELVOCBT_CURRENT_TRACKING_ID for the current bitmap
  Guid SecondID;    // for a Shadow file the split child's snapshot-set ID
  std::uint32_t Reserved1;
  std::uint64_t FileHandle;
  std::uint64_t TotalBytes;
  std::uint64_t FileIndex;  // carried, not consulted by the driver
  std::uint64_t Reserved2;
  std::uint32_t ExtentCount;
  std::uint32_t Reserved3;
  KELVOCBT_FILE_EXTENT Extents[1];
};
inline constexpr std::uint32_t KELVOCBT_CHANGE_FILE_DESCRIPTOR_HEADER_SIZE =
    offsetof(KELVOCBT_CHANGE_FILE_DESCRIPTOR, Extents);

// The length a descriptor with extentCount extents needs. Fails with
// STATUS_INTEGER_OVERFLOW when that length does not fit in 32 bits.
constexpr NTSTATUS ChangeFileDescriptorSize(std::uint32_t extentCount, std::uint32_t* size) {
  std::uint64_t n = KELVOCBT_CHANGE_FILE_DESCRIPTOR_HEADER_SIZE + std::uint64_t{extentCount} * sizeof(KELVOCBT_FILE_EXTENT);
  if (n > 0xFFFFFFFFu) return STATUS_INTEGER_OVERFLOW;
  *size = static_cast<std::uint32_t>(n);
  return STATUS_SUCCESS;
}

// The change-file header: five 4096-byte pages in front of the stored
// bitmap pages.
inline constexpr std::uint32_t KELVOCBT_CHANGE_FILE_MAGIC = 0x5442434B;  // "KCBT"
// Version 2 protects the stored pages too (PagesCrc) and names each
// shutdown save (SaveID). Version 1 files are refused: nothing vouches for
// their pages.
inline constexpr std::uint32_t KELVOCBT_CHANGE_FILE_VERSION = 2;
inline constexpr std::uint32_t KELVOCBT_PAGE_SIZE = 4096;
inline constexpr std::uint32_t KELVOCBT_CHANGE_FILE_HEADER_SIZE = 5 * KELVOCBT_PAGE_SIZE;

struct KELVOCBT_CHANGE_FILE_HEADER {
  std::uint32_t Magic;
  std::uint32_t Version;
  std::uint32_t Crc;  // CRC-32 of the whole header with this field 0
  std::uint32_t Kind;
  Guid TrackingID;
  std::uint32_t SequenceNumber;
  Guid NextTrackingID;
  Guid SnapshotID;
  KELVOCBT_BITMAP_STATS Stats;
  std::uint8_t FirstLevelPresent[32];  // bit i: a page of slot i is stored
  std::uint32_t PagesCrc;              // CRC-32 of the stored pages, in file order
  Guid SaveID;                         // a shutdown save's own ID; zero otherwise
  std::uint8_t Reserved[3952];
  std::uint8_t PagePresent[16384];  // bit i * 512 + j: page (i, j) is stored
};

#define KELVO_CHECK_FIELD(rec, field, off) static_assert(offsetof(rec, field) == (off), #rec "." #field)

static_assert(sizeof(KELVOCBT_PREPARE_SNAPSHOT_INPUT) == 28);
KELVO_CHECK_FIELD(KELVOCBT_PREPARE_SNAPSHOT_INPUT, BlockCount, 16);
KELVO_CHECK_FIELD(KELVOCBT_PREPARE_SNAPSHOT_INPUT, BlockSize, 20);
KELVO_CHECK_FIELD(KELVOCBT_PREPARE_SNAPSHOT_INPUT, Flags, 24);

static_assert(sizeof(KELVOCBT_END_SNAPSHOT_INPUT) == 20);
KELVO_CHECK_FIELD(KELVOCBT_END_SNAPSHOT_INPUT, SnapshotSucceeded, 16);

static_assert(sizeof(KELVOCBT_BITMAP_STATS) == 24);
KELVO_CHECK_FIELD(KELVOCBT_BITMAP_STATS, BlocksWritten, 8);
KELVO_CHECK_FIELD(KELVOCBT_BITMAP_STATS, BitmapBufferSize, 20);

static_assert(sizeof(KELVOCBT_TRACKING_ID_INFO) == 96);
KELVO_CHECK_FIELD(KELVOCBT_TRACKING_ID_INFO, SnapshotID, 16);
KELVO_CHECK_FIELD(KELVOCBT_TRACKING_ID_INFO, NextTrackingID, 32);
KELVO_CHECK_FIELD(KELVOCBT_TRACKING_ID_INFO, VolumeStats, 48);
KELVO_CHECK_FIELD(KELVOCBT_TRACKING_ID_INFO, ShadowStats, 72);

static_assert(sizeof(KELVOCBT_TRACKING_ID_LIST) == 20);
KELVO_CHECK_FIELD(KELVOCBT_TRACKING_ID_LIST, TrackingIDs, 4);

static_assert(sizeof(KELVOCBT_FILE_EXTENT) == 24);
KELVO_CHECK_FIELD(KELVOCBT_FILE_EXTENT, VolumeOffset, 8);
KELVO_CHECK_FIELD(KELVOCBT_FILE_EXTENT, Length, 16);

static_assert(sizeof(KELVOCBT_CHANGE_FILE_DESCRIPTOR) == 104);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_DESCRIPTOR, TrackingID, 4);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_DESCRIPTOR, SecondID, 20);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_DESCRIPTOR, Reserved1, 36);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_DESCRIPTOR, FileHandle, 40);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_DESCRIPTOR, TotalBytes, 48);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_DESCRIPTOR, FileIndex, 56);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_DESCRIPTOR, Reserved2, 64);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_DESCRIPTOR, ExtentCount, 72);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_DESCRIPTOR, Reserved3, 76);
static_assert(KELVOCBT_CHANGE_FILE_DESCRIPTOR_HEADER_SIZE == 80);

static_assert(sizeof(KELVOCBT_CHANGE_FILE_HEADER) == KELVOCBT_CHANGE_FILE_HEADER_SIZE);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_HEADER, Version, 4);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_HEADER, Crc, 8);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_HEADER, Kind, 12);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_HEADER, TrackingID, 16);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_HEADER, SequenceNumber, 32);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_HEADER, NextTrackingID, 36);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_HEADER, SnapshotID, 52);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_HEADER, Stats, 68);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_HEADER, FirstLevelPresent, 92);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_HEADER, PagesCrc, 124);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_HEADER, SaveID, 128);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_HEADER, Reserved, 144);
KELVO_CHECK_FIELD(KELVOCBT_CHANGE_FILE_HEADER, PagePresent, 4096);

#undef KELVO_CHECK_FIELD

}  // namespace kelvo::Src::common
