// The service control manager of a given simulated machine (tests).
#pragma once

#include <memory>

#include "agent/services/scm.h"

namespace kelvo::platform::winsim {
class Machine;
}

namespace kelvo::agent::services {

std::shared_ptr<Platform> NewSimulatedPlatform(std::shared_ptr<const platform::winsim::Machine> m);

}  // namespace kelvo::agent::services
