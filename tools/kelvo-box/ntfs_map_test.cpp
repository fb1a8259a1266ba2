#include "tools/kelvo-box/ntfs_map.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tools/kelvo-box/tsk_text.h"

namespace box = kelvo::tools::box;
namespace fs = std::filesystem;
namespace errs = kelvo::common::errs;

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

// A file record of 1024 bytes, number 70, as a volume of 4096-byte clusters
// holds it: the update sequence at 0x30, the attributes from 0x38 (extra
// ones first, then the unnamed data from its cluster first to its last),
// each sector's last two bytes moved into the sequence.
struct handRecord {
  static constexpr size_t kSize = 1024, kAttributes = 0x38;
  std::vector<uint8_t> b = std::vector<uint8_t>(kSize);
  size_t data = 0;  // the unnamed data's offset

  void put(size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // runs: the mapping pairs' bytes.
  handRecord(std::vector<uint8_t> runs, uint64_t last, uint64_t size, uint64_t valid, std::vector<uint8_t> extra = {},
             uint64_t first = 0) {
    std::memcpy(b.data(), "FILE", 4);
    put(0x04, 0x30, 2);  // update sequence: offset, count
    put(0x06, 3, 2);
    put(0x14, kAttributes, 2);
    put(0x16, 1, 2);  // in use
    put(0x1C, kSize, 4);
    put(0x2C, 70, 4);  // its number
    std::copy(extra.begin(), extra.end(), b.begin() + kAttributes);
    data = kAttributes + extra.size();
    const size_t length = (0x40 + runs.size() + 1 + 7) / 8 * 8;
    put(data, 0x80, 4);
    put(data + 4, length, 4);
    b[data + 8] = 1;  // non-resident, unnamed
    put(data + 0x10, first, 8);
    put(data + 0x18, last, 8);
    put(data + 0x20, 0x40, 2);
    put(data + 0x28, (last + 1) * 4096, 8);
    put(data + 0x30, size, 8);
    put(data + 0x38, valid, 8);
    std::copy(runs.begin(), runs.end(), b.begin() + static_cast<ptrdiff_t>(data) + 0x40);
    put(data + length, 0xFFFFFFFF, 4);
    put(0x18, data + length + 8, 4);
  }
  // The update sequence put in: what the volume holds.
  std::vector<uint8_t> Sealed() const {
    handRecord r = *this;
    r.put(0x30, 0x0707, 2);
    for (size_t i = 1; i < 3; ++i) {
      std::copy_n(r.b.begin() + static_cast<ptrdiff_t>(i * 512 - 2), 2,
                  r.b.begin() + 0x30 + static_cast<ptrdiff_t>(2 * i));
      r.put(i * 512 - 2, 0x0707, 2);
    }
    return r.b;
  }
};

// A volume of 10000 clusters whose master file table of 100 records lies
// at clusters 1 to 25, in memory: where other records are read from.
struct handVolume {
  box::NtfsMap map{.clusterSize = 4096, .clusters = 10000, .recordSize = 1024, .records = 100, .table = {{1, 25}}};
  std::vector<uint8_t> bytes = std::vector<uint8_t>(26 * 4096);

  void Put(uint64_t number, const handRecord& r) {
    const auto sealed = r.Sealed();
    std::copy(sealed.begin(), sealed.end(), bytes.begin() + static_cast<ptrdiff_t>(4096 + number * 1024));
  }
  box::VolumeReader Reader() {
    return [this](uint64_t off, std::span<uint8_t> buf) -> errs::Status {
      if (off > bytes.size() || buf.size() > bytes.size() - off) return std::unexpected(errs::Plain("past the end"));
      std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(off), buf.size(), buf.begin());
      return {};
    };
  }
};

using R = box::DataRuns::Run;
using runs = std::vector<std::tuple<uint64_t, uint64_t, bool>>;

runs runsOf(const box::DataRuns& d) {
  runs out;
  for (const auto& x : d.runs) out.emplace_back(x.first, x.length, x.hole);
  return out;
}

// 8 clusters at 300, a hole of 4, 2 at 300 - 30, 3 at 270 + 0x1234: the
// steps one, two and a negative one byte long.
const std::vector<uint8_t> kRuns{0x21, 8, 0x2C, 0x01, 0x01, 4, 0x11, 2, 0xE2, 0x21, 3, 0x34, 0x12, 0};
const runs kWant{{300, 8, false}, {0, 4, true}, {270, 2, false}, {270 + 0x1234, 3, false}};

// A resident attribute list of the unnamed data's pieces: (first cluster,
// record); then of the names in the records names holds.
std::vector<uint8_t> attributeList(std::vector<std::pair<uint64_t, uint64_t>> pieces,
                                   const std::vector<uint64_t>& names = {}) {
  const size_t data = pieces.size();
  for (uint64_t n : names) pieces.emplace_back(0, n);
  std::vector<uint8_t> a(0x18 + 0x20 * pieces.size());
  auto put = [&](size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) a[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 0x20, 4);
  put(4, a.size(), 4);
  put(0x10, 0x20 * pieces.size(), 4);
  put(0x14, 0x18, 2);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const size_t e = 0x18 + 0x20 * i;
    put(e, i < data ? 0x80 : 0x30, 4);
    put(e + 4, 0x20, 2);
    put(e + 7, 0x1A, 1);
    put(e + 8, pieces[i].first, 8);
    put(e + 0x10, pieces[i].second | uint64_t{1} << 48, 8);  // sequence number 1
  }
  return a;
}

// A resident $FILE_NAME of name in the folder of record parent; its value
// claims length characters of name when given.
std::vector<uint8_t> fileName(uint64_t parent, std::u16string name, std::optional<uint8_t> length = {}) {
  const size_t value = 0x42 + 2 * name.size();
  std::vector<uint8_t> a((0x18 + value + 7) / 8 * 8);
  auto put = [&](size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) a[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 0x30, 4);
  put(4, a.size(), 4);
  put(0x10, value, 4);
  put(0x14, 0x18, 2);
  put(0x18, parent | uint64_t{1} << 48, 8);
  a[0x18 + 0x40] = length.value_or(static_cast<uint8_t>(name.size()));
  a[0x18 + 0x41] = 1;  // the Win32 space
  for (size_t i = 0; i < name.size(); ++i) put(0x18 + 0x42 + 2 * i, name[i], 2);
  return a;
}

std::vector<uint8_t> joined(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string namesOf(const std::vector<box::FileName>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n.name + " in " + std::to_string(n.parent);
  return out;
}

}  // namespace

// A file's names as its record holds them, with the folder of each: a
// short name and a hard link beside the name, one in a record the
// attribute list names; a name the box cannot read whole is refused.
TEST(FileRecordTest, ReadsTheNamesOfAHandMadeRecord) {
  handVolume v;
  handRecord extension({0x21, 3, 0x00, 0x10, 0}, 19, 0, 0, fileName(9, u"linked \u00e9"), 17);
  extension.put(0x2C, 71, 4);
  extension.put(0x20, 70, 6);
  v.Put(71, extension);
  struct {
    const char* name;
    std::vector<uint8_t> extra;
    std::string want;  // the names, or the error
  } rows[] = {
      {"a name", fileName(5, u"pagefile.sys"), "pagefile.sys in 5"},
      {"a short name and a hard link", joined({fileName(5, u"Long name.sys"), fileName(5, u"LONGNA~1.SYS"),
                                               fileName(7, u"link.sys")}),
       "Long name.sys in 5, LONGNA~1.SYS in 5, link.sys in 7"},
      {"a name in another record", joined({fileName(5, u"here"), attributeList({{0, 70}}, {71})}),
       "here in 5, linked \u00e9 in 9"},
      {"none", {}, ""},
      {"a name longer than its value", fileName(5, u"pagefile.sys", 40),
       "the copy's file record 70's name is not understood"},
  };
  for (const auto& row : rows) {
    auto bytes = handRecord(kRuns, 16, 100, 100, row.extra).Sealed();
    auto names = box::ParseFileNames(bytes, 70, v.map, v.Reader());
    EXPECT_EQ(names ? namesOf(*names) : names.error()->Text(), row.want) << row.name;
  }
}

// The box's own reading of a file's record: the update sequence undone,
// the mapping pairs with holes and steps back, pieces of the data in other
// records that its attribute list names, and every record it cannot read
// whole refused with the reason.
TEST(FileRecordTest, ReadsTheUnnamedDataOfAHandMadeRecord) {
  handVolume v;
  handRecord r(kRuns, 16, 16 * 4096 + 100, 5000);
  r.put(1022, 0xBEEF, 2);  // data under the sequence's mark
  auto sealed = r.Sealed();
  auto d = box::ParseFileRecord(sealed, 70, v.map, v.Reader());
  ASSERT_TRUE(d) << d.error()->Text();
  EXPECT_TRUE(d->found);
  EXPECT_EQ(d->size, 16u * 4096 + 100);
  EXPECT_EQ(d->validData, 5000u);
  EXPECT_EQ(runsOf(*d), kWant);
  EXPECT_EQ(sealed[1022], 0xEF);  // put back in place
  EXPECT_EQ(sealed[1023], 0xBE);

  // The data's clusters from 17 on, 3 at 4096, in record 71.
  handRecord withList(kRuns, 16, 19 * 4096, 19 * 4096, attributeList({{0, 70}, {17, 71}}));
  withList.put(withList.data + 0x28, 20 * 4096, 8);
  handRecord extension({0x21, 3, 0x00, 0x10, 0}, 19, 0, 0, {}, 17);
  extension.put(0x2C, 71, 4);
  extension.put(0x20, 70, 6);
  v.Put(71, extension);
  sealed = withList.Sealed();
  d = box::ParseFileRecord(sealed, 70, v.map, v.Reader());
  ASSERT_TRUE(d) << d.error()->Text();
  runs want = kWant;
  want.emplace_back(4096, 3, false);
  EXPECT_EQ(runsOf(*d), want);
  EXPECT_EQ(d->size, 19u * 4096);

  struct {
    const char* name;
    handRecord record;
    uint64_t number;
    std::string error;
  } rows[] = {
      {"torn", r, 70, "the copy's file record 70's update sequence does not match at byte 1022"},
      {"another record's number", r, 71, "the copy's file record 71 says it is number 70"},
      {"a run past the volume", handRecord({0x21, 8, 0x10, 0x27, 0}, 7, 100, 100), 70,
       "the copy's file record 70's unnamed data has a run past the volume's 10000 clusters"},
      {"runs short of the last cluster", handRecord(kRuns, 17, 100, 100), 70,
       "the copy's file record 70's unnamed data's runs cover 17 clusters of its 18"},
      {"runs past the last cluster", handRecord(kRuns, 15, 100, 100), 70,
       "the copy's file record 70's unnamed data's runs pass its cluster 15"},
      {"valid past its size", handRecord(kRuns, 16, 100, 101), 70,
       "the copy's file record 70's unnamed data is valid past its size"},
      {"an extension record", r, 70, "the copy's file record 70 is an extension of file record 12"},
      {"a piece of the data missing", handRecord(kRuns, 16, 100, 100, attributeList({{0, 70}, {18, 71}})), 70,
       "the copy's file record 70's unnamed data has no piece from its cluster 17"},
      {"a piece of another file's", withList, 70, "the copy's file record 71 is not an extension of file record 70"},
  };
  // Its data's header names 20 clusters allocated, its runs end at the 17th.
  rows[7].record.put(rows[7].record.data + 0x28, 20 * 4096, 8);
  rows[6].record.put(0x20, 12, 6);
  for (auto& row : rows) {
    auto bytes = row.record.Sealed();
    if (std::string(row.name) == "torn") bytes[1022] ^= 1;
    handVolume other;
    other.Put(71, extension);
    if (std::string(row.name) == "a piece of the data missing") {
      handRecord moved = extension;
      moved.put(moved.data + 0x10, 18, 8);
      other.Put(71, moved);
    }
    if (std::string(row.name) == "a piece of another file's") {
      handRecord foreign = extension;
      foreign.put(0x20, 69, 6);
      other.Put(71, foreign);
    }
    auto bad = box::ParseFileRecord(bytes, row.number, other.map, other.Reader());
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
  const std::map<uint64_t, std::string> names{{0, "$MFT"}, {2, "$LogFile"}, {6, "$Bitmap"}, {8, "$BadClus"},
                                               {10, "$UpCase"}};
  for (const auto& [number, name] : names) {
    auto named = box::ReadFileNames(image_, *map, number);
    ASSERT_TRUE(named) << number << ": " << named.error()->Text();
    EXPECT_EQ(namesOf(*named), name + " in 5");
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
