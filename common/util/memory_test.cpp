#include "common/util/memory.h"

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::common::util {
namespace {

[[maybe_unused]] std::int64_t MinorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// What a transfer does with its batches: several threads each take a few
// 4 MiB buffers at once, fill them and free them, round after round. Once
// the first round has faulted the memory in, later rounds must find it in
// the allocator instead of faulting it in again.
TEST(KeepFreedMemory, LaterRoundsOfLargeBuffersDoNotFault) {
#if defined(__SANITIZE_ADDRESS__) || defined(KELVO_TSAN)
  GTEST_SKIP() << "a sanitizer's allocator serves these blocks";
#else
  ASSERT_TRUE(KeepFreedMemory());
  EXPECT_TRUE(KeepFreedMemory());  // once per process; again is harmless
  constexpr int kThreads = 4, kBuffers = 6, kRounds = 5;
  constexpr std::size_t kSize = 4u << 20;
  auto round = [&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&] {
        std::vector<char*> held;
        for (int i = 0; i < kBuffers; ++i) {
          auto* p = static_cast<char*>(std::malloc(kSize));
          std::memset(p, i, kSize);
          held.push_back(p);
        }
        for (char* p : held) std::free(p);
      });
    }
    for (auto& t : ts) t.join();
  };
  round();  // faults everything in, threads' heaps included
  const std::int64_t before = MinorFaults();
  for (int r = 1; r < kRounds; ++r) round();
  const std::int64_t pages = std::int64_t{kRounds - 1} * kThreads * kBuffers * (kSize / 4096);
  // Thread stacks and the allocator's bookkeeping fault a little each round.
  EXPECT_LT(MinorFaults() - before, pages / 20) << "of " << pages << " pages written";
#endif
}

}  // namespace
}  // namespace kelvo::common::util
