#include "agent/agentless/sender.h"

#include <gtest/gtest.h>

namespace kelvo::agent::agentless {
namespace {

TEST(Plans, DataAndHoles) {
  constexpr std::uint64_t bs = 4096;
  constexpr std::uint64_t mib = (1 << 20) / bs;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> free;
    std::uint64_t blocks;
    std::vector<ByteRange> data, holes;
  } cases[] = {
      {"a free run of 1 MiB less one block is a gap", {{10, mib - 1}}, 1000,
       {{0, 10 * bs}, {static_cast<std::int64_t>((10 + mib - 1) * bs), static_cast<std::int64_t>((1000 - 10 - mib + 1) * bs)}},
       {}},
      {"exactly 1 MiB is a hole", {{10, mib}}, 1000,
       {{0, 10 * bs}, {static_cast<std::int64_t>((10 + mib) * bs), static_cast<std::int64_t>((1000 - 10 - mib) * bs)}},
       {{10 * bs, static_cast<std::int64_t>(mib * bs)}}},
      {"a free end leaves no trailing data", {{0, 5}, {700, 300}}, 1000, {{5 * bs, 695 * bs}}, {{700 * bs, 300 * bs}}},
      {"no free run is one data range", {}, 1000, {{0, 1000 * bs}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [data, holes] = DataAndHoles(c.free, bs, c.blocks);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(holes, c.holes);
  }
}

}  // namespace
}  // namespace kelvo::agent::agentless
