#include <pthread.h>

#include "common/sync/sync.h"

namespace kelvo::common::sync {

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

std::uintptr_t CurrentNativeThread() { return static_cast<std::uintptr_t>(pthread_self()); }

}  // namespace kelvo::common::sync
