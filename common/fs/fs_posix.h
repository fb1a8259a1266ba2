// Linux only: a realFS on an explicitly given simulated machine (tests), in
// place of the process's own machine that NewFS uses.
#pragma once

#include <memory>

#include "common/fs/fs.h"
#include "platform/winsim/machine.h"

namespace kelvo::common::fs {

std::shared_ptr<FS> NewFSOnMachine(std::shared_ptr<const platform::winsim::Machine> machine);

}  // namespace kelvo::common::fs
