// Marking throughput of the sparse tracking bitmap against the simplest
// possible reference, a flat bitset of the same size set with atomic ORs,
// both marked from 1 and from 8 threads in the same run. The workload is
// the tracking hot path in its steady state: writes of 4 to 64 KiB at
// random block-aligned offsets of a 64 GiB volume with 4096-byte blocks,
// after the pages they touch exist (the first pass creates them).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "Src/common/bitmap.h"
#include "bench/faults.h"

namespace {

namespace cbt = kelvo::Src::common;

constexpr std::uint32_t kBlockSize = 4096;
constexpr std::uint32_t kBlocks = 1u << 24;  // 64 GiB
constexpr std::size_t kOps = 1 << 16;

struct Write {
  std::uint64_t offset;
  std::uint32_t length;
};

// A fixed list of writes per thread, so both bitmaps see the same ones.
const std::vector<Write>& Writes(int thread) {
  static const std::vector<std::vector<Write>> all = [] {
    std::vector<std::vector<Write>> v(8);
    for (int t = 0; t < 8; ++t) {
      std::mt19937_64 rng(1000 + t);
      for (std::size_t i = 0; i < kOps; ++i) {
        std::uint32_t blocks = 1 + static_cast<std::uint32_t>(rng() % 16);
        std::uint64_t first = rng() % (kBlocks - blocks);
        v[t].push_back({first * kBlockSize, blocks * kBlockSize});
      }
    }
    return v;
  }();
  return all[thread % 8];
}

cbt::KELVOCBT_TRACKING_BITMAP* Sparse() {
  static cbt::KELVOCBT_TRACKING_BITMAP* bm = [] {
    cbt::KELVOCBT_TRACKING_BITMAP* b = nullptr;
    if (cbt::BitmapCreate(cbt::KELVOCBT_BITMAP_TYPE_ROOT, kBlockSize, kBlocks, 0, &b) != cbt::STATUS_SUCCESS) std::abort();
    for (int t = 0; t < 8; ++t) {
      for (const auto& w : Writes(t)) cbt::BitmapMark(b, w.offset, w.length);
    }
    return b;
  }();
  return bm;
}

class FlatBitset {
 public:
  explicit FlatBitset(std::uint64_t bits) : words_(new std::atomic<std::uint64_t>[(bits + 63) / 64]()) {}
  void Mark(std::uint64_t offset, std::uint32_t length) {
    std::uint64_t first = offset / kBlockSize;
    std::uint64_t end = (offset + length + kBlockSize - 1) / kBlockSize;
    while (first < end) {
      std::uint64_t w = first / 64;
      unsigned bit = first % 64;
      unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(64 - bit, end - first));
      std::uint64_t mask = (n == 64 ? ~0ull : ((1ull << n) - 1)) << bit;
      words_[w].fetch_or(mask, std::memory_order_relaxed);
      first += n;
    }
  }

 private:
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
};

FlatBitset& Flat() {
  static FlatBitset* f = new FlatBitset(kBlocks);
  return *f;
}

void BM_MarkSparse(benchmark::State& state) {
  cbt::KELVOCBT_TRACKING_BITMAP* bm = Sparse();
  const auto& writes = Writes(state.thread_index());
  std::size_t i = 0;
  const kelvo::bench::FaultMeter faults;
  for (auto _ : state) {
    const Write& w = writes[i++ % kOps];
    benchmark::DoNotOptimize(cbt::BitmapMark(bm, w.offset, w.length));
  }
  state.SetItemsProcessed(state.iterations());
  // Faults are the process's: reported once, by the first thread.
  if (state.thread_index() == 0 && state.iterations() > 0) {
    state.counters["minflt_per_Mmark"] =
        static_cast<double>(faults.Faults()) * 1e6 / (static_cast<double>(state.iterations()) * state.threads());
  }
}

void BM_MarkFlatAtomic(benchmark::State& state) {
  FlatBitset& flat = Flat();
  const auto& writes = Writes(state.thread_index());
  std::size_t i = 0;
  const kelvo::bench::FaultMeter faults;
  for (auto _ : state) {
    const Write& w = writes[i++ % kOps];
    flat.Mark(w.offset, w.length);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  // Faults are the process's: reported once, by the first thread.
  if (state.thread_index() == 0 && state.iterations() > 0) {
    state.counters["minflt_per_Mmark"] =
        static_cast<double>(faults.Faults()) * 1e6 / (static_cast<double>(state.iterations()) * state.threads());
  }
}

BENCHMARK(BM_MarkSparse)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MarkFlatAtomic)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
