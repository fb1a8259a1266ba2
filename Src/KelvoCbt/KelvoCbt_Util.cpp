/*
 * Supplies the filter's shared groundwork: list handling, access checks, marking of written
 * ranges, teardown of a volume's tracking state, and page transfers to a file addressed by its
 * extents on the volume. Marking ends in BitmapMark, and MarkCurrent records a failed mark as a
 * flag on the bitmap itself. Teardown runs through ReleaseAll, which settles the shutdown save,
 * detaches shadow-copy devices, withdraws the current bitmap and waits for its markers before
 * freeing. ExtentChangeFileIo turns file offsets into volume offsets through an extent table;
 * ValidateDescriptor tests such a table's shape and CheckExtentsBelongToFile compares it with the
 * file's real layout.
 */
#include "Src/KelvoCbt/KelvoCbt_Util.h"

namespace kelvo::Src::KelvoCbt {

// The list is circular and an empty head points at itself, so inserting and removing need no null
// checks. A zeroed head is not an empty list, which is why the teardown functions test Flink for
// null first.
void ListInit(KELVOCBT_LIST_LINKS* head) { head->Flink = head->Blink = head; }
bool ListEmpty(const KELVOCBT_LIST_LINKS* head) { return head->Flink == head; }
void ListInsertHead(KELVOCBT_LIST_LINKS* head, KELVOCBT_LIST_LINKS* entry) {
  entry->Flink = head->Flink;
  entry->Blink = head;
  // The old first entry is reached through head->Flink, so that link has to be overwritten last.
  head->Flink->Blink = entry;
  head->Flink = entry;
}
void ListInsertTail(KELVOCBT_LIST_LINKS* head, KELVOCBT_LIST_LINKS* entry) {
  entry->Blink = head->Blink;
  entry->Flink = head;
  head->Blink->Flink = entry;
  head->Blink = entry;
}
void ListRemove(KELVOCBT_LIST_LINKS* entry) {
  entry->Blink->Flink = entry->Flink;
  entry->Flink->Blink = entry->Blink;
  // Linking the entry to itself makes a second removal harmless.
  entry->Flink = entry->Blink = entry;
}

// After a successful send the request is left alone; only a refused send is completed here, with
// the send's status and zero bytes.
void PassDown(KELVOCBT_COMMON_CONTEXT* context, KM_REQUEST* request) {
  NTSTATUS s = KmRequestSend(context->Lower, request);
  if (!NtSuccess(s)) KmRequestComplete(request, s, 0);
}

bool IsQueryCode(std::uint32_t code) {
  return code == IOCTL_KELVOCBT_VOLUME_GET_STATE || code == IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO ||
         code == IOCTL_KELVOCBT_VOLUME_GET_TRACKING_IDS;
}

// Kernel-mode callers pass unchecked. For others, the three query codes need read access and any
// other code, known or not, needs write access: a handle granted only FILE_READ_DATA can get the
// state but is denied everything else.
NTSTATUS CheckAccess(const KM_REQUEST_PARAMETERS& p) {
  if (p.RequestorMode == KmKernelMode) return STATUS_SUCCESS;
  std::uint32_t needed = IsQueryCode(p.IoControlCode) ? FILE_READ_DATA : FILE_WRITE_DATA;
  return (p.GrantedAccess & needed) == needed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

// The bitmap handed out is borrowed, with no reference taken, and *out stays untouched on failure.
// The current bitmap is found only through KELVOCBT_CURRENT_TRACKING_ID; its own TrackingID is not
// compared, and neither is that of Pending.
NTSTATUS LookupTrackingID(KELVOCBT_VOLUME_STATE* volume, const Guid& id, LookupPurpose purpose,
                          KELVOCBT_TRACKING_BITMAP** out) {
  if (id == KELVOCBT_CURRENT_TRACKING_ID) {
    if (purpose == LookupPurpose::Delete) return STATUS_CANNOT_DELETE;
    if (volume->Current == nullptr) return STATUS_NOT_FOUND;
    *out = volume->Current;
    return STATUS_SUCCESS;
  }
  for (KELVOCBT_LIST_LINKS* l = volume->History.Flink; l != &volume->History; l = l->Flink) {
    KELVOCBT_TRACKING_BITMAP* b = BitmapOfLinks(l);
    if (b->TrackingID == id) {
      *out = b;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NOT_FOUND;
}

bool BitmapIncomplete(const KELVOCBT_TRACKING_BITMAP* bitmap) {
  return (ReadU32(&bitmap->Flags) & KELVOCBT_BITMAP_FLAG_INCOMPLETE) != 0;
}

void MarkIncomplete(KELVOCBT_TRACKING_BITMAP* bitmap) {
  // An interlocked OR keeps flag bits that other processors change at the same moment.
  InterlockedOr32(&bitmap->Flags, KELVOCBT_BITMAP_FLAG_INCOMPLETE);
}

void MarkCurrent(KELVOCBT_VOLUME_STATE* volume, std::uint64_t offset, std::uint32_t length) {
  // The pointer is read once, so that a failed mark flags the same bitmap the mark was tried on,
  // even if Current is swapped in between.
  KELVOCBT_TRACKING_BITMAP* current = ReadPointerAcquire(&volume->Current);
  if (current == nullptr) return;
  if (!NtSuccess(BitmapMark(current, offset, length))) MarkIncomplete(current);
}

// Marks the volume ranges behind the first bytes of a file. With two extents of 8192 bytes and
// bytes = 10000, it marks 8192 bytes of the first and 1808 of the second. On failure the earlier
// pieces stay marked, and the caller gets the status instead of an incomplete flag.
NTSTATUS MarkFileBytes(KELVOCBT_TRACKING_BITMAP* bitmap, const KELVOCBT_FILE_EXTENT* extents, std::uint32_t count,
                       std::uint64_t bytes) {
  for (std::uint32_t i = 0; i < count && bytes > 0; ++i) {
    std::uint64_t at = extents[i].VolumeOffset;
    std::uint64_t left = extents[i].Length < bytes ? extents[i].Length : bytes;
    bytes -= left;
    while (left > 0) {
      // BitmapMark takes a 32-bit length, so an extent of 5368709120 bytes is marked as 4294967295
      // and then 1073741825 bytes.
      std::uint32_t piece = left > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(left);
      NTSTATUS s = BitmapMark(bitmap, at, piece);
      if (!NtSuccess(s)) return s;
      at += piece;
      left -= piece;
    }
  }
  return STATUS_SUCCESS;
}

namespace {
// Under the volume lock, the first listed device that marks into child (any
// child when null).
KELVOCBT_COMMON_CONTEXT* FindMarkingShadow(KELVOCBT_VOLUME_STATE* volume, const KELVOCBT_TRACKING_BITMAP* child) {
  KELVOCBT_COMMON_CONTEXT* found = nullptr;
  ExSpinLockAcquireExclusive(&volume->VolumeLock);
  for (KELVOCBT_LIST_LINKS* l = volume->ShadowDevices.Flink; l != &volume->ShadowDevices; l = l->Flink) {
    KELVOCBT_COMMON_CONTEXT* s = ContextOfLinks(l);
    KELVOCBT_TRACKING_BITMAP* linked = ReadPointerAcquire(&s->Shadow.Linked);
    if (linked != nullptr && (child == nullptr || linked == child)) {
      found = s;
      break;
    }
  }
  // The volume lock is dropped before the caller takes the device's own lock, so the two are never
  // nested here.
  ExSpinLockReleaseExclusive(&volume->VolumeLock);
  return found;
}

// Writes mark while holding this lock shared, so once it has been taken exclusively no write is
// still marking through the old link.
void ClearLinked(KELVOCBT_COMMON_CONTEXT* s) {
  ExSpinLockAcquireExclusive(&s->Shadow.Lock);
  WritePointerRelease(&s->Shadow.Linked, static_cast<KELVOCBT_TRACKING_BITMAP*>(nullptr));
  ExSpinLockReleaseExclusive(&s->Shadow.Lock);
}
}  // namespace

void UnlinkShadowOf(KELVOCBT_VOLUME_STATE* volume, const KELVOCBT_TRACKING_BITMAP* child) {
  // A null child would match any linked device in FindMarkingShadow, so it has to be turned away
  // here.
  if (child == nullptr || volume->ShadowDevices.Flink == nullptr) return;
  // Device add and clean-up are serialised by the platform, so the device
  // found stays while its lock is taken.
  if (KELVOCBT_COMMON_CONTEXT* s = FindMarkingShadow(volume, child)) ClearLinked(s);
}

// Each pass clears one link and searches again from the start, so the list is never walked while
// its lock is released.
void UnlinkAllShadows(KELVOCBT_VOLUME_STATE* volume) {
  if (volume->ShadowDevices.Flink == nullptr) return;
  while (KELVOCBT_COMMON_CONTEXT* s = FindMarkingShadow(volume, nullptr)) ClearLinked(s);
}

// Spins until the count drops to zero. Callers must first withdraw or replace the pointer that
// markers follow, or new ones could keep arriving at the old bitmap.
void WaitForShadowMarkers(KELVOCBT_VOLUME_STATE* volume) {
  while (ReadS32(&volume->ShadowMarkers) != 0) YieldProcessor();
}

void ReleaseShutdownState(KELVOCBT_VOLUME_STATE* volume) {
  // A shadow-copy device's write may be voiding a save through the
  // descriptor right now; once it is done, a save left on disk stays
  // unloadable (shutdown tracking is off, or on with a new save ID).
  for (;;) {
    std::uint32_t phase = __atomic_load_n(&volume->ShutdownPhase, __ATOMIC_SEQ_CST);
    if (phase == KELVOCBT_SHUTDOWN_VOIDING) {
      YieldProcessor();
      continue;
    }
    // Only SAVED has to change, to VOID. If a write moves the phase to VOIDING first, the exchange
    // fails and the loop looks again, then waits for that write to finish with the descriptor.
    if (phase != KELVOCBT_SHUTDOWN_SAVED ||
        __atomic_compare_exchange_n(&volume->ShutdownPhase, &phase, KELVOCBT_SHUTDOWN_VOID, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      break;
    }
  }
  // Each field is reset once released, so calling this again finds nothing left to free or close.
  if (volume->ShutdownFile != 0) {
    (void)KmFileSetDeleteDisposition(volume->ShutdownFile, false);
    KmCloseHandle(volume->ShutdownFile);
    volume->ShutdownFile = 0;
  }
  if (volume->ShutdownPath != nullptr) FreeMemory(volume->ShutdownPath, KELVOCBT_TAG_FILE_NAME);
  volume->ShutdownPath = nullptr;
  volume->ShutdownPathLength = 0;
  if (volume->ShutdownDescriptor != nullptr) FreeMemory(volume->ShutdownDescriptor, KELVOCBT_TAG_SHUTDOWN);
  volume->ShutdownDescriptor = nullptr;
  volume->ShutdownDescriptorLength = 0;
}

bool NameIsOnDevice(const char16_t* device, std::uint16_t deviceBytes, const char16_t* name, std::uint16_t nameBytes) {
  std::uint16_t n = deviceBytes / 2;
  // Lengths are in bytes, hence the halving. The name must be strictly longer than the device
  // name, which also guarantees that name[n] exists for the final test; the bare device name is
  // therefore not a match.
  if (device == nullptr || n == 0 || nameBytes / 2 <= n) return false;
  // Only a to z are folded; other letters must match exactly.
  auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; };
  for (std::uint16_t i = 0; i < n; ++i) {
    if (fold(device[i]) != fold(name[i])) return false;
  }
  // \Device\HarddiskVolume1 is no prefix of a file on \Device\HarddiskVolume12.
  return name[n] == u'\\';
}

void ReleaseAll(KELVOCBT_VOLUME_STATE* volume) {
  ReleaseShutdownState(volume);
  ExSpinLockAcquireExclusive(&volume->VolumeLock);
  volume->ShadowLink = nullptr;
  ExSpinLockReleaseExclusive(&volume->VolumeLock);
  // Shadow-copy devices may mark the split children and the current bitmap.
  UnlinkAllShadows(volume);
  KELVOCBT_TRACKING_BITMAP* current = volume->Current;
  // Withdrawn before the wait: later markers find null, and those already counted finish before
  // the bitmap is freed.
  WritePointerRelease(&volume->Current, static_cast<KELVOCBT_TRACKING_BITMAP*>(nullptr));
  WaitForShadowMarkers(volume);
  BitmapFree(current);
  BitmapFree(volume->Pending);
  volume->Pending = nullptr;
  // ListEmpty would report a zeroed head as not empty, and the loop would then follow a null link.
  if (volume->History.Flink == nullptr) return;  // set-up never got that far
  while (!ListEmpty(&volume->History)) {
    KELVOCBT_LIST_LINKS* l = volume->History.Flink;
    // The links live inside the bitmap, so it must leave the list before it is freed.
    ListRemove(l);
    BitmapFree(BitmapOfLinks(l));
  }
}

// Moves runs of whole pages, each within one extent. With extents of 2.5 and 5.5 pages, a request
// for 4 pages moves 2 at once, the third in two halves, and the fourth from the second extent.
// Running out of extents or a short transfer still returns success, so callers must compare *moved
// with what they asked for.
NTSTATUS ExtentChangeFileIo::Move(std::uint64_t fileOffset, std::uint8_t* const* pages, std::uint32_t pageCount,
                                   bool write, std::uint64_t* moved) {
  *moved = 0;
  std::uint32_t done = 0;
  while (done < pageCount) {
    std::uint64_t at = fileOffset + std::uint64_t{done} * KELVOCBT_PAGE_SIZE;
    const KELVOCBT_FILE_EXTENT* e = nullptr;
    for (std::uint32_t i = 0; i < count_; ++i) {
      // Comparing the difference with Length avoids a sum of FileOffset and Length that could
      // overflow.
      if (at >= extents_[i].FileOffset && at - extents_[i].FileOffset < extents_[i].Length) {
        e = &extents_[i];
        break;
      }
    }
    if (e == nullptr) return STATUS_SUCCESS;  // beyond the extents: short
    std::uint64_t within = at - e->FileOffset;
    std::uint64_t room = (e->Length - within) / KELVOCBT_PAGE_SIZE;  // whole pages left in the extent
    if (room == 0) {
      // The page runs on into the next extent (clusters smaller than a
      // page): it moves in pieces, one per extent it touches.
      std::uint64_t bytes = 0;
      NTSTATUS s = MovePiecewise(at, pages[done], write, &bytes);
      *moved += bytes;
      if (!NtSuccess(s) || bytes < KELVOCBT_PAGE_SIZE) return s;
      ++done;
      continue;
    }
    std::uint32_t n = pageCount - done;
    // An extent is contiguous on the volume but the next may lie elsewhere, so one transfer stops
    // at the extent's last whole page.
    if (room < n) n = static_cast<std::uint32_t>(room);
    std::uint64_t bytes = 0;
    NTSTATUS s = KmTransferPages(device_, e->VolumeOffset + within, pages + done, n, write, &bytes);
    *moved += bytes;
    if (!NtSuccess(s)) return s;
    if (bytes < std::uint64_t{n} * KELVOCBT_PAGE_SIZE) return STATUS_SUCCESS;
    done += n;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ExtentChangeFileIo::MovePiecewise(std::uint64_t fileOffset, std::uint8_t* page, bool write,
                                           std::uint64_t* moved) {
  *moved = 0;
  while (*moved < KELVOCBT_PAGE_SIZE) {
    std::uint64_t at = fileOffset + *moved;
    const KELVOCBT_FILE_EXTENT* e = nullptr;
    for (std::uint32_t i = 0; i < count_; ++i) {
      if (at >= extents_[i].FileOffset && at - extents_[i].FileOffset < extents_[i].Length) {
        e = &extents_[i];
        break;
      }
    }
    if (e == nullptr) return STATUS_SUCCESS;  // beyond the extents: short
    std::uint64_t within = at - e->FileOffset;
    std::uint64_t left = KELVOCBT_PAGE_SIZE - *moved;
    // A piece ends at the extent's end or the page's end, whichever comes first, so it never
    // exceeds a page and the narrowing cast loses nothing.
    std::uint32_t piece = static_cast<std::uint32_t>(e->Length - within < left ? e->Length - within : left);
    std::uint64_t bytes = 0;
    NTSTATUS s = KmTransferPiece(device_, e->VolumeOffset + within, page + *moved, piece, write, &bytes);
    *moved += bytes;
    if (!NtSuccess(s) || bytes < piece) return s;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ExtentChangeFileIo::Read(std::uint64_t fileOffset, std::uint8_t* const* pages, std::uint32_t pageCount,
                                  std::uint64_t* bytesRead) {
  return Move(fileOffset, pages, pageCount, false, bytesRead);
}

NTSTATUS ExtentChangeFileIo::Write(std::uint64_t fileOffset, const std::uint8_t* const* pages,
                                   std::uint32_t pageCount, std::uint64_t* bytesWritten) {
  // The transfer only reads the pages when writing.
  return Move(fileOffset, const_cast<std::uint8_t* const*>(pages), pageCount, true, bytesWritten);
}

// The fixed part holding ExtentCount must already be known to be present, since it is read before
// inputLength is compared. The size check has to precede the loop, which trusts ExtentCount as its
// bound.
NTSTATUS ValidateDescriptor(const KELVOCBT_CHANGE_FILE_DESCRIPTOR* d, std::size_t inputLength) {
  std::uint32_t needed = 0;
  NTSTATUS s = ChangeFileDescriptorSize(d->ExtentCount, &needed);
  if (!NtSuccess(s)) return s;
  if (inputLength < needed) return STATUS_BUFFER_TOO_SMALL;
  std::uint64_t next = 0;
  for (std::uint32_t i = 0; i < d->ExtentCount; ++i) {
    const KELVOCBT_FILE_EXTENT& e = d->Extents[i];
    // Extents must cover the file from offset 0 in order, without gaps or overlaps: lengths 4096
    // and 8192 require file offsets 0 and 4096. The subtractions reject ends that would wrap past
    // 64 bits.
    if (e.FileOffset != next || e.Length == 0 || e.Length > ~std::uint64_t{0} - next ||
        e.Length > ~std::uint64_t{0} - e.VolumeOffset) {
      return STATUS_INVALID_PARAMETER;
    }
    next += e.Length;
  }
  return STATUS_SUCCESS;
}

// Walks the file's real runs under each extent and demands the same volume position throughout. An
// extent of 100 clusters over runs of 60 and 70 passes if the second run starts 60 clusters after
// the extent's volume offset; the last step then counts only 40. A mismatch or the end of the file
// gives STATUS_ACCESS_DENIED, while other errors are returned as they are.
NTSTATUS CheckExtentsBelongToFile(KM_DEVICE* volume, KM_HANDLE file, const KELVOCBT_CHANGE_FILE_DESCRIPTOR* d) {
  for (std::uint32_t i = 0; i < d->ExtentCount; ++i) {
    const KELVOCBT_FILE_EXTENT& e = d->Extents[i];
    std::uint64_t done = 0;
    while (done < e.Length) {
      std::uint64_t volumeOffset = 0, run = 0;
      NTSTATUS s = KmFileRetrievalRun(volume, file, e.FileOffset + done, &volumeOffset, &run);
      if (s == STATUS_END_OF_FILE) return STATUS_ACCESS_DENIED;
      if (!NtSuccess(s)) return s;
      // A run of zero length would leave done unchanged and the loop endless.
      if (volumeOffset != e.VolumeOffset + done || run == 0) return STATUS_ACCESS_DENIED;
      done += run < e.Length - done ? run : e.Length - done;
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace kelvo::Src::KelvoCbt
