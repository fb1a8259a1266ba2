// The simulated kernel's wire protocol, as the kernel's side sees it: the
// frames and the client connection live in the wire package.
#pragma once

#include "platform/simkernel/kernel.h"
#include "platform/simkernel/wire/wire.h"

namespace kelvo::platform::simkernel {

using namespace wire;

// The lock file beside the daemon's socket. The daemon's process holds an
// exclusive lock on it while it runs (the kernel dies with it, so does the
// lock): state the running kernel owns is never edited behind it, even
// when it does not answer.
inline std::string KernelLockPath(const std::string& socketPath) { return socketPath + ".lock"; }

}  // namespace kelvo::platform::simkernel
