// The devices of an explicit simulated machine (unit tests).
#pragma once

#include "common/disk/device/device.h"
#include "platform/winsim/machine.h"

namespace kelvo::common::disk::device {

// Whether a name is a file's on a volume (D:\x, \\?\D:\x, \??\D:\x,
// \\?\Volume{G}\x, \Device\HarddiskVolumeN\x, also behind
// \\?\GLOBALROOT), not a device's.
bool IsVolumeFileName(std::string_view name);

std::shared_ptr<Devices> NewOnMachine(std::shared_ptr<const platform::winsim::Machine> machine);

}  // namespace kelvo::common::disk::device
