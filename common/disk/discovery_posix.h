// Linux only: discovery on an explicitly given simulated machine (tests).
#pragma once

#include <memory>

#include "common/disk/discovery.h"
#include "platform/winsim/machine.h"

namespace kelvo::common::disk {

Machine MachineOn(std::shared_ptr<const platform::winsim::Machine> machine);

}  // namespace kelvo::common::disk
