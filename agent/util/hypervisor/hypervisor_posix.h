// The detection's host on the simulated machine.
#pragma once

#include <memory>

#include "agent/util/hypervisor/hypervisor.h"
#include "platform/winsim/machine.h"

namespace kelvo::agent::util::hypervisor {

std::shared_ptr<Platform> NewSimulatedPlatform(std::shared_ptr<const ::kelvo::platform::winsim::Machine> m);

}  // namespace kelvo::agent::util::hypervisor
