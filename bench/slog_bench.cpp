// The cost of a log call: below the enabled level (it should cost one level
// test: no formatting, no allocation), enabled into a JSON handler that
// formats the whole line and throws it away, and for scale a plain snprintf
// of the same line into a buffer, all in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/slog/slog.h"

namespace {

std::atomic<long> allocations{0};
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

// Counted, so that each benchmark can report its allocations per call.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

namespace errs = kelvo::common::errs;
namespace slog = kelvo::common::slog;
using namespace std::chrono_literals;

// Takes the formatted line and drops it.
class NullWriter final : public slog::Writer {
 public:
  errs::Status Write(std::span<const std::byte> data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
};

slog::Logger infoLogger() {
  return slog::NewWithLogger(slog::NewJSONHandler(std::make_shared<NullWriter>(), {.level = slog::LevelInfo}),
                             "tag", "bench");
}

void reportAllocations(benchmark::State& state, long before) {
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(allocations.load(std::memory_order_relaxed) - before) /
      static_cast<double>(state.iterations()));
}

// A debug record on an info logger, with four key/value pairs.
void BM_LogBelowLevel(benchmark::State& state) {
  const slog::Logger log = infoLogger();
  std::int64_t bytes = 4096;
  const long before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes);
    log.Debug("Block read", "volume", "C:", "bytes", bytes, "elapsed", 1500us, "cached", true);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_LogBelowLevel);

// The same call at info: the record is built, formatted as a JSON line
// (with time, level, a random log_id) and handed to the writer.
void BM_LogEnabledJSON(benchmark::State& state) {
  const slog::Logger log = infoLogger();
  std::int64_t bytes = 4096;
  const long before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes);
    log.Info("Block read", "volume", "C:", "bytes", bytes, "elapsed", 1500us, "cached", true);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_LogEnabledJSON);

// The reference: the same line formatted by snprintf into a stack buffer.
void BM_SnprintfSameLine(benchmark::State& state) {
  char buf[256];
  std::int64_t bytes = 4096;
  const long before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes);
    int n = std::snprintf(buf, sizeof buf,
                          "{\"time\":\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\",\"level\":\"%s\",\"msg\":\"%s\","
                          "\"cached\":%s,\"bytes\":%lld,\"elapsed\":\"%s\",\"log_id\":\"%s\",\"tag\":\"%s\","
                          "\"volume\":\"%s\"}\n",
                          2026, 12, 14, 9, 21, 19, 123, "INFO", "Block read", "true", static_cast<long long>(bytes),
                          "1.5ms", "log_abcdefghijkl", "bench", "C:");
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_SnprintfSameLine);

}  // namespace

BENCHMARK_MAIN();
