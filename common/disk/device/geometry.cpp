#include "common/disk/device/geometry.h"

#include <array>
#include <string>

namespace kelvo::common::disk::device {

errs::Result<ioctl::DiskGeometry> DriveGeometry(Devices& devices, std::uint32_t diskNumber) {
  auto h = devices.CreateFileW("\\\\.\\PhysicalDrive" + std::to_string(diskNumber), GenericRead, FileShareReadWrite,
                               OpenExisting, 0);
  if (!h) return std::unexpected(h.error());
  std::array<std::uint8_t, ioctl::diskGeometryExSize> out{};
  auto n = devices.DeviceIoControl(*h, ioctl::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, out);
  auto closed = devices.CloseHandle(*h);
  if (!n) return std::unexpected(n.error());
  ioctl::DiskGeometry g;
  if (!ioctl::DecodeDiskGeometryEx(std::span(out).first(*n), g)) {
    return std::unexpected(errs::Plain("drive geometry answer too short"));
  }
  if (!closed) return std::unexpected(closed.error());
  return g;
}

}  // namespace kelvo::common::disk::device
