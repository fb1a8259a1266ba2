// The shadow-copy service's backup components for the snapshot code: a
// components object with one method per operation the agent uses, every
// failing result turned into an error that names the operation and carries
// the result's name and message, asynchronous operations with their waits
// and deadlines, and the process's COM apartment kept alive while any
// components object exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/platform/windows/vss/api.h"
#include "agent/util/hresult.h"
#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/util/clock.h"

namespace kelvo::agent::platform::windows::vss {

namespace slog = common::slog;
namespace util = common::util;

// The system's software shadow-copy provider.
inline constexpr const char* kMSShadowCopyProvider = "{b5946137-7b9f-4925-af80-51abd60b20d5}";
// Writer classes disabled in every set and left out of every writer list:
// the search service's writer and the shadow copy optimization writer.
inline constexpr const char* kMSSearchServiceWriter = "{cd3f2362-8bef-46c7-9181-d62844cdc0b2}";
inline constexpr const char* kShadowCopyOptimizationWriter = "{4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f}";
const std::vector<std::string>& GloballyDisabledWriterClasses();

// The VSS backup types.
enum class VSSBackup : std::int32_t {
  Undefined = 0,
  Full = 1,
  Incremental = 2,
  Differential = 3,
  Log = 4,
  Copy = 5,
  Other = 6,
};

// "VSS error" with the failing result's fields.
errs::Err NewVSSError(std::string_view text, HR result);
// None for a zero result, else NewVSSError.
errs::Err NewVSSErrorIfResultNotOK(std::string_view text, HR result);
// None when the result is one of accepted, else NewVSSError.
errs::Err NewVSSErrorIfResultNotAnyOf(std::string_view text, HR result, std::initializer_list<HR> accepted);
// "VSS error: <text>", no fields.
errs::Err NewVSSTextError(std::string_view text);

// How the layer reaches the service and tells the time (tests give a
// manual clock; the simulated machine's operations run on it too).
struct Options {
  std::shared_ptr<Platform> platform;  // none: DefaultPlatform()
  util::TimeProvider* clock = nullptr;  // none: the system clock
};

// How many components objects hold the process's COM apartment now.
int COMReferences();

// An asynchronous operation in progress.
class Async {
 public:
  Async(std::unique_ptr<AsyncAPI> api, util::TimeProvider& clock) : api_(std::move(api)), clock_(&clock) {}
  HR Cancel();
  HR Wait(std::uint32_t milliseconds);
  // The call's result and the operation's state.
  std::pair<HR, HR> QueryStatus();
  // Waits at most timeout for the operation to end; a pending one is
  // cancelled, a failed one is an error with its state.
  errs::Status WaitUntilAsyncFinished(util::Duration timeout);
  // Releases the object (once).
  void Close() { api_.reset(); }

 private:
  std::unique_ptr<AsyncAPI> api_;
  util::TimeProvider* clock_;
};

// A writer's metadata.
class ExamineWriterMetadata {
 public:
  struct Identity {
    Guid instance, writer;
    std::string name;
    std::int32_t usage = 0, source = 0;
  };
  explicit ExamineWriterMetadata(std::unique_ptr<ExamineWriterMetadataAPI> api) : api_(std::move(api)) {}
  errs::Result<Identity> GetIdentity();
  void Close() { api_.reset(); }

 private:
  std::unique_ptr<ExamineWriterMetadataAPI> api_;
};

struct WriterStatus {
  Guid instance, writer;
  std::string name;  // "Unknown" when VSS gives none
  std::int32_t state = 0;
  HR failure = 0;
};

struct DeletedSnapshots {
  std::int32_t deleted = 0;
  Guid nonDeleted;
};

class BackupComponents;
using AsyncPtr = std::unique_ptr<Async>;

// Starts an asynchronous operation and waits for it until the deadline;
// an operation started after the deadline is left running, unwaited.
errs::Status CallAsyncFunctionAndWait(const std::function<errs::Result<AsyncPtr>()>& start, std::string_view name,
                                      util::TimePoint deadline, util::TimeProvider& clock);

class BackupComponents {
 public:
  ~BackupComponents();
  BackupComponents(const BackupComponents&) = delete;
  BackupComponents& operator=(const BackupComponents&) = delete;

  // Releases the object and its hold on the COM apartment; later calls do
  // nothing.
  void Close();
  // The raw object for the writer-metadata library.
  void* RawPointer() const;
  util::TimeProvider& Clock() const { return *clock_; }
  const std::string& ProviderID() const { return providerID_; }

  errs::Status InitializeForBackup();
  errs::Status SetBackupState(bool selectComponents, bool bootableSystemState, VSSBackup type,
                              bool partialFileSupport);
  errs::Result<AsyncPtr> GatherWriterMetadata();
  errs::Result<std::uint32_t> GetWriterMetadataCount();
  // None when VSS gives no metadata object for the index.
  errs::Result<std::unique_ptr<ExamineWriterMetadata>> GetWriterMetadata(std::uint32_t index);
  errs::Status FreeWriterMetadata();
  errs::Result<AsyncPtr> PrepareForBackup();
  errs::Status AbortBackup();
  errs::Result<AsyncPtr> GatherWriterStatus();
  errs::Status FreeWriterStatus();
  errs::Result<WriterStatus> GetWriterStatus(std::uint32_t index);
  errs::Result<AsyncPtr> BackupComplete();
  errs::Status SetContext(std::int32_t context);
  errs::Result<Guid> StartSnapshotSet();
  errs::Result<Guid> AddToSnapshotSet(std::string_view volume);
  errs::Result<AsyncPtr> DoSnapshotSet();
  errs::Result<DeletedSnapshots> DeleteSnapshotSet(const Guid& setID, bool errorIfNotFound);
  errs::Result<SnapshotProp> SnapshotProperties(const Guid& snapshotID);
  // The flag is also given beside an error.
  std::pair<bool, errs::Err> IsVolumeSupported(std::string_view volume);
  errs::Status DisableWriterClasses(const std::vector<std::string>& ids);

 private:
  friend errs::Result<std::unique_ptr<BackupComponents>> NewVSSBackupComponents(const slog::Logger&,
                                                                               std::string, Options);
  BackupComponents(std::unique_ptr<BackupComponentsAPI> api, std::shared_ptr<Platform> platform,
                   util::TimeProvider& clock, std::string providerID, slog::Logger logger);
  errs::Result<AsyncPtr> gather(Started started, std::string_view name);
  errs::Result<AsyncPtr> async(Started started, std::string_view failure);

  std::unique_ptr<BackupComponentsAPI> api_;
  std::shared_ptr<Platform> platform_;
  util::TimeProvider* clock_;
  std::string providerID_;
  slog::Logger logger_;
  std::once_flag gatherOnce_;
};

// A components object of the service, holding the COM apartment until it
// is closed.
errs::Result<std::unique_ptr<BackupComponents>> NewVSSBackupComponents(const slog::Logger& logger,
                                                                       std::string vssProviderID,
                                                                       Options options = {});

}  // namespace kelvo::agent::platform::windows::vss
