// The Windows event log: information events of the source "KelvoAgent" in
// the Application log (the source registered on first use), and queries of
// any log, newest first, each event as rendered XML with its creation time.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/util/lazy.h"

namespace kelvo::agent::util::eventlog {

namespace errs = common::errs;
namespace slog = common::slog;

inline constexpr std::uint32_t evtQueryChannelPath = 1;
inline constexpr std::uint32_t evtQueryReverseDirection = 512;
inline constexpr std::uint32_t evtRenderEventXML = 1;
inline constexpr std::uint32_t evtNextTimeoutMillis = 60000;
// Event handles fetched per EvtNext call and the render buffer (UTF-16
// characters, reused for every event).
inline constexpr std::uint32_t evtNextBatch = 10;
inline constexpr std::uint32_t renderBufferChars = 1024;

inline constexpr std::string_view eventSource = "KelvoAgent";
inline constexpr std::string_view eventSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KelvoAgent";

// One of the events this system writes: its ID and message. A message with
// "%s" takes one text: a snapshot set's GUID (in braces, upper-case digits)
// or a backup ID.
struct EventText {
  std::uint32_t id;
  std::string_view message;
  // The message with its "%s" replaced by arg (a message without one as it is).
  std::string With(std::string_view arg = {}) const;
};

inline constexpr EventText EventSnapshotSetStarting{56276, "Kelvo Agent starting VSS snapshot set"};
inline constexpr EventText EventSnapshotSetCreated{56277, "Kelvo Agent created VSS snapshot set with ID %s"};
inline constexpr EventText EventSnapshotSetCommitFailed{
    56278, "Kelvo Agent failed to commit VSS snapshot set and aborting backup"};
inline constexpr EventText EventWritersBackupComplete{
    56279, "Kelvo Agent informing VSS writers that the backup process has completed, snapshot set ID: %s"};
inline constexpr EventText EventBackupStarting{56280, "Kelvo Agent starting backup with ID: %s"};
inline constexpr EventText EventBackupFailed{56281, "Kelvo Agent backup failed with ID: %s"};
inline constexpr EventText EventBackupEnding{56282, "Kelvo Agent ending backup with ID: %s"};

struct Event {
  errs::TimePoint Timestamp;
  std::string XML;
};

class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual errs::Result<std::vector<std::shared_ptr<Event>>> Query(const std::string& path, const std::string& query) = 0;
  virtual errs::Result<std::vector<std::shared_ptr<Event>>> QueryLimit(const std::string& path,
                                                                       const std::string& query, std::int64_t limit) = 0;
};

// The raw system calls (wevtapi.dll, the event source and the registry
// under HKLM), so the logic above them is the same on every platform.
class Api {
 public:
  using Handle = std::uintptr_t;
  virtual ~Api() = default;

  virtual errs::Result<Handle> EvtQuery(const std::u16string& path, const std::u16string& query,
                                        std::uint32_t flags) = 0;
  // False when no more events come, the wait ran out or the call failed.
  virtual bool EvtNext(Handle results, std::uint32_t count, Handle* events, std::uint32_t timeoutMillis,
                       std::uint32_t* returned) = 0;
  // Renders into buf (bufBytes bytes); false on failure, also when the
  // text does not fit (*used then holds the bytes needed).
  virtual bool EvtRender(Handle event, std::uint32_t flags, std::uint32_t bufBytes, char16_t* buf,
                         std::uint32_t* used) = 0;
  virtual void EvtClose(Handle h) = 0;

  // Opens the key below HKLM for reading values.
  virtual errs::Status RegOpenKey(const std::string& key) = 0;
  // Creates sub below parent (HKLM\parent); true when it existed already.
  virtual errs::Result<bool> RegCreateKey(const std::string& parent, const std::string& sub) = 0;
  virtual errs::Status RegSetDWORD(const std::string& key, const std::string& name, std::uint32_t value) = 0;
  virtual errs::Status RegSetExpandString(const std::string& key, const std::string& name,
                                          const std::string& value) = 0;

  virtual errs::Result<Handle> RegisterEventSource(const std::string& source) = 0;
  // One insertion string, category 0, no user and no data.
  virtual errs::Status ReportEvent(Handle source, std::uint16_t type, std::uint32_t id,
                                   const std::string& message) = 0;
  virtual void DeregisterEventSource(Handle source) = 0;
};

// The system's calls (on Linux: the simulated machine of the process).
std::shared_ptr<Api> SystemApi();

// The reader over api (the system's when empty).
std::shared_ptr<EventLog> New(std::shared_ptr<Api> api = nullptr);

// Writes information events; the registration of the source is decided once
// per writer (the process has one, used by Info).
class Writer {
 public:
  Writer(std::shared_ptr<Api> api, slog::Logger logger);
  // Writes one information event; failures are only logged.
  void Info(std::uint32_t id, std::string_view message);

 private:
  errs::Status write(std::uint16_t type, std::uint32_t id, const std::string& message);
  errs::Result<bool> registration();

  std::shared_ptr<Api> api_;
  slog::Logger logger_;
  common::util::LazyValue<bool> registered_;
};

// Info on the process's writer.
void Info(std::uint32_t id, std::string_view message);

// The creation time of a rendered event: System>TimeCreated@SystemTime as
// RFC 3339 with optional fractional seconds.
errs::Result<errs::TimePoint> EventTime(std::string_view xml);

}  // namespace kelvo::agent::util::eventlog
