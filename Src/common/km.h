// The kernel services the change-tracking code needs: tagged zeroed memory,
// interlocked operations and locks, fresh GUIDs, CRC-32, and the I/O
// framework objects that the filter driver works with.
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
// Test hook of the user-mode allocator: runs at the start of every
// allocation (null: none), so a test can hold a thread there.
void SetAllocationHook(void (*hook)());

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

inline std::uint32_t InterlockedOr32(std::uint32_t* p, std::uint32_t v) { return __atomic_fetch_or(p, v, __ATOMIC_ACQ_REL); }
inline std::uint32_t InterlockedExchange32(std::uint32_t* p, std::uint32_t v) {
  return __atomic_exchange_n(p, v, __ATOMIC_ACQ_REL);
}
inline std::int32_t InterlockedIncrement32(std::int32_t* p) { return __atomic_add_fetch(p, 1, __ATOMIC_ACQ_REL); }
inline std::int32_t InterlockedDecrement32(std::int32_t* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_ACQ_REL); }
template <typename T>
inline void WritePointerRelease(T** slot, T* value) {
  __atomic_store_n(slot, value, __ATOMIC_RELEASE);
}
// Spin-wait hint for short waits on another processor.
inline void YieldProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
// Decrements unless the value is 0 or below; returns the value left.
inline std::int32_t InterlockedDecrementAboveZero(std::int32_t* p) {
  std::int32_t v = __atomic_load_n(p, __ATOMIC_ACQUIRE);
  while (v > 0 && !__atomic_compare_exchange_n(p, &v, v - 1, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  return v > 0 ? v - 1 : v;
}
inline std::int32_t ReadS32(const std::int32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void WriteS32(std::int32_t* p, std::int32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Classic spin lock (KeAcquireSpinLock in the kernel).
inline void SpinLockAcquire(SpinLock* l) {
  std::uintptr_t expected = 0;
  while (!__atomic_compare_exchange_n(&l->state, &expected, 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    expected = 0;
  }
}
inline void SpinLockRelease(SpinLock* l) { __atomic_store_n(&l->state, 0, __ATOMIC_RELEASE); }

// Shared/exclusive spin lock (the kernel's EX_SPIN_LOCK, a 32-bit word):
// -1 while held exclusively, otherwise the number of shared holders.
struct ExSpinLock {
  std::int32_t state;
};
inline void ExSpinLockAcquireShared(ExSpinLock* l) {
  std::int32_t v = __atomic_load_n(&l->state, __ATOMIC_RELAXED);
  for (;;) {
    if (v >= 0 && __atomic_compare_exchange_n(&l->state, &v, v + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    if (v < 0) v = __atomic_load_n(&l->state, __ATOMIC_RELAXED);
  }
}
inline void ExSpinLockReleaseShared(ExSpinLock* l) { __atomic_sub_fetch(&l->state, 1, __ATOMIC_RELEASE); }
inline void ExSpinLockAcquireExclusive(ExSpinLock* l) {
  std::int32_t expected = 0;
  while (!__atomic_compare_exchange_n(&l->state, &expected, -1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    expected = 0;
  }
}
inline void ExSpinLockReleaseExclusive(ExSpinLock* l) { __atomic_store_n(&l->state, 0, __ATOMIC_RELEASE); }

// ---------------------------------------------------------------------------
// I/O framework: devices, queues, requests, lower targets, work items,
// timers and per-device registry values. The kernel build maps these onto
// the driver framework's objects; the user-mode side (km_io_user.cpp) is the
// host that the simulated machine and the tests drive. Every object is
// opaque to the driver, which reaches it only through these calls.

struct KM_DEVICE;
struct KM_QUEUE;
struct KM_REQUEST;
struct KM_TARGET;
struct KM_WORK_ITEM;
struct KM_TIMER;

enum KM_REQUEST_KIND : std::uint32_t { KmRequestRead = 0, KmRequestWrite = 1, KmRequestDeviceControl = 2 };
enum KM_MODE : std::uint8_t { KmKernelMode = 0, KmUserMode = 1 };

// Access rights of the handle that a request came through.
inline constexpr std::uint32_t FILE_READ_DATA = 0x0001;
inline constexpr std::uint32_t FILE_WRITE_DATA = 0x0002;

struct KM_REQUEST_PARAMETERS {
  KM_REQUEST_KIND Kind;
  std::uint32_t IoControlCode;  // device controls
  std::uint64_t Offset;         // reads and writes: byte offset on the device
  std::uint32_t Length;         // reads and writes: byte length
  std::uint32_t InputLength;
  std::uint32_t OutputLength;
  KM_MODE RequestorMode;
  std::uint32_t GrantedAccess;
  bool PagingFile;  // a write whose file object is the paging file
};

void KmRequestGetParameters(KM_REQUEST* request, KM_REQUEST_PARAMETERS* out);
// Buffers shorter than minLength give STATUS_BUFFER_TOO_SMALL.
NTSTATUS KmRequestRetrieveInputBuffer(KM_REQUEST* request, std::size_t minLength, void** buffer, std::size_t* length);
NTSTATUS KmRequestRetrieveOutputBuffer(KM_REQUEST* request, std::size_t minLength, void** buffer,
                                       std::size_t* length);
void KmRequestComplete(KM_REQUEST* request, NTSTATUS status, std::uint64_t information);
// Send and forget to the target; a refusal returns the status and leaves the
// request with the caller, who completes it.
NTSTATUS KmRequestSend(KM_TARGET* target, KM_REQUEST* request);
// Sends with a completion routine that runs when the target completed the
// request (at once with the refusal status if the send is refused); the
// routine owns the request again and completes it.
using KmCompletionRoutine = void (*)(KM_REQUEST* request, NTSTATUS status, void* context);
void KmRequestSendWithCompletion(KM_TARGET* target, KM_REQUEST* request, KmCompletionRoutine routine, void* context);
NTSTATUS KmRequestForwardToQueue(KM_REQUEST* request, KM_QUEUE* queue);

enum KM_DISPATCH : std::uint32_t { KmDispatchParallel = 0, KmDispatchSequential = 1 };
using KmRequestCallback = void (*)(KM_QUEUE* queue, KM_REQUEST* request, void* context);
struct KM_QUEUE_CONFIG {
  KM_DISPATCH Dispatch;
  bool DefaultQueue;  // receives every request not routed elsewhere
  KmRequestCallback OnRead;
  KmRequestCallback OnWrite;
  KmRequestCallback OnDeviceControl;
  void* Context;
};
// Requests of a kind without callback pass to the lower target.
NTSTATUS KmQueueCreate(KM_DEVICE* device, const KM_QUEUE_CONFIG* config, KM_QUEUE** queue);
// Routes every write (every device control) of the device to the queue.
NTSTATUS KmDeviceRouteWrites(KM_DEVICE* device, KM_QUEUE* queue);
NTSTATUS KmDeviceRouteControls(KM_DEVICE* device, KM_QUEUE* queue);
// A device control sent to the target and waited for (passive level only).
NTSTATUS KmSendControlSynchronously(KM_TARGET* target, std::uint32_t code, const void* input, std::uint32_t inputLength,
                                    void* output, std::uint32_t outputLength, std::uint64_t* information);
// Keeps `reserved` requests allocated for paging I/O, so that writes of the
// paging file still get through when memory runs out.
NTSTATUS KmQueueReserveForPaging(KM_QUEUE* queue, std::uint32_t reserved);
// Stops dispatching; done runs once every request already dispatched has
// been completed, sent on or forwarded. New requests wait in the queue.
using KmQueueStopped = void (*)(void* context);
void KmQueueStop(KM_QUEUE* queue, KmQueueStopped done, void* context);
void KmQueueStart(KM_QUEUE* queue);

using KmWorkRoutine = void (*)(void* context);
NTSTATUS KmWorkItemCreate(KM_DEVICE* device, KmWorkRoutine routine, void* context, KM_WORK_ITEM** item);
void KmWorkItemEnqueue(KM_WORK_ITEM* item);

// One-shot timers on the platform's clock (a replaceable clock in user mode).
NTSTATUS KmTimerCreate(KM_DEVICE* device, KmWorkRoutine routine, void* context, KM_TIMER** timer);
void KmTimerSet(KM_TIMER* timer, std::uint64_t dueInMilliseconds);
void KmTimerCancel(KM_TIMER* timer);

// The device's context, zeroed, owned by the device and freed after its
// clean-up callback.
void* KmDeviceContext(KM_DEVICE* device);
KM_TARGET* KmDeviceLowerTarget(KM_DEVICE* device);
// The device's class name is "VolumeSnapshot" (case-insensitive).
NTSTATUS KmDeviceIsShadowCopy(KM_DEVICE* device, bool* shadowCopy);
// The object name of the physical device at the bottom of the stack, UTF-16
// without terminator, copied into an owned buffer (tag "KvVN").
NTSTATUS KmDeviceQueryName(KM_DEVICE* device, char16_t** name, std::uint16_t* byteLength);

// Values under the device's hardware key. A value of another type gives
// STATUS_INVALID_BUFFER_SIZE, a missing one STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS KmRegistryReadU32(KM_DEVICE* device, const char* name, std::uint32_t* value);
NTSTATUS KmRegistryWriteU32(KM_DEVICE* device, const char* name, std::uint32_t value);
// A REG_SZ (UTF-16 bytes without terminator) or REG_BINARY value.
inline constexpr std::uint32_t KM_REG_SZ = 1;
inline constexpr std::uint32_t KM_REG_BINARY = 3;
NTSTATUS KmRegistryWriteBytes(KM_DEVICE* device, const char* name, std::uint32_t type, const void* data,
                              std::uint32_t length);
// Reads such a value of the given type into buffer; *length is the value's
// byte length (STATUS_BUFFER_OVERFLOW when it does not fit).
NTSTATUS KmRegistryReadBytes(KM_DEVICE* device, const char* name, std::uint32_t type, void* buffer,
                             std::uint32_t capacity, std::uint32_t* length);
// A device control sent to the top of the device's own stack from kernel
// mode and waited for (passive level only).
NTSTATUS KmSendControlToSelf(KM_DEVICE* device, std::uint32_t code, const void* input, std::uint32_t inputLength,
                             void* output, std::uint32_t outputLength, std::uint64_t* information);


// Kernel handles and files. A handle that a request carries is valid only in
// the requesting process; the driver works with a kernel duplicate.
using KM_HANDLE = std::uint64_t;
NTSTATUS KmDuplicateRequestorHandle(KM_REQUEST* request, std::uint64_t handle, KM_HANDLE* kernelHandle);
void KmCloseHandle(KM_HANDLE handle);
// The run of the file's retrieval pointers that holds fileOffset: the
// volume byte offset of fileOffset and the bytes that follow it
// contiguously on the volume. A file on another volume than the device
// gives STATUS_NOT_SAME_DEVICE; an offset beyond the allocation
// STATUS_END_OF_FILE.
NTSTATUS KmFileRetrievalRun(KM_DEVICE* volume, KM_HANDLE file, std::uint64_t fileOffset, std::uint64_t* volumeOffset,
                            std::uint64_t* runLength);

// The file's object name: the device name of its volume followed by its
// path, UTF-16 without terminator, in an owned buffer (tag "KvFN").
NTSTATUS KmFileQueryName(KM_HANDLE file, char16_t** name, std::uint16_t* byteLength);
// Keeps the file system from moving the file's clusters
// (FSCTL_MARK_HANDLE with MARK_HANDLE_PROTECT_CLUSTERS).
NTSTATUS KmFilePinClusters(KM_HANDLE file);
// The file's delete disposition: while set, every other open of the file
// is refused.
NTSTATUS KmFileSetDeleteDisposition(KM_HANDLE file, bool deleteFile);

// Access rights and sharing for opening a file by its name.
inline constexpr std::uint32_t KM_SYNCHRONIZE = 0x00100000;
inline constexpr std::uint32_t KM_FILE_SHARE_NONE = 0;
// Opens an existing file by its full name (its volume's device name
// followed by its path, UTF-16 without terminator) as a kernel handle:
// case-insensitive name, synchronous non-alertable I/O without
// intermediate buffering, other openers' share access ignored and the
// access check forced. A file whose delete disposition another handle set
// gives STATUS_ACCESS_DENIED.
NTSTATUS KmFileOpenByName(KM_DEVICE* device, const char16_t* name, std::uint16_t byteLength, std::uint32_t access,
                          std::uint32_t share, KM_HANDLE* file);

// Whether the platform reports that the volume's start-up applications
// have completed (the file system is mounted and usable by name).
bool KmStartupApplicationsCompleted(KM_DEVICE* device);
// Whether the system was started in safe mode.
bool KmSafeBootMode(KM_DEVICE* device);

// Transfers of whole 4096-byte pages to or from the device below the filter
// at a volume byte offset; they bypass the filter's own queues.
NTSTATUS KmTransferPages(KM_DEVICE* device, std::uint64_t volumeOffset, std::uint8_t* const* pages,
                         std::uint32_t pageCount, bool write, std::uint64_t* bytesMoved);
// The same for a piece of one page: length bytes (at most a page) from
// buffer, which may start inside the page. On volumes whose clusters are
// smaller than a page, a file's page can lie in two extents.
NTSTATUS KmTransferPiece(KM_DEVICE* device, std::uint64_t volumeOffset, std::uint8_t* buffer, std::uint32_t length,
                         bool write, std::uint64_t* bytesMoved);

}  // namespace kelvo::Src::common
