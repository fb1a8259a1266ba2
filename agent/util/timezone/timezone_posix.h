// Linux only: the time zone of an explicitly given simulated machine.
#pragma once

#include "agent/util/timezone/timezone.h"
#include "platform/winsim/machine.h"

namespace kelvo::agent::util::timezone {

// GetTimeZoneInformation on the machine: the fact "time_zone", cut to the
// 31 characters the system's field holds; the fault "GetTimeZoneInformation"
// fails it.
errs::Result<std::string> StandardNameOnMachine(const platform::winsim::Machine& m);

}  // namespace kelvo::agent::util::timezone
