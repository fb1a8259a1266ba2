// The disk-geometry query of disk discovery: a disk's size, bytes per
// sector and media type by its number, from IOCTL_DISK_GET_DRIVE_GEOMETRY_EX
// on \\.\PhysicalDriveN.
#pragma once

#include "common/disk/device/device.h"
#include "common/disk/ioctl/records.h"

namespace kelvo::common::disk::device {

// The handle is closed on every path; the query's failure wins over the
// close's.
errs::Result<ioctl::DiskGeometry> DriveGeometry(Devices& devices, std::uint32_t diskNumber);

}  // namespace kelvo::common::disk::device
