// The virtual disk API of a simulated machine (see virtdisk_posix.cpp).
#pragma once

#include <memory>

#include "agent/platform/windows/hyperv/virtdisk.h"
#include "platform/winsim/machine.h"

namespace kelvo::agent::platform::windows::hyperv {

std::shared_ptr<VirtDisk> NewSimulatedVirtDisk(std::shared_ptr<const ::kelvo::platform::winsim::Machine> machine);

}  // namespace kelvo::agent::platform::windows::hyperv
