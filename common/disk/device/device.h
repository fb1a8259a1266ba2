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
#include <string_view>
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

// CreateFileW's arguments for files on volumes.
inline constexpr std::uint32_t AccessDelete = 0x10000;
inline constexpr std::uint32_t FileReadData = 0x1, FileWriteData = 0x2, FileReadAttributes = 0x80,
                               FileWriteAttributes = 0x100, GenericAll = 0x10000000;
inline constexpr std::uint32_t FileShareRead = 1, FileShareWrite = 2, FileShareDelete = 4;
inline constexpr std::uint32_t CreateNew = 1, CreateAlways = 2, OpenAlways = 4, TruncateExisting = 5;
inline constexpr std::uint32_t FlagBackupSemantics = 0x02000000, FlagDeleteOnClose = 0x04000000,
                               FlagOpenReparsePoint = 0x00200000;
inline constexpr std::uint32_t FileAttributeReadOnly = 0x1, FileAttributeHidden = 0x2, FileAttributeSystem = 0x4,
                               FileAttributeDirectory = 0x10, FileAttributeArchive = 0x20,
                               FileAttributeNormal = 0x80, FileAttributeReparsePoint = 0x400,
                               FileAttributeCompressed = 0x800, InvalidFileAttributes = 0xFFFFFFFF;
// MoveFileExW's flag.
inline constexpr std::uint32_t MovefileReplaceExisting = 1;

// File-system controls sent on file and volume handles.
inline constexpr std::uint32_t FsctlGetNtfsVolumeData = 0x90064;
inline constexpr std::uint32_t FsctlGetVolumeBitmap = 0x9006F;
inline constexpr std::uint32_t FsctlGetRetrievalPointers = 0x90073;
inline constexpr std::uint32_t FsctlSetReparsePoint = 0x900A4;
inline constexpr std::uint32_t FsctlGetReparsePoint = 0x900A8;
inline constexpr std::uint32_t FsctlMarkHandle = 0x900FC;
inline constexpr std::uint32_t FsctlGetRefsVolumeData = 0x902D8;
inline constexpr std::uint32_t FsctlSetCompression = 0x9C040;

// NtCreateFile's dispositions and options.
inline constexpr std::uint32_t NtFileSupersede = 0, NtFileOpen = 1, NtFileCreate = 2, NtFileOpenIf = 3;
inline constexpr std::uint32_t NtFileDirectoryFile = 0x1, NtFileNonDirectoryFile = 0x40;

// The privilege that SetFileValidData needs.
inline constexpr std::string_view SeManageVolumePrivilege = "SeManageVolumePrivilege";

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

// GetFileInformationByHandle's answer; times are FILETIME values.
struct FileInformation {
  std::uint32_t attributes = 0;
  std::uint64_t creationTime = 0, lastAccessTime = 0, lastWriteTime = 0;
  std::uint32_t volumeSerial = 0;
  std::uint64_t size = 0;
  std::uint32_t links = 0;
  std::uint64_t fileIndex = 0;  // high part, then low: the 64-bit file ID
};

// One entry of FindFirstFileW/FindNextFileW.
struct FindData {
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::uint64_t lastWriteTime = 0;
  std::string name;  // the entry's name alone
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

  // Files on volumes. CreateFileW above opens them too (name a file path;
  // share, disposition and the attribute bits of flags count). Handles of
  // files take ReadFile, WriteFile and DeviceIoControl (the FSCTLs above)
  // like device handles. Implementations that have no volume files answer
  // ERROR_INVALID_FUNCTION.
  virtual errs::Result<FileInformation> GetFileInformationByHandle(Handle h);
  // SetFilePointerEx to length, SetEndOfFile (allocating, as Windows does).
  virtual errs::Status SetEndOfFile(Handle h, std::int64_t length);
  // Needs SeManageVolumePrivilege enabled in this process.
  virtual errs::Status SetFileValidData(Handle h, std::int64_t validDataLength);
  // SetFileInformationByHandle with FileDispositionInfo.
  virtual errs::Status SetDeleteDisposition(Handle h, bool deleteFile);
  virtual errs::Result<std::uint32_t> GetFileAttributesW(const std::string& path);
  virtual errs::Status SetFileAttributesW(const std::string& path, std::uint32_t attributes);
  virtual errs::Status CreateDirectoryW(const std::string& path);
  virtual errs::Status RemoveDirectoryW(const std::string& path);
  virtual errs::Status DeleteFileW(const std::string& path);
  virtual errs::Status MoveFileExW(const std::string& from, const std::string& to, std::uint32_t flags);
  // FindFirstFileW/FindNextFileW over a pattern ("dir\*.cbt"), sorted by
  // name; ERROR_FILE_NOT_FOUND when nothing matches.
  virtual errs::Result<std::vector<FindData>> FindFiles(const std::string& pattern);
  // NtCreateFile by NT path ("\??\C:\x", "\Device\HarddiskVolumeShadowCopy1\x"),
  // case-insensitive: the NTSTATUS, with the handle in out on success.
  virtual std::uint32_t NtCreateFile(const std::string& ntPath, std::uint32_t access, std::uint32_t attributes,
                                     std::uint32_t share, std::uint32_t disposition, std::uint32_t options,
                                     Handle& out);
  // The Win32 error number of an NTSTATUS (RtlNtStatusToDosError).
  virtual std::uint32_t RtlNtStatusToDosError(std::uint32_t status);
  // The process token's privileges: whether one is enabled, and turning it
  // on or off (AdjustTokenPrivileges).
  virtual errs::Result<bool> PrivilegeEnabled(std::string_view privilege);
  virtual errs::Status AdjustPrivilege(std::string_view privilege, bool enable);
};

// The devices of this process's machine.
std::shared_ptr<Devices> Default();

}  // namespace kelvo::common::disk::device
