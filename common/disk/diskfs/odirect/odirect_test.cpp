#include "common/disk/diskfs/odirect/odirect.h"

#include <gtest/gtest.h>

namespace kelvo::common::disk::diskfs::odirect {
namespace {

TEST(Alloc, AlignsToWholePages) {
  struct Case {
    std::int64_t size, align, multiple;
  };
  for (auto c : {Case{100, 0, 4096}, Case{100, 512, 4096}, Case{100, -1, 4096}, Case{4096, 6000, 8192},
                 Case{1, 4096, 4096}}) {
    auto b = Alloc(c.size, c.align);
    ASSERT_TRUE(b) << c.size << " " << c.align;
    EXPECT_EQ(b->size(), static_cast<size_t>(c.size));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->data()) % c.multiple, 0u) << c.align;
    EXPECT_GE(b->capacity(), b->size());
    // Every byte is usable and zeroed.
    for (char ch : b->span()) ASSERT_EQ(ch, 0);
  }
}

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
