// Linux only: the firmware of an explicitly given simulated machine (tests).
#pragma once

#include <memory>

#include "agent/util/uefi/uefi.h"
#include "platform/winsim/machine.h"

namespace kelvo::agent::util::uefi {

std::shared_ptr<Firmware> NewFirmwareOnMachine(std::shared_ptr<const platform::winsim::Machine> machine);

}  // namespace kelvo::agent::util::uefi
