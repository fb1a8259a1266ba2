// The agent's calls on disk and volume devices: CreateFileW on device
// names, DeviceIoControl, ReadFile/WriteFile at offsets, CloseHandle, and
// the volume-management calls of volume discovery. On Windows they are the
// Win32 calls; on Linux they reach the simulated machine's kernel.
//
// Failures are Win32 error numbers (errs::SysError with the number and
// Windows' text), so callers branch on them as on Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::common::disk::device {

namespace errs = common::errs;

using Handle = std::uintptr_t;

// CreateFileW's arguments as the device queries use them.
inline constexpr std::uint32_t GenericRead = 0x80000000;
inline constexpr std::uint32_t GenericWrite = 0x40000000;
inline constexpr std::uint32_t FileShareReadWrite = 3;
inline constexpr std::uint32_t OpenExisting = 3;
inline constexpr std::uint32_t FlagNoBuffering = 0x20000000;
inline constexpr std::uint32_t FlagRandomAccess = 0x10000000;

// Win32 error numbers callers test for.
inline constexpr std::uint32_t ErrorFileNotFound = 2;
inline constexpr std::uint32_t ErrorNoMoreFiles = 18;
inline constexpr std::uint32_t ErrorNotReady = 21;
inline constexpr std::uint32_t ErrorInvalidParameter = 87;
inline constexpr std::uint32_t ErrorMoreData = 234;
inline constexpr std::uint32_t ErrorUnrecognizedVolume = 1005;
// FVE_E_LOCKED_VOLUME.
inline constexpr std::uint32_t FveELockedVolume = 0x80310000;

// GetDriveType's answers.
inline constexpr std::uint32_t DriveUnknown = 0, DriveNoRootDir = 1, DriveRemovable = 2, DriveFixed = 3,
                               DriveCDROM = 5;
// The read-only-volume flag of the volume information.
inline constexpr std::uint32_t FileReadOnlyVolume = 0x80000;

struct VolumeInformation {
  std::string label;
  std::uint32_t serial = 0;
  std::uint32_t maxComponentLength = 0;
  std::uint32_t flags = 0;
  std::string fileSystem;
};

struct FreeSpaceEx {
  std::uint64_t freeBytesAvailableToCaller = 0, totalBytes = 0, totalFreeBytes = 0;
};

struct FreeSpace {
  std::uint64_t sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
};

class Devices {
 public:
  virtual ~Devices() = default;

  virtual errs::Result<Handle> CreateFileW(const std::string& name, std::uint32_t access, std::uint32_t share,
                                          std::uint32_t disposition, std::uint32_t flags) = 0;
  // The bytes returned. With ERROR_MORE_DATA, out holds the part that fits.
  virtual errs::Result<std::uint32_t> DeviceIoControl(Handle h, std::uint32_t code, std::span<const std::uint8_t> in,
                                                      std::span<std::uint8_t> out) = 0;
  virtual errs::Result<size_t> ReadFile(Handle h, std::span<std::uint8_t> buf, std::int64_t offset) = 0;
  virtual errs::Result<size_t> WriteFile(Handle h, std::span<const std::uint8_t> buf, std::int64_t offset) = 0;
  virtual errs::Status CloseHandle(Handle h) = 0;

  // The drive roots ("C:\", "D:\") in Windows' order.
  virtual errs::Result<std::vector<std::string>> GetLogicalDriveStringsW() = 0;
  // The first volume GUID path and a search handle; FindNextVolume ends
  // with ERROR_NO_MORE_FILES.
  virtual errs::Result<std::pair<Handle, std::string>> FindFirstVolumeW() = 0;
  virtual errs::Result<std::string> FindNextVolumeW(Handle search) = 0;
  virtual errs::Status FindVolumeClose(Handle search) = 0;
  // "\\?\Volume{GUID}\" of a drive root or mounted folder (ending in "\").
  virtual errs::Result<std::string> GetVolumeNameForVolumeMountPointW(const std::string& mountPoint) = 0;
  // Every path the volume is mounted at, into a buffer of bufferChars
  // UTF-16 units (ERROR_MORE_DATA when they do not fit).
  virtual errs::Result<std::vector<std::string>> GetVolumePathNamesForVolumeNameW(const std::string& volumeName,
                                                                                 std::uint32_t bufferChars) = 0;
  virtual std::uint32_t GetDriveTypeW(const std::string& root) = 0;
  virtual errs::Result<VolumeInformation> GetVolumeInformationW(const std::string& root) = 0;
  virtual errs::Result<FreeSpaceEx> GetDiskFreeSpaceExW(const std::string& root) = 0;
  virtual errs::Result<FreeSpace> GetDiskFreeSpaceW(const std::string& root) = 0;
  // The targets of a DOS device name ("Volume{GUID}", "D:", "PhysicalDrive0").
  virtual errs::Result<std::vector<std::string>> QueryDosDeviceW(const std::string& name) = 0;
  virtual errs::Result<std::string> GetSystemDirectoryW() = 0;
};

// The devices of this process's machine.
std::shared_ptr<Devices> Default();

}  // namespace kelvo::common::disk::device
