// The automation objects of the simulated machine (see automation_posix.cpp).
#pragma once

#include <memory>

#include "agent/platform/windows/hyperv/dispatch.h"
#include "common/util/clock.h"
#include "platform/winsim/cim.h"
#include "platform/winsim/machine.h"

namespace kelvo::agent::platform::windows::hyperv {

// Objects over the machine's CIM repository; jobs move on clock, which must
// outlive the factory and every object it makes.
ObjectFactory SimulatedObjectFactory(std::shared_ptr<const ::kelvo::platform::winsim::Machine> machine,
                                     common::util::TimeProvider& clock);

}  // namespace kelvo::agent::platform::windows::hyperv
