// What the reports read from the platform (platform implementation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvo::common::watchcat::sys {

// Figures the platform has no counterpart for stay 0.
struct MemStats {
  std::uint64_t alloc = 0;
  std::uint64_t totalAlloc = 0;
  std::uint64_t sys = 0;
  std::uint64_t mallocs = 0;
  std::uint64_t frees = 0;
  std::uint64_t heapObjects = 0;
  std::uint64_t stackInUse = 0;
  std::uint32_t numGC = 0;
  std::uint64_t pauseTotalNs = 0;
  // Windows only, and only when the process memory counters could be read.
  std::optional<std::uint64_t> pagefileUsage;
  std::optional<std::uint64_t> workingSetSize;
};

MemStats ReadMemStats();

// The stacks of the calling thread and of every thread started with
// sync::Go, as text: per thread a header line, then per frame the function
// and, indented, its file and line; a blank line between threads.
std::string AllStacks();

}  // namespace kelvo::common::watchcat::sys
