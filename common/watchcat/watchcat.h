// Diagnostic snapshots of the process in its own log: the stacks of its
// threads and its memory figures, every 900 s (jittered) while the service's
// server runs, or on demand. Both reports are debug records.
#pragma once

#include <chrono>
#include <cstddef>

#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace kelvo::common::watchcat {

// The mean time between two reports of the loop (jittered by 30 %).
inline constexpr errs::Duration watchcatDelay = std::chrono::seconds(900);
// The stack text of a report is cut at this many bytes.
inline constexpr size_t watchcatTraceSize = 32768;

class Service {
 public:
  // "Watchcat stack trace": the stacks of the calling thread and of every
  // thread started with sync::Go, cut at watchcatTraceSize bytes.
  void LogStackStace() const;
  // "Watchcat memory stats": the allocator's and the process's figures.
  void LogMemStats() const;

 private:
  friend Service NewService(util::TimeProvider& clock);
  friend Service New(const sync::Context& ctx, util::TimeProvider& clock);

  Service(slog::Logger logger, util::TimeProvider& clock) : logger_(std::move(logger)), clock_(&clock) {}
  void watchcatLoop(const sync::Context& ctx) const;

  slog::Logger logger_;  // tag=watchcat_service
  util::TimeProvider* clock_;
};

// A service for reports on demand, without a loop.
Service NewService(util::TimeProvider& clock = util::SystemTime());

// NewService, with the loop started on a thread of its own; the loop ends
// with ctx. The clock must outlive the loop.
Service New(const sync::Context& ctx, util::TimeProvider& clock = util::SystemTime());

}  // namespace kelvo::common::watchcat
