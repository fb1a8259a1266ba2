#include "common/util/memory.h"

namespace kelvo::common::util {

// The process heap has no such settings: large blocks come from its own
// reserved segments and it decides itself when to decommit them.
bool KeepFreedMemory() { return false; }

}  // namespace kelvo::common::util
