#include "common/disk/diskfsdetail/diskfsdetail.h"

#include <gtest/gtest.h>

#include "common/disk/testing/image.h"

namespace kelvo::common::disk::diskfsdetail {
namespace {

using testing::Image;

// The detail reader checks the header itself but applies none of the table
// reader's limits on the entry array.
TEST(Read, HeaderOnlyNoArrayLimits) {
  struct Case {
    std::string name;
    std::uint32_t entries, entrySize;
    std::pair<std::int64_t, std::int64_t> want;
  };
  const Case cases[] = {
      {"as written", 128, 128, {1024, 16384}},
      {"entry size 64", 128, 64, {1024, 8192}},
      {"no entries", 0, 128, {1024, 0}},
      {"2 MiB array", 16384, 128, {1024, 2097152}},
  };
  Image original(8 << 20);
  auto r = testing::Run("sgdisk -o " + original.Path());
  ASSERT_EQ(r.status, 0) << r.output;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(original);
    testing::PatchGPTHeader(
        img,
        [&](std::vector<std::uint8_t>& h) {
          for (size_t i = 0; i < 4; ++i) {
            h[80 + i] = static_cast<std::uint8_t>(c.entries >> (8 * i));
            h[84 + i] = static_cast<std::uint8_t>(c.entrySize >> (8 * i));
          }
        },
        false);
    auto t = Read(img.File(), 512, 512);
    ASSERT_TRUE(t) << diskfs::util::ErrText(t.error());
    EXPECT_EQ(t->CalculatePartitionArrayLocations(), c.want);
    EXPECT_EQ(t->LogicalSectorSize, 512);
  }
}

TEST(Read, Failures) {
  Image img(4096);
  auto t = Read(img.File(), 512, 512);  // all zero: no signature
  ASSERT_FALSE(t);
  EXPECT_EQ(diskfs::util::ErrText(t.error()), "error reading GPT table: invalid EFI Signature [0 0 0 0 0 0 0 0]");
  img.Resize(700);
  t = Read(img.File(), 512, 512);
  ASSERT_FALSE(t);
  EXPECT_EQ(diskfs::util::ErrText(t.error()), "read only 700 bytes of GPT from file instead of expected 1024");
}

}  // namespace
}  // namespace kelvo::common::disk::diskfsdetail
