#include "common/errs/test_alloc.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool failNext = false;
thread_local bool limited = false;
thread_local std::size_t left = 0;
// Out of line, so that the compiler does not pair our operator new with
// free() and warn about a mismatch.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t n) {
  if (failNext) {
    failNext = false;
    throw std::bad_alloc();
  }
  if (limited) {
    if (n > left) throw std::bad_alloc();
    left -= n;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace kelvo::errstest {

void FailNextAllocation() { failNext = true; }

AllocationLimit::AllocationLimit(std::size_t bytes) {
  limited = true;
  left = bytes;
}

AllocationLimit::~AllocationLimit() { limited = false; }

}  // namespace kelvo::errstest
