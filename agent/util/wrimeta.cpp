/*
 * Binds a foreign library that gathers writer metadata on a given components object. A gather
 * looks up the export, calls it, checks the returned record, and hands the caller a function that
 * later gives the record back. Failures to bind and exceptions all end in one "might be missing"
 * error, while failures the library reports in its record keep their own text. On a reported error
 * the record is released here, so the caller has nothing to run.
 */
#include "agent/util/wrimeta.h"

#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "common/os/os.h"

namespace kelvo::agent::util {

namespace {

std::string hex(std::uintptr_t v) { return fmt::format("{:#x}", v); }

// The record's words as one text, each in the 0x form.
std::string contents(const GatherWriterMetadataState& s) {
  // Doubled braces print as one, so a clean record reads like {0x1000 0x0 0x0 0x0}.
  return fmt::format("{{{:#x} {:#x} {:#x} {:#x}}}", s.pVssBC, s.pAsync, s.error, s.hr);
}

const char* const kMissing = "error in GatherWriterMetadata is wrimeta.dll might be missing";

// A failure of the binding itself (a library or export that cannot be
// bound, a record that cannot be read): what a crash inside the foreign
// call would be, reported the same way.
struct BindFailure {
  errs::Err err;
};

}  // namespace

// Copies of the finder share one Library through the pointer, so looking up the gather and the
// release export opens the file only once.
ProcFinder LibraryProcs(std::string path) {
  struct Library {
    std::once_flag once;
    errs::Result<void*> handle = nullptr;
  };
  auto lib = std::make_shared<Library>();
  return [lib, path = std::move(path)](std::string_view name) -> errs::Result<void*> {
    // A failed open is remembered too: later lookups return the same error without trying again.
    std::call_once(lib->once, [&] { lib->handle = internal::OpenLibrary(path); });
    if (!lib->handle) return std::unexpected(lib->handle.error());
    return internal::FindExport(*lib->handle, std::string(name), path);
  };
}

std::string wrimetaName() { return common::os::BinaryDir(wrimetaDLL, "agent"); }

wrimeta::wrimeta(slog::Logger logger, std::string dllPath, ProcFinder procs)
    : logger_(std::move(logger)),
      path_(std::move(dllPath)),
      gatherProc_([procs] { return procs(gatherExport); }),
      releaseProc_([procs] { return procs(releaseExport); }) {}

std::shared_ptr<wrimeta> NewWrimetaAt(const slog::Logger& logger, std::string dllPath, ProcFinder procs) {
  slog::Logger l = logger.With("tag", "wrimeta");
  l.Debug("Creating wrimeta object", "dll", dllPath);
  // LibraryProcs gets its own copy of the path, which must happen before dllPath is moved below.
  if (!procs) procs = LibraryProcs(dllPath);
  return std::make_shared<wrimeta>(std::move(l), std::move(dllPath), std::move(procs));
}

std::shared_ptr<wrimeta> NewWrimeta(const slog::Logger& logger) { return NewWrimetaAt(logger, wrimetaName()); }

// Wraps gather() so that no exception reaches the caller. Errors that gather() returns pass
// through unchanged; whatever it throws is logged and becomes the kMissing error with the cause
// attached.
errs::Result<ReleaseFunc> wrimeta::GatherWriterMetadata(std::uintptr_t vssBC) {
  logger_.Debug("Gathering VSS writer metadata", "vss_pointer", hex(vssBC));
  errs::Err crash;
  try {
    return gather(vssBC);
  } catch (const BindFailure& f) {
    crash = f.err;
  } catch (const std::exception& e) {
    crash = errs::Plain(e.what());
  } catch (...) {
    crash = errs::Plain("unknown failure");
  }
  logger_.Error("Recovered from panic in GatherWriterMetadata", "error", crash->Text());
  return std::unexpected(errs::New(kMissing, "error", crash->Text()));
}

errs::Result<ReleaseFunc> wrimeta::gather(std::uintptr_t vssBC) {
  auto proc = gatherProc_.Get();
  // Thrown rather than returned, so that it ends in the kMissing error; the same goes for a null
  // record below.
  if (!proc) throw BindFailure{proc.error()};
  std::uintptr_t handle = reinterpret_cast<GatherProc>(*proc)(vssBC);
  logger_.Debug("GatherWriterMetadata state handle", "state_ptr", hex(handle));
  if (handle == 0) throw BindFailure{errs::Plain("GatherWriterMetadata returned no state record")};
  const auto* state = reinterpret_cast<const GatherWriterMetadataState*>(handle);

  if (state->pVssBC != vssBC) {
    return std::unexpected(errs::New("sanity failure: GatherWriterMetadata returned an unexpected VSS object",
                                     "vss_pointer", hex(vssBC), "expected_state_ptr", hex(state->pVssBC)));
  }
  if (state->hr != 0) {
    auto hr = static_cast<std::uint64_t>(state->hr);
    errs::ErrorPtr err = errs::New("error from GatherWriterMetadata", "hr", hr);
    if (state->error != 0) {
      // Copies the text out of the record's memory, which must not be read once the record is
      // released below.
      std::string text(reinterpret_cast<const char*>(state->error));
      if (!text.empty()) {
        err = errs::New("error string from GatherWriterMetadata failure", "error_msg", text, "hr", hr);
      }
    } else {
      logger_.Warn("Sanity failure: GatherWriterMetadata returned a null error string");
    }
    logger_.Error("GatherWriterMetadata returned error, freeing gwmHandle", err);
    // A failed release is only logged; the caller still gets the gather error, which is the cause.
    if (auto st = ReleaseGatherWriterMetadata(handle, vssBC); !st) {
      logger_.Warn("Failed to free GatherWriterMetadata state object on GatherWriterMetadata error", st.error());
    }
    return std::unexpected(err);
  }
  // Holding self keeps this object, and with it the bound release export, alive for as long as the
  // function exists. shared_from_this() needs an object owned by a shared_ptr, otherwise it
  // throws.
  return ReleaseFunc([self = shared_from_this(), handle, vssBC] {
    if (auto st = self->ReleaseGatherWriterMetadata(handle, vssBC); !st) {
      self->logger_.Error("Failed to release gatherWriterMetadata object", st.error());
    }
  });
}

// Reads the record for the log before handing it back, so state must be the address of a live
// record: not zero and not yet released.
errs::Status wrimeta::ReleaseGatherWriterMetadata(std::uintptr_t state, std::uintptr_t vssBC) {
  logger_.Debug("ReleaseGatherWriterMetadata state handle", "state_ptr", hex(state), "state_ptr_contents",
                contents(*reinterpret_cast<const GatherWriterMetadataState*>(state)), "vss_pointer", hex(vssBC));
  auto proc = releaseProc_.Get();
  // When the export cannot be bound, the record has not been handed back; callers here only log
  // that.
  if (!proc) return std::unexpected(proc.error());
  std::uintptr_t hr = reinterpret_cast<ReleaseProc>(*proc)(state, vssBC);
  if (hr != 0) return std::unexpected(errs::New("releaseGatherWriterMetadata failed", "hr", static_cast<std::uint64_t>(hr)));
  return {};
}

}  // namespace kelvo::agent::util
