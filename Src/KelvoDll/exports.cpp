// The library's exported functions: each runs its work on the platform.
#include "Src/KelvoDll/KelvoDll.h"
#include "Src/KelvoDll/library.h"

namespace kd = kelvo::Src::KelvoDll;

// Caller texts are reinterpreted in place, never converted, so both character types must have the
// same width. If one were 2 bytes and the other 4, each read would swallow two code units and
// could run past the terminator. The check covers size only.
static_assert(sizeof(KELVODLL_CHAR) == sizeof(kd::Char));

namespace {
// Yields the same address under the other pointer type: null stays null, nothing is copied, and
// the result is valid only as long as the caller's buffer.
const kd::Char* text(const KELVODLL_CHAR* s) { return reinterpret_cast<const kd::Char*>(s); }
}  // namespace

extern "C" {

// As in the exports below, the platform object is supplied here and the result is returned
// unchanged; arguments are not checked at this layer. C linkage rules out overloads, so a changed
// parameter list must be changed in the header too.
KELVODLL_API uint32_t KelvoDllVolumeGetState(const KELVODLL_CHAR* volume, uint32_t* state) {
  return kd::VolumeGetState(kd::DefaultOs(), text(volume), state);
}

KELVODLL_API uint32_t KelvoDllVolumeEnable(const KELVODLL_CHAR* volume) {
  return kd::VolumeEnable(kd::DefaultOs(), text(volume));
}

KELVODLL_API uint32_t KelvoDllVolumeDisable(const KELVODLL_CHAR* volume) {
  return kd::VolumeDisable(kd::DefaultOs(), text(volume));
}

KELVODLL_API uint32_t KelvoDllVolumePrepareForSnapshot(const KELVODLL_CHAR* volume, const KELVODLL_GUID* snapshotSetId,
                                                       uint32_t blockSize, uint32_t flags) {
  return kd::VolumePrepareForSnapshot(kd::DefaultOs(), text(volume), snapshotSetId, blockSize, flags);
}

// newTrackingId is not touched here, so the promise to write it only on success rests on
// kd::VolumeEndSnapshot.
KELVODLL_API uint32_t KelvoDllVolumeEndSnapshot(const KELVODLL_CHAR* volume, const KELVODLL_GUID* snapshotSetId,
                                                uint8_t snapshotSucceeded, KELVODLL_GUID* newTrackingId) {
  return kd::VolumeEndSnapshot(kd::DefaultOs(), text(volume), snapshotSetId, snapshotSucceeded, newTrackingId);
}

KELVODLL_API uint32_t KelvoDllVolumeGetTrackingIds(const KELVODLL_CHAR* volume, void** list) {
  return kd::VolumeGetTrackingIds(kd::DefaultOs(), text(volume), list);
}

KELVODLL_API uint32_t KelvoDllVolumeGetTrackingIdInfo(const KELVODLL_CHAR* volume, const KELVODLL_GUID* trackingId,
                                                      void* info) {
  return kd::VolumeGetTrackingIdInfo(kd::DefaultOs(), text(volume), trackingId, info);
}

// Both change file paths have the same type, so swapping them would still compile; keep their
// order.
KELVODLL_API uint32_t KelvoDllVolumeGetTrackingIdChanges(const KELVODLL_CHAR* volume, const KELVODLL_GUID* trackingId,
                                                         const KELVODLL_CHAR* volumeChangeFile,
                                                         const KELVODLL_CHAR* shadowChangeFile) {
  return kd::VolumeGetTrackingIdChanges(kd::DefaultOs(), text(volume), trackingId, text(volumeChangeFile),
                                        text(shadowChangeFile));
}

KELVODLL_API uint32_t KelvoDllVolumeDeleteTrackingId(const KELVODLL_CHAR* volume, const KELVODLL_GUID* trackingId) {
  return kd::VolumeDeleteTrackingId(kd::DefaultOs(), text(volume), trackingId);
}

KELVODLL_API uint32_t KelvoDllVolumeEnableShutdownTracking(const KELVODLL_CHAR* volume,
                                                           const KELVODLL_CHAR* shutdownChangeFile) {
  return kd::VolumeEnableShutdownTracking(kd::DefaultOs(), text(volume), text(shutdownChangeFile));
}

KELVODLL_API uint32_t KelvoDllVolumeDisableShutdownTracking(const KELVODLL_CHAR* volume) {
  return kd::VolumeDisableShutdownTracking(kd::DefaultOs(), text(volume));
}

// text() converts a single string, so the pointer array is cast as a whole. With count 3, entries
// 0 to 2 are the caller's own pointers. A null bitmap is a valid size query, so it must be passed
// on, not rejected.
KELVODLL_API uint32_t KelvoDllChangeFilesGetBitmap(const KELVODLL_CHAR* const* changeFiles, uint32_t count,
                                                   uint8_t** bitmap, uint32_t* size) {
  return kd::ChangeFilesGetBitmap(kd::DefaultOs(), reinterpret_cast<const kd::Char* const*>(changeFiles), count,
                                  bitmap, size);
}

KELVODLL_API uint32_t KelvoDllChangeFileGetInfo(const KELVODLL_CHAR* changeFile, void* info) {
  return kd::ChangeFileGetInfo(kd::DefaultOs(), text(changeFile), info);
}

// The result reads the opposite way to the other exports: 0 means the buffer was not released.
KELVODLL_API int32_t KelvoDllBufferFree(void* buffer) { return kd::BufferFree(kd::DefaultOs(), buffer); }

}  // extern "C"
