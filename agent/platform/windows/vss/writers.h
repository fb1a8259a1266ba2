// What VSS reports about shadow copies and writers: the writer list with its
// states (logged around a snapshot, reported at check-in) and, at trace
// level, the system tool's view of shadow storage and shadow copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/platform/windows/vss/components_api.h"
#include "agent/util/wrimeta.h"
#include "common/backup/model.h"
#include "common/command/command.h"

namespace kelvo::agent::platform::windows::vss {

// How long gathering the writers' states may take.
inline constexpr std::chrono::seconds writerStatusTimeout{60};

// The writers of a components object on which the writer metadata has been
// gathered, in index order, without the always-disabled writer classes and
// without writers that have no identity or no name. Any failure fails the
// whole list.
errs::Result<std::vector<common::backup::VSSWriter>> writerInformation(const slog::Logger& logger,
                                                                       ComponentsApi& components);

// Logs the writer list at debug ("VSS writers identified", as indented JSON).
errs::Status logVSSWriters(const slog::Logger& logger, ComponentsApi& components);

// The writers with their states for check-in, on a components object of its
// own (made by factory with the provider ID).
errs::Result<std::vector<common::backup::VSSWriter>> ParseVSSWriterInformation(
    const slog::Logger& logger, const std::string& vssProviderID, agent::util::GatherWriterMetadataProvider& provider,
    const ComponentsFactory& factory);

// At trace level only: the system tool's shadow storage and shadow copy
// lists, logged at debug. Reports nothing to the caller.
void LogVSSInformation(const slog::Logger& logger, common::command::Runner& runner);

// Runs a writer-metadata release function at most once.
class gatherWriterMetadataReleaser {
 public:
  gatherWriterMetadataReleaser() = default;
  explicit gatherWriterMetadataReleaser(agent::util::ReleaseFunc fn) : fn_(std::move(fn)) {}
  gatherWriterMetadataReleaser(const gatherWriterMetadataReleaser&) = delete;
  gatherWriterMetadataReleaser& operator=(const gatherWriterMetadataReleaser&) = delete;
  ~gatherWriterMetadataReleaser() { Release(); }
  void Set(agent::util::ReleaseFunc fn) { fn_ = std::move(fn); }
  void Release() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

 private:
  agent::util::ReleaseFunc fn_;
};

}  // namespace kelvo::agent::platform::windows::vss
