// The platform calls the library makes, as a narrow layer: the Win32 calls
// on Windows (os_windows.cpp), the simulated machine's device calls here
// (os_posix.cpp). Every call answers a Win32 error code, 0 on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvo::Src::KelvoDll {

using Handle = std::uintptr_t;

// CreateFileW's arguments the library uses.
inline constexpr std::uint32_t kFileReadData = 0x1, kFileWriteData = 0x2, kGenericRead = 0x80000000,
                               kGenericAll = 0x10000000;
inline constexpr std::uint32_t kShareRead = 1, kShareWrite = 2, kShareDelete = 4;
inline constexpr std::uint32_t kOpenExisting = 3, kOpenAlways = 4;
inline constexpr std::uint32_t kFlagNoBuffering = 0x20000000, kFlagBackupSemantics = 0x02000000,
                               kFlagOpenReparsePoint = 0x00200000;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;

// File-system controls sent on file handles.
inline constexpr std::uint32_t kFsctlGetNtfsVolumeData = 0x90064;
inline constexpr std::uint32_t kFsctlGetRetrievalPointers = 0x90073;
inline constexpr std::uint32_t kFsctlMarkHandle = 0x900FC;
inline constexpr std::uint32_t kFsctlGetRefsVolumeData = 0x902D8;

// Win32 error codes the library answers or tests for.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorOutOfMemory = 14;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorHandleEof = 38;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorFileTooLarge = 223;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorTooManyLinks = 1142;
inline constexpr std::uint32_t kErrorFileCorrupt = 1392;
inline constexpr std::uint32_t kErrorCantAccessFile = 1920;

// What GetFileInformationByHandle tells of an open file.
struct FileFacts {
  std::uint32_t attributes = 0;
  std::uint32_t links = 0;
  std::uint64_t fileIndex = 0;  // high part, then low
};

class Os {
 public:
  virtual ~Os() = default;

  // CreateFileW (the name as given: a device path or a file path).
  virtual std::uint32_t OpenFile(const char16_t* name, std::uint32_t access, std::uint32_t share,
                                   std::uint32_t disposition, std::uint32_t flags, Handle* out) = 0;
  virtual void CloseHandle(Handle h) = 0;
  // DeviceIoControl; *returned is the bytes answered (also with
  // ERROR_MORE_DATA, when out holds the part that fits).
  virtual std::uint32_t DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t inLength,
                                        void* out, std::uint32_t outLength, std::uint32_t* returned) = 0;
  // ReadFile at an offset; a short read is not an error.
  virtual std::uint32_t ReadFile(Handle h, std::uint64_t offset, void* buffer, std::uint32_t length,
                                 std::uint32_t* read) = 0;
  // SetFilePointerEx to length, SetEndOfFile, SetFilePointerEx back to 0.
  virtual std::uint32_t SetFileLength(Handle h, std::uint64_t length) = 0;
  virtual std::uint32_t SetFileValidData(Handle h, std::uint64_t length) = 0;
  virtual std::uint32_t GetFileInformation(Handle h, FileFacts* out) = 0;
  // GetDiskFreeSpaceExW's total size of the volume at root.
  virtual std::uint32_t GetVolumeTotalBytes(const char16_t* root, std::uint64_t* out) = 0;
  // SeManageVolumePrivilege of the process token.
  virtual std::uint32_t ManageVolumePrivilegeEnabled(bool* enabled) = 0;
  virtual std::uint32_t AdjustManageVolumePrivilege(bool enable) = 0;
  // Whole zeroed virtual-memory allocations (VirtualAlloc/VirtualFree):
  // page-aligned, as unbuffered reads want them.
  virtual void* Allocate(std::size_t bytes) = 0;
  virtual bool Free(void* p) = 0;
};

// The platform's layer, made once.
Os& DefaultOs();

}  // namespace kelvo::Src::KelvoDll
