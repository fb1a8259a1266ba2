// The simulated machine's record of folder access lists.
#pragma once

#include "agent/cbt/dirsecurity.h"
#include "platform/winsim/machine.h"

namespace kelvo::agent::cbt {

std::shared_ptr<DirectorySecurity> NewDirectorySecurityOn(std::shared_ptr<const platform::winsim::Machine> m);

}  // namespace kelvo::agent::cbt
