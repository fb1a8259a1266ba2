// The change-tracking filter driver in the simulated kernel: one driver
// device per volume stacked through the user-mode host of the kernel
// services, its hardware-key values in the machine's registry.
#pragma once

#include <memory>
#include <string>

#include "platform/simkernel/filter.h"

namespace kelvo::platform::simkernel {

// Its name in the volume class's UpperFilters value.
inline constexpr const char* kChangeTrackingFilter = "KelvoCbt";

// The hardware key of a volume device: its instance's parameters key.
std::string VolumeHardwareKey(const VolumeRec& volume);

std::shared_ptr<VolumeFilter> NewChangeTrackingFilter(const winsim::Machine& machine, FilterHost* host);

// The Win32 error number that DeviceIoControl reports for the driver's
// completion status.
std::uint32_t DriverStatusToWin32(std::int32_t status);

}  // namespace kelvo::platform::simkernel
