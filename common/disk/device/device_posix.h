// The devices of an explicit simulated machine (unit tests).
#pragma once

#include "common/disk/device/device.h"
#include "platform/winsim/machine.h"

namespace kelvo::common::disk::device {

std::shared_ptr<Devices> NewOnMachine(std::shared_ptr<const platform::winsim::Machine> machine);

}  // namespace kelvo::common::disk::device
