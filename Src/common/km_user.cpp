// User-mode side of the kernel-service facade: heap memory and per-thread
// counter indexes (the CRC-32 is crc32_posix.cpp / crc32_windows.cpp).
#include <atomic>
#include <cstdlib>

#include "Src/common/km.h"

namespace kelvo::Src::common {

namespace {
std::atomic<long> allocationsLeft{-1};
std::atomic<void (*)()> allocationHook{nullptr};
}

void FailAllocationsAfter(long n) { allocationsLeft.store(n); }
void SetAllocationHook(void (*hook)()) { allocationHook.store(hook); }

std::uint32_t AssignProcessorSlot() {
  static std::atomic<std::uint32_t> next{0};
  // Slots count from 1 so that 0 can mean "not assigned"; never 0 after a wrap.
  std::uint32_t slot = next.fetch_add(1, std::memory_order_relaxed) % 0xFFFF0000u + 1;
  currentProcessorSlot = slot;
  return slot;
}

void* AllocateZeroed(std::size_t bytes, std::uint32_t /*tag*/) {
  if (auto hook = allocationHook.load()) hook();
  long left = allocationsLeft.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left == 0) return nullptr;
    if (allocationsLeft.compare_exchange_weak(left, left - 1)) break;
  }
  return std::calloc(1, bytes);
}

void FreeMemory(void* p, std::uint32_t /*tag*/) { std::free(p); }

}  // namespace kelvo::Src::common
