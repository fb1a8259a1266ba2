// Minor page faults beside a benchmark's time: a buffer given back to the
// system and faulted in again costs more here than the work on its bytes,
// so every benchmark reports how many faults it took per GiB it moved (or
// per operation where it moves no bytes). A regression shows as a number.
#pragma once
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "common/util/memory.h"

namespace kelvo::bench {

// Minor faults so far of this process (RUSAGE_SELF) or of its children that
// have ended and been waited for (RUSAGE_CHILDREN).
inline std::int64_t MinorFaults(int who = RUSAGE_SELF) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_minflt;
}

// Minor faults so far of another process (its /proc/<pid>/stat, tenth
// field), or -1 when it cannot be read.
inline std::int64_t MinorFaultsOf(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return -1;
  // The command name (second field) may hold spaces; count from its end.
  auto at = line.rfind(')');
  if (at == std::string::npos) return -1;
  std::int64_t v = -1;
  std::string field;
  std::size_t i = at + 2;
  for (int n = 3; n <= 10 && i <= line.size(); ++n) {
    auto end = line.find(' ', i);
    field = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end == std::string::npos ? line.size() + 1 : end + 1;
  }
  try {
    v = std::stoll(field);
  } catch (...) {
    return -1;
  }
  return v;
}

// Counts faults from its construction; Report sets the counter `name`
// (default "minflt_per_GiB") to the faults per GiB of bytes.
class FaultMeter {
 public:
  explicit FaultMeter(int who = RUSAGE_SELF) : who_(who), start_(MinorFaults(who)) {}
  std::int64_t Faults() const { return MinorFaults(who_) - start_; }
  void Report(benchmark::State& state, double bytes, const char* name = "minflt_per_GiB") const {
    if (bytes <= 0) return;
    state.counters[name] = static_cast<double>(Faults()) / (bytes / double(1 << 30));
  }
  // Faults per operation, for benchmarks that move no bytes.
  void ReportPerOp(benchmark::State& state, const char* name = "minflt_per_op") const {
    if (state.iterations() == 0) return;
    state.counters[name] = static_cast<double>(Faults()) / static_cast<double>(state.iterations());
  }

 private:
  int who_;
  std::int64_t start_;
};

// The allocator as the programs set it (util::KeepFreedMemory); with
// KELVO_BENCH_ALLOCATOR=default in the environment it is left as the C
// library sets it, for a comparison in the same build.
inline void SetUpAllocator() {
  const char* a = std::getenv("KELVO_BENCH_ALLOCATOR");
  if (a && std::string(a) == "default") return;
  common::util::KeepFreedMemory();
}

}  // namespace kelvo::bench

// BENCHMARK_MAIN with the allocator set up first, as in the programs.
#define KELVO_BENCHMARK_MAIN()                                      \
  int main(int argc, char** argv) {                                 \
    kelvo::bench::SetUpAllocator();                                 \
    benchmark::Initialize(&argc, argv);                             \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    benchmark::RunSpecifiedBenchmarks();                            \
    benchmark::Shutdown();                                          \
    return 0;                                                       \
  }                                                                 \
  static_assert(true)
