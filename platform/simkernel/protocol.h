// The simulated kernel's wire protocol, as the kernel's side sees it: the
// frames and the client connection live in the wire package.
#pragma once

#include "platform/simkernel/kernel.h"
#include "platform/simkernel/wire/wire.h"

namespace kelvo::platform::simkernel {

using namespace wire;

}  // namespace kelvo::platform::simkernel
