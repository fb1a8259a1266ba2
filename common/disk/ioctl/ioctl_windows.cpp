// Our own headers first: the names of the control codes are macros in the
// Windows headers.
#include "common/disk/ioctl/ioctl.h"
#include "common/fs/win32_windows.h"

#include <windows.h>
#include <winioctl.h>

#include <array>
#include <vector>

namespace kelvo::common::disk::ioctl {

namespace win32 = fs::win32;

errs::Result<Ioctl> Open(const std::string& diskPath) {
  auto wide = win32::Wide(diskPath);
  if (!wide) {
    return std::unexpected(errs::WrapMessage("unable to parse disk path name", errs::Plain("invalid UTF-8 path"),
                                             "disk_path", diskPath));
  }
  HANDLE h = CreateFileW(wide->c_str(), GenericRead, ShareReadWrite, nullptr, OpenExisting, NoBufferingRandomAccess,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected(errs::WrapMessage("error opening file handle (are you running with admin?)",
                                             win32::LastError("CreateFile"), "disk_path", diskPath));
  }
  Ioctl d;
  d.diskPath_ = diskPath;
  d.handle_ = reinterpret_cast<std::uintptr_t>(h);
  d.logger_ = slog::Default().With("tag", "ioctl", "disk_path", diskPath);
  return d;
}

errs::Status Ioctl::Close() {
  if (handle_ == 0) return {};
  HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, 0));
  if (!CloseHandle(h)) {
    auto err = errs::WrapMessage("error closing file handle", win32::LastError("CloseHandle"), "disk_path", diskPath_);
    logger_.Warn("Error closing file handle", err);
    return std::unexpected(err);
  }
  return {};
}

errs::Result<DiskProperties> Ioctl::DiskProperties() {
  auto query = EncodeStoragePropertyQuery();
  std::vector<std::uint8_t> out(storageDescriptorBufferSize, 0);
  DWORD returned = 0;
  if (!DeviceIoControl(reinterpret_cast<HANDLE>(handle_), IOCTL_STORAGE_QUERY_PROPERTY, query.data(),
                       static_cast<DWORD>(query.size()), out.data(), static_cast<DWORD>(out.size()), &returned,
                       nullptr)) {
    return std::unexpected(errs::WrapMessage("error querying storage properties",
                                             win32::LastError("DeviceIoControl"), "tag", "ioctl",
                                             "disk_path", diskPath_));
  }
  return DecodeStorageDeviceDescriptor(out);
}

errs::Result<bool> Ioctl::IsClusteredSharedVolume() {
  DWORD returned = 0;
  if (DeviceIoControl(reinterpret_cast<HANDLE>(handle_), IoctlVolumeIsClustered, nullptr, 0, nullptr, 0, &returned,
                      nullptr)) {
    return true;
  }
  DWORD code = GetLastError();
  if (code == ERROR_INVALID_FUNCTION || code == ERROR_GEN_FAILURE) return false;
  return std::unexpected(errs::WrapMessage("deviceIoControl IOCTL_VOLUME_IS_CLUSTERED failed",
                                           win32::Error(code, "DeviceIoControl"), "volume_device_path", diskPath_));
}

}  // namespace kelvo::common::disk::ioctl
