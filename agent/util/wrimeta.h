// The binding of the outside writer-metadata library "wrimeta.dll".
//
// The service does not gather shadow-copy writer metadata with its own call:
// it hands its backup-components object (the raw IVssBackupComponents
// pointer) to the library, which gathers the metadata on that object and
// returns a state record; the record is handed back once for release. The
// library is loaded from the program directory only (never searched for),
// and only at the first gather.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/util/lazy.h"

namespace kelvo::agent::util {

namespace errs = common::errs;
namespace slog = common::slog;

// Runs the release of one gathered record; empty when there is nothing to
// release. The caller runs it at most once.
using ReleaseFunc = std::function<void()>;

class GatherWriterMetadataProvider {
 public:
  virtual ~GatherWriterMetadataProvider() = default;
  // Gathers the writer metadata on the components object at vssBC; on
  // success the metadata can be read from that object until the returned
  // function runs.
  virtual errs::Result<ReleaseFunc> GatherWriterMetadata(std::uintptr_t vssBC) = 0;
};

// The record the gather export returns the address of: four machine words.
struct GatherWriterMetadataState {
  std::uintptr_t pVssBC;  // the components object the library worked on
  std::uintptr_t pAsync;  // the library's own; never read here
  std::uintptr_t error;   // zero-terminated 8-bit text, or 0
  std::uintptr_t hr;      // 0 for success
};

inline constexpr std::string_view wrimetaDLL = "wrimeta.dll";
inline constexpr std::string_view gatherExport = "GatherWriterMetadataUtil";
inline constexpr std::string_view releaseExport = "ReleaseGatherWriterMetadataUtil";

using GatherProc = std::uintptr_t (*)(std::uintptr_t vssBC);
using ReleaseProc = std::uintptr_t (*)(std::uintptr_t state, std::uintptr_t vssBC);

// Finds a named export of the library; the library is loaded at the first
// call. Errors name the library or the export that is missing.
using ProcFinder = std::function<errs::Result<void*>(std::string_view name)>;

// A finder over the library file at path (a Windows path text; on Linux a
// path on the simulated machine), loaded once at the first lookup.
ProcFinder LibraryProcs(std::string path);

namespace internal {
// The platform's loader under LibraryProcs: opens the library at path (kept
// loaded for the life of the process, as a Windows DLL would be), and finds
// a named export in the opened library.
errs::Result<void*> OpenLibrary(const std::string& path);
errs::Result<void*> FindExport(void* library, const std::string& name, const std::string& path);
}  // namespace internal

// Made through NewWrimeta or NewWrimetaAt: the release functions it hands out
// keep it alive.
class wrimeta final : public GatherWriterMetadataProvider, public std::enable_shared_from_this<wrimeta> {
 public:
  // Nothing is loaded here; the exports are bound at their first use (safe
  // against concurrent first use).
  wrimeta(slog::Logger logger, std::string dllPath, ProcFinder procs);

  errs::Result<ReleaseFunc> GatherWriterMetadata(std::uintptr_t vssBC) override;
  errs::Status ReleaseGatherWriterMetadata(std::uintptr_t state, std::uintptr_t vssBC);

  const std::string& Path() const { return path_; }

 private:
  errs::Result<ReleaseFunc> gather(std::uintptr_t vssBC);

  slog::Logger logger_;
  std::string path_;
  common::util::LazyValue<void*> gatherProc_;
  common::util::LazyValue<void*> releaseProc_;
};

// The library's full path: wrimeta.dll in the program directory.
std::string wrimetaName();

// The service's binding: the library at wrimetaName(). Logs "Creating wrimeta
// object" at debug.
std::shared_ptr<wrimeta> NewWrimeta(const slog::Logger& logger);
// The same over an explicit path or procedures (tests, other machines).
std::shared_ptr<wrimeta> NewWrimetaAt(const slog::Logger& logger, std::string dllPath, ProcFinder procs = nullptr);

}  // namespace kelvo::agent::util
