#include "tools/kelvo-box/ntfs_map.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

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

  std::string tool(const std::string& command, const std::string& after = "") {
    std::string out;
    FILE* p = ::popen((command + " '" + image_ + "' " + after + " 2>/dev/null").c_str(), "r");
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

namespace {

// A file record of 1024 bytes as a volume of 4096-byte clusters holds it:
// the update sequence at 0x30, one attribute (the unnamed data) from 0x38,
// each sector's last two bytes moved into the sequence, then the attributes
// put, in order, at `extra` before the data.
struct handRecord {
  static constexpr size_t kSize = 1024, kData = 0x38;
  std::vector<uint8_t> b = std::vector<uint8_t>(kSize);

  void put(size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // runs: the mapping pairs' bytes; last: the data's last cluster.
  handRecord(std::vector<uint8_t> runs, uint64_t last, uint64_t size, uint64_t valid, std::vector<uint8_t> extra = {}) {
    std::memcpy(b.data(), "FILE", 4);
    put(0x04, 0x30, 2);  // update sequence: offset, count
    put(0x06, 3, 2);
    put(0x14, kData, 2);  // first attribute
    put(0x16, 1, 2);      // in use
    put(0x1C, kSize, 4);
    put(0x2C, 70, 4);  // its number
    std::copy(extra.begin(), extra.end(), b.begin() + kData);
    const size_t a = kData + extra.size(), length = (0x40 + runs.size() + 1 + 7) / 8 * 8;
    put(a, 0x80, 4);
    put(a + 4, length, 4);
    b[a + 8] = 1;  // non-resident, unnamed
    put(a + 0x18, last, 8);
    put(a + 0x20, 0x40, 2);
    put(a + 0x28, (last + 1) * 4096, 8);
    put(a + 0x30, size, 8);
    put(a + 0x38, valid, 8);
    std::copy(runs.begin(), runs.end(), b.begin() + a + 0x40);
    put(a + length, 0xFFFFFFFF, 4);
    put(0x18, a + length + 8, 4);
    put(0x30, 0x0707, 2);
    for (size_t i = 1; i < 3; ++i) {
      std::copy_n(b.begin() + i * 512 - 2, 2, b.begin() + 0x30 + 2 * i);
      put(i * 512 - 2, 0x0707, 2);
    }
  }
};

using R = box::DataRuns::Run;

// 8 clusters at 300, a hole of 4, 2 at 300 - 30, 3 at 270 + 0x1234: the
// steps one, two and a negative one byte long.
const std::vector<uint8_t> kRuns{0x21, 8, 0x2C, 0x01, 0x01, 4, 0x11, 2, 0xE2, 0x21, 3, 0x34, 0x12, 0};

}  // namespace

// The box's own reading of a file's record: the update sequence undone,
// the mapping pairs with holes and steps back, and every record it cannot
// read whole refused with the reason.
TEST(FileRecordTest, ReadsTheUnnamedDataOfAHandMadeRecord) {
  handRecord r(kRuns, 16, 16 * 4096 + 100, 5000);
  r.put(1022, 0xBEEF, 2);  // data under the sequence's mark
  r.put(0x34, 0xBEEF, 2);
  r.put(1022, 0x0707, 2);
  auto d = box::ParseFileRecord(r.b, 70, 4096, 10000);
  ASSERT_TRUE(d) << d.error()->Text();
  EXPECT_TRUE(d->found);
  EXPECT_EQ(d->size, 16u * 4096 + 100);
  EXPECT_EQ(d->validData, 5000u);
  const std::vector<std::tuple<uint64_t, uint64_t, bool>> want{
      {300, 8, false}, {0, 4, true}, {270, 2, false}, {270 + 0x1234, 3, false}};
  std::vector<std::tuple<uint64_t, uint64_t, bool>> got;
  for (const auto& x : d->runs) got.emplace_back(x.first, x.length, x.hole);
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.b[1022], 0xEF);  // put back in place
  EXPECT_EQ(r.b[1023], 0xBE);

  // An attribute list before the data: resident, one entry's room.
  std::vector<uint8_t> list(0x38);
  list[0] = 0x20;
  list[4] = 0x38;
  struct {
    const char* name;
    handRecord record;
    uint64_t number, clusters;
    std::string error;
  } rows[] = {
      {"torn", handRecord(kRuns, 16, 100, 100), 70, 10000,
       "the copy's file record 70's update sequence does not match at byte 1022"},
      {"another record's number", handRecord(kRuns, 16, 100, 100), 71, 10000,
       "the copy's file record 71 says it is number 70"},
      {"a run past the volume", handRecord(kRuns, 16, 100, 100), 70, 4932,
       "the copy's file record 70's unnamed data has a run past the volume's 4932 clusters"},
      {"runs short of the last cluster", handRecord(kRuns, 17, 100, 100), 70, 10000,
       "the copy's file record 70's runs of its unnamed data cover 17 clusters of its 18 allocated"},
      {"runs past the last cluster", handRecord(kRuns, 15, 100, 100), 70, 10000,
       "the copy's file record 70's runs of its unnamed data pass its 16 clusters allocated"},
      {"valid past its size", handRecord(kRuns, 16, 100, 101), 70, 10000,
       "the copy's file record 70's unnamed data is valid past its size"},
      {"data going on in another record", handRecord(kRuns, 16, 100, 100, list), 70, 10000, ""},
      {"an extension record", handRecord(kRuns, 16, 100, 100), 70, 10000,
       "the copy's file record 70 is an extension of file record 12"},
  };
  rows[0].record.put(1022, 0x0808, 2);
  // Its data's header names 17 clusters allocated, its runs end at the 16th.
  rows[6].record.put(handRecord::kData + list.size() + 0x28, 20 * 4096, 8);
  rows[6].error = "the copy's file record 70's unnamed data goes on in other records, not followed here";
  rows[7].record.put(0x20, 12, 6);
  for (auto& row : rows) {
    auto bad = box::ParseFileRecord(row.record.b, row.number, 4096, row.clusters);
    ASSERT_FALSE(bad) << row.name;
    EXPECT_EQ(bad.error()->Text(), row.error) << row.name;
  }
}

// istat's reading of a file's data is held against the record's: any
// cluster moved, a hole for a run, a valid data length or size of its own,
// or clusters the record does not have, is told with the first of them.
TEST(FileRecordTest, HoldsIstatsRunsAgainstTheRecord) {
  const box::DataRuns record{
      .found = true, .size = 10 * 4096, .validData = 5000, .runs = {R{300, 4}, R{0, 2, true}, R{270, 6}}};
  struct {
    const char* name;
    std::vector<R> runs;
    uint64_t size, valid;
    std::string error;  // none: the same
  } rows[] = {
      {"the same, split otherwise", {R{300, 2}, R{302, 2}, R{0, 2, true}, R{270, 4}}, 10 * 4096, 5000, ""},
      {"a run moved", {R{300, 4}, R{0, 2, true}, R{270, 1}, R{500, 3}}, 10 * 4096, 5000,
       "istat has cluster 7 of the data at cluster 500, the file record at cluster 271"},
      {"a hole for a run", {R{300, 4}, R{0, 3, true}, R{271, 1}}, 10 * 4096, 5000,
       "istat has cluster 6 of the data at a hole, the file record at cluster 270"},
      {"valid data of its own", record.runs, 10 * 4096, 4096,
       "istat gives the data 4096 bytes of valid data, the file record 5000"},
      {"a size of its own", record.runs, 11 * 4096, 5000, "istat gives the data 45056 bytes, the file record 40960"},
      {"past the record's runs", {R{300, 4}, R{0, 2, true}, R{270, 7}}, 10 * 4096, 5000,
       "istat lists cluster 12 of the data, the file record ends before it"},
  };
  for (const auto& row : rows) {
    const box::DataRuns listed{.found = true, .size = row.size, .validData = row.valid, .runs = row.runs};
    auto st = box::CheckAgainstRecord(listed, record);
    EXPECT_EQ(st ? "" : st.error()->Text(), row.error) << row.name;
  }
  EXPECT_FALSE(box::CheckAgainstRecord(box::DataRuns{}, record));
}

// On a volume mkntfs made, the box's reading of a record agrees with
// istat's, and a number past the table's records is refused.
TEST_F(NtfsMapTest, ReadsAFilesRecordAsIstatDoes) {
  auto map = box::ReadNtfsMap(image_, kLength);
  ASSERT_TRUE(map) << map.error()->Text();
  for (uint64_t number : {0, 2, 6, 8, 10}) {  // $MFT, $LogFile, $Bitmap, $BadClus, $UpCase
    auto record = box::ReadFileRecord(image_, *map, number);
    ASSERT_TRUE(record) << number << ": " << record.error()->Text();
    auto listed = box::ParseUnnamedData(tool("istat -r", std::to_string(number)), map->clusterSize, map->clusters);
    ASSERT_TRUE(listed) << number << ": " << listed.error()->Text();
    EXPECT_EQ(listed->found, number != 8) << number;  // $BadClus's unnamed data is resident
    auto same = box::CheckAgainstRecord(*listed, *record);
    EXPECT_TRUE(same) << number << ": " << same.error()->Text();
  }
  auto past = box::ReadFileRecord(image_, *map, map->records);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error()->Text(), "the copy's master file table holds " + std::to_string(map->records) +
                                      " file records, not number " + std::to_string(map->records));
}
