// Linux only: New on an explicitly given simulated machine (tests).
#pragma once

#include <memory>

#include "common/os/fileversion/fileversion.h"
#include "platform/winsim/machine.h"

namespace kelvo::common::os::fileversion {

errs::Result<Info> NewOnMachine(const platform::winsim::Machine& machine, const std::string& path);

}  // namespace kelvo::common::os::fileversion
