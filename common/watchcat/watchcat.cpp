#include "common/watchcat/watchcat.h"


#include "common/sync/sync.h"
#include "common/util/random.h"
#include "common/watchcat/watchcat_sys.h"

namespace kelvo::common::watchcat {

namespace {

// RFC 3339 in UTC without fractional seconds: 2025-01-02T03:04:05Z.
std::string formatSeconds(errs::TimePoint t) {
  std::string out;
  errs::AppendTimeFixed(out, t, 0);
  return out;
}

}  // namespace

Service NewService(util::TimeProvider& clock) { return Service(slog::With("tag", "watchcat_service"), clock); }

Service New(const sync::Context& ctx, util::TimeProvider& clock) {
  Service s = NewService(clock);
  sync::Go([s, ctx] { s.watchcatLoop(ctx); });
  return s;
}

void Service::watchcatLoop(const sync::Context& ctx) const {
  logger_.Info("Starting watchcat loop");
  for (;;) {
    const errs::Duration delay = util::RandomizeDuration(watchcatDelay, 0.3);
    logger_.Debug("Sleeping until next watch", "delay_seconds", std::chrono::duration<double>(delay).count());
    if (!util::SleepCtx(*clock_, ctx, delay) || ctx.Done()) break;
    LogStackStace();
    LogMemStats();
  }
  logger_.Info("Exiting watchcat loop");
}

void Service::LogStackStace() const {
  // Collecting interrupts every thread: not for a record nobody writes.
  if (!logger_.Enabled(slog::LevelDebug)) return;
  std::string trace = sys::AllStacks();
  if (trace.size() > watchcatTraceSize) trace.resize(watchcatTraceSize);
  logger_.Debug("Watchcat stack trace", "watchcat_stack_trace_time", formatSeconds(clock_->Now()),
                "watchcat_stack_trace", std::move(trace));
}

void Service::LogMemStats() const {
  if (!logger_.Enabled(slog::LevelDebug)) return;
  const sys::MemStats m = sys::ReadMemStats();
  errs::KV kv{
      "watchcat_mem_stats_alloc",          m.alloc,
      "watchcat_mem_stats_total_alloc",    m.totalAlloc,
      "watchcat_mem_stats_sys",            m.sys,
      "watchcat_mem_stats_mallocs",        m.mallocs,
      "watchcat_mem_stats_frees",          m.frees,
      "watchcat_mem_stats_live_objects",   m.mallocs - m.frees,
      "watchcat_mem_stats_heap_objects",   m.heapObjects,
      "watchcat_mem_stats_stack_in_use",   m.stackInUse,
      "watchcat_mem_stats_num_gc",         m.numGC,
      "watchcat_mem_stats_pause_total_ns", m.pauseTotalNs,
  };
  if (m.pagefileUsage && m.workingSetSize) {
    kv.insert(kv.end(), {"watchcat_mem_stats_windows_pagefile_usage", *m.pagefileUsage,
                         "watchcat_mem_stats_windows_working_set_size", *m.workingSetSize});
  }
  logger_.LogContextKV(slog::EmptyContext(), slog::LevelDebug, "Watchcat memory stats", kv);
}

}  // namespace kelvo::common::watchcat
