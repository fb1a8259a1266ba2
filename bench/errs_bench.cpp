// The cost of making an error, which bounds every failure-heavy path (time-outs,
// refusals under a flood). Compared with a reference in the same run: a plain
// text error (one allocation, no fields, no stack).
#include <benchmark/benchmark.h>

#include "common/errs/errors.h"

namespace errs = kelvo::common::errs;

namespace kelvo::errsbench {

// A few frames of our own between the benchmark loop and the constructor, as
// in a real call path (handler, component, helper).
[[gnu::noinline]] errs::ErrorPtr makeLeaf(int n) {
  auto e = errs::NewCode("e_bench_timeout", "request timed out", "attempt", n, "peer", "device-1");
  benchmark::DoNotOptimize(e);
  return e;
}
[[gnu::noinline]] errs::ErrorPtr makeMiddle(int n) { return makeLeaf(n + 1); }
[[gnu::noinline]] errs::ErrorPtr makeOuter(int n) { return makeMiddle(n + 1); }

}  // namespace kelvo::errsbench

namespace {

using kelvo::errsbench::makeOuter;

// NewCode with two key/value pairs and global fields as the service sets them.
void BM_NewError(benchmark::State& state) {
  if (state.thread_index() == 0) {
    errs::SetFields("app", "kelvo-agent", "version", "1.0.0", "hostname", "bench", "endpoint_id", "ep_bench");
  }
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(makeOuter(n++));
  // Errors per second of all threads together: a lock on the making path
  // shows as a rate that does not grow with the threads.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewError)->Threads(1)->Threads(4)->UseRealTime();

// Wrapping an error with a message and a code (the common step on the way up).
void BM_WrapError(benchmark::State& state) {
  auto inner = makeOuter(0);
  for (auto _ : state) benchmark::DoNotOptimize(errs::WrapCodeMessage("e_bench_outer", "while shipping", inner));
}
BENCHMARK(BM_WrapError);

// Making an error and asking for its full text at once (stack text included):
// what an error costs when it is logged.
void BM_NewErrorAndText(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(makeOuter(n++)->Text());
}
BENCHMARK(BM_NewErrorAndText);

// Reference: a plain text error.
void BM_PlainError(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(errs::Plain("request timed out"));
}
BENCHMARK(BM_PlainError);

}  // namespace


BENCHMARK_MAIN();
