// Helpers of the filter driver: list links, passing requests down, access
// checks, tracking-ID lookup and releasing a volume's bitmaps.
#pragma once

#include "Src/KelvoCbt/KelvoCbt.h"

namespace kelvo::Src::KelvoCbt {

void ListInit(KELVOCBT_LIST_LINKS* head);
bool ListEmpty(const KELVOCBT_LIST_LINKS* head);
void ListInsertHead(KELVOCBT_LIST_LINKS* head, KELVOCBT_LIST_LINKS* entry);
void ListInsertTail(KELVOCBT_LIST_LINKS* head, KELVOCBT_LIST_LINKS* entry);
void ListRemove(KELVOCBT_LIST_LINKS* entry);

inline KELVOCBT_TRACKING_BITMAP* BitmapOfLinks(KELVOCBT_LIST_LINKS* links) {
  // Links is the first field of the bitmap.
  return reinterpret_cast<KELVOCBT_TRACKING_BITMAP*>(links);
}

// Sends the request to the next lower driver; a refusal completes it.
void PassDown(KELVOCBT_COMMON_CONTEXT* context, KM_REQUEST* request);

// Own codes that only read state; every other own code changes it.
bool IsQueryCode(std::uint32_t code);
// User-mode requests need read access for queries and write access for
// everything else; kernel-mode requests (the platform, the driver itself)
// pass.
NTSTATUS CheckAccess(const KM_REQUEST_PARAMETERS& parameters);

enum class LookupPurpose { Read, Delete };
// The bitmap a tracking ID names: the reserved ID names the current bitmap,
// any other is searched in the history list from the newest.
NTSTATUS LookupTrackingID(KELVOCBT_VOLUME_STATE* volume, const Guid& id, LookupPurpose purpose,
                          KELVOCBT_TRACKING_BITMAP** out);

bool BitmapIncomplete(const KELVOCBT_TRACKING_BITMAP* bitmap);
void MarkIncomplete(KELVOCBT_TRACKING_BITMAP* bitmap);

// Marks the range in the current bitmap if there is one. A failure never
// reaches the write: it only makes the bitmap incomplete.
void MarkCurrent(KELVOCBT_VOLUME_STATE* volume, std::uint64_t offset, std::uint32_t length);

// Releases the current, pending and earlier bitmaps with their children and
// clears the shadow link. State and registry values stay.
void ReleaseAll(KELVOCBT_VOLUME_STATE* volume);

}  // namespace kelvo::Src::KelvoCbt
