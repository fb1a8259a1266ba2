// Edge coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc. The
// only clang here cannot compile std::expected with this standard library,
// so the target is built with GCC and linked against clang's libFuzzer
// runtime, whose own handler of this call refuses to run: this one (linked
// first) counts the edge (previous block, this block) in a table of 8-bit
// counters handed to libFuzzer as one module. Compiled without
// instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);

namespace {

constexpr std::size_t kSlots = 1 << 16;
std::uint8_t counters[kSlots];
std::uintptr_t pcs[2 * kSlots];  // (pc, flags) pairs; the slot number stands in for the pc
thread_local std::uintptr_t previous = 0;

__attribute__((constructor)) void registerCounters() {
  for (std::size_t i = 0; i < kSlots; ++i) pcs[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
  __sanitizer_cov_pcs_init(pcs, pcs + 2 * kSlots);
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  auto here = pc ^ (pc >> 15);
  ++counters[(here ^ previous) & (kSlots - 1)];
  previous = here >> 1;
}

// GCC traces floating-point comparisons too, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
