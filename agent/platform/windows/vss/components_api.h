// What the snapshot-set and writer code use of a shadow-copy backup-components
// object: one method per IVssBackupComponents operation, with COM results
// already turned into error values, and the asynchronous operations and
// writer-metadata objects those operations hand out.
//
// The components layer implements this over the real COM interfaces on
// Windows and over the simulated shadow-copy service on Linux; the
// snapshot-set code only sees this surface, so it runs unchanged on both.
// GUIDs travel as braced upper-case texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/platform/windows/vss/components.h"
#include "agent/util/hresult.h"
#include "common/errs/errors.h"
#include "common/slog/slog.h"

namespace kelvo::agent::platform::windows::vss {

namespace errs = common::errs;
namespace slog = common::slog;
using agent::util::HRESULT;

// Published values (the Windows headers' macros of the same meaning are not
// used: their names would clash with any C++ name spelled alike).
inline constexpr std::uint32_t vssAsyncPending = 0x00042309u;
inline constexpr std::uint32_t vssAsyncFinished = 0x0004230Au;
inline constexpr std::uint32_t vssAsyncCancelled = 0x0004230Bu;
inline constexpr std::uint32_t vssUnexpected = 0x80042302u;
inline constexpr std::uint32_t vssObjectNotFound = 0x80042308u;
inline constexpr std::uint32_t vssWriterStable = 1;

using vssBackup = VSSBackup;

// An asynchronous VSS operation.
class AsyncApi {
 public:
  virtual ~AsyncApi() = default;
  virtual HRESULT Cancel() = 0;
  virtual HRESULT Wait(std::uint32_t millis) = 0;
  // (the call's result, the operation's state).
  virtual std::pair<HRESULT, HRESULT> QueryStatus() = 0;
  // Releases the object once; later calls do nothing.
  virtual void Close() = 0;
};
using AsyncOpPtr = std::unique_ptr<AsyncApi>;

struct WriterIdentity {
  std::string InstanceID;
  std::string WriterID;
  std::string WriterName;
  std::int32_t Usage = 0;
  std::int32_t Source = 0;
};

// One writer's metadata as VSS examines it.
class WriterMetadataApi {
 public:
  virtual ~WriterMetadataApi() = default;
  virtual errs::Result<WriterIdentity> GetIdentity() = 0;
  virtual void Close() = 0;
};
using WriterMetadataPtr = std::unique_ptr<WriterMetadataApi>;

struct WriterStatusInfo {
  std::string InstanceID;
  std::string WriterID;
  std::string WriterName;  // "Unknown" when VSS gives none
  std::uint32_t State = 0;
  std::int32_t Failure = 0;
};

// A shadow copy's properties, as GetSnapshotProperties fills them; the
// components layer frees the system's copy once it has filled this one.
struct SnapshotProperties : errs::Fielder {
  std::string SnapshotID;
  std::string SnapshotSetID;
  std::int64_t SnapshotsCount = 0;
  std::string SnapshotDeviceObject;
  std::string OriginalVolumeName;
  std::string OriginatingMachine;
  std::string ServiceMachine;
  std::string ExposedName;
  std::string ExposedPath;
  std::string ProviderID;
  std::uint32_t SnapshotAttributes = 0;
  std::uint64_t CreationTimestamp = 0;
  std::uint32_t Status = 0;

  // "vss_snapshot_id", "vss_snapshot_set_id", "vss_snapshots_count",
  // "vss_snapshot_device_object", "vss_original_volume_name",
  // "vss_originating_machine", "vss_service_machine", "vss_exposed_name",
  // "vss_exposed_path", "vss_provider_id", "vss_snapshots_attributes",
  // "vss_creation_timestamp", "vss_status".
  errs::FieldMap Fields() const override;
};

// What DeleteSnapshots answered; err is set on failure.
struct DeleteOutcome {
  std::int32_t Deleted = 0;
  std::string NonDeleted;
  errs::Err err;
};

// One IVssBackupComponents object. Each failing call returns the components
// layer's error ("VSS error" with the HRESULT fields).
class ComponentsApi {
 public:
  virtual ~ComponentsApi() = default;

  virtual errs::Status InitializeForBackup() = 0;
  virtual errs::Status SetBackupState(bool selectComponents, bool bootableSystemState, vssBackup type,
                                      bool partialFileSupport) = 0;
  virtual errs::Result<std::uint32_t> GetWriterMetadataCount() = 0;
  // An empty pointer when VSS gives no metadata object for the index.
  virtual errs::Result<WriterMetadataPtr> GetWriterMetadata(std::uint32_t index) = 0;
  virtual errs::Status FreeWriterMetadata() = 0;
  virtual errs::Result<AsyncOpPtr> PrepareForBackup() = 0;
  virtual errs::Status AbortBackup() = 0;
  virtual errs::Result<AsyncOpPtr> GatherWriterStatus() = 0;
  virtual errs::Status FreeWriterStatus() = 0;
  virtual errs::Result<WriterStatusInfo> GetWriterStatus(std::uint32_t index) = 0;
  virtual errs::Result<AsyncOpPtr> BackupComplete() = 0;
  virtual errs::Status SetContext(std::int32_t context) = 0;
  virtual errs::Result<std::string> StartSnapshotSet() = 0;
  // Always with the system's software provider.
  virtual errs::Result<std::string> AddToSnapshotSet(const std::string& volumeName) = 0;
  virtual errs::Result<AsyncOpPtr> DoSnapshotSet() = 0;
  virtual DeleteOutcome DeleteSnapshotSet(const std::string& setID, bool errorIfNotFound) = 0;
  // Fails with "failed to get VSS snapshot properties" and the result's fields.
  virtual errs::Result<SnapshotProperties> GetSnapshotProperties(const std::string& snapshotID) = 0;
  // With the configured provider.
  virtual errs::Result<bool> IsVolumeSupported(const std::string& volumeName) = 0;
  // The two always-disabled writer classes go first; invalid IDs fail before
  // any COM call.
  virtual errs::Status DisableWriterClasses(const std::vector<std::string>& writerClassIDs) = 0;

  // The raw IVssBackupComponents pointer, for the writer-metadata library.
  virtual std::uintptr_t Pointer() const = 0;
  // Releases the object and its COM-initialisation reference; later calls do
  // nothing.
  virtual void Close() = 0;
};
using ComponentsPtr = std::shared_ptr<ComponentsApi>;

// Creates a components object with the configured provider ID (the
// components layer's NewVSSBackupComponents).
using ComponentsFactory = std::function<errs::Result<ComponentsPtr>(const slog::Logger&, const std::string& vssProviderID)>;

// The writer classes disabled in every set and left out of every writer list.
inline constexpr std::string_view msSearchServiceWriter = kMSSearchServiceWriter;
inline constexpr std::string_view shadowCopyOptimizationWriter = kShadowCopyOptimizationWriter;
inline constexpr std::string_view globallyDisabledWriterClasses[] = {msSearchServiceWriter,
                                                                     shadowCopyOptimizationWriter};
inline constexpr std::string_view msShadowCopyProvider = kMSShadowCopyProvider;

}  // namespace kelvo::agent::platform::windows::vss
