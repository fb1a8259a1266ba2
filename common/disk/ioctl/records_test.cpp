#include "common/disk/ioctl/records.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace kelvo::common::disk::ioctl {
namespace {

std::uint64_t at(std::span<const std::uint8_t> b, size_t off, size_t n) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= std::uint64_t{b[off + i]} << (8 * i);
  return v;
}

TEST(Records, LayoutsAtTheirOffsets) {
  // Geometry: media type at 8, bytes per sector at 20, size at 24.
  auto g = EncodeDiskGeometryEx({RemovableMedia, 4096, 0x123456789A});
  EXPECT_EQ(at(g, 8, 4), 11u);
  EXPECT_EQ(at(g, 20, 4), 4096u);
  EXPECT_EQ(at(g, 24, 8), 0x123456789Au);
  DiskGeometry gd;
  ASSERT_TRUE(DecodeDiskGeometryEx(g, gd));
  EXPECT_EQ(gd.BytesPerSector, 4096u);
  EXPECT_EQ(gd.DiskSize, 0x123456789A);
  EXPECT_FALSE(DecodeDiskGeometryEx(std::span(g).first(31), gd));

  // One extent: count at 0, disk number at 8, start at 16, length at 24.
  auto e = EncodeVolumeDiskExtents({1, 7, 1048576, 1 << 30});
  EXPECT_EQ(at(e, 0, 4), 1u);
  EXPECT_EQ(at(e, 8, 4), 7u);
  EXPECT_EQ(at(e, 16, 8), 1048576u);
  VolumeDiskExtent ed;
  ASSERT_TRUE(DecodeVolumeDiskExtents(e, ed));
  EXPECT_EQ(ed.DiskNumber, 7u);
  EXPECT_EQ(ed.StartingOffset, 1048576);
  EXPECT_EQ(ed.ExtentLength, 1 << 30);
  ASSERT_TRUE(DecodeVolumeDiskExtents(EncodeVolumeDiskExtents({1, 0, -4096, INT64_MIN}), ed));
  EXPECT_EQ(ed.StartingOffset, -4096);
  EXPECT_EQ(ed.ExtentLength, INT64_MIN);

  auto q = EncodeStoragePropertyQuery();
  EXPECT_EQ(q.size(), 12u);
  EXPECT_EQ(at(q, 0, 8), 0u);

  // Drive layout: style at 0, count at 4, signature or GUID at 8.
  DriveLayout mbr{PARTITION_STYLE_MBR, 4, 0x1abcd, {}};
  auto lb = EncodeDriveLayout(mbr);
  EXPECT_EQ(lb.size(), 19504u);
  EXPECT_EQ(at(lb, 8, 4), 0x1abcdu);
  DriveLayout back;
  ASSERT_TRUE(DecodeDriveLayout(lb, back));
  EXPECT_EQ(back.Signature, 0x1abcdu);
  EXPECT_EQ(back.PartitionCount, 4u);

  DriveLayout gpt{PARTITION_STYLE_GPT, 2, 0, {}};
  for (std::uint8_t i = 0; i < 16; ++i) gpt.GUID[i] = static_cast<std::uint8_t>(0xA0 + i);
  auto gb = EncodeDriveLayout(gpt);
  EXPECT_EQ(gb[8], 0xA0);
  EXPECT_EQ(gb[23], 0xAF);
  ASSERT_TRUE(DecodeDriveLayout(gb, back));
  EXPECT_EQ(back.PartitionStyle, PARTITION_STYLE_GPT);
  EXPECT_EQ(back.GUID, gpt.GUID);
  EXPECT_EQ(back.Signature, 0u);
  EXPECT_FALSE(DecodeDriveLayout(std::span(gb).first(47), back));
}

TEST(Records, DescriptorTexts) {
  auto d = EncodeStorageDeviceDescriptor({"  Kelvo   Disk  ", "SN1"});
  auto p = DecodeStorageDeviceDescriptor(d);
  EXPECT_EQ(p.ProductModel, "Kelvo Disk");
  EXPECT_EQ(p.ProductSerial, "SN1");

  // A zero offset, an offset past the buffer and a blank serial give empty
  // texts.
  std::vector<std::uint8_t> b(4096, 0);
  std::memcpy(b.data() + 100, "    ", 4);
  b[24] = 100;  // serial offset 100: only blanks
  b[16] = 0;    // product offset 0
  p = DecodeStorageDeviceDescriptor(b);
  EXPECT_EQ(p.ProductModel, "");
  EXPECT_EQ(p.ProductSerial, "");

  struct Case {
    std::string bytes;
    std::uint32_t offset;
    std::string want;
  };
  const Case cases[] = {
      {std::string("xx\tA  \n B\0tail", 14), 2, "A B"},
      {"xxABC", 2, "ABC"},  // no NUL: up to the end of the buffer
      {"xxABC", 5, ""},     // offset at the end
      {"xxABC", 4096, ""},
      {"xxABC", 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> buf(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(ansiStringAtOffset(buf, c.offset), c.want) << c.offset;
  }
}

}  // namespace
}  // namespace kelvo::common::disk::ioctl
