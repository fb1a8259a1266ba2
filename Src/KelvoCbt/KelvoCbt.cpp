#include "Src/KelvoCbt/KelvoCbt.h"

#include <cstring>

#include "Src/KelvoCbt/KelvoCbt_Util.h"

namespace kelvo::Src::KelvoCbt {

namespace {

KELVOCBT_LIST_LINKS volumeList;
SpinLock volumeListLock;
std::int32_t openPreparations;

KELVOCBT_COMMON_CONTEXT* ContextOf(void* context) { return static_cast<KELVOCBT_COMMON_CONTEXT*>(context); }

// ---- shutdown saves ----

// A fresh ID for the next shutdown save, recorded where the boot load
// looks for it.
NTSTATUS NewShutdownSaveID(KELVOCBT_COMMON_CONTEXT* c, Guid* id) {
  std::uint8_t bytes[16];
  NTSTATUS s = CreateGuidBytes(bytes);
  if (!NtSuccess(s)) return s;
  std::memcpy(id, bytes, sizeof bytes);
  return KmRegistryWriteBytes(c->Device, KELVOCBT_VALUE_SHUTDOWN_SAVE_ID, KM_REG_BINARY, id, sizeof *id);
}

// A write is about to pass after the shutdown save (on the volume's control
// queue, or from a shadow-copy device whose writes mark this volume). The
// save no longer holds everything written, so it must never load: its first
// header page is overwritten with zeros underneath the file system, and the
// save ID it needs is cleared. One of the two is enough; while both fail the
// save stays in place and the next write tries again. Concurrent callers
// wait for the one that voids.
void VoidShutdownSave(KELVOCBT_COMMON_CONTEXT* c) {
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  for (;;) {
    std::uint32_t phase = KELVOCBT_SHUTDOWN_SAVED;
    if (__atomic_compare_exchange_n(&v->ShutdownPhase, &phase, KELVOCBT_SHUTDOWN_VOIDING, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      break;
    }
    if (phase != KELVOCBT_SHUTDOWN_VOIDING) return;
    YieldProcessor();
  }
  const auto* d = static_cast<const KELVOCBT_CHANGE_FILE_DESCRIPTOR*>(v->ShutdownDescriptor);
  NTSTATUS s = STATUS_INSUFFICIENT_RESOURCES;
  auto* zeros = static_cast<std::uint8_t*>(AllocateZeroed(KELVOCBT_PAGE_SIZE, KELVOCBT_TAG_SHUTDOWN));
  if (zeros != nullptr && d != nullptr) {
    ExtentChangeFileIo io(c->Device, d->Extents, d->ExtentCount);
    std::uint64_t moved = 0;
    s = io.Write(0, &zeros, 1, &moved);
    if (NtSuccess(s) && moved != KELVOCBT_PAGE_SIZE) s = STATUS_END_OF_FILE;
  }
  if (zeros != nullptr) FreeMemory(zeros, KELVOCBT_TAG_SHUTDOWN);
  static constexpr Guid none{};
  NTSTATUS cleared = KmRegistryWriteBytes(c->Device, KELVOCBT_VALUE_SHUTDOWN_SAVE_ID, KM_REG_BINARY, &none, sizeof none);
  const bool voided = NtSuccess(s) || NtSuccess(cleared);
  __atomic_store_n(&v->ShutdownPhase, voided ? KELVOCBT_SHUTDOWN_VOID : KELVOCBT_SHUTDOWN_SAVED, __ATOMIC_SEQ_CST);
}

// Writes that find a shutdown save being made, made, or being voided wait
// for it on the control queue.
bool WaitsForShutdownSave(std::uint32_t phase) {
  return phase == KELVOCBT_SHUTDOWN_SAVING || phase == KELVOCBT_SHUTDOWN_SAVED || phase == KELVOCBT_SHUTDOWN_VOIDING;
}

// ---- write path ----

void MarkAndPassDown(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  KM_REQUEST_PARAMETERS p;
  KmRequestGetParameters(request, &p);
  if (!p.PagingFile) MarkCurrent(&c->Volume, p.Offset, p.Length);
  PassDown(c, request);
}

void OnWrite(KM_QUEUE*, KM_REQUEST* request, void* context) {
  KELVOCBT_COMMON_CONTEXT* c = ContextOf(context);
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  // Writes wait on the control queue while the bitmap is not where they
  // could be counted: before the bitmap saved at shutdown is back (the
  // first of them loads it if no read came first; the load publishes the
  // bitmap before it clears the flag), and once a shutdown save started
  // (behind the save, the first of them voids it). The count lets the save
  // wait for the writes that looked before it began.
  __atomic_add_fetch(&v->WritesMarking, 1, __ATOMIC_SEQ_CST);
  std::uint32_t phase = __atomic_load_n(&v->ShutdownPhase, __ATOMIC_SEQ_CST);
  if (ReadU32(&v->BootLoadPending) != 0 || WaitsForShutdownSave(phase)) {
    __atomic_sub_fetch(&v->WritesMarking, 1, __ATOMIC_SEQ_CST);
    NTSTATUS s = KmRequestForwardToQueue(request, v->ControlQueue);
    if (!NtSuccess(s)) KmRequestComplete(request, s, 0);
    return;
  }
  KM_REQUEST_PARAMETERS p;
  KmRequestGetParameters(request, &p);
  if (!p.PagingFile) MarkCurrent(v, p.Offset, p.Length);
  __atomic_sub_fetch(&v->WritesMarking, 1, __ATOMIC_SEQ_CST);
  PassDown(c, request);
}

void CopyData(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  VoidShutdownSave(c);
  void* in = nullptr;
  if (v->Current != nullptr && NtSuccess(KmRequestRetrieveInputBuffer(request, 32, &in, nullptr))) {
    std::uint64_t destination = 0, length = 0;
    std::memcpy(&destination, static_cast<std::uint8_t*>(in) + 8, 8);
    std::memcpy(&length, static_cast<std::uint8_t*>(in) + 16, 8);
    while (length > 0) {
      std::uint32_t piece = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(length);
      MarkCurrent(v, destination, piece);
      destination += piece;
      length -= piece;
    }
  }
  PassDown(c, request);
}

// ---- snapshot swap ----

void Prepare(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  void* in = nullptr;
  NTSTATUS s = KmRequestRetrieveInputBuffer(request, sizeof(KELVOCBT_PREPARE_SNAPSHOT_INPUT), &in, nullptr);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  KELVOCBT_PREPARE_SNAPSHOT_INPUT input;
  std::memcpy(&input, in, sizeof input);
  if (v->State == KELVOCBT_STATE_DISABLED || v->Pending != nullptr) {
    return KmRequestComplete(request, STATUS_INVALID_DEVICE_STATE, 0);
  }
  KELVOCBT_TRACKING_BITMAP* fresh = nullptr;
  s = BitmapCreateRoot(input.BlockSize, input.BlockCount, input.Flags, v->SequenceCounter, &fresh);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  if (v->Current != nullptr) {
    KELVOCBT_TRACKING_BITMAP* replaced = nullptr;
    s = BitmapSplit(v->Current, input.SnapshotSetID, &replaced);
    if (NtSuccess(s)) {
      // The child of an earlier preparation whose snapshot never completed;
      // only the shadow link could still name it.
      ExSpinLockAcquireExclusive(&v->VolumeLock);
      if (v->ShadowLink == replaced) v->ShadowLink = nullptr;
      ExSpinLockReleaseExclusive(&v->VolumeLock);
      UnlinkShadowOf(v, replaced);
      BitmapFree(replaced);
    }
  }
  if (NtSuccess(s)) s = KmRegistryWriteU32(c->Device, KELVOCBT_VALUE_SEQUENCE_NUMBER, v->SequenceCounter);
  if (!NtSuccess(s)) {
    BitmapFree(fresh);
    return KmRequestComplete(request, s, 0);
  }
  v->Pending = fresh;
  v->PendingSnapshotSetID = input.SnapshotSetID;
  if (v->Current != nullptr) {
    ExSpinLockAcquireExclusive(&v->VolumeLock);
    v->ShadowLink = v->Current->SplitChild;
    ExSpinLockReleaseExclusive(&v->VolumeLock);
  }
  InterlockedIncrement32(&openPreparations);
  ++v->SequenceCounter;
  v->PreparationOpen = 1;
  v->HoldsSincePrepare = 0;
  WriteS32(&v->HoldStatus, STATUS_INVALID_DEVICE_STATE);
  KmRequestComplete(request, STATUS_SUCCESS, 0);
}

// Bound of a hold: writes flow again and the snapshot's swap is void.
void HoldTimerFired(void* context) {
  KELVOCBT_VOLUME_STATE* v = &ContextOf(context)->Volume;
  for (;;) {
    std::uint32_t phase = ReadU32(&v->HoldPhase);
    if (phase == KELVOCBT_HOLD_NONE) return;
    if (phase == KELVOCBT_HOLD_HELD) {
      std::uint32_t expected = KELVOCBT_HOLD_HELD;
      if (__atomic_compare_exchange_n(&v->HoldPhase, &expected, KELVOCBT_HOLD_NONE, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
        WriteS32(&v->HoldStatus, STATUS_IO_TIMEOUT);
        KmQueueStart(v->WriteQueue);
        return;
      }
    }
    // KELVOCBT_HOLD_SWAPPING: the swap takes a few pointer stores.
  }
}

void HoldCompleted(KM_REQUEST* request, NTSTATUS status, void* context) {
  KELVOCBT_COMMON_CONTEXT* c = ContextOf(context);
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  NTSTATUS recorded = status;
  if (NtSuccess(status)) {
    std::uint32_t expected = KELVOCBT_HOLD_HELD;
    if (__atomic_compare_exchange_n(&v->HoldPhase, &expected, KELVOCBT_HOLD_SWAPPING, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      KELVOCBT_TRACKING_BITMAP* ended = v->Current;
      if (ended != nullptr) {
        ended->NextTrackingID = v->Pending->TrackingID;
        ListInsertHead(&v->History, &ended->Links);
      }
      WritePointerRelease(&v->Current, v->Pending);
      v->Pending = nullptr;
      v->State = KELVOCBT_STATE_TRACKING;
      // A bitmap that missed a write must not become the basis of an
      // incremental backup: End reports the snapshot as untracked.
      if (ended != nullptr && BitmapIncomplete(ended)) recorded = STATUS_NO_DATA_DETECTED;
      // Recorded before the bound may run again, so that a bound running
      // out right after the swap keeps its timeout status.
      WriteS32(&v->HoldStatus, recorded);
      __atomic_store_n(&v->HoldPhase, KELVOCBT_HOLD_HELD, __ATOMIC_RELEASE);
      v->HeldHold = nullptr;
      return KmRequestComplete(request, status, 0);
    } else {
      // The bound ran out before the lower driver answered; writes flow
      // already, so no swap may happen now.
      status = recorded = STATUS_IO_TIMEOUT;
    }
  } else if (InterlockedExchange32(&v->HoldPhase, KELVOCBT_HOLD_NONE) != KELVOCBT_HOLD_NONE) {
    KmTimerCancel(v->HoldTimer);
    KmQueueStart(v->WriteQueue);
  }
  v->HeldHold = nullptr;
  WriteS32(&v->HoldStatus, recorded);
  KmRequestComplete(request, status, 0);
}

void ForwardHold(void* context) {
  KELVOCBT_COMMON_CONTEXT* c = ContextOf(context);
  KmRequestSendWithCompletion(c->Lower, c->Volume.HeldHold, HoldCompleted, c);
}

void WriteQueueStoppedForHold(void* context) { KmWorkItemEnqueue(ContextOf(context)->Volume.HoldForwarder); }

void Hold(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  // A hold carries no snapshot-set ID: another program's shadow copy made
  // between Prepare and End also holds here. Counted, so that End knows
  // when the swap may have happened at a hold that was not the prepared
  // snapshot's.
  if (v->PreparationOpen != 0) ++v->HoldsSincePrepare;
  if (v->Pending == nullptr) return PassDown(c, request);
  if (v->HeldHold != nullptr) return KmRequestComplete(request, STATUS_INVALID_DEVICE_STATE, 0);
  v->HeldHold = request;
  __atomic_store_n(&v->HoldPhase, KELVOCBT_HOLD_HELD, __ATOMIC_RELEASE);
  KmTimerSet(v->HoldTimer, KELVOCBT_HOLD_LIMIT_MS);
  KmQueueStop(v->WriteQueue, WriteQueueStoppedForHold, c);
}

// Writes restart only once the layer below let go of its hold: a write
// dispatched earlier would be marked in the bitmap of the period that runs
// now, yet wait below among the held writes, which the next hold need not
// flush, and so reach the disk after the next snapshot's moment.
void Released(KM_REQUEST* request, NTSTATUS status, void* context) {
  KmQueueStart(ContextOf(context)->Volume.WriteQueue);
  KmRequestComplete(request, status, 0);
}

void Release(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  if (InterlockedExchange32(&v->HoldPhase, KELVOCBT_HOLD_NONE) != KELVOCBT_HOLD_NONE) KmTimerCancel(v->HoldTimer);
  KmRequestSendWithCompletion(c->Lower, request, Released, c);
}

void End(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  void* out = nullptr;
  void* in = nullptr;
  NTSTATUS s = KmRequestRetrieveOutputBuffer(request, sizeof(Guid), &out, nullptr);
  if (NtSuccess(s)) s = KmRequestRetrieveInputBuffer(request, sizeof(KELVOCBT_END_SNAPSHOT_INPUT), &in, nullptr);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  KELVOCBT_END_SNAPSHOT_INPUT input;
  std::memcpy(&input, in, sizeof input);
  if (!(input.SnapshotSetID == v->PendingSnapshotSetID)) return KmRequestComplete(request, STATUS_INVALID_PARAMETER, 0);
  InterlockedDecrementAboveZero(&openPreparations);
  v->PreparationOpen = 0;
  // A preparation whose snapshot never swapped (on a volume that is not
  // tracking yet, the hold never came or failed) is over: its pending
  // bitmap goes, or the next Prepare of the volume could never succeed.
  if (v->State != KELVOCBT_STATE_TRACKING || !NtSuccess(ReadS32(&v->HoldStatus))) {
    KELVOCBT_TRACKING_BITMAP* pending = v->Pending;
    v->Pending = nullptr;
    ExSpinLockAcquireExclusive(&v->VolumeLock);
    v->ShadowLink = nullptr;
    ExSpinLockReleaseExclusive(&v->VolumeLock);
    BitmapFree(pending);
    if (v->State != KELVOCBT_STATE_TRACKING) return KmRequestComplete(request, STATUS_INVALID_DEVICE_STATE, 0);
    return KmRequestComplete(request, STATUS_NO_DATA_DETECTED, 0);
  }
  // Two holds or more since Prepare: the swap happened at the first, which
  // may have been another program's snapshot; writes between it and the
  // prepared snapshot's hold are then in neither bitmap's share of this
  // snapshot. The swap stays (the chains through it remain whole), but the
  // new ID is no base for an incremental of this snapshot.
  if (v->HoldsSincePrepare > 1) return KmRequestComplete(request, STATUS_NO_DATA_DETECTED, 0);
  std::memcpy(out, &v->Current->TrackingID, sizeof(Guid));
  KmRequestComplete(request, STATUS_SUCCESS, sizeof(Guid));
}

// ---- tracking-ID handlers ----

void GetState(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  void* out = nullptr;
  NTSTATUS s = KmRequestRetrieveOutputBuffer(request, 4, &out, nullptr);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  std::memcpy(out, &c->Volume.State, 4);
  KmRequestComplete(request, STATUS_SUCCESS, 4);
}

void Info(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  void* in = nullptr;
  void* out = nullptr;
  NTSTATUS s = KmRequestRetrieveInputBuffer(request, sizeof(Guid), &in, nullptr);
  if (NtSuccess(s)) s = KmRequestRetrieveOutputBuffer(request, sizeof(KELVOCBT_TRACKING_ID_INFO), &out, nullptr);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  Guid id;
  std::memcpy(&id, in, sizeof id);
  KELVOCBT_TRACKING_BITMAP* b = nullptr;
  s = LookupTrackingID(&c->Volume, id, LookupPurpose::Read, &b);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  // A bitmap that missed a write is reported as holding no usable data.
  if (BitmapIncomplete(b) || (b->SplitChild != nullptr && BitmapIncomplete(b->SplitChild))) {
    return KmRequestComplete(request, STATUS_NO_DATA_DETECTED, 0);
  }
  KELVOCBT_TRACKING_ID_INFO info{};
  info.TrackingID = b->TrackingID;
  info.SnapshotID = b->SnapshotID;
  info.NextTrackingID = b->NextTrackingID;
  info.VolumeStats = BitmapStatistics(b);
  if (b->SplitChild != nullptr) info.ShadowStats = BitmapStatistics(b->SplitChild);
  std::memcpy(out, &info, sizeof info);
  KmRequestComplete(request, STATUS_SUCCESS, sizeof info);
}

void List(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  void* out = nullptr;
  std::size_t length = 0;
  NTSTATUS s = KmRequestRetrieveOutputBuffer(request, sizeof(KELVOCBT_TRACKING_ID_LIST), &out, &length);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::uint32_t count = 0;
  std::size_t filled = 4;
  s = STATUS_SUCCESS;
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  for (KELVOCBT_LIST_LINKS* l = v->History.Flink; l != &v->History; l = l->Flink) {
    if (length - filled < sizeof(Guid)) {
      s = STATUS_BUFFER_TOO_SMALL;
      break;
    }
    std::memcpy(bytes + filled, &BitmapOfLinks(l)->TrackingID, sizeof(Guid));
    filled += sizeof(Guid);
    ++count;
  }
  std::memcpy(bytes, &count, 4);
  KmRequestComplete(request, s, filled);
}

void Delete(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  void* in = nullptr;
  NTSTATUS s = KmRequestRetrieveInputBuffer(request, sizeof(Guid), &in, nullptr);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  Guid id;
  std::memcpy(&id, in, sizeof id);
  KELVOCBT_TRACKING_BITMAP* b = nullptr;
  s = LookupTrackingID(&c->Volume, id, LookupPurpose::Delete, &b);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  ListRemove(&b->Links);
  UnlinkShadowOf(&c->Volume, b->SplitChild);
  WaitForShadowMarkers(&c->Volume);
  BitmapFree(b);
  KmRequestComplete(request, STATUS_SUCCESS, 0);
}

void WriteChangeFile(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  void* in = nullptr;
  void* out = nullptr;
  std::size_t inLength = 0;
  NTSTATUS s = KmRequestRetrieveInputBuffer(request, sizeof(KELVOCBT_CHANGE_FILE_DESCRIPTOR), &in, &inLength);
  if (NtSuccess(s)) s = KmRequestRetrieveOutputBuffer(request, 4, &out, nullptr);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  const auto* d = static_cast<const KELVOCBT_CHANGE_FILE_DESCRIPTOR*>(in);
  s = ValidateDescriptor(d, inLength);
  if (NtSuccess(s) && d->Kind != KELVOCBT_CHANGE_FILE_VOLUME && d->Kind != KELVOCBT_CHANGE_FILE_SHADOW &&
      d->Kind != KELVOCBT_CHANGE_FILE_SHUTDOWN) {
    s = STATUS_INVALID_PARAMETER;
  }
  KELVOCBT_TRACKING_BITMAP* found = nullptr;
  if (NtSuccess(s)) s = LookupTrackingID(&c->Volume, d->TrackingID, LookupPurpose::Read, &found);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  // The file's writes pass beneath the queues: after the shutdown save they
  // are in no save, so that save must never load.
  VoidShutdownSave(c);
  KELVOCBT_TRACKING_BITMAP* chosen = found;
  if (d->Kind == KELVOCBT_CHANGE_FILE_SHADOW) {
    chosen = found->SplitChild;
    if (chosen == nullptr) return KmRequestComplete(request, STATUS_INVALID_PARAMETER_1, 0);
    if (!(d->SecondID == chosen->SnapshotID)) return KmRequestComplete(request, STATUS_INVALID_PARAMETER_2, 0);
  }
  // A bitmap that missed a write must not reach a backup as complete.
  if (BitmapIncomplete(chosen)) return KmRequestComplete(request, STATUS_NO_DATA_DETECTED, 0);
  std::uint64_t needed =
      (std::uint64_t{BitmapStatistics(chosen).L3BitmapsAllocated} + 5) * std::uint64_t{KELVOCBT_PAGE_SIZE};
  if (d->TotalBytes < needed) return KmRequestComplete(request, STATUS_INVALID_PARAMETER, 0);
  KM_REQUEST_PARAMETERS p;
  KmRequestGetParameters(request, &p);
  KM_HANDLE file = 0;
  if (p.RequestorMode == KmUserMode) {
    s = KmDuplicateRequestorHandle(request, d->FileHandle, &file);
    if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
    s = CheckExtentsBelongToFile(c->Device, file, d);
    if (!NtSuccess(s)) {
      KmCloseHandle(file);
      return KmRequestComplete(request, s, 0);
    }
  }
  // The driver's own shutdown save names itself, and tells the writes that
  // wait behind it whether there is a save on disk for them to void.
  const bool shutdownSave = p.RequestorMode == KmKernelMode && d->Kind == KELVOCBT_CHANGE_FILE_SHUTDOWN &&
                            ReadU32(&c->Volume.ShutdownPhase) == KELVOCBT_SHUTDOWN_SAVING;
  ExtentChangeFileIo io(c->Device, d->Extents, d->ExtentCount);
  std::uint64_t written = 0;
  s = ChangeFileWrite(chosen, d->Kind, &io, &written, shutdownSave ? &c->Volume.ShutdownSaveID : nullptr);
  if (file != 0) KmCloseHandle(file);
  if (shutdownSave) {
    __atomic_store_n(&c->Volume.ShutdownPhase, NtSuccess(s) ? KELVOCBT_SHUTDOWN_SAVED : KELVOCBT_SHUTDOWN_VOID,
                     __ATOMIC_SEQ_CST);
  }
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  // The file's clusters changed underneath the file system: the next
  // backup reads them again like any other written cluster. (The shutdown
  // save's own writes are marked by the load that takes it.)
  if (!shutdownSave) {
    if (KELVOCBT_TRACKING_BITMAP* current = ReadPointerAcquire(&c->Volume.Current)) {
      if (!NtSuccess(MarkFileBytes(current, d->Extents, d->ExtentCount, written))) MarkIncomplete(current);
    }
  }
  std::uint32_t written32 = static_cast<std::uint32_t>(written);
  std::memcpy(out, &written32, 4);
  KmRequestComplete(request, STATUS_SUCCESS, 4);
}

// Shutdown tracking: the driver keeps the shutdown file's handle and where
// it lies, so that the bitmap can be saved into it underneath the file
// system at shutdown.
void EnableShutdownTracking(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  if (v->EnabledFlags & KELVOCBT_ENABLED_SHUTDOWN) return KmRequestComplete(request, STATUS_INVALID_DEVICE_STATE, 0);
  void* in = nullptr;
  std::size_t inLength = 0;
  NTSTATUS s = KmRequestRetrieveInputBuffer(request, sizeof(KELVOCBT_CHANGE_FILE_DESCRIPTOR), &in, &inLength);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  const auto* d = static_cast<const KELVOCBT_CHANGE_FILE_DESCRIPTOR*>(in);
  s = ValidateDescriptor(d, inLength);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  KM_HANDLE file = 0;
  s = KmDuplicateRequestorHandle(request, d->FileHandle, &file);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  char16_t* name = nullptr;
  std::uint16_t nameBytes = 0;
  void* kept = nullptr;
  s = KmFileQueryName(file, &name, &nameBytes);
  if (NtSuccess(s) && !NameIsOnDevice(v->DeviceName, v->DeviceNameLength, name, nameBytes)) s = STATUS_NOT_SAME_DEVICE;
  // The save writes through these extents underneath the file system: they
  // must be the file's own.
  if (NtSuccess(s)) s = CheckExtentsBelongToFile(c->Device, file, d);
  if (NtSuccess(s)) {
    s = KmRegistryWriteBytes(c->Device, KELVOCBT_VALUE_SHUTDOWN_PATH, KM_REG_SZ, name + v->DeviceNameLength / 2,
                             nameBytes - v->DeviceNameLength);
  }
  if (NtSuccess(s)) {
    kept = AllocateZeroed(inLength, KELVOCBT_TAG_SHUTDOWN);
    if (kept == nullptr) s = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NtSuccess(s)) {
    std::memcpy(kept, in, inLength);
    s = KmRegistryWriteBytes(c->Device, KELVOCBT_VALUE_SHUTDOWN_DESCRIPTOR, KM_REG_BINARY, kept,
                             static_cast<std::uint32_t>(inLength));
  }
  Guid saveID{};
  if (NtSuccess(s)) s = NewShutdownSaveID(c, &saveID);
  if (NtSuccess(s)) s = KmRegistryWriteU32(c->Device, KELVOCBT_VALUE_ENABLED_FLAGS, v->EnabledFlags | KELVOCBT_ENABLED_SHUTDOWN);
  // Clusters that may move would let a later save write over whatever
  // took their place: without the pin there is no shutdown tracking.
  if (NtSuccess(s)) {
    s = KmFilePinClusters(file);
    if (s == STATUS_ACCESS_DENIED) s = STATUS_SUCCESS;  // already protected
    if (!NtSuccess(s)) (void)KmRegistryWriteU32(c->Device, KELVOCBT_VALUE_ENABLED_FLAGS, v->EnabledFlags);
  }
  if (!NtSuccess(s)) {
    KmCloseHandle(file);
    if (name != nullptr) FreeMemory(name, KELVOCBT_TAG_FILE_NAME);
    if (kept != nullptr) FreeMemory(kept, KELVOCBT_TAG_SHUTDOWN);
    return KmRequestComplete(request, s, 0);
  }
  (void)KmFileSetDeleteDisposition(file, true);  // only keeps others out
  v->EnabledFlags |= KELVOCBT_ENABLED_SHUTDOWN;
  v->ShutdownSaveID = saveID;
  v->ShutdownFile = file;
  v->ShutdownPath = name;
  v->ShutdownPathLength = nameBytes;
  v->ShutdownDescriptor = kept;
  v->ShutdownDescriptorLength = static_cast<std::uint32_t>(inLength);
  KmRequestComplete(request, STATUS_SUCCESS, 0);
}

void DisableShutdownTracking(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  if (!(v->EnabledFlags & KELVOCBT_ENABLED_SHUTDOWN)) return KmRequestComplete(request, STATUS_SUCCESS, 0);
  ReleaseShutdownState(v);
  v->EnabledFlags &= ~KELVOCBT_ENABLED_SHUTDOWN;
  KmRequestComplete(request, KmRegistryWriteU32(c->Device, KELVOCBT_VALUE_ENABLED_FLAGS, v->EnabledFlags), 0);
}

// Opens the shutdown file again by its full path after a boot load, so
// that the next shutdown can save into it. Only the driver sends this.
void ReopenShutdownFile(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  if (!(v->EnabledFlags & KELVOCBT_ENABLED_SHUTDOWN)) return KmRequestComplete(request, STATUS_SUCCESS, 0);
  if (v->ShutdownFile != 0) return KmRequestComplete(request, STATUS_INVALID_DEVICE_STATE, 0);
  // Nothing was loaded at boot: there is no path to open.
  if (v->ShutdownPath == nullptr) return KmRequestComplete(request, STATUS_OBJECT_NAME_NOT_FOUND, 0);
  KM_HANDLE file = 0;
  NTSTATUS s = KmFileOpenByName(c->Device, v->ShutdownPath, v->ShutdownPathLength,
                                FILE_READ_DATA | FILE_WRITE_DATA | KM_SYNCHRONIZE, KM_FILE_SHARE_NONE, &file);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  // As at enable: clusters that may move would let a save write over
  // whatever took their place, so an unpinned file is not held.
  s = KmFilePinClusters(file);
  if (s == STATUS_ACCESS_DENIED) s = STATUS_SUCCESS;  // already protected
  Guid saveID{};
  if (NtSuccess(s)) s = NewShutdownSaveID(c, &saveID);
  if (!NtSuccess(s)) {
    KmCloseHandle(file);
    return KmRequestComplete(request, s, 0);
  }
  v->ShutdownSaveID = saveID;
  // The shutdown save may run at any time meanwhile; it reads the handle
  // interlocked.
  __atomic_store_n(&v->ShutdownFile, file, __ATOMIC_RELEASE);
  (void)KmFileSetDeleteDisposition(file, true);  // only keeps others out
  KmRequestComplete(request, STATUS_SUCCESS, 0);
}

// The boot reopen, at passive level: it may wait as long as the volume's
// start-up applications take. Failures of the reopen cannot be reported;
// the next shutdown then saves nothing and the boot after it fails the
// volume, which tells the service to start a new chain.
void BootReopen(void* context) {
  KELVOCBT_COMMON_CONTEXT* c = ContextOf(context);
  if (!KmStartupApplicationsCompleted(c->Device)) return KmTimerSet(c->Volume.ReopenTimer, KELVOCBT_REOPEN_POLL_MS);
  (void)KmSendControlToSelf(c->Device, IOCTL_KELVOCBT_VOLUME_REOPEN_SHUTDOWN_FILE, nullptr, 0, nullptr, 0, nullptr);
}

void ReopenTimerFired(void* context) { KmWorkItemEnqueue(ContextOf(context)->Volume.ReopenWork); }

// ---- boot load ----

// The stored runs marked into the loaded bitmap.
NTSTATUS MarkLoadedRun(void* context, std::uint64_t byteOffset, std::uint64_t byteLength, std::uint32_t, std::uint32_t) {
  auto* b = static_cast<KELVOCBT_TRACKING_BITMAP*>(context);
  while (byteLength > 0) {
    std::uint32_t piece = byteLength > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(byteLength);
    NTSTATUS s = BitmapMark(b, byteOffset, piece);
    if (!NtSuccess(s)) return s;
    byteOffset += piece;
    byteLength -= piece;
  }
  return STATUS_SUCCESS;
}

constexpr std::uint32_t kDescriptorCapacity = 0x10000;

// Reads the bitmap saved at the last shutdown back through the file's
// extents. STATUS_SUCCESS with no bitmap when the stored path is unusable.
NTSTATUS LoadShutdownBitmap(KELVOCBT_COMMON_CONTEXT* c, KELVOCBT_TRACKING_BITMAP** loaded) {
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  *loaded = nullptr;
  // The full path: the device name followed by the stored relative path.
  std::uint32_t prefix = v->DeviceNameLength;
  auto* path = static_cast<char16_t*>(AllocateZeroed(prefix + 0xFFFE, KELVOCBT_TAG_FILE_NAME));
  if (path == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::uint32_t pathBytes = 0;
  NTSTATUS s = KmRegistryReadBytes(c->Device, KELVOCBT_VALUE_SHUTDOWN_PATH, KM_REG_SZ, path + prefix / 2, 0xFFFE,
                                   &pathBytes);
  if (s == STATUS_BUFFER_OVERFLOW || (NtSuccess(s) && (pathBytes < 3 || pathBytes > 0xFFFE || pathBytes % 2 != 0))) {
    FreeMemory(path, KELVOCBT_TAG_FILE_NAME);
    return STATUS_SUCCESS;  // an unusable path: nothing to load
  }
  // A full name must fit the 16-bit length of a kernel string.
  if (NtSuccess(s) && prefix + pathBytes > 0xFFFE) s = STATUS_INVALID_PARAMETER;
  if (!NtSuccess(s)) {
    FreeMemory(path, KELVOCBT_TAG_FILE_NAME);
    return s;
  }
  std::memcpy(path, v->DeviceName, prefix);
  std::uint32_t sequence = 0;
  s = KmRegistryReadU32(c->Device, KELVOCBT_VALUE_SEQUENCE_NUMBER, &sequence);
  void* kept = nullptr;
  if (NtSuccess(s)) {
    v->SequenceCounter = sequence;
    kept = AllocateZeroed(kDescriptorCapacity, KELVOCBT_TAG_SHUTDOWN);
    if (kept == nullptr) s = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!NtSuccess(s)) {
    FreeMemory(path, KELVOCBT_TAG_FILE_NAME);
    return s;
  }
  std::uint32_t keptBytes = 0;
  s = KmRegistryReadBytes(c->Device, KELVOCBT_VALUE_SHUTDOWN_DESCRIPTOR, KM_REG_BINARY, kept, kDescriptorCapacity,
                          &keptBytes);
  // The stored descriptor must hold the extents it counts.
  const auto* d = static_cast<const KELVOCBT_CHANGE_FILE_DESCRIPTOR*>(kept);
  if (NtSuccess(s) && (keptBytes < sizeof(KELVOCBT_CHANGE_FILE_DESCRIPTOR) || !NtSuccess(ValidateDescriptor(d, keptBytes)))) {
    s = STATUS_FILE_CORRUPT_ERROR;
  }
  auto* header = static_cast<KELVOCBT_CHANGE_FILE_HEADER*>(AllocateZeroed(sizeof(KELVOCBT_CHANGE_FILE_HEADER), KELVOCBT_TAG_SHUTDOWN));
  if (NtSuccess(s) && header == nullptr) s = STATUS_INSUFFICIENT_RESOURCES;
  ExtentChangeFileIo io(c->Device, d->Extents, NtSuccess(s) ? d->ExtentCount : 0);
  if (NtSuccess(s)) s = ChangeFileReadHeader(&io, header);
  if (NtSuccess(s) && (header->Kind != KELVOCBT_CHANGE_FILE_SHUTDOWN || header->SequenceNumber != sequence)) {
    s = STATUS_FILE_CORRUPT_ERROR;
  }
  // Only the save of the boot before, and only once: the ID it was made
  // with is read and cleared before it counts.
  Guid expected{};
  std::uint32_t idBytes = 0;
  NTSTATUS idRead = KmRegistryReadBytes(c->Device, KELVOCBT_VALUE_SHUTDOWN_SAVE_ID, KM_REG_BINARY, &expected,
                                        sizeof expected, &idBytes);
  static constexpr Guid none{};
  NTSTATUS cleared = KmRegistryWriteBytes(c->Device, KELVOCBT_VALUE_SHUTDOWN_SAVE_ID, KM_REG_BINARY, &none, sizeof none);
  if (NtSuccess(s) && (!NtSuccess(idRead) || idBytes != sizeof expected || IsZeroGuid(expected) ||
                       !(header->SaveID == expected))) {
    s = STATUS_FILE_CORRUPT_ERROR;
  }
  if (NtSuccess(s) && !NtSuccess(cleared)) s = cleared;
  if (NtSuccess(s)) {
    // The same save can never be loaded twice.
    header->Kind = KELVOCBT_CHANGE_FILE_RECOVERED;
    header->Crc = ChangeFileHeaderCrc(header);
    std::uint8_t* pages[5];
    for (std::uint32_t i = 0; i < 5; ++i) pages[i] = reinterpret_cast<std::uint8_t*>(header) + i * KELVOCBT_PAGE_SIZE;
    std::uint64_t moved = 0;
    s = io.Write(0, pages, 5, &moved);
    if (NtSuccess(s) && moved != sizeof(KELVOCBT_CHANGE_FILE_HEADER)) s = STATUS_END_OF_FILE;
  }
  KELVOCBT_TRACKING_BITMAP* b = nullptr;
  if (NtSuccess(s)) s = BitmapCreateRoot(header->Stats.BlockSize, header->Stats.BlockCount, 0, header->SequenceNumber, &b);
  if (NtSuccess(s)) {
    b->TrackingID = header->TrackingID;
    b->NextTrackingID = header->NextTrackingID;
    b->SnapshotID = header->SnapshotID;
    s = ChangeFileEnumerateRuns(header, &io, MarkLoadedRun, b);
  }
  // The save and the header just written back changed the file's clusters
  // after the saved bitmap was taken.
  if (NtSuccess(s)) {
    std::uint64_t bytes = KELVOCBT_CHANGE_FILE_HEADER_SIZE + std::uint64_t{ChangeFileStoredPages(header)} * KELVOCBT_PAGE_SIZE;
    s = MarkFileBytes(b, d->Extents, d->ExtentCount, bytes);
  }
  if (header != nullptr) FreeMemory(header, KELVOCBT_TAG_SHUTDOWN);
  // In safe mode the save is used up (its header already says so) but the
  // volume does not go on tracking: the service starts a new chain.
  if (NtSuccess(s) && KmSafeBootMode(c->Device)) s = STATUS_INVALID_DEVICE_STATE;
  if (!NtSuccess(s)) {
    BitmapFree(b);
    FreeMemory(kept, KELVOCBT_TAG_SHUTDOWN);
    FreeMemory(path, KELVOCBT_TAG_FILE_NAME);
    return s;
  }
  v->ShutdownDescriptor = kept;
  v->ShutdownDescriptorLength = keptBytes;
  v->ShutdownPath = path;
  v->ShutdownPathLength = static_cast<std::uint16_t>(prefix + pathBytes);
  *loaded = b;
  return STATUS_SUCCESS;
}

void NoOpStopped(void*) {}

// Reads wait on the control queue while the load is pending; the first one
// does the load. Writes wait meanwhile in their stopped queue, so that none
// passes unmarked while the bitmap is being read back.
// Runs on the control queue, before anything that needs the volume's
// bitmaps as they were at shutdown: the first read (as the platform
// expects), but also a write or a control that comes first, so that no
// write goes unmarked and no swap is overwritten by the load.
void BootLoad(KELVOCBT_COMMON_CONTEXT* c) {
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  if (ReadU32(&v->BootLoadPending) == 0) return;
  KmQueueStop(v->WriteQueue, NoOpStopped, nullptr);
  KELVOCBT_TRACKING_BITMAP* b = nullptr;
  NTSTATUS s = LoadShutdownBitmap(c, &b);
  if (NtSuccess(s) && b != nullptr) {
    WritePointerRelease(&v->Current, b);
    v->State = KELVOCBT_STATE_TRACKING;
    if (v->ReopenWork != nullptr) KmWorkItemEnqueue(v->ReopenWork);
  } else if (!NtSuccess(s)) {
    v->State = KELVOCBT_STATE_FAILED;
  }
  InterlockedExchange32(&v->BootLoadPending, 0);
  KmQueueStart(v->WriteQueue);
}

void OnBootRead(KM_QUEUE*, KM_REQUEST* request, void* context) {
  KELVOCBT_COMMON_CONTEXT* c = ContextOf(context);
  BootLoad(c);
  PassDown(c, request);
}

// A write that waited on the control queue (see OnWrite).
void OnQueuedWrite(KM_QUEUE*, KM_REQUEST* request, void* context) {
  KELVOCBT_COMMON_CONTEXT* c = ContextOf(context);
  BootLoad(c);
  VoidShutdownSave(c);
  MarkAndPassDown(c, request);
}

void OnDefaultRead(KM_QUEUE*, KM_REQUEST* request, void* context) {
  KELVOCBT_COMMON_CONTEXT* c = ContextOf(context);
  if (ReadU32(&c->Volume.BootLoadPending) == 0) return PassDown(c, request);
  NTSTATUS s = KmRequestForwardToQueue(request, c->Volume.ControlQueue);
  if (!NtSuccess(s)) KmRequestComplete(request, s, 0);
}

void Enable(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  if (v->State == KELVOCBT_STATE_DISABLED || v->State == KELVOCBT_STATE_FAILED) {
    v->EnabledFlags = KELVOCBT_ENABLED_TRACKING;
    NTSTATUS s = KmRegistryWriteU32(c->Device, KELVOCBT_VALUE_ENABLED_FLAGS, v->EnabledFlags);
    if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
    v->State = KELVOCBT_STATE_ENABLED;
  }
  KmRequestComplete(request, STATUS_SUCCESS, 0);
}

void WriteQueueStoppedForDisable(void* context) {
  KELVOCBT_VOLUME_STATE* v = &ContextOf(context)->Volume;
  ReleaseAll(v);
  v->State = v->StateAfterStop;
  KM_REQUEST* request = v->HeldDisable;
  v->HeldDisable = nullptr;
  KmQueueStart(v->WriteQueue);
  KmRequestComplete(request, STATUS_SUCCESS, 0);
}

void Disable(KELVOCBT_COMMON_CONTEXT* c, KM_REQUEST* request) {
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  if (v->State == KELVOCBT_STATE_DISABLED) return KmRequestComplete(request, STATUS_SUCCESS, 0);
  v->EnabledFlags &= ~(KELVOCBT_ENABLED_TRACKING | KELVOCBT_ENABLED_SHUTDOWN);
  NTSTATUS s = KmRegistryWriteU32(c->Device, KELVOCBT_VALUE_ENABLED_FLAGS, v->EnabledFlags);
  if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  v->HeldDisable = request;
  v->StateAfterStop = KELVOCBT_STATE_DISABLED;
  KmQueueStop(v->WriteQueue, WriteQueueStoppedForDisable, c);
}

// ---- dispatch ----

bool TakenByFilter(std::uint32_t code) {
  return IsKelvoCbtControlCode(code) || code == IOCTL_DISK_COPY_DATA || code == IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES ||
         code == IOCTL_VOLSNAP_RELEASE_WRITES;
}

void OnDefaultControl(KM_QUEUE*, KM_REQUEST* request, void* context) {
  KELVOCBT_COMMON_CONTEXT* c = ContextOf(context);
  KM_REQUEST_PARAMETERS p;
  KmRequestGetParameters(request, &p);
  if (!NtSuccess(c->SetupStatus) || !TakenByFilter(p.IoControlCode)) return PassDown(c, request);
  NTSTATUS s = KmRequestForwardToQueue(request, c->Volume.ControlQueue);
  if (!NtSuccess(s)) KmRequestComplete(request, s, 0);
}

void OnControl(KM_QUEUE*, KM_REQUEST* request, void* context) {
  KELVOCBT_COMMON_CONTEXT* c = ContextOf(context);
  KM_REQUEST_PARAMETERS p;
  KmRequestGetParameters(request, &p);
  if (IsKelvoCbtControlCode(p.IoControlCode)) {
    NTSTATUS s = CheckAccess(p);
    if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  }
  // The state alone may be asked before the load: it reports it pending.
  if (p.IoControlCode != IOCTL_KELVOCBT_VOLUME_GET_STATE) BootLoad(c);
  switch (p.IoControlCode) {
    case IOCTL_KELVOCBT_VOLUME_GET_STATE: return GetState(c, request);
    case IOCTL_KELVOCBT_VOLUME_PREPARE_FOR_SNAPSHOT: return Prepare(c, request);
    case IOCTL_KELVOCBT_VOLUME_END_SNAPSHOT: return End(c, request);
    case IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO: return Info(c, request);
    case IOCTL_KELVOCBT_VOLUME_ENABLE: return Enable(c, request);
    case IOCTL_KELVOCBT_VOLUME_DISABLE: return Disable(c, request);
    case IOCTL_KELVOCBT_VOLUME_GET_TRACKING_IDS: return List(c, request);
    case IOCTL_KELVOCBT_VOLUME_DELETE_TRACKING_ID: return Delete(c, request);
    case IOCTL_KELVOCBT_VOLUME_WRITE_CHANGE_FILE: return WriteChangeFile(c, request);
    case IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING: return EnableShutdownTracking(c, request);
    case IOCTL_KELVOCBT_VOLUME_DISABLE_SHUTDOWN_TRACKING: return DisableShutdownTracking(c, request);
    case IOCTL_KELVOCBT_VOLUME_REOPEN_SHUTDOWN_FILE: return ReopenShutdownFile(c, request);
    case IOCTL_DISK_COPY_DATA: return CopyData(c, request);
    case IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES: return Hold(c, request);
    case IOCTL_VOLSNAP_RELEASE_WRITES: return Release(c, request);
    default: return PassDown(c, request);
  }
}

// ---- shadow-copy devices ----

// Finds the origin volume by its device name and takes the split child that
// its preparation left for this device.
NTSTATUS Link(KELVOCBT_COMMON_CONTEXT* c) {
  KELVOCBT_SHADOW_STATE* sh = &c->Shadow;
  auto* answer = static_cast<std::uint8_t*>(AllocateZeroed(KELVOCBT_ORIGIN_NAME_BUFFER, KELVOCBT_TAG_ORIGIN_NAME));
  if (answer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::uint64_t information = 0;
  NTSTATUS s = KmSendControlSynchronously(c->Lower, IOCTL_VOLSNAP_QUERY_ORIGINAL_VOLUME_NAME, nullptr, 0, answer,
                                          KELVOCBT_ORIGIN_NAME_BUFFER, &information);
  std::uint16_t length = 0;
  if (NtSuccess(s)) {
    std::memcpy(&length, answer, 2);
    if (length > KELVOCBT_ORIGIN_NAME_BUFFER - 2 || length % 2 != 0) s = STATUS_INVALID_PARAMETER;
  }
  if (NtSuccess(s) && length > 0) {
    sh->OriginName = static_cast<char16_t*>(AllocateZeroed(length, KELVOCBT_TAG_NAME));
    if (sh->OriginName == nullptr) s = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NtSuccess(s) && length > 0) {
    std::memcpy(sh->OriginName, answer + 2, length);
    sh->OriginNameLength = length;
  }
  FreeMemory(answer, KELVOCBT_TAG_ORIGIN_NAME);
  if (!NtSuccess(s)) return s;

  KELVOCBT_COMMON_CONTEXT* origin = nullptr;
  SpinLockAcquire(&volumeListLock);
  for (KELVOCBT_LIST_LINKS* l = volumeList.Flink; l != &volumeList; l = l->Flink) {
    KELVOCBT_COMMON_CONTEXT* v = ContextOfLinks(l);
    if (v->Volume.DeviceNameLength == sh->OriginNameLength && sh->OriginNameLength > 0 &&
        std::memcmp(v->Volume.DeviceName, sh->OriginName, sh->OriginNameLength) == 0) {
      origin = v;
      break;
    }
  }
  SpinLockRelease(&volumeListLock);
  if (origin == nullptr) return STATUS_SUCCESS;  // a volume without the filter's state
  sh->Origin = origin;
  KELVOCBT_VOLUME_STATE* ov = &origin->Volume;
  ExSpinLockAcquireExclusive(&ov->VolumeLock);
  KELVOCBT_TRACKING_BITMAP* child = ov->ShadowLink;
  ov->ShadowLink = nullptr;
  if (child != nullptr) {
    ListInsertTail(&ov->ShadowDevices, &c->Links);
    c->InList = 1;
  }
  ExSpinLockReleaseExclusive(&ov->VolumeLock);
  if (child != nullptr) {
    ExSpinLockAcquireExclusive(&sh->Lock);
    WritePointerRelease(&sh->Linked, child);
    ExSpinLockReleaseExclusive(&sh->Lock);
  }
  return STATUS_SUCCESS;
}

void OnShadowControl(KM_QUEUE*, KM_REQUEST* request, void* context) {
  KELVOCBT_COMMON_CONTEXT* c = ContextOf(context);
  if (InterlockedExchange32(&c->Shadow.LinkNeeded, 0) != 0) {
    NTSTATUS s = Link(c);
    if (!NtSuccess(s)) return KmRequestComplete(request, s, 0);
  }
  PassDown(c, request);
}

enum class ShadowMark { Done, Wait, Void };

// Marks a write in the split child of the snapshot and in the origin's
// current bitmap. As on the volume, a failure never holds the write back:
// the bitmap that missed it becomes incomplete. The origin's current
// bitmap is what its shutdown save holds, so the write takes part in the
// save as the origin's own writes do: while the save is being made or
// voided it waits (Wait), and after the save it voids it first (Void,
// with a marker left counted on the origin for the caller to drop), unless
// it tried that already. Done: marked, or nothing to mark.
ShadowMark MarkShadowWrite(KELVOCBT_COMMON_CONTEXT* c, const KM_REQUEST_PARAMETERS& p, bool voidTried) {
  KELVOCBT_SHADOW_STATE* sh = &c->Shadow;
  ShadowMark result = ShadowMark::Done;
  ExSpinLockAcquireShared(&sh->Lock);
  KELVOCBT_TRACKING_BITMAP* linked = ReadPointerAcquire(&sh->Linked);
  if (linked != nullptr) {
    KELVOCBT_VOLUME_STATE* ov = &sh->Origin->Volume;
    InterlockedIncrement32(&ov->ShadowMarkers);
    __atomic_add_fetch(&ov->WritesMarking, 1, __ATOMIC_SEQ_CST);
    std::uint32_t phase = __atomic_load_n(&ov->ShutdownPhase, __ATOMIC_SEQ_CST);
    if (phase == KELVOCBT_SHUTDOWN_SAVING || phase == KELVOCBT_SHUTDOWN_VOIDING) {
      result = ShadowMark::Wait;
    } else if (phase == KELVOCBT_SHUTDOWN_SAVED && !voidTried) {
      result = ShadowMark::Void;
    } else {
      // The two marks stand for different things (what the snapshot's copy
      // differs in, what the next backup must read again): one failing
      // spoils only its own bitmap.
      if (!NtSuccess(BitmapMark(linked, p.Offset, p.Length))) MarkIncomplete(linked);
      KELVOCBT_TRACKING_BITMAP* current = ReadPointerAcquire(&ov->Current);
      if (current == nullptr) {
        MarkIncomplete(linked);
      } else if (!NtSuccess(BitmapMark(current, p.Offset, p.Length))) {
        MarkIncomplete(current);
      }
    }
    __atomic_sub_fetch(&ov->WritesMarking, 1, __ATOMIC_SEQ_CST);
    if (result != ShadowMark::Void) InterlockedDecrement32(&ov->ShadowMarkers);
  }
  ExSpinLockReleaseShared(&sh->Lock);
  return result;
}

void OnShadowWrite(KM_QUEUE*, KM_REQUEST* request, void* context) {
  KELVOCBT_COMMON_CONTEXT* c = ContextOf(context);
  KM_REQUEST_PARAMETERS p;
  KmRequestGetParameters(request, &p);
  ShadowMark m = MarkShadowWrite(c, p, false);
  if (m == ShadowMark::Done) return PassDown(c, request);
  // The marker keeps the origin while it is counted.
  if (m == ShadowMark::Void) InterlockedDecrement32(&c->Shadow.Origin->Volume.ShadowMarkers);
  NTSTATUS s = KmRequestForwardToQueue(request, c->Shadow.WaitQueue);
  if (!NtSuccess(s)) KmRequestComplete(request, s, 0);
}

// A write that waited (see MarkShadowWrite), at passive level: the void
// writes to the disk.
void OnShadowQueuedWrite(KM_QUEUE*, KM_REQUEST* request, void* context) {
  KELVOCBT_COMMON_CONTEXT* c = ContextOf(context);
  KM_REQUEST_PARAMETERS p;
  KmRequestGetParameters(request, &p);
  bool voidTried = false;
  for (;;) {
    ShadowMark m = MarkShadowWrite(c, p, voidTried);
    if (m == ShadowMark::Done) break;
    if (m == ShadowMark::Wait) {
      YieldProcessor();
      continue;
    }
    VoidShutdownSave(c->Shadow.Origin);
    InterlockedDecrement32(&c->Shadow.Origin->Volume.ShadowMarkers);
    voidTried = true;
  }
  PassDown(c, request);
}

NTSTATUS ShadowSetup(KELVOCBT_COMMON_CONTEXT* c) {
  KM_QUEUE* queue = nullptr;
  KM_QUEUE_CONFIG def{KmDispatchParallel, true, nullptr, OnShadowWrite, nullptr, c};
  NTSTATUS s = KmQueueCreate(c->Device, &def, &queue);
  if (!NtSuccess(s)) return s;
  KM_QUEUE_CONFIG control{KmDispatchParallel, false, nullptr, nullptr, OnShadowControl, c};
  s = KmQueueCreate(c->Device, &control, &c->Shadow.ControlQueue);
  KM_QUEUE_CONFIG wait{KmDispatchSequential, false, nullptr, OnShadowQueuedWrite, nullptr, c};
  if (NtSuccess(s)) s = KmQueueCreate(c->Device, &wait, &c->Shadow.WaitQueue);
  if (NtSuccess(s)) s = KmDeviceRouteControls(c->Device, c->Shadow.ControlQueue);
  if (!NtSuccess(s)) return s;
  if (ReadS32(&openPreparations) > 0) c->Shadow.LinkNeeded = 1;
  return STATUS_SUCCESS;
}

NTSTATUS VolumeSetup(KELVOCBT_COMMON_CONTEXT* c) {
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  NTSTATUS s = KmWorkItemCreate(c->Device, ForwardHold, c, &v->HoldForwarder);
  if (NtSuccess(s)) s = KmTimerCreate(c->Device, HoldTimerFired, c, &v->HoldTimer);
  if (!NtSuccess(s)) return s;
  KM_QUEUE* queue = nullptr;
  KM_QUEUE_CONFIG def{KmDispatchParallel, true, OnDefaultRead, nullptr, OnDefaultControl, c};
  s = KmQueueCreate(c->Device, &def, &queue);
  if (!NtSuccess(s)) return s;
  KM_QUEUE_CONFIG control{KmDispatchSequential, false, OnBootRead, OnQueuedWrite, OnControl, c};
  s = KmQueueCreate(c->Device, &control, &v->ControlQueue);
  if (!NtSuccess(s)) return s;
  KM_QUEUE_CONFIG write{KmDispatchParallel, false, nullptr, OnWrite, nullptr, c};
  s = KmQueueCreate(c->Device, &write, &v->WriteQueue);
  if (NtSuccess(s)) s = KmDeviceRouteWrites(c->Device, v->WriteQueue);
  if (!NtSuccess(s)) return s;
  // Without the reserve, paging writes could fail under memory pressure;
  // the volume still works, so a failure is no set-up failure.
  (void)KmQueueReserveForPaging(v->WriteQueue, 10);
  ListInit(&v->History);
  ListInit(&v->ShadowDevices);
  s = KmDeviceQueryName(c->Device, &v->DeviceName, &v->DeviceNameLength);
  if (!NtSuccess(s)) return s;
  SpinLockAcquire(&volumeListLock);
  ListInsertTail(&volumeList, &c->Links);
  c->InList = 1;
  SpinLockRelease(&volumeListLock);
  std::uint32_t flags = 0;
  if (NtSuccess(KmRegistryReadU32(c->Device, KELVOCBT_VALUE_ENABLED_FLAGS, &flags)) &&
      (flags & KELVOCBT_ENABLED_TRACKING) != 0) {
    v->EnabledFlags = flags;
    v->State = KELVOCBT_STATE_ENABLED;
    if (flags & KELVOCBT_ENABLED_SHUTDOWN) {
      v->BootLoadPending = 1;
      // Without them the file is not held again after the load, and the
      // next shutdown saves nothing: the boot after it fails the volume.
      if (NtSuccess(KmWorkItemCreate(c->Device, BootReopen, c, &v->ReopenWork)) &&
          !NtSuccess(KmTimerCreate(c->Device, ReopenTimerFired, c, &v->ReopenTimer))) {
        v->ReopenWork = nullptr;
      }
    }
  } else {
    v->State = KELVOCBT_STATE_DISABLED;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS KelvoCbtDriverEntry() {
  SpinLockAcquire(&volumeListLock);
  // A load with no device attached starts from nothing.
  if (volumeList.Flink == nullptr || ListEmpty(&volumeList)) {
    ListInit(&volumeList);
    WriteS32(&openPreparations, 0);
  }
  SpinLockRelease(&volumeListLock);
  return STATUS_SUCCESS;
}

NTSTATUS KelvoCbtDeviceAdd(KM_DEVICE* device) {
  KELVOCBT_COMMON_CONTEXT* c = ContextOf(KmDeviceContext(device));
  c->Device = device;
  c->Lower = KmDeviceLowerTarget(device);
  bool shadow = false;
  if (!NtSuccess(KmDeviceIsShadowCopy(device, &shadow))) shadow = false;
  c->IsShadowCopy = shadow ? 1 : 0;
  if (shadow) return ShadowSetup(c);
  // A failed set-up keeps the device; its controls then pass down unhandled.
  c->SetupStatus = VolumeSetup(c);
  return STATUS_SUCCESS;
}

void KelvoCbtShutdown(KM_DEVICE* device) {
  KELVOCBT_COMMON_CONTEXT* c = ContextOf(KmDeviceContext(device));
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  KM_HANDLE file = c->IsShadowCopy ? 0 : __atomic_load_n(&v->ShutdownFile, __ATOMIC_ACQUIRE);
  if (file == 0 || !(v->EnabledFlags & KELVOCBT_ENABLED_SHUTDOWN)) return;
  const auto* d = static_cast<const KELVOCBT_CHANGE_FILE_DESCRIPTOR*>(v->ShutdownDescriptor);
  // A file whose allocation changed no longer matches its extents.
  std::uint64_t allocated = 0, volumeOffset = 0, run = 0;
  while (NtSuccess(KmFileRetrievalRun(device, file, allocated, &volumeOffset, &run)) && run > 0) {
    allocated += run;
  }
  if (allocated != d->TotalBytes) return;
  // From here on writes wait on the control queue; those that looked before
  // finish their marking first, so that the save holds every write that
  // passed. Writes behind the save void it before they go on: the bitmap on
  // disk would miss them.
  __atomic_store_n(&v->ShutdownPhase, KELVOCBT_SHUTDOWN_SAVING, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&v->WritesMarking, __ATOMIC_SEQ_CST) != 0) YieldProcessor();
  std::uint32_t written = 0;
  // Failures cannot be reported at shutdown: the old contents stay, and
  // the next boot rejects them (by kind or save ID).
  (void)KmSendControlToSelf(device, IOCTL_KELVOCBT_VOLUME_WRITE_CHANGE_FILE, v->ShutdownDescriptor,
                            v->ShutdownDescriptorLength, &written, sizeof written, nullptr);
  std::uint32_t saving = KELVOCBT_SHUTDOWN_SAVING;  // refused before it wrote anything
  __atomic_compare_exchange_n(&v->ShutdownPhase, &saving, KELVOCBT_SHUTDOWN_VOID, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
}

void KelvoCbtDeviceCleanup(KM_DEVICE* device) {
  KELVOCBT_COMMON_CONTEXT* c = ContextOf(KmDeviceContext(device));
  if (c->IsShadowCopy) {
    KELVOCBT_SHADOW_STATE* sh = &c->Shadow;
    if (c->InList) {
      KELVOCBT_VOLUME_STATE* ov = &sh->Origin->Volume;
      ExSpinLockAcquireExclusive(&ov->VolumeLock);
      ListRemove(&c->Links);
      c->InList = 0;
      ExSpinLockReleaseExclusive(&ov->VolumeLock);
    }
    if (sh->OriginName != nullptr) FreeMemory(sh->OriginName, KELVOCBT_TAG_NAME);
    sh->OriginName = nullptr;
    return;
  }
  if (c->InList) {
    SpinLockAcquire(&volumeListLock);
    ListRemove(&c->Links);
    c->InList = 0;
    SpinLockRelease(&volumeListLock);
  }
  ReleaseAll(&c->Volume);
  // Shadow-copy devices that outlive their origin no longer reach it.
  KELVOCBT_VOLUME_STATE* v = &c->Volume;
  if (v->ShadowDevices.Flink != nullptr) {
    ExSpinLockAcquireExclusive(&v->VolumeLock);
    while (!ListEmpty(&v->ShadowDevices)) {
      KELVOCBT_LIST_LINKS* l = v->ShadowDevices.Flink;
      ListRemove(l);
      ContextOfLinks(l)->InList = 0;
    }
    ExSpinLockReleaseExclusive(&v->VolumeLock);
  }
  if (c->Volume.DeviceName != nullptr) FreeMemory(c->Volume.DeviceName, KELVOCBT_TAG_NAME);
  c->Volume.DeviceName = nullptr;
}

std::int32_t KelvoCbtOpenPreparations() { return ReadS32(&openPreparations); }

}  // namespace kelvo::Src::KelvoCbt
