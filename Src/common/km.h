// The few kernel services the shared change-tracking code needs: tagged
// zeroed memory, interlocked operations, fresh GUIDs and CRC-32.
// Everything in this folder reaches the platform only through this header,
// so the same sources build into the kernel driver (pool memory, KSPIN_LOCK,
// Interlocked*, RtlComputeCrc32) and into user mode (heap, atomics, zlib).
// Only the user-mode side exists here.
//
// Rules for code in this folder: no exceptions, no standard-library
// containers or allocation, no platform headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Src/common/ntstatus.h"

namespace kelvo::Src::common {

// Pool tags, four characters, stored as the kernel stores them (first
// character in the low byte).
constexpr std::uint32_t PoolTag(const char (&t)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(t[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(t[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(t[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(t[3])) << 24;
}

// Zeroed memory that may be touched at raised interrupt level (non-paged pool
// in the kernel). Null when none is left.
void* AllocateZeroed(std::size_t bytes, std::uint32_t tag);
void FreeMemory(void* p, std::uint32_t tag);

// Test hook of the user-mode allocator: after `n` more successful
// allocations every further one fails, until reset with a negative n.
void FailAllocationsAfter(long n);

// Index of the processor the caller runs on (a stable per-thread number in
// user mode, where threads move between processors anyway); only used to
// spread counters, so any value is correct. Inline: it is on every marking.
inline thread_local std::uint32_t currentProcessorSlot = 0;  // 0: not yet assigned
std::uint32_t AssignProcessorSlot();
inline std::uint32_t CurrentProcessorIndex() {
  std::uint32_t slot = currentProcessorSlot;
  return slot != 0 ? slot - 1 : AssignProcessorSlot() - 1;
}

// A fresh random GUID (16 bytes in the platform's in-memory layout).
NTSTATUS CreateGuidBytes(std::uint8_t (&out)[16]);

// CRC-32 of the IEEE 802.3 polynomial, reflected, continuing from crc (0 to
// start), the value zlib's crc32 and the kernel's RtlComputeCrc32 compute.
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t len);

// Pointer-sized spin lock, the size of the kernel's KSPIN_LOCK.
struct SpinLock {
  std::uintptr_t state;
};

// Interlocked operations on plain fields, so that records keep their layout.
inline std::uint32_t InterlockedAdd32(std::uint32_t* p, std::uint32_t v) {
  return __atomic_add_fetch(p, v, __ATOMIC_RELAXED);
}
inline void InterlockedOr64(std::uint64_t* p, std::uint64_t v) { __atomic_fetch_or(p, v, __ATOMIC_RELAXED); }
inline std::uint32_t ReadU32(const std::uint32_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline std::uint64_t ReadU64(const std::uint64_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

template <typename T>
inline T* ReadPointerAcquire(T* const* slot) {
  return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}
// Publishes desired in *slot when it still holds null; returns what the slot
// held before (null when this call won).
template <typename T>
inline T* PublishPointer(T** slot, T* desired) {
  T* expected = nullptr;
  __atomic_compare_exchange_n(slot, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  return expected;
}
template <typename T>
inline T* ExchangePointer(T** slot, T* desired) {
  return __atomic_exchange_n(slot, desired, __ATOMIC_ACQ_REL);
}

}  // namespace kelvo::Src::common
