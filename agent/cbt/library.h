// The service's binding to the change-tracking library (KelvoCBT.dll).
//
// The service reaches the change-tracking driver only through that library.
// `Library` is the binding's interface, so that the tracker can be tested
// against a double; `newKelvoCBTDLL` gives the real binding, which loads the
// library from the program directory on first use (dlopen here,
// LoadLibrary on Windows) and resolves each of its fourteen exports once.
//
// Every wrapper converts the service's values into the library's arguments
// (NUL-terminated UTF-16 texts, GUIDs by address of a 16-byte copy), logs
// the call at debug level, and turns a result other than 0 into an error
// with the wrapper's message wrapping the library's code as an
// util::HRESULT, so a caller can still find, say, 223 ("block size too
// small for the volume") with util::HasHRESULT.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"
#include "common/slog/slog.h"

namespace kelvo::agent::cbt {

// A GUID as the library takes and gives it: 16 bytes in the Windows memory
// layout (first three groups little-endian).
using GUIDBytes = std::array<std::uint8_t, 16>;

// The driver's tracking state of a volume, as the library reports it.
using volumeState = std::uint32_t;

#pragma pack(push, 1)
// The counters of one bitmap (24 bytes).
struct changeStatistics {
  std::uint32_t BlockSize = 0;
  std::uint32_t BlockCount = 0;
  std::uint32_t BlocksWritten = 0;
  std::uint32_t L2TablesAllocated = 0;
  std::uint32_t L3BitmapsAllocated = 0;
  std::uint32_t BitmapBufferSize = 0;
};

// The record of one tracking ID (96 bytes).
struct trackingInfo {
  GUIDBytes TrackingID{};
  GUIDBytes SnapshotID{};
  GUIDBytes NextTrackingID{};
  changeStatistics VolumeStatistics;
  changeStatistics ShadowStatistics;
};

// The header summary of one change file (76 bytes).
struct changeFileInfo {
  GUIDBytes TrackingID{};
  GUIDBytes SnapshotID{};
  GUIDBytes NextTrackingID{};
  std::uint32_t FileType = 0;
  changeStatistics Stats;
};
#pragma pack(pop)
static_assert(sizeof(changeStatistics) == 24);
static_assert(sizeof(trackingInfo) == 96);
static_assert(sizeof(changeFileInfo) == 76);

// The most tracking IDs the service takes from the library's list.
inline constexpr std::size_t maxTrackingIDs = 100;

// The library's installed file name.
inline constexpr std::string_view kelvoCBTDllFile = "KelvoCBT.dll";
// The driver's installed file name.
inline constexpr std::string_view kelvoCBTSysFile = "KelvoCBT.sys";

// The library's full path: "agent" of the program directory joined with
// KelvoCBT.dll (a Windows path; on the simulated machine it maps into the
// machine's program directory).
const std::string& kelvoCBTDllName();
// The driver file's full path under System32\drivers.
const std::string& kelvoCBTSysName();

// The export names, in the order of the binding's procedures.
inline constexpr std::array<std::string_view, 14> kelvoCBTExports = {
    "KelvoDllVolumeEnable",
    "KelvoDllVolumeDisable",
    "KelvoDllVolumeGetState",
    "KelvoDllVolumePrepareForSnapshot",
    "KelvoDllVolumeEndSnapshot",
    "KelvoDllVolumeGetTrackingIds",
    "KelvoDllVolumeGetTrackingIdInfo",
    "KelvoDllVolumeGetTrackingIdChanges",
    "KelvoDllVolumeDeleteTrackingId",
    "KelvoDllVolumeEnableShutdownTracking",
    "KelvoDllVolumeDisableShutdownTracking",
    "KelvoDllChangeFilesGetBitmap",
    "KelvoDllChangeFileGetInfo",
    "KelvoDllBufferFree",
};

// The binding's procedures. Volumes are named by their GUID path
// "\\?\Volume{<guid>}\" and handed to the library unchanged. Safe for use
// from several threads at once.
class Library {
 public:
  virtual ~Library() = default;

  // Loads the library if not yet loaded and resolves the named export; the
  // load or look-up error otherwise. The tracker calls this before an
  // operation so that a missing library fails the operation at once.
  virtual common::errs::Status findProc(std::string_view exportName) = 0;

  virtual common::errs::Status volumeEnable(const std::string& volumePath) = 0;
  virtual common::errs::Status volumeDisable(const std::string& volumePath) = 0;
  virtual common::errs::Result<volumeState> volumeGetState(const std::string& volumePath) = 0;
  // Fails wrapping HRESULT 223 when the block size is too small for the
  // volume (the caller doubles it and retries).
  virtual common::errs::Status volumePrepareForSnapshot(const std::string& volumePath, const GUIDBytes& snapshotSetID,
                                                        std::uint32_t blockSize) = 0;
  // The new tracking ID on success.
  virtual common::errs::Result<GUIDBytes> volumeEndSnapshot(const std::string& volumePath,
                                                            const GUIDBytes& snapshotSetID, bool succeeded) = 0;
  // At most maxTrackingIDs, in the library's order.
  virtual common::errs::Result<std::vector<GUIDBytes>> volumeGetTrackingIDs(const std::string& volumePath) = 0;
  virtual common::errs::Result<trackingInfo> volumeGetTrackingIDInfo(const std::string& volumePath,
                                                                     const GUIDBytes& trackingID) = 0;
  virtual common::errs::Status volumeGetTrackingIDChanges(const std::string& volumePath, const GUIDBytes& trackingID,
                                                          const std::string& changeFileName,
                                                          const std::string& shadowChangeFileName) = 0;
  virtual common::errs::Status volumeDeleteTrackingID(const std::string& volumePath, const GUIDBytes& trackingID) = 0;
  // The library's code 5 (already enabled) counts as success.
  virtual common::errs::Status volumeEnableShutdownTracking(const std::string& volumePath,
                                                            const std::string& shutdownChangeFileName) = 0;
  virtual common::errs::Status volumeDisableShutdownTracking(const std::string& volumePath) = 0;
  // The merged bitmap of a chain of change files (at least one name), one
  // bit per cluster of the volume, copied out of the library's buffer.
  virtual common::errs::Result<std::vector<std::uint8_t>> changeFilesGetBitmap(
      const std::vector<std::string>& changeFileNames) = 0;
  virtual common::errs::Result<changeFileInfo> changeFileGetInfo(const std::string& changeFileName) = 0;
  // Releases a buffer the library allocated; the result is not looked at.
  virtual void bufferFree(void* p) = 0;
  // The driver file's version ("1.2.3.4"), read from kelvoCBTSysName.
  virtual common::errs::Result<std::string> KelvoCBTSysFileVersion() = 0;
};

// The real binding: nothing is loaded until the first call or findProc.
// logger is the tracker's logger.
std::shared_ptr<Library> newKelvoCBTDLL(common::slog::Logger logger);

// The same, loading the library from the given host path; for tests and
// tools that run the library outside the installed layout.
std::shared_ptr<Library> newKelvoCBTDLLAt(std::string libraryPath, common::slog::Logger logger);

}  // namespace kelvo::agent::cbt
