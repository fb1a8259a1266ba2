#include <array>
#include <string>

#include "common/disk/dasd.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::common::disk {

namespace {
constexpr std::uint32_t FSCTL_ALLOW_EXTENDED_DASD_IO = 0x90083;
constexpr std::uint32_t ERROR_INVALID_FUNCTION = 1;
}  // namespace

// The simulated machine's volumes and shadow-copy devices are handles of its
// kernel, which answers the control on the file's own connection; any other
// file (a host file) has no device beneath it and is refused as Windows
// refuses the control on a handle that is not a volume's.
errs::Status AllowExtendedDASD(fs::File& file, std::string_view volumeID) {
  auto* device = dynamic_cast<fs::DeviceControlFile*>(&file);
  errs::Result<std::uint32_t> r =
      device ? device->DeviceIoControl(FSCTL_ALLOW_EXTENDED_DASD_IO, {}, {})
             : errs::Result<std::uint32_t>(
                   std::unexpected(platform::winsim::Win32Error(ERROR_INVALID_FUNCTION, "DeviceIoControl")));
  if (!r) {
    return std::unexpected(errs::WrapMessage("unable to set FSCTL_ALLOW_EXTENDED_DASD_IO", r.error(), "volume_id",
                                             std::string(volumeID)));
  }
  return {};
}

}  // namespace kelvo::common::disk
