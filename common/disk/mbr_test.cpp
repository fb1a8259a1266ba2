#include "common/disk/mbr.h"

#include <gtest/gtest.h>

#include "common/disk/diskfs/partition/gpt/gpt.h"
#include "common/disk/testing/image.h"

namespace kelvo::common::disk {
namespace {

using testing::Image;
namespace dt = kelvo::common::disk::testing;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kMiB = 1 << 20;

std::string errText(const errs::Err& e) { return diskfs::util::ErrText(e); }

void sfdisk(const Image& img, const std::string& script) {
  auto r = dt::Run("printf '" + script + "' | sfdisk --no-reread --no-tell-kernel -q " + img.Path());
  ASSERT_EQ(r.status, 0) << r.output;
}

// One 16-byte entry.
Bytes entry(std::uint8_t status, std::uint8_t type, std::uint32_t start, std::uint32_t size) {
  Bytes e(16, 0);
  e[0] = status;
  e[4] = type;
  for (size_t i = 0; i < 4; ++i) {
    e[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
    e[12 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  return e;
}

// A boot sector with up to four entries and a signature.
Bytes sector(std::uint32_t signature, std::initializer_list<Bytes> entries) {
  Bytes s(512, 0);
  for (size_t i = 0; i < 4; ++i) s[440 + i] = static_cast<std::uint8_t>(signature >> (8 * i));
  size_t at = 446;
  for (const auto& e : entries) {
    std::copy(e.begin(), e.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
    at += 16;
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

TEST(PartitionRead, SfdiskImageWithExtendedChain) {
  Image img(32 * kMiB);
  sfdisk(img,
         "label: dos\\nlabel-id: 0x1abcd\\nunit: sectors\\n\\n"
         "start=2048, size=8192, type=7, bootable\\n"
         "start=10240, size=40960, type=f\\n"
         "start=12288, size=4096, type=83\\n"
         "start=18432, size=4096, type=7\\n"
         "start=26624, size=2048, type=83\\n");
  auto read = partitionRead(img.File(), 512, 512);
  ASSERT_TRUE(read) << errText(read.error());
  ASSERT_EQ((*read)->Type(), "mbr");
  auto& t = static_cast<Table&>(**read);
  EXPECT_EQ(t.UUID(), "1abcd");
  ASSERT_EQ(t.Partitions.size(), 4u);
  const struct {
    std::string uuid;
    bool bootable;
    std::uint8_t type;
    std::int64_t start, size;
  } want[] = {{"1abcd-01", true, 7, 1 * kMiB, 4 * kMiB},
              {"1abcd-02", false, 15, 5 * kMiB, 20 * kMiB},
              {"1abcd-03", false, 0, 0, 0},
              {"1abcd-04", false, 0, 0, 0}};
  for (size_t i = 0; i < 4; ++i) {
    const auto& p = *t.Partitions[i];
    EXPECT_EQ(p.UUID(), want[i].uuid);
    EXPECT_EQ(p.Number, static_cast<int>(i + 1));
    EXPECT_EQ(p.IsBootable(), want[i].bootable);
    EXPECT_EQ(p.Type, want[i].type);
    EXPECT_EQ(p.GetStart(), want[i].start);
    EXPECT_EQ(p.GetSize(), want[i].size);
  }

  auto disk = std::make_shared<types::DiskInfo>();
  disk->PhysicalDiskNumber = 3;
  disk->LogicalBlockSize = disk->PhysicalBlockSize = 512;
  ASSERT_TRUE(addExtendedPartitions(img.File(), *t.Partitions[1], disk));
  ASSERT_EQ(disk->Partitions.size(), 3u);
  const struct {
    std::int64_t data, length;
    int code;
  } logical[] = {{12288 * 512, 4096 * 512, 0x83}, {18432 * 512, 4096 * 512, 7}, {26624 * 512, 2048 * 512, 0x83}};
  std::int64_t previousEnd = 10240 * 512 - 1;
  for (size_t i = 0; i < 3; ++i) {
    const auto& p = *disk->Partitions[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p.PartitionNumber, 5 + i);
    EXPECT_EQ(p.PartitionRole, types::PartitionRoleLogical);
    EXPECT_EQ(p.PartitionDataBytePosition, logical[i].data);
    EXPECT_EQ(p.LengthBytes, logical[i].length);
    EXPECT_EQ(p.PartitionCode, logical[i].code);
    EXPECT_EQ(p.PartitionType, std::to_string(logical[i].code));
    EXPECT_EQ(p.PhysicalDiskNumber, 3u);
    EXPECT_EQ(p.GUID, "");
    EXPECT_FALSE(p.Bootable);
    EXPECT_EQ(p.Disk.lock(), disk);
    // The describing EBR lies between the previous partition and the data.
    EXPECT_GT(p.StartBytePosition, previousEnd);
    EXPECT_LT(p.StartBytePosition, p.PartitionDataBytePosition);
    previousEnd = p.PartitionDataBytePosition + p.LengthBytes - 1;
  }
  EXPECT_EQ(disk->Partitions[0]->StartBytePosition, 10240 * 512);
}

TEST(TableFromBytes, SectorsAndEntries) {
  struct Case {
    std::string name;
    Bytes sector;
    std::string wantErr;
    std::string wantUUID, wantSlot1;
  };
  Bytes badSig = sector(1, {});
  badSig[511] = 0x00;
  const Case cases[] = {
      {"bad signature", badSig, "invalid MBR Signature [85 0]", "", ""},
      {"status 0x01 in slot 3", sector(1, {entry(0, 7, 1, 1), entry(0, 7, 2, 1), entry(0x01, 7, 3, 1)}),
       "error reading partition entry 2: invalid partition", "", ""},
      {"signature 0", sector(0, {}), "", "0", "0-01"},
      {"eight digits", sector(0xDEADBEEF, {}), "", "deadbeef", "deadbeef-01"},
      {"short", Bytes(511, 0), "data for partition was 511 bytes instead of expected 512", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = tableFromBytes(c.sector, 512, 512);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(errText(t.error()), c.wantErr);
      continue;
    }
    ASSERT_TRUE(t);
    EXPECT_EQ(t->UUID(), c.wantUUID);
    EXPECT_EQ(t->Partitions[0]->UUID(), c.wantSlot1);
    EXPECT_EQ(t->Partitions[3]->UUID(), c.wantUUID + "-04");
  }

  // A table read without a sector size counts in 512-byte sectors.
  auto p = partitionFromBytes(entry(0x80, 7, 2048, 8), 0, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->GetStart(), 1048576);
  EXPECT_EQ((*p)->GetSize(), 4096);
  EXPECT_EQ((*p)->sectorSizes(), std::make_pair(512, 512));
  auto small = partitionFromBytes(Bytes(15, 0), 512, 512);
  ASSERT_FALSE(small);
  EXPECT_EQ(errText(small.error()), "data for partition was 15 bytes instead of expected 16");

  Image img(4096);
  auto r = mbrRead(img.File(), 0, 256, 256);
  ASSERT_FALSE(r);
  EXPECT_EQ(errText(r.error()), "logical block size 256 bytes has to be greater than the mbr size 512 bytes");
  r = mbrRead(img.File(), 4000, 512, 512);
  ASSERT_FALSE(r);
  EXPECT_EQ(errText(r.error()), "read only 96 bytes of MBR from file instead of expected 512");
}

TEST(PartitionRead, ChoosesTheTableKind) {
  struct Case {
    std::string name;
    std::function<void(Image&)> setup;
    std::string want;  // "mbr", "gpt" or the error text
  };
  Image gptImage(8 * kMiB);
  auto made = dt::Run("sgdisk -o -n 1:2048:+1M " + gptImage.Path());
  ASSERT_EQ(made.status, 0) << made.output;
  auto gpt = [&](Image& img) { img.WriteBytes(0, gptImage.ReadBytes(0, 8 * kMiB)); };
  const Case cases[] = {
      {"GPT", gpt, "gpt"},
      {"GPT with a flipped header byte",
       [&](Image& img) {
         gpt(img);
         auto b = img.ReadBytes(512 + 60, 1);
         b[0] ^= 0x01;
         img.WriteBytes(512 + 60, b);
       },
       "unknown disk partition type"},
      {"protective entry, no GPT", [](Image& img) { img.WriteBytes(0, sector(1, {entry(0, 0xEE, 1, 100)})); },
       "unknown disk partition type"},
      {"protective entry only in slot 2",
       [](Image& img) { img.WriteBytes(0, sector(1, {entry(0, 7, 2048, 100), entry(0, 0xEE, 1, 100)})); }, "mbr"},
      // A hybrid table whose protective entry is not the first: the disk is
      // an MBR disk, as Windows reads it, even with a valid GPT behind it.
      {"hybrid, protective entry in slot 2, GPT behind it",
       [&](Image& img) {
         gpt(img);
         auto b = sector(1, {entry(0, 7, 2048, 2048), entry(0, 0xEE, 1, 2047)});
         img.WriteBytes(446, Bytes(b.begin() + 446, b.end()));
       },
       "mbr"},
      {"GPT behind an unreadable MBR",
       [&](Image& img) {
         gpt(img);
         img.WriteBytes(510, {0x55, 0x00});
       },
       "gpt"},
      {"blank disk", [](Image&) {}, "unknown disk partition type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(8 * kMiB);
    c.setup(img);
    auto t = partitionRead(img.File(), 512, 512);
    if (c.want == "mbr" || c.want == "gpt") {
      ASSERT_TRUE(t) << errText(t.error());
      EXPECT_EQ((*t)->Type(), c.want);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(errText(t.error()), c.want);
    }
  }

  // The disk form keeps the table.
  Image img(8 * kMiB);
  gpt(img);
  diskfs::disk::Disk d;
  d.File = std::shared_ptr<diskfs::util::File>(&img.File(), [](diskfs::util::File*) {});
  d.LogicalBlocksize = d.PhysicalBlocksize = 512;
  auto t = getPartitionTable(d);
  ASSERT_TRUE(t);
  EXPECT_EQ(d.Table, *t);
  EXPECT_EQ(d.Table->GetPartitions().size(), 1u);
}

TEST(ExtendedChain, WalkIsBounded) {
  // Extended partition at sector 100; EBRs placed by hand.
  auto ext = partitionFromBytes(entry(0, 0x0F, 100, 1000), 512, 512);
  ASSERT_TRUE(ext);
  auto newDisk = [] {
    auto d = std::make_shared<types::DiskInfo>();
    d->LogicalBlockSize = d->PhysicalBlockSize = 512;
    return d;
  };

  {
    SCOPED_TRACE("three EBRs, the second empty");
    Image img(1 * kMiB);
    img.WriteBytes(100 * 512, sector(0, {entry(0, 0x83, 10, 20), entry(0, 5, 50, 100)}));
    img.WriteBytes(150 * 512, sector(0, {Bytes(16, 0), entry(0, 5, 300, 100)}));
    img.WriteBytes(400 * 512, sector(0, {entry(0, 7, 10, 40)}));
    auto d = newDisk();
    ASSERT_TRUE(addExtendedPartitions(img.File(), **ext, d));
    ASSERT_EQ(d->Partitions.size(), 2u);
    EXPECT_EQ(d->Partitions[0]->PartitionNumber, 5u);
    EXPECT_EQ(d->Partitions[0]->StartBytePosition, 100 * 512);
    EXPECT_EQ(d->Partitions[0]->PartitionDataBytePosition, 110 * 512);
    EXPECT_EQ(d->Partitions[1]->PartitionNumber, 6u);
    EXPECT_EQ(d->Partitions[1]->StartBytePosition, 400 * 512);
    EXPECT_EQ(d->Partitions[1]->PartitionDataBytePosition, 410 * 512);
    EXPECT_EQ(d->Partitions[1]->LengthBytes, 40 * 512);
  }
  {
    SCOPED_TRACE("a link back to the first EBR");
    Image img(1 * kMiB);
    img.WriteBytes(100 * 512, sector(0, {entry(0, 0x83, 10, 20), entry(0, 5, 50, 100)}));
    img.WriteBytes(150 * 512, sector(0, {entry(0, 0x83, 10, 20), entry(0, 5, 0, 100)}));
    auto d = newDisk();
    auto s = addExtendedPartitions(img.File(), **ext, d);
    ASSERT_FALSE(s);
    auto e = errs::Nearest(s.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message(), "extended partition chain did not terminate");
    EXPECT_EQ(e->Fields().at("max_logical_partitions").Text(), "128");
    // The walk ends at the record read before: each logical partition once.
    ASSERT_EQ(d->Partitions.size(), 2u);
    EXPECT_EQ(d->Partitions[1]->StartBytePosition, 150 * 512);
  }
  {
    SCOPED_TRACE("more records than logical partitions may be");
    Image img(1 * kMiB);
    for (int k = 0; k < 130; ++k) {
      img.WriteBytes((100 + 2 * k) * 512,
                     sector(0, {entry(0, 0x83, 1, 1), entry(0, 5, static_cast<std::uint32_t>(2 * (k + 1)), 2)}));
    }
    auto d = newDisk();
    auto s = addExtendedPartitions(img.File(), **ext, d);
    ASSERT_FALSE(s);
    EXPECT_EQ(errs::Nearest(s.error())->Message(), "extended partition chain did not terminate");
    EXPECT_EQ(d->Partitions.size(), 128u);  // what was found stays
  }
  {
    SCOPED_TRACE("a link past the end of the disk");
    Image img(1 * kMiB);
    img.WriteBytes(100 * 512, sector(0, {entry(0, 0x83, 10, 20), entry(0, 5, 0xFFFFFF00, 100)}));
    auto d = newDisk();
    auto s = addExtendedPartitions(img.File(), **ext, d);
    ASSERT_FALSE(s);
    EXPECT_EQ(errText(s.error()),
              "error reading EBR from file: read only 0 bytes of MBR from file instead of expected 512");
    EXPECT_EQ(d->Partitions.size(), 1u);
  }
  {
    SCOPED_TRACE("an EBR without signature");
    Image img(1 * kMiB);
    auto d = newDisk();
    auto s = addExtendedPartitions(img.File(), **ext, d);
    ASSERT_FALSE(s);
    EXPECT_EQ(errText(s.error()), "error reading EBR from file: invalid MBR Signature [0 0]");
  }
}

TEST(Write, EntriesAndSignatureOnly) {
  Image img(32 * kMiB);
  Bytes boot(446, 0x5A);
  img.WriteBytes(0, boot);
  Table t;
  t.LogicalSectorSize = t.PhysicalSectorSize = 512;
  auto a = partitionFromBytes(entry(0x80, 7, 2048, 8192), 512, 512);
  auto b = partitionFromBytes(entry(0, 0x83, 10240, 20480), 512, 512);
  t.Partitions = {*a, *b};
  ASSERT_TRUE(t.Write(img.File(), img.Size()));
  auto written = img.ReadBytes(0, 512);
  EXPECT_EQ(Bytes(written.begin(), written.begin() + 446), boot);
  Bytes want = entry(0x80, 7, 2048, 8192);
  auto second = entry(0, 0x83, 10240, 20480);
  want.insert(want.end(), second.begin(), second.end());
  want.resize(64, 0);
  want.push_back(0x55);
  want.push_back(0xAA);
  EXPECT_EQ(Bytes(written.begin() + 446, written.end()), want);

  // The independent tool reads what was written.
  auto r = dt::Run("sfdisk --dump " + img.Path());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("label-id: 0x5a5a5a5a"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("start=        2048, size=        8192, type=7, bootable"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("start=       10240, size=       20480, type=83"), std::string::npos) << r.output;

  auto back = partitionRead(img.File(), 512, 512);
  ASSERT_TRUE(back);
  EXPECT_TRUE(static_cast<Table&>(**back).Equal(&t) == false);  // the read table has four slots
  t.Partitions.push_back(*partitionFromBytes(Bytes(16, 0), 512, 512));
  t.Partitions.push_back(*partitionFromBytes(Bytes(16, 0), 512, 512));
  EXPECT_TRUE(static_cast<Table&>(**back).Equal(&t));
}

TEST(Contents, BeyondFourGiB) {
  Image img(6LL << 30);
  auto p = *partitionFromBytes(entry(0, 7, static_cast<std::uint32_t>((5LL << 30) / 512), 8), 512, 512);
  std::string payload(4096, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 253);
  size_t given = 0;
  auto w = p->WriteContents(img.File(), [&](std::span<char> buf) -> errs::Result<size_t> {
    size_t n = std::min(buf.size(), payload.size() - given);
    std::copy_n(payload.data() + given, n, buf.data());
    given += n;
    return n;
  });
  ASSERT_TRUE(w) << errText(w.error());
  EXPECT_EQ(*w, 4096u);
  auto raw = img.ReadBytes(5LL << 30, 4096);
  EXPECT_EQ(std::string(raw.begin(), raw.end()), payload);
  EXPECT_EQ(img.ReadBytes(1LL << 30, 1)[0], 0);  // not at the offset cut to 32 bits

  std::string seen;
  auto r = p->ReadContents(img.File(), [&](std::span<const char> b) -> errs::Status {
    seen.append(b.data(), b.size());
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, payload);

  given = 0;
  payload += "x";
  auto over = p->WriteContents(img.File(), [&](std::span<char> buf) -> errs::Result<size_t> {
    size_t n = std::min(buf.size(), payload.size() - given);
    std::copy_n(payload.data() + given, n, buf.data());
    given += n;
    return n;
  });
  ASSERT_FALSE(over);
  EXPECT_EQ(errText(over.error()), "requested to write at least 4097 bytes to partition but maximum size is 4096");
}

}  // namespace
}  // namespace kelvo::common::disk
