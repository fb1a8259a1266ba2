#include <windows.h>

#include "common/sync/sync.h"

namespace kelvo::common::sync {

// The thread id rather than a handle: it needs no closing, and a diagnostic
// that wants to touch the thread opens it for just the access it needs.
std::uintptr_t CurrentNativeThread() { return static_cast<std::uintptr_t>(::GetCurrentThreadId()); }

}  // namespace kelvo::common::sync
