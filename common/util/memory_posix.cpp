#include "common/util/memory.h"

#include <malloc.h>

namespace kelvo::common::util {

bool KeepFreedMemory() {
  static const bool set = [] {
    // A fixed threshold also ends the allocator's own adjustment, which
    // raises the threshold only after a block of that size was mapped and
    // unmapped, and keeps just twice that at the top of a heap: a transfer
    // with eight 4 MiB batches in flight gave most of them back after each
    // batch and faulted them in again for the next.
    // Fewer heaps: a buffer freed by one thread is found by the next thread
    // that asks, instead of each heap growing to its own peak (the process
    // kept 990 MiB after twelve 1 GiB transfers with the default, 300 MiB
    // with two heaps, and faulted in memory until the end).
    return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockLimit)) == 1 &&
           ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeTop)) == 1 &&
           ::mallopt(M_TOP_PAD, static_cast<int>(kKeptHeapPad)) == 1 &&
           ::mallopt(M_ARENA_MAX, kHeaps) == 1;
  }();
  return set;
}

}  // namespace kelvo::common::util
