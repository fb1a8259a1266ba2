// The simulated kernel's NTFS driver: volumes are mounted in user space with
// libntfs-3g over the kernel's block layer, so every block NTFS reads or
// writes passes the volume's filter stack. The library's licence keeps it
// out of everything but the daemon: only kelvo-simd (and this package's
// tests) link this package.
#pragma once

#include "platform/simkernel/filesystem.h"

namespace kelvo::platform::simkernel::ntfs {

// Mounts volumes whose file system is "NTFS"; the library is not
// thread-safe, and the kernel serialises the calls of each volume.
Mounter NewMounter();

}  // namespace kelvo::platform::simkernel::ntfs
