// The virtual disk API as the image layer calls it: a thin binding of
// OpenVirtualDisk, AttachVirtualDisk, GetVirtualDiskPhysicalPath,
// DetachVirtualDisk and CloseHandle, plus the two procedures bound from
// the system's virtdisk.dll on first call (GetVirtualDiskInformation and
// QueryChangesVirtualDisk, which answer with their Win32 result). On
// Windows these are the real calls; elsewhere the simulated machine's
// kernel answers them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/errs/errors.h"

namespace kelvo::agent::platform::windows::hyperv {

namespace errs = common::errs;

using VirtualDiskHandle = std::uintptr_t;

// ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY | ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER.
inline constexpr std::uint32_t attachReadOnlyNoDriveLetter = 3;
// ERROR_MORE_DATA: the changed-range buffer was full.
inline constexpr std::uint32_t errorMoreData = 234;

// One element of QueryChangesVirtualDisk's range buffer.
struct queryChangesRange {
  std::uint64_t ByteOffset = 0;
  std::uint64_t ByteLength = 0;
  std::uint64_t Reserved = 0;
};

class VirtDisk {
 public:
  virtual ~VirtDisk() = default;
  // Read-only, any storage type; failures are "failed to open virtual disk: %w".
  virtual errs::Result<VirtualDiskHandle> OpenVirtualDisk(const std::string& path) = 0;
  // The record's version word is set by the caller; the result is Win32's.
  virtual std::uint32_t GetVirtualDiskInformation(VirtualDiskHandle h, std::span<std::uint8_t> info) = 0;
  virtual errs::Status AttachVirtualDisk(VirtualDiskHandle h, std::uint32_t flags) = 0;
  virtual errs::Result<std::string> GetVirtualDiskPhysicalPath(VirtualDiskHandle h) = 0;
  virtual errs::Status DetachVirtualDisk(VirtualDiskHandle h) = 0;
  virtual void CloseHandle(VirtualDiskHandle h) = 0;
  // count: the buffer's entries in, those filled out.
  virtual std::uint32_t QueryChangesVirtualDisk(VirtualDiskHandle h, const std::u16string& baseline,
                                                std::uint64_t offset, std::uint64_t length,
                                                std::span<queryChangesRange> ranges, std::uint32_t& count,
                                                std::uint64_t& processed) = 0;
  // SeManageVolumePrivilege for the process.
  virtual errs::Status EnableManageVolumePrivilege() = 0;
  // The system's error for a Win32 result.
  virtual errs::Err SystemError(std::uint32_t code) = 0;
};

// This process's binding.
std::shared_ptr<VirtDisk> DefaultVirtDisk();

}  // namespace kelvo::agent::platform::windows::hyperv
