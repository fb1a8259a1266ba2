#include "Src/KelvoCbt/KelvoCbt_Util.h"

namespace kelvo::Src::KelvoCbt {

void ListInit(KELVOCBT_LIST_LINKS* head) { head->Flink = head->Blink = head; }
bool ListEmpty(const KELVOCBT_LIST_LINKS* head) { return head->Flink == head; }
void ListInsertHead(KELVOCBT_LIST_LINKS* head, KELVOCBT_LIST_LINKS* entry) {
  entry->Flink = head->Flink;
  entry->Blink = head;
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
  entry->Flink = entry->Blink = entry;
}

void PassDown(KELVOCBT_COMMON_CONTEXT* context, KM_REQUEST* request) {
  NTSTATUS s = KmRequestSend(context->Lower, request);
  if (!NtSuccess(s)) KmRequestComplete(request, s, 0);
}

bool IsQueryCode(std::uint32_t code) {
  return code == IOCTL_KELVOCBT_VOLUME_GET_STATE || code == IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO ||
         code == IOCTL_KELVOCBT_VOLUME_GET_TRACKING_IDS;
}

NTSTATUS CheckAccess(const KM_REQUEST_PARAMETERS& p) {
  if (p.RequestorMode == KmKernelMode) return STATUS_SUCCESS;
  std::uint32_t needed = IsQueryCode(p.IoControlCode) ? FILE_READ_DATA : FILE_WRITE_DATA;
  return (p.GrantedAccess & needed) == needed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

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
  InterlockedOr32(&bitmap->Flags, KELVOCBT_BITMAP_FLAG_INCOMPLETE);
}

void MarkCurrent(KELVOCBT_VOLUME_STATE* volume, std::uint64_t offset, std::uint32_t length) {
  KELVOCBT_TRACKING_BITMAP* current = volume->Current;
  if (current == nullptr) return;
  if (!NtSuccess(BitmapMark(current, offset, length))) MarkIncomplete(current);
}

void ReleaseAll(KELVOCBT_VOLUME_STATE* volume) {
  ExSpinLockAcquireExclusive(&volume->VolumeLock);
  volume->ShadowLink = nullptr;
  ExSpinLockReleaseExclusive(&volume->VolumeLock);
  BitmapFree(volume->Current);
  volume->Current = nullptr;
  BitmapFree(volume->Pending);
  volume->Pending = nullptr;
  if (volume->History.Flink == nullptr) return;  // set-up never got that far
  while (!ListEmpty(&volume->History)) {
    KELVOCBT_LIST_LINKS* l = volume->History.Flink;
    ListRemove(l);
    BitmapFree(BitmapOfLinks(l));
  }
}

}  // namespace kelvo::Src::KelvoCbt
