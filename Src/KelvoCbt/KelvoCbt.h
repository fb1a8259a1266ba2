// KelvoCbt: the volume filter that marks every written block of a tracked
// volume in the volume's current tracking bitmap and swaps bitmaps exactly
// at a snapshot's hold point. Written against the kernel services of
// Src/common/km.h only (no exceptions, no allocation in the write path
// beyond the bitmap's own pages), so that the same sources build into the
// kernel driver and into the simulated machine's kernel.
#pragma once

#include <cstdint>

#include "Src/common/bitmap.h"
#include "Src/common/control.h"
#include "Src/common/km.h"

namespace kelvo::Src::KelvoCbt {

using namespace kelvo::Src::common;  // NOLINT: the driver's own vocabulary

// Volume states.
inline constexpr std::uint32_t KELVOCBT_STATE_DISABLED = 0;
inline constexpr std::uint32_t KELVOCBT_STATE_ENABLED = 1;
inline constexpr std::uint32_t KELVOCBT_STATE_TRACKING = 2;
inline constexpr std::uint32_t KELVOCBT_STATE_FAILED = 3;

// Bits of Kelvo_EnabledFlags.
inline constexpr std::uint32_t KELVOCBT_ENABLED_TRACKING = 1;
inline constexpr std::uint32_t KELVOCBT_ENABLED_SHUTDOWN = 2;

// Set in a bitmap's Flags when a write it should hold could not be marked
// (no memory for a page, a block beyond what the bitmap can hold). The
// write itself still reaches the disk; the bitmap can no longer stand for
// "everything written", so it is never handed out as a basis for an
// incremental backup.
inline constexpr std::uint32_t KELVOCBT_BITMAP_FLAG_INCOMPLETE = 0x80000000u;

// Longest time the filter keeps a volume's writes held for a snapshot.
// Past it writes flow again and the snapshot's swap no longer counts.
inline constexpr std::uint64_t KELVOCBT_HOLD_LIMIT_MS = 60000;

// Hold phases (KELVOCBT_VOLUME_STATE::HoldPhase).
inline constexpr std::uint32_t KELVOCBT_HOLD_NONE = 0;      // no bound running
inline constexpr std::uint32_t KELVOCBT_HOLD_HELD = 1;      // writes held, bound running
inline constexpr std::uint32_t KELVOCBT_HOLD_SWAPPING = 2;  // the swap runs; the bound waits for it

// How often the boot reopen asks whether the volume's start-up
// applications have completed.
inline constexpr std::uint64_t KELVOCBT_REOPEN_POLL_MS = 500;

inline constexpr char KELVOCBT_VALUE_ENABLED_FLAGS[] = "Kelvo_EnabledFlags";
inline constexpr char KELVOCBT_VALUE_SEQUENCE_NUMBER[] = "Kelvo_SequenceNumber";
inline constexpr char KELVOCBT_VALUE_SHUTDOWN_PATH[] = "Kelvo_ShutdownPath";
inline constexpr char KELVOCBT_VALUE_SHUTDOWN_DESCRIPTOR[] = "Kelvo_ShutdownDescriptor";
// REG_BINARY, 16 bytes: the ID the next shutdown save of this boot writes
// into its header. Made new whenever the file is held (enable, reopen) and
// cleared by the boot load, so that only the save of the latest boot, and
// only once, is ever loaded: an older save left behind or put back never
// matches, whatever its sequence number.
inline constexpr char KELVOCBT_VALUE_SHUTDOWN_SAVE_ID[] = "Kelvo_ShutdownSaveID";

// Shutdown phases (KELVOCBT_VOLUME_STATE::ShutdownPhase).
inline constexpr std::uint32_t KELVOCBT_SHUTDOWN_RUNNING = 0;  // no save made
inline constexpr std::uint32_t KELVOCBT_SHUTDOWN_SAVING = 1;   // writes wait for the save
inline constexpr std::uint32_t KELVOCBT_SHUTDOWN_SAVED = 2;    // a valid save on disk; the next write voids it
inline constexpr std::uint32_t KELVOCBT_SHUTDOWN_VOID = 3;     // nothing loadable on disk
inline constexpr std::uint32_t KELVOCBT_SHUTDOWN_VOIDING = 4;  // one write voids the save; others wait
inline constexpr std::uint32_t KELVOCBT_TAG_FILE_NAME = PoolTag("KvFN");
inline constexpr std::uint32_t KELVOCBT_TAG_SHUTDOWN = PoolTag("KvSD");

inline constexpr std::uint32_t KELVOCBT_TAG_NAME = PoolTag("KvVN");
inline constexpr std::uint32_t KELVOCBT_TAG_ORIGIN_NAME = PoolTag("KvOV");

// Asks a shadow-copy device for the device name of the volume it copies.
inline constexpr std::uint32_t IOCTL_VOLSNAP_QUERY_ORIGINAL_VOLUME_NAME = 0x530190;
inline constexpr std::uint32_t KELVOCBT_ORIGIN_NAME_BUFFER = 4096;

struct KELVOCBT_VOLUME_STATE {
  std::uint32_t State;
  KELVOCBT_TRACKING_BITMAP* Current;
  KELVOCBT_TRACKING_BITMAP* Pending;
  Guid PendingSnapshotSetID;
  KELVOCBT_LIST_LINKS History;  // earlier bitmaps, newest first
  std::uint32_t EnabledFlags;
  char16_t* DeviceName;
  std::uint16_t DeviceNameLength;  // bytes
  KM_QUEUE* WriteQueue;
  KM_QUEUE* ControlQueue;
  std::int32_t HoldStatus;  // of the latest preparation; read and written interlocked
  KM_REQUEST* HeldHold;
  KM_WORK_ITEM* HoldForwarder;
  KM_REQUEST* HeldDisable;
  std::uint32_t StateAfterStop;
  std::uint32_t SequenceCounter;
  ExSpinLock VolumeLock;  // guards ShadowLink and ShadowDevices
  KELVOCBT_LIST_LINKS ShadowDevices;
  KELVOCBT_TRACKING_BITMAP* ShadowLink;
  KM_TIMER* HoldTimer;
  std::uint32_t HoldPhase;  // KELVOCBT_HOLD_*, interlocked
  // Writes of linked shadow-copy devices marking this volume's current
  // bitmap right now; a bitmap leaves only after they drained.
  std::int32_t ShadowMarkers;
  // Shutdown tracking: the held file, its full name, the kept descriptor.
  KM_HANDLE ShutdownFile;
  char16_t* ShutdownPath;
  std::uint16_t ShutdownPathLength;  // bytes
  void* ShutdownDescriptor;
  std::uint32_t ShutdownDescriptorLength;
  // The save's ID (see KELVOCBT_VALUE_SHUTDOWN_SAVE_ID).
  Guid ShutdownSaveID;
  std::uint32_t ShutdownPhase;  // KELVOCBT_SHUTDOWN_*, interlocked
  // Writes between their look at ShutdownPhase and the end of their
  // marking; the save starts only once they are done.
  std::int32_t WritesMarking;
  // Holds seen between the latest Prepare and its End: more than one, and
  // which of them was the prepared snapshot's is unknown.
  std::uint32_t PreparationOpen;
  std::uint32_t HoldsSincePrepare;
  // Set at attach when shutdown tracking was enabled: the first read loads
  // the saved bitmap.
  std::uint32_t BootLoadPending;  // interlocked
  // After a boot load: holds the shutdown file again once the volume's
  // start-up applications have completed, asking on the timer meanwhile.
  KM_WORK_ITEM* ReopenWork;
  KM_TIMER* ReopenTimer;
};

struct KELVOCBT_COMMON_CONTEXT;

// The shadow-copy device's part: where its writes are marked.
struct KELVOCBT_SHADOW_STATE {
  ExSpinLock Lock;  // guards Linked: shared while marking, exclusive to change it
  std::uint32_t LinkNeeded;
  KM_QUEUE* ControlQueue;
  // Writes that must wait for the origin's shutdown save, or void it,
  // before they are marked.
  KM_QUEUE* WaitQueue;
  KELVOCBT_TRACKING_BITMAP* Linked;  // a split child of the origin, or null
  char16_t* OriginName;
  std::uint16_t OriginNameLength;  // bytes
  KELVOCBT_COMMON_CONTEXT* Origin;
};

struct KELVOCBT_COMMON_CONTEXT {
  KELVOCBT_LIST_LINKS Links;  // in the global volume list, or in the origin's list of shadow-copy devices
  std::uint8_t InList;
  std::uint8_t IsShadowCopy;
  KM_DEVICE* Device;
  KM_TARGET* Lower;
  NTSTATUS SetupStatus;
  KELVOCBT_VOLUME_STATE Volume;  // volumes
  KELVOCBT_SHADOW_STATE Shadow;  // shadow-copy devices
};

// Driver entry: the global volume list. Call once before the first device.
NTSTATUS KelvoCbtDriverEntry();
// Device add for a device whose context is a zeroed KELVOCBT_COMMON_CONTEXT.
NTSTATUS KelvoCbtDeviceAdd(KM_DEVICE* device);
// Framework clean-up callback of every device.
void KelvoCbtDeviceCleanup(KM_DEVICE* device);

// Pre-processing of the system-shutdown request of a volume device: saves
// the current bitmap into the held shutdown file.
void KelvoCbtShutdown(KM_DEVICE* device);

// Global count of preparations not yet ended.
std::int32_t KelvoCbtOpenPreparations();

}  // namespace kelvo::Src::KelvoCbt
