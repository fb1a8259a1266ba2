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

// What a transfer does with its batches: threads each take a few 4 MiB
// buffers at once, fill them and free them, round after round. Once the
// first round has faulted the memory in, later rounds must find it in the
// allocator instead of faulting it in again.
TEST(KeepFreedMemory, LaterRoundsOfLargeBuffersDoNotFault) {
#if defined(KELVO_ASAN) || defined(KELVO_TSAN)
  GTEST_SKIP() << "a sanitizer's allocator serves these blocks";
#else
  ASSERT_TRUE(KeepFreedMemory());
  EXPECT_TRUE(KeepFreedMemory());  // once per process; again is harmless
  constexpr std::size_t kSize = 4u << 20;
  struct Case {
    const char* name;
    int threads, buffers;
  };
  for (const Case& c : {
           Case{"several threads at once", 4, 6},
           // 100 MiB on one thread's heap: more than one of its mappings,
           // and the second falls empty at the end of every round.
           Case{"one thread beyond a heap mapping", 1, 25},
       }) {
    SCOPED_TRACE(c.name);
    auto round = [&] {
      std::vector<std::thread> ts;
      for (int t = 0; t < c.threads; ++t) {
        ts.emplace_back([&] {
          std::vector<char*> held;
          for (int i = 0; i < c.buffers; ++i) {
            auto* p = static_cast<char*>(std::malloc(kSize));
            std::memset(p, i, kSize);
            held.push_back(p);
          }
          for (char* p : held) std::free(p);
        });
      }
      for (auto& t : ts) t.join();
    };
    constexpr int kRounds = 5;
    round();  // faults everything in, threads' heaps included
    const std::int64_t before = MinorFaults();
    for (int r = 1; r < kRounds; ++r) round();
    const std::int64_t pages = std::int64_t{kRounds - 1} * c.threads * c.buffers * (kSize / 4096);
    // Thread stacks and the allocator's bookkeeping fault a little each
    // round, and racing threads split their buffers between the two heaps
    // differently from round to round, so a heap may grow a little more:
    // a few per cent to a tenth of the pages, where memory given back to
    // the system faults in nearly all of them again.
    EXPECT_LT(MinorFaults() - before, pages / 4) << "of " << pages << " pages written";
  }
#endif
}

}  // namespace
}  // namespace kelvo::common::util
