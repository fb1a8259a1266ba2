// The detection's platform on a given simulated machine (tests).
#pragma once

#include <memory>

#include "agent/util/autologon/autologon.h"

namespace kelvo::platform::winsim {
class Machine;
}

namespace kelvo::agent::util::autologon {

std::shared_ptr<Platform> NewSimulatedPlatform(std::shared_ptr<const platform::winsim::Machine> m);

}  // namespace kelvo::agent::util::autologon
