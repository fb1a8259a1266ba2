// The shadow-copy service's interfaces as the agent calls them: one method
// per operation of IVssBackupComponents, IVssAsync and
// IVssExamineWriterMetadata that the agent uses, each answering the
// operation's own result code. On Windows they are the published COM
// method tables (api_windows.cpp); on the simulated machine a stand-in
// answers them from the machine's kernel and its shadow-copy state
// (api_posix.cpp). Everything above this layer (components.h) is the same
// on both.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/errs/errors.h"

namespace kelvo::agent::platform::windows::vss {

namespace errs = common::errs;

// A result as COM returns it.
using HR = std::int32_t;

// Result codes this layer tests for (named with a k so as not to meet the
// Windows headers' macros of the same names).
inline constexpr HR kS_OK = 0;
inline constexpr HR kE_ACCESSDENIED = static_cast<HR>(0x80070005);
inline constexpr HR kE_INVALIDARG = static_cast<HR>(0x80070057);
inline constexpr HR kE_NOINTERFACE = static_cast<HR>(0x80004002);
inline constexpr HR kVSS_S_ASYNC_PENDING = 0x00042309;
inline constexpr HR kVSS_S_ASYNC_FINISHED = 0x0004230A;
inline constexpr HR kVSS_S_ASYNC_CANCELLED = 0x0004230B;
inline constexpr HR kVSS_E_BAD_STATE = static_cast<HR>(0x80042301);
inline constexpr HR kVSS_E_UNEXPECTED = static_cast<HR>(0x80042302);
inline constexpr HR kVSS_E_PROVIDER_NOT_REGISTERED = static_cast<HR>(0x80042304);
inline constexpr HR kVSS_E_OBJECT_NOT_FOUND = static_cast<HR>(0x80042308);
inline constexpr HR kVSS_E_VOLUME_NOT_SUPPORTED = static_cast<HR>(0x8004230C);
inline constexpr HR kVSS_E_UNEXPECTED_PROVIDER_ERROR = static_cast<HR>(0x8004230F);
inline constexpr HR kVSS_E_SNAPSHOT_SET_IN_PROGRESS = static_cast<HR>(0x80042316);

// VSS_OBJECT_SNAPSHOT_SET.
inline constexpr std::int32_t kObjectSnapshotSet = 2;

// A GUID in its Windows memory layout (Data1, Data2 and Data3 little-endian,
// then the eight bytes of Data4).
struct Guid {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Guid&, const Guid&) = default;
  bool IsZero() const { return *this == Guid{}; }
};

// Parses 32 hexadecimal digits, the dashed 36-character form or the braced
// 38-character form, digits in either case.
std::optional<Guid> ParseGUID(std::string_view text);
// The braced upper-case text form: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
std::string GUIDString(const Guid& g);

// The snapshot properties record with its texts already converted (a
// missing text is empty); the Windows side frees VSS's copy at once.
struct SnapshotProp {
  Guid snapshotID, snapshotSetID;
  std::int32_t snapshotsCount = 0;
  std::string snapshotDeviceObject, originalVolumeName, originatingMachine, serviceMachine, exposedName,
      exposedPath;
  Guid providerID;
  std::int32_t snapshotAttributes = 0;
  std::int64_t creationTimestamp = 0;
  std::int32_t status = 0;
};

class AsyncAPI {
 public:
  virtual ~AsyncAPI() = default;
  virtual HR Cancel() = 0;
  virtual HR Wait(std::uint32_t milliseconds) = 0;
  virtual HR QueryStatus(HR* state) = 0;
};

class ExamineWriterMetadataAPI {
 public:
  virtual ~ExamineWriterMetadataAPI() = default;
  virtual HR GetIdentity(Guid* instance, Guid* writer, std::string* name, std::int32_t* usage,
                         std::int32_t* source) = 0;
};

// An asynchronous operation's start: its result and the async object it
// left (possibly none, possibly beside a failing result).
struct Started {
  HR hr = 0;
  std::unique_ptr<AsyncAPI> async;
};

class BackupComponentsAPI {
 public:
  virtual ~BackupComponentsAPI() = default;
  // What the writer-metadata library is handed: the IVssBackupComponents
  // pointer on Windows, this object on the simulated machine.
  virtual void* RawPointer() = 0;

  virtual HR InitializeForBackup() = 0;
  virtual HR SetBackupState(bool selectComponents, bool bootableSystemState, std::int32_t backupType,
                            bool partialFileSupport) = 0;
  virtual Started GatherWriterMetadata() = 0;
  virtual HR GetWriterMetadataCount(std::uint32_t* count) = 0;
  virtual HR GetWriterMetadata(std::uint32_t index, Guid* instance,
                               std::unique_ptr<ExamineWriterMetadataAPI>* metadata) = 0;
  virtual HR FreeWriterMetadata() = 0;
  virtual Started PrepareForBackup() = 0;
  virtual HR AbortBackup() = 0;
  virtual Started GatherWriterStatus() = 0;
  virtual HR FreeWriterStatus() = 0;
  // name: none when VSS gives no name.
  virtual HR GetWriterStatus(std::uint32_t index, Guid* instance, Guid* writer, std::optional<std::string>* name,
                             std::int32_t* state, HR* failure) = 0;
  virtual Started BackupComplete() = 0;
  virtual HR SetContext(std::int32_t context) = 0;
  virtual HR StartSnapshotSet(Guid* setID) = 0;
  virtual HR AddToSnapshotSet(std::u16string_view volume, const Guid& provider, Guid* snapshotID) = 0;
  virtual Started DoSnapshotSet() = 0;
  virtual HR DeleteSnapshots(const Guid& id, std::int32_t objectType, bool force, std::int32_t* deleted,
                             Guid* nonDeleted) = 0;
  virtual HR GetSnapshotProperties(const Guid& snapshotID, SnapshotProp* prop) = 0;
  virtual HR IsVolumeSupported(const Guid& provider, std::u16string_view volume, bool* supported) = 0;
  virtual HR DisableWriterClasses(std::span<const Guid> classes) = 0;
};

// The way to the service on this machine.
class Platform {
 public:
  struct Created {
    HR create = 0;  // the creation call's result
    HR query = 0;   // the query for IVssBackupComponents on what it made
    std::unique_ptr<BackupComponentsAPI> object;
  };
  virtual ~Platform() = default;
  // Binds the creation export and creates a components object; an error
  // when the export cannot be bound.
  virtual errs::Result<Created> Create() = 0;
  // The process's multi-threaded COM apartment, entered on a dedicated
  // thread while components objects exist.
  virtual void EnterApartment() {}
  virtual void LeaveApartment() {}
};

// The machine's own: VssApi.dll on Windows, the simulated machine's
// stand-in elsewhere.
std::shared_ptr<Platform> DefaultPlatform();

}  // namespace kelvo::agent::platform::windows::vss
