// Linux only: the push service's file facility on an explicitly given
// simulated machine (tests), in place of the process's own.
#pragma once

#include <memory>

#include "agent/push/push.h"
#include "platform/winsim/machine.h"

namespace kelvo::agent::push {

std::shared_ptr<RestoreFS> NewRestoreFSOnMachine(std::shared_ptr<const platform::winsim::Machine> m);

}  // namespace kelvo::agent::push
