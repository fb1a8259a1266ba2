// The test program's allocations, failed on demand as they fail when memory
// runs out: operator new of the calling thread throws std::bad_alloc.
#pragma once

#include <cstddef>

namespace kelvo::errstest {

// The calling thread's next allocation fails.
void FailNextAllocation();

// While it lives, the calling thread's allocations fail once they have
// asked for more than bytes in all (the reader of damaged input must stay
// far below; one that does not ends its test instead of the machine's
// memory).
class AllocationLimit {
 public:
  explicit AllocationLimit(std::size_t bytes);
  ~AllocationLimit();
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;
};

}  // namespace kelvo::errstest
