// Helpers of the filter driver: list links, passing requests down, access
// checks, tracking-ID lookup and releasing a volume's bitmaps.
#pragma once

#include "Src/KelvoCbt/KelvoCbt.h"
#include "Src/common/change_file.h"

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

// Marks the volume ranges that hold the first `bytes` bytes of a file with
// these extents. The driver's own writes of change files pass underneath
// its queues; they change the volume all the same.
NTSTATUS MarkFileBytes(KELVOCBT_TRACKING_BITMAP* bitmap, const KELVOCBT_FILE_EXTENT* extents, std::uint32_t count,
                       std::uint64_t bytes);

inline KELVOCBT_COMMON_CONTEXT* ContextOfLinks(KELVOCBT_LIST_LINKS* links) {
  return reinterpret_cast<KELVOCBT_COMMON_CONTEXT*>(links);  // Links is the first field
}

// Stops the shadow-copy device that marks into child (if any) from marking
// there; afterwards nothing marks into the child any more.
void UnlinkShadowOf(KELVOCBT_VOLUME_STATE* volume, const KELVOCBT_TRACKING_BITMAP* child);
// Stops every linked shadow-copy device of the volume from marking, then
// waits for markings of the volume's bitmaps in progress.
void UnlinkAllShadows(KELVOCBT_VOLUME_STATE* volume);
void WaitForShadowMarkers(KELVOCBT_VOLUME_STATE* volume);

// Releases the current, pending and earlier bitmaps with their children and
// clears the shadow link. State and registry values stay.
void ReleaseAll(KELVOCBT_VOLUME_STATE* volume);
// Lets go of the shutdown file (its delete disposition cleared before the
// handle closes, so the file stays) and frees the kept name and descriptor.
void ReleaseShutdownState(KELVOCBT_VOLUME_STATE* volume);
// Whether the file's full name lies on the device: the device name, in
// any case, followed by a separator.
bool NameIsOnDevice(const char16_t* device, std::uint16_t deviceBytes, const char16_t* name, std::uint16_t nameBytes);

// A change file seen through its descriptor's extents: file offsets map to
// volume offsets, and pages move to and from the device below the filter.
// A transfer stops short where the extents end.
class ExtentChangeFileIo final : public ChangeFileIo {
 public:
  ExtentChangeFileIo(KM_DEVICE* device, const KELVOCBT_FILE_EXTENT* extents, std::uint32_t count)
      : device_(device), extents_(extents), count_(count) {}
  NTSTATUS Read(std::uint64_t fileOffset, std::uint8_t* const* pages, std::uint32_t pageCount,
                std::uint64_t* bytesRead) override;
  NTSTATUS Write(std::uint64_t fileOffset, const std::uint8_t* const* pages, std::uint32_t pageCount,
                 std::uint64_t* bytesWritten) override;

 private:
  NTSTATUS Move(std::uint64_t fileOffset, std::uint8_t* const* pages, std::uint32_t pageCount, bool write,
                std::uint64_t* moved);
  NTSTATUS MovePiecewise(std::uint64_t fileOffset, std::uint8_t* page, bool write, std::uint64_t* moved);

  KM_DEVICE* device_;
  const KELVOCBT_FILE_EXTENT* extents_;
  std::uint32_t count_;
};

// Checks a descriptor of inputLength bytes: its length for the extent count
// (STATUS_INTEGER_OVERFLOW, STATUS_BUFFER_TOO_SMALL) and extents that follow
// each other in the file from offset 0 without wrapping
// (STATUS_INVALID_PARAMETER).
NTSTATUS ValidateDescriptor(const KELVOCBT_CHANGE_FILE_DESCRIPTOR* descriptor, std::size_t inputLength);

// Every extent of the descriptor must lie where the file's own retrieval
// pointers put that part of the file, so a caller cannot make the driver
// write anywhere on the volume but into its own file.
NTSTATUS CheckExtentsBelongToFile(KM_DEVICE* volume, KM_HANDLE file, const KELVOCBT_CHANGE_FILE_DESCRIPTOR* descriptor);

}  // namespace kelvo::Src::KelvoCbt
