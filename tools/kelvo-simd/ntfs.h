// The simulated kernel's NTFS driver: volumes are mounted in user space with
// libntfs-3g over the kernel's block layer, so every block NTFS reads or
// writes passes the volume's filter stack. The library's licence keeps it
// out of everything but the daemon: these sources are compiled into
// kelvo-simd and its own test only, never into a library others could link.
#pragma once

#include "platform/simkernel/filesystem.h"

namespace kelvo::tools::simd::ntfs {

using platform::simkernel::Mounter;

// Mounts volumes whose file system is "NTFS"; the library is not
// thread-safe, and the kernel serialises the calls of each volume.
Mounter NewMounter();

}  // namespace kelvo::tools::simd::ntfs
