// Linux only: the host facts' platform on an explicitly given simulated
// machine (tests), in place of the process's own machine.
#pragma once

#include <memory>

#include "common/os/host_facts.h"
#include "platform/winsim/machine.h"

namespace kelvo::common::os {

std::shared_ptr<Platform> NewSimPlatform(std::shared_ptr<const platform::winsim::Machine> machine);

}  // namespace kelvo::common::os
