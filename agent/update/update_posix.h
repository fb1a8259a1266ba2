// The update's platform on a given simulated machine (tests).
#pragma once

#include <memory>
#include <string>

#include "agent/update/update.h"

namespace kelvo::platform::winsim {
class Machine;
}

namespace kelvo::agent::update {

// agentExe: the program whose signer the installer must share; the
// running program when empty.
std::shared_ptr<Platform> NewSimulatedPlatform(std::shared_ptr<const platform::winsim::Machine> m,
                                               std::string agentExe = "");

}  // namespace kelvo::agent::update
