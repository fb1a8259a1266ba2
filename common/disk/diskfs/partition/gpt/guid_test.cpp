#include "common/disk/diskfs/partition/gpt/guid.h"

#include <gtest/gtest.h>

namespace kelvo::common::disk::diskfs::partition::gpt {
namespace {

TEST(GUID, DiskOrderAndTexts) {
  // The EFI system partition type as it is stored on disk.
  const std::uint8_t disk[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  auto text = bytesToUUIDBytes(std::span<const std::uint8_t, 16>(disk));
  EXPECT_EQ(FormatGUID(text, true), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_EQ(FormatGUID(text, false), "c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
  auto back = bytesToUUIDBytes(text);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), disk));

  for (std::string_view in : {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}",
                              "C12A7328F81F11D2BA4B00A0C93EC93B"}) {
    auto g = ParseGUID(in);
    ASSERT_TRUE(g) << in;
    EXPECT_EQ(*g, text) << in;
  }
  for (std::string_view bad : {"", "C12A7328-F81F-11D2-BA4B-00A0C93EC93", "C12A7328+F81F-11D2-BA4B-00A0C93EC93B",
                               "G12A7328-F81F-11D2-BA4B-00A0C93EC93B", "(C12A7328-F81F-11D2-BA4B-00A0C93EC93B)"}) {
    EXPECT_FALSE(ParseGUID(bad)) << bad;
  }

  auto a = NewGUID(), b = NewGUID();
  EXPECT_NE(a, b);
  EXPECT_EQ(a[6] >> 4, 4);          // version 4
  EXPECT_EQ(a[8] & 0xC0, 0x80);     // RFC 4122 variant
}

}  // namespace
}  // namespace kelvo::common::disk::diskfs::partition::gpt
