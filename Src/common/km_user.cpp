// User-mode side of the kernel-service facade: heap memory, a spinning lock
// that yields when its holder was preempted, zlib's CRC-32.
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "Src/common/km.h"

namespace kelvo::Src::common {

namespace {
std::atomic<long> allocationsLeft{-1};
}

void FailAllocationsAfter(long n) { allocationsLeft.store(n); }

void* AllocateZeroed(std::size_t bytes, std::uint32_t /*tag*/) {
  long left = allocationsLeft.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left == 0) return nullptr;
    if (allocationsLeft.compare_exchange_weak(left, left - 1)) break;
  }
  return std::calloc(1, bytes);
}

void FreeMemory(void* p, std::uint32_t /*tag*/) { std::free(p); }

void SpinLockWait(SpinLock* lock) {
  // Unlike a kernel spin lock, a user-mode holder can be preempted; after a
  // short spin give the processor away instead of burning the time slice.
  for (unsigned spins = 0;; ++spins) {
    if (__atomic_load_n(&lock->state, __ATOMIC_RELAXED) == 0 &&
        __atomic_exchange_n(&lock->state, std::uintptr_t{1}, __ATOMIC_ACQUIRE) == 0) {
      return;
    }
    if (spins >= 64) std::this_thread::yield();
  }
}

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t len) {
  const auto* p = static_cast<const Bytef*>(data);
  while (len > 0) {
    auto chunk = static_cast<uInt>(len > 0x40000000u ? 0x40000000u : len);
    crc = static_cast<std::uint32_t>(::crc32(crc, p, chunk));
    p += chunk;
    len -= chunk;
  }
  return crc;
}

}  // namespace kelvo::Src::common
