/* The change-tracking library's exports (KelvoCBT.dll).
 *
 * Every export but KelvoDllBufferFree returns a Win32 error code: 0 on
 * success. Volume names and file paths are NUL-terminated UTF-16 texts; GUIDs
 * are passed by address of their 16 bytes. The library keeps no state
 * between calls: each call opens what it needs and closes it before it
 * returns. Buffers it hands out are released with KelvoDllBufferFree.
 *
 * Plain C, so that C programs can load the library too. */
#ifndef KELVO_SRC_KELVODLL_KELVODLL_H
#define KELVO_SRC_KELVODLL_KELVODLL_H

#include <stdint.h>

#ifdef _WIN32
typedef wchar_t KELVODLL_CHAR;
#ifdef KELVODLL_BUILD
#define KELVODLL_API __declspec(dllexport)
#else
#define KELVODLL_API __declspec(dllimport)
#endif
#else
/* UTF-16 code units: 16 bits wide, as wchar_t is on Windows. */
typedef uint16_t KELVODLL_CHAR;
#define KELVODLL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A GUID in the platform's in-memory layout (16 bytes). */
typedef struct KELVODLL_GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} KELVODLL_GUID;

/* The volume's tracking state: 0 Disabled, 1 Enabled, 2 Tracking, 3 Failed. */
KELVODLL_API uint32_t KelvoDllVolumeGetState(const KELVODLL_CHAR* volume, uint32_t* state);
KELVODLL_API uint32_t KelvoDllVolumeEnable(const KELVODLL_CHAR* volume);
KELVODLL_API uint32_t KelvoDllVolumeDisable(const KELVODLL_CHAR* volume);
/* 223 when the volume holds more than 0xFFFFFFFF blocks of blockSize bytes:
 * the caller retries with a larger block size. */
KELVODLL_API uint32_t KelvoDllVolumePrepareForSnapshot(const KELVODLL_CHAR* volume, const KELVODLL_GUID* snapshotSetId,
                                                       uint32_t blockSize, uint32_t flags);
/* The new tracking ID is written only on success. */
KELVODLL_API uint32_t KelvoDllVolumeEndSnapshot(const KELVODLL_CHAR* volume, const KELVODLL_GUID* snapshotSetId,
                                                uint8_t snapshotSucceeded, KELVODLL_GUID* newTrackingId);
/* *list receives {u32 count, count GUIDs}; null on failure. */
KELVODLL_API uint32_t KelvoDllVolumeGetTrackingIds(const KELVODLL_CHAR* volume, void** list);
/* info: 96 bytes (three GUIDs, the volume's and the shadow copy's bitmap
 * statistics). */
KELVODLL_API uint32_t KelvoDllVolumeGetTrackingIdInfo(const KELVODLL_CHAR* volume, const KELVODLL_GUID* trackingId,
                                                      void* info);
KELVODLL_API uint32_t KelvoDllVolumeGetTrackingIdChanges(const KELVODLL_CHAR* volume, const KELVODLL_GUID* trackingId,
                                                         const KELVODLL_CHAR* volumeChangeFile,
                                                         const KELVODLL_CHAR* shadowChangeFile);
KELVODLL_API uint32_t KelvoDllVolumeDeleteTrackingId(const KELVODLL_CHAR* volume, const KELVODLL_GUID* trackingId);
/* 5 when shutdown tracking is on already (the driver holds the file). */
KELVODLL_API uint32_t KelvoDllVolumeEnableShutdownTracking(const KELVODLL_CHAR* volume,
                                                           const KELVODLL_CHAR* shutdownChangeFile);
KELVODLL_API uint32_t KelvoDllVolumeDisableShutdownTracking(const KELVODLL_CHAR* volume);
/* The merged bitmap of the change files, one bit per cluster of their
 * volume (bit n is bit n mod 8 of byte n / 8). With a null bitmap only the
 * size is returned. */
KELVODLL_API uint32_t KelvoDllChangeFilesGetBitmap(const KELVODLL_CHAR* const* changeFiles, uint32_t count,
                                                   uint8_t** bitmap, uint32_t* size);
/* info: 76 bytes (tracking ID, snapshot ID, next tracking ID, kind, bitmap
 * statistics). */
KELVODLL_API uint32_t KelvoDllChangeFileGetInfo(const KELVODLL_CHAR* changeFile, void* info);
/* Non-zero when the buffer was released. */
KELVODLL_API int32_t KelvoDllBufferFree(void* buffer);

#ifdef __cplusplus
}
#endif

#endif
