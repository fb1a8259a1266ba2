#include "common/disk/diskfs/odirect/odirect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelvo::common::disk::diskfs::odirect {
namespace {

TEST(Alloc, AlignsToWholePages) {
  struct Case {
    std::int64_t size, align, multiple, capacity;
  };
  for (auto c : {Case{100, 0, 4096, 4096}, Case{100, 512, 4096, 4096}, Case{100, -1, 4096, 4096},
                 Case{4096, 6000, 8192, 8192}, Case{8193, 6000, 8192, 16384}, Case{1, 4096, 4096, 4096},
                 Case{4 << 20, 4096, 4096, 4 << 20}}) {
    for (bool zeroed : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.size << " " << c.align << (zeroed ? " Alloc" : " AllocUnset"));
      // Several at once, so they lie at different addresses: the capacity
      // must not follow where each one happens to lie.
      std::vector<Buffer> held;
      for (int i = 0; i < 4; ++i) {
        auto b = zeroed ? Alloc(c.size, c.align) : AllocUnset(c.size, c.align);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->size(), static_cast<size_t>(c.size));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->data()) % c.multiple, 0u);
        EXPECT_EQ(b->capacity(), static_cast<size_t>(c.capacity));
        // Every byte up to the capacity is usable (the address checks
        // catch a write past the allocation); Alloc's are zeroed.
        if (zeroed) {
          EXPECT_TRUE(std::all_of(b->data(), b->data() + b->capacity(), [](char ch) { return ch == 0; }));
        }
        std::memset(b->data(), 0x5a, b->capacity());
        held.push_back(std::move(*b));
      }
    }
  }
}

#ifdef __linux__
// A batch buffer of 2 MiB or more starts on a huge page, so that all of it
// can be had in huge pages (the advice covers only whole ones inside the
// block); smaller buffers keep their plain alignment and take no more room.
TEST(Alloc, LargeBuffersStartOnAHugePage) {
  constexpr std::uintptr_t huge = 2 << 20;
  for (std::int64_t size : {std::int64_t{2} << 20, std::int64_t{4} << 20, (std::int64_t{4} << 20) + 1}) {
    SCOPED_TRACE(size);
    std::vector<Buffer> held;
    for (int i = 0; i < 3; ++i) {
      auto b = AllocUnset(size, 4096);
      ASSERT_TRUE(b);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->data()) % huge, 0u);
      std::memset(b->data(), 0x5a, b->capacity());
      held.push_back(std::move(*b));
    }
  }
}
#endif

TEST(Alloc, RefusesEmptySizes) {
  for (std::int64_t size : {0, -1}) {
    auto b = Alloc(size, 0);
    ASSERT_FALSE(b);
    EXPECT_TRUE(errs::Is(b.error(), ErrFailedAlloc()));
    auto e = errs::Nearest(b.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message(), "invalid odirect buffer size: odirect: allocation failed");
    EXPECT_EQ(e->Fields().at("size").Text(), std::to_string(size));
  }
}

}  // namespace
}  // namespace kelvo::common::disk::diskfs::odirect
