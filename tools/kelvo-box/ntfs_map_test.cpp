#include "tools/kelvo-box/ntfs_map.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/kelvo-box/tsk_text.h"

namespace box = kelvo::tools::box;
namespace fs = std::filesystem;

namespace {

// A volume of 4 MiB as mkntfs formats it: clusters of 4096 bytes, the
// master file table at cluster 4, records of 1024 bytes.
class NtfsMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = ::testing::TempDir() + "ntfsmapXXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    image_ = (dir_ / "v.img").string();
    std::ofstream(image_).close();
    fs::resize_file(image_, kLength);
    ASSERT_EQ(std::system(("mkntfs -F -Q -q -s 512 -c 4096 '" + image_ + "' >/dev/null 2>&1").c_str()), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string tool(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " '" + image_ + "' 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  static constexpr uint64_t kLength = 4 << 20;
  fs::path dir_;
  std::string image_;
};

}  // namespace

// The box's own reading agrees with The Sleuth Kit's on an intact volume,
// and tells each answer that leaves a cluster in use out, or lists one too
// many, from it.
TEST_F(NtfsMapTest, HoldsTheToolsAnswersAgainstTheBootSectorAndBitmap) {
  auto map = box::ReadNtfsMap(image_, kLength);
  ASSERT_TRUE(map) << map.error()->Text();
  EXPECT_EQ(map->clusterSize, 4096u);
  EXPECT_EQ(map->clusters, 1023u);  // the last sector holds the backup boot sector
  auto size = box::ParseClusterSize(tool("fsstat"));
  ASSERT_TRUE(size) << size.error()->Text();
  auto listed = box::ParseAllocated(tool("blkls -l -a"), map->clusters);
  ASSERT_TRUE(listed) << listed.error()->Text();
  EXPECT_GT(listed->size(), 100u);
  EXPECT_TRUE(box::CheckAgainstMap(*map, *size, *listed));

  uint64_t free = 0;
  while (map->InUse(free)) ++free;
  struct {
    const char* name;
    uint64_t clusterSize;
    std::vector<uint64_t> listed;
    std::string error;
  } rows[] = {
      {"cluster size of 512", 512, *listed, "fsstat's cluster size 512 is not the boot sector's 4096"},
      {"cut short", 4096, {listed->begin(), listed->end() - 5},
       "blkls lists " + std::to_string(listed->size() - 5) + " clusters in use, the volume's bitmap " +
           std::to_string(listed->size())},
      {"a free cluster for one in use", 4096, *listed,
       "blkls lists cluster " + std::to_string(free) + " in use, the volume's bitmap has it free"},
      {"out of order", 4096, *listed, "blkls lists cluster 0 after cluster 1"},
  };
  rows[2].listed.back() = free;
  std::sort(rows[2].listed.begin(), rows[2].listed.end());
  std::swap(rows[3].listed[0], rows[3].listed[1]);
  for (const auto& r : rows) {
    auto st = box::CheckAgainstMap(*map, r.clusterSize, r.listed);
    ASSERT_FALSE(st) << r.name;
    EXPECT_EQ(st.error()->Text(), r.error) << r.name;
  }
}

// A copy whose boot sector or bitmap is not read whole gives no map.
TEST_F(NtfsMapTest, FailsOnACopyItCannotReadWhole) {
  std::string bytes;
  {
    std::ifstream in(image_, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(bytes.size(), kLength);
  constexpr size_t kBitmapRecord = 4 * 4096 + 6 * 1024, kBitmapRun = kBitmapRecord + 0x140;
  struct {
    const char* name;
    size_t at;
    std::string put;
    uint64_t length;
    std::string error;
  } rows[] = {
      {"no NTFS signature", 3, "FAT32   ", kLength, "the copy's boot sector is not an NTFS boot sector"},
      {"no sectors per cluster", 0x0D, std::string(1, '\0'), kLength,
       "the copy's boot sector gives 512 bytes per sector and 0 sectors per cluster"},
      {"more sectors than the copy holds", 0x28 + 2, std::string(1, '\x01'), kLength,
       "the copy's boot sector's 9215 clusters of 4096 bytes do not fit its 4194304 bytes"},
      {"a copy cut short", 0, "", kLength / 2,
       "the copy's boot sector's 1023 clusters of 4096 bytes do not fit its 2097152 bytes"},
      {"the bitmap's record torn", kBitmapRecord + 510, "\x77\x77", kLength,
       "the copy's file record 6's update sequence does not match at byte 510"},
      {"the bitmap's run moved past the volume", kBitmapRun + 2, std::string("\x00\x04", 2), kLength,
       "the copy's file record 6's unnamed data has a run past the volume's 1023 clusters"},
  };
  // The bitmap's one run: a cluster at a 2-byte cluster number, 0x0087.
  ASSERT_EQ(bytes.substr(kBitmapRun, 4), std::string("\x21\x01\x87\x00", 4));
  for (const auto& r : rows) {
    std::string changed = bytes;
    changed.replace(r.at, r.put.size(), r.put);
    std::ofstream(image_, std::ios::binary | std::ios::trunc) << changed;
    auto map = box::ReadNtfsMap(image_, r.length);
    ASSERT_FALSE(map) << r.name;
    EXPECT_EQ(map.error()->Text(), r.error) << r.name;
  }
}
