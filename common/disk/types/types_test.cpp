#include "common/disk/types/types.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelvo::common::disk::types {
namespace {

TEST(ShallowestMountPoint, PicksFewestComponents) {
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  };
  const Case cases[] = {
      {{"C:\\mnt\\data\\", "D:\\"}, "D:\\"},
      {{"D:\\", "C:\\"}, "D:\\"},
      {{"", "mnt\\data"}, ""},
      {{}, ""},
      {{"C:mnt"}, ""},  // a drive but no leading backslash: relative
      // Cleaning counts what the path names, not how it is spelled.
      {{"C:\\a\\b\\..\\..\\x\\", "D:\\m\\n\\"}, "C:\\a\\b\\..\\..\\x\\"},
      {{"E:\\\\deep\\\\\\", "F:\\a\\b"}, "E:\\\\deep\\\\\\"},
      {{"\\\\?\\Volume{1b3a}\\", "C:\\a\\b\\c\\d\\"}, "\\\\?\\Volume{1b3a}\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShallowestMountPoint(c.paths), c.want) << ::testing::PrintToString(c.paths);
}

TEST(CleanWindowsPath, Lexical) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"C:\\", "C:\\"},       {"C:\\a\\.\\b\\", "C:\\a\\b"},   {"C:/a//b", "C:\\a\\b"},
      {"C:\\..\\a", "C:\\a"}, {"a\\..\\..\\b", "..\\b"},       {"\\\\host\\share\\x\\..", "\\\\host\\share\\"},
      {"C:", "C:."},          {"\\\\?\\Volume{9}\\a\\", "\\\\?\\Volume{9}\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanWindowsPath(c.in), c.want) << c.in;
}

TEST(VolumeInfo, PrimaryPositionFallsBackWithoutExtents) {
  VolumeInfo v;
  v.PhysicalDiskNumber = -1;
  v.StartExtentBytePosition = -1;
  EXPECT_FALSE(v.IsSpanned());
  EXPECT_EQ(v.PrimaryDiskNumber(), -1);
  EXPECT_EQ(v.PrimaryStartPosition(), -1);

  v.DiskExtents = {std::make_shared<DiskExtent>(DiskExtent{3, 1048576, 10}),
                   std::make_shared<DiskExtent>(DiskExtent{4, 2048, 10})};
  EXPECT_TRUE(v.IsSpanned());
  EXPECT_EQ(v.PrimaryDiskNumber(), 3);
  EXPECT_EQ(v.PrimaryStartPosition(), 1048576);
}

TEST(DiskInfo, CloneSharesPartitionRecords) {
  auto d = std::make_shared<DiskInfo>();
  d->Serial = "1abcd";
  auto p = std::make_shared<PartitionInfo>();
  p->PartitionNumber = 1;
  p->Disk = d;
  d->Partitions.push_back(p);

  auto c = d->Clone();
  c->Partitions[0]->LengthBytes = 4096;
  c->Serial = "other";
  EXPECT_EQ(d->Partitions[0]->LengthBytes, 4096);
  EXPECT_EQ(d->Serial, "1abcd");
  EXPECT_EQ(c->Partitions[0]->Disk.lock(), d);
}

TEST(JSON, FieldOrderWithoutDiskReference) {
  auto d = std::make_shared<DiskInfo>();
  auto p = std::make_shared<PartitionInfo>();
  p->Disk = d;
  p->PartitionRole = PartitionRoleLogical;
  d->Partitions.push_back(p);
  d->PartitionLayout = PartitionLayoutMBR;

  auto pj = nlohmann::ordered_json::parse(p->JSON());
  EXPECT_FALSE(pj.contains("Disk"));
  EXPECT_EQ(pj["PartitionRole"], "logical");
  std::vector<std::string> keys;
  for (auto& [k, v] : pj.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"PhysicalDiskNumber", "PartitionCode", "PartitionType", "PartitionName",
                                            "PartitionRole", "StartBytePosition", "PartitionDataBytePosition",
                                            "LengthBytes", "GUID", "Bootable", "PartitionNumber", "VGName"}));

  auto dj = nlohmann::ordered_json::parse(d->JSON());
  EXPECT_EQ(dj["PartitionLayout"], "MBR");
  EXPECT_FALSE(dj["Partitions"][0].contains("Disk"));
  EXPECT_EQ(dj.begin().key(), "PhysicalDiskNumber");

  VolumeInfo v;
  auto vj = nlohmann::ordered_json::parse(v.JSON());
  EXPECT_EQ(vj.size(), 36u);
  EXPECT_EQ(vj.begin().key(), "RootPath");
}

// Labels, serials and names come from the machine: bytes that are not UTF-8
// become U+FFFD instead of failing the encoding.
TEST(JSON, BytesThatAreNotUTF8AreReplaced) {
  const std::string bad = "Data\xff\xfe";
  const std::string replaced = "Data\xEF\xBF\xBD\xEF\xBF\xBD";
  auto p = std::make_shared<PartitionInfo>();
  p->PartitionName = bad;
  DiskInfo d;
  d.Serial = bad;
  d.Partitions.push_back(p);
  VolumeInfo v;
  v.Name = bad;
  std::string pj, dj, vj;
  ASSERT_NO_THROW(pj = p->JSON());
  ASSERT_NO_THROW(dj = d.JSON());
  ASSERT_NO_THROW(vj = v.JSON());
  EXPECT_EQ(nlohmann::ordered_json::parse(pj)["PartitionName"], replaced);
  EXPECT_EQ(nlohmann::ordered_json::parse(dj)["Serial"], replaced);
  EXPECT_EQ(nlohmann::ordered_json::parse(vj)["Name"], replaced);
}

TEST(GPTPartitionCode, TypeTable) {
  struct Case {
    std::string type;
    std::int32_t code;
  };
  const Case cases[] = {
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0},   // basic data: 0, not 7
      {"AF9B60A0-1431-4F62-BC68-3311714A69AD", 0x42},
      {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", 0x42},
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0xEF},
      {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", 0x27},
      {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", 0x82},
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", 0x83},
      {"BC13C2FF-59E6-4262-A352-B275FD6F7172", 0x85},
      {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", 0},  // lower case matches nothing
      {"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GPTPartitionCode(c.type), c.code) << c.type;
}

}  // namespace
}  // namespace kelvo::common::disk::types
