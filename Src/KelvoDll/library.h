// The library's work, one function per export, against an explicit platform
// layer so that it is tested here with a stand-in for the volume and its
// files. The exports (exports.cpp) call these with DefaultOs().
#pragma once

#include <cstdint>

#include "Src/KelvoDll/KelvoDll.h"
#include "Src/KelvoDll/os.h"

namespace kelvo::Src::KelvoDll {

using Char = char16_t;
using GUID = KELVODLL_GUID;

// The longest volume device name, terminator included.
inline constexpr std::uint32_t kMaxVolumeName = 260;
// Room for the header and every page a bitmap of 2^32 blocks can hold.
inline constexpr std::uint64_t kShutdownFileBytes = 0x20005000;

std::uint32_t VolumeGetState(Os& os, const Char* volume, std::uint32_t* state);
std::uint32_t VolumeEnable(Os& os, const Char* volume);
std::uint32_t VolumeDisable(Os& os, const Char* volume);
std::uint32_t VolumePrepareForSnapshot(Os& os, const Char* volume, const GUID* snapshotSetId, std::uint32_t blockSize,
                                       std::uint32_t flags);
std::uint32_t VolumeEndSnapshot(Os& os, const Char* volume, const GUID* snapshotSetId, std::uint8_t succeeded,
                                GUID* newTrackingId);
std::uint32_t VolumeGetTrackingIds(Os& os, const Char* volume, void** list);
std::uint32_t VolumeGetTrackingIdInfo(Os& os, const Char* volume, const GUID* trackingId, void* info);
std::uint32_t VolumeGetTrackingIdChanges(Os& os, const Char* volume, const GUID* trackingId, const Char* volumeFile,
                                         const Char* shadowFile);
std::uint32_t VolumeDeleteTrackingId(Os& os, const Char* volume, const GUID* trackingId);
std::uint32_t VolumeEnableShutdownTracking(Os& os, const Char* volume, const Char* shutdownFile);
std::uint32_t VolumeDisableShutdownTracking(Os& os, const Char* volume);
std::uint32_t ChangeFilesGetBitmap(Os& os, const Char* const* files, std::uint32_t count, std::uint8_t** bitmap,
                                   std::uint32_t* size);
std::uint32_t ChangeFileGetInfo(Os& os, const Char* file, void* info);
std::int32_t BufferFree(Os& os, void* buffer);

// The device name a volume name is opened by: a name that begins with a
// backslash unchanged, any other as \\.\<name>; then one trailing backslash
// removed. 122 when it does not fit kMaxVolumeName units with its
// terminator, 87 for a null name.
std::uint32_t VolumeDeviceName(const Char* volume, Char (&out)[kMaxVolumeName]);

}  // namespace kelvo::Src::KelvoDll
