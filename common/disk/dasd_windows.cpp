#include <windows.h>
#include <winioctl.h>

#include <string>

#include "common/disk/dasd.h"
#include "common/fs/win32_windows.h"

namespace kelvo::common::disk {

errs::Status AllowExtendedDASD(fs::File& file, std::string_view volumeID) {
  DWORD returned = 0;
  auto handle = reinterpret_cast<HANDLE>(file.Fd());
  if (!DeviceIoControl(handle, FSCTL_ALLOW_EXTENDED_DASD_IO, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    auto cause = fs::win32::LastError("DeviceIoControl");
    return std::unexpected(
        errs::WrapMessage("unable to set FSCTL_ALLOW_EXTENDED_DASD_IO", cause, "volume_id", std::string(volumeID)));
  }
  return {};
}

}  // namespace kelvo::common::disk
