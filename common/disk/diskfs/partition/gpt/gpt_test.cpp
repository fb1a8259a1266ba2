/*
 * Tests GPT reading, verification, repair, writing and partition contents on disk images, with
 * sgdisk as the second opinion on the format. Tests that need a ready table take their own copy of
 * one cached sgdisk image, so they can damage, resize or overwrite it without affecting each
 * other. The refusal tests change chosen bytes or fields and compare the complete error text, so
 * both the wording and the order of the checks in the library are pinned here. The writing tests
 * go the other way: a table is written, judged by sgdisk, then read back and compared. All of this
 * needs sgdisk to be runnable.
 */
#include "common/disk/diskfs/partition/gpt/gpt.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/disk/diskfs/odirect/odirect.h"
#include "common/disk/diskfsdetail/diskfsdetail.h"
#include "common/disk/testing/image.h"
#include "common/disk/types/types.h"

namespace kelvo::common::disk::diskfs::partition::gpt {
namespace {

using testing::Image;
using testing::PatchGPTHeader;
namespace dt = kelvo::common::disk::testing;

constexpr std::int64_t MiB = 1 << 20;
constexpr const char* diskGUID = "1B3A5F00-2C4D-4E6F-8091-A2B3C4D5E6F7";
constexpr const char* espGUID = "11111111-2222-4333-8444-555555555555";
// The lower-case letters matter: Read and Write are both expected to turn this text into upper
// case, which the all-digit GUID above could not show.
constexpr const char* dataGUID = "66666666-7777-4888-9999-aaaaaaaaaaaa";
constexpr const char* espType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* basicType = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// An ESP of 16 MiB at sector 2048 and a basic-data partition of 32 MiB
// behind it, made by sgdisk with fixed GUIDs.
void makeTable(Image& img, const std::string& extra = "") {
  auto r = dt::Run(std::string("sgdisk -o -U ") + diskGUID + " -n 1:2048:+16M -t 1:EF00 -u 1:" + espGUID +
               " -c 1:'EFI system partition' -n 2:0:+32M -t 2:0700 -u 2:" + dataGUID + " -c 2:data " + extra + " " +
               img.Path());
  ASSERT_EQ(r.status, 0) << r.output;
}

// A fresh copy of the makeTable image of 64 MiB, made once.
std::unique_ptr<Image> tableImage() {
  // The static initialiser runs sgdisk once per process, on first use. The original is never
  // deleted and never handed out, only copied, so no test's edits can reach the next one.
  static Image* original = [] {
    auto* img = new Image(64 * MiB);
    makeTable(*img);
    return img;
  }();
  return std::make_unique<Image>(*original);
}

// Wants both a zero exit status and the success phrase in the output. These are non-fatal checks,
// so a rejected image still lets the calling test go on and report its own comparisons.
void expectSgdiskAccepts(const Image& img) {
  auto r = dt::Run("sgdisk -v " + img.Path());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("No problems found"), std::string::npos) << r.output;
}

std::string errText(const errs::Err& e) { return util::ErrText(e); }

TEST(Read, SgdiskImage) {
  auto copy = tableImage();
  Image& img = *copy;
  auto t = Read(img.File(), 512, 512);
  ASSERT_TRUE(t) << errText(t.error());
  EXPECT_EQ(t->UUID(), diskGUID);
  EXPECT_EQ(t->Type(), "gpt");
  EXPECT_TRUE(t->ProtectiveMBR);
  EXPECT_EQ(t->TotalSize(), 64 * MiB);
  // 64 MiB is 131072 sectors. The backup header takes the last one and the backup array the 32
  // before it, so the last usable sector is 131072 - 34 = 131038.
  EXPECT_EQ(t->LastDataSector(), 64u * 2048 - 34);
  ASSERT_EQ(t->Partitions.size(), 2u);

  const auto& esp = *t->Partitions[0];
  EXPECT_EQ(esp.Type, espType);
  EXPECT_EQ(esp.GUID, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(esp.Name, "EFI system partition");
  EXPECT_EQ(esp.Number, 1);
  EXPECT_EQ(esp.Start, 2048u);
  // 16 MiB is 32768 sectors and End is inclusive, so the ESP covers sectors 2048 to 34815.
  EXPECT_EQ(esp.End, 2048u + 32768 - 1);
  EXPECT_EQ(esp.GetStart(), 1 * MiB);
  EXPECT_EQ(esp.GetSize(), 16 * MiB);
  EXPECT_TRUE(esp.IsBootable());
  EXPECT_EQ(types::GPTPartitionCode(esp.Type), 0xEF);

  const auto& data = *t->Partitions[1];
  EXPECT_EQ(data.Type, basicType);
  EXPECT_EQ(data.GUID, "66666666-7777-4888-9999-AAAAAAAAAAAA");  // upper case, whatever the tool was given
  EXPECT_EQ(data.Name, "data");
  EXPECT_EQ(data.Number, 2);
  // The sector after the ESP is 34816, and 34816 x 512 bytes is exactly 17 MiB.
  EXPECT_EQ(data.GetStart(), 17 * MiB);
  EXPECT_EQ(data.GetSize(), 32 * MiB);
  EXPECT_FALSE(data.IsBootable());
  EXPECT_EQ(types::GPTPartitionCode(data.Type), 0);

  // Where the primary array ends: array LBA 2 x 512 + 128 x 128.
  auto detail = diskfsdetail::Read(img.File(), 512, 512);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->CalculatePartitionArrayLocations(), (std::pair<std::int64_t, std::int64_t>(1024, 16384)));
  auto [start, size] = detail->CalculatePartitionArrayLocations();
  EXPECT_EQ(static_cast<std::uint32_t>(start + size), 17408u);
  // The diskfsdetail reader accepts the same image but leaves the disk GUID empty and the
  // protective MBR flag false, unlike Read above; a caller needing either must use the gpt reader.
  EXPECT_EQ(detail->GUID, "");
  EXPECT_FALSE(detail->ProtectiveMBR);
}

// Slots 2 and 3 are unused, so the second element of Partitions is slot 4. Number therefore has to
// come from the place in the entry array, not from the index in the vector.
TEST(Read, UsedSlotsKeepTheirNumbers) {
  Image img(16 * MiB);
  auto r = dt::Run("sgdisk -o -n 1:2048:+1M -n 4:4096:+1M " + img.Path());
  ASSERT_EQ(r.status, 0) << r.output;
  auto t = Read(img.File(), 512, 512);
  ASSERT_TRUE(t) << errText(t.error());
  ASSERT_EQ(t->Partitions.size(), 2u);
  EXPECT_EQ(t->Partitions[0]->Number, 1);
  EXPECT_EQ(t->Partitions[1]->Number, 4);
}

TEST(Read, FlippedHeaderByteNamesBothChecksums) {
  auto copy = tableImage();
  Image& img = *copy;
  auto h = img.ReadBytes(512, 92);
  // The checksum is stored little-endian at offset 16. The top byte is cast before its shift
  // because a value of 128 or more would otherwise be shifted into the sign bit of an int.
  std::uint32_t stored = h[16] | h[17] << 8 | h[18] << 16 | static_cast<std::uint32_t>(h[19]) << 24;
  h[60] ^= 0x01;  // inside the disk GUID
  img.WriteBytes(512, h);
  // A GPT header CRC is computed over the header with its own CRC field set to zero. This happens
  // after the damaged header went to the image, so the file still holds the old checksum.
  std::memset(h.data() + 16, 0, 4);
  std::uint32_t computed = testing::CRC32(h);

  auto t = Read(img.File(), 512, 512);
  ASSERT_FALSE(t);
  // In this message "expected" is the checksum computed from the damaged bytes and "got" is the
  // one stored in the header.
  EXPECT_EQ(errText(t.error()), "error reading GPT table: invalid EFI Header Checksum, expected " +
                                    std::to_string(computed) + ", got " + std::to_string(stored));
  auto d = diskfsdetail::Read(img.File(), 512, 512);
  ASSERT_FALSE(d);
  EXPECT_EQ(errText(d.error()), errText(t.error()));
}

// Each case edits the primary header of a new image copy and names the one check that must stop
// the read. Offsets used: 40 and 48 for the first and last usable sector, 72 for the array's LBA,
// 80 for the entry count, 84 for the entry size and 88 for the array checksum.
TEST(Read, RefusesBadHeadersAndArrays) {
  using Bytes = std::vector<std::uint8_t>;
  // Stores the value little-endian, as GPT fields are, whatever the byte order of the host.
  auto put32 = [](Bytes& h, size_t at, std::uint32_t v) {
    for (size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto put64 = [](Bytes& h, size_t at, std::uint64_t v) {
    for (size_t i = 0; i < 8; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  struct Case {
    std::string name;
    std::function<void(Bytes&)> edit;
    bool fixArrayCRC;
    std::string want;  // "{crc}": the array's true checksum
  };
  const Case cases[] = {
      {"signature", [](Bytes& h) { h[0] = 'X'; }, false,
       "error reading GPT table: invalid EFI Signature [88 70 73 32 80 65 82 84]"},
      {"revision", [](Bytes& h) { h[10] = 2; }, false, "error reading GPT table: invalid EFI Revision [0 0 2 0]"},
      {"header size", [](Bytes& h) { h[12] = 93; }, false, "error reading GPT table: invalid EFI Header size [93 0 0 0]"},
      {"reserved", [](Bytes& h) { h[20] = 1; }, false,
       "error reading GPT table: invalid EFI Header, expected zeroes, got [1 0 0 0]"},
      {"entry size 127", [&](Bytes& h) { put32(h, 84, 127); }, false,
       "error reading GPT table: invalid EFI partition entry size 127, expected at least 128"},
      {"2 MiB array", [&](Bytes& h) { put32(h, 80, 16384); }, false,
       "error reading GPT table: EFI partition array of 2097152 bytes exceeds the 1048576 byte maximum"},
      // Counted in 64 bits: 2^25 entries of 128 bytes would wrap to 0 in 32.
      {"wrapping array", [&](Bytes& h) { put32(h, 80, 1u << 25); }, false,
       "error reading GPT table: EFI partition array of 4294967296 bytes exceeds the 1048576 byte maximum"},
      {"no entries", [&](Bytes& h) { put32(h, 80, 0); }, true,
       "could not allocate GPT partition array buffer: invalid odirect buffer size: odirect: allocation failed"},
      {"entry size 256", [&](Bytes& h) { put32(h, 80, 64), put32(h, 84, 256); }, true,
       "error parsing partition data: error reading partition entry 0: data for partition was 256 bytes instead of "
       "expected 128"},
      {"array checksum", [&](Bytes& h) { h[88] ^= 0xFF; }, false, "invalid EFI Partition Entry Checksum, expected {crc}"},
      {"array past the end", [&](Bytes& h) { put64(h, 72, 1ull << 40); }, false,
       "read only 0 bytes of GPT from file instead of expected 16384"},
      {"array beyond any offset", [&](Bytes& h) { put64(h, 72, ~0ull); }, false,
       "read only 0 bytes of GPT from file instead of expected 16384"},
      {"last usable before the entries", [&](Bytes& h) { put64(h, 48, 4096); }, false,
       "error parsing partition data: partition entry 0 (sectors 2048 to 34815) lies outside the usable sectors 34 "
       "to 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = tableImage();
    Image& img = *copy;
    // Taken before the patch, since the checksum case overwrites this field and the expected text
    // needs the true value.
    auto crc = img.ReadBytes(512 + 88, 4);
    std::string want = c.want;
    if (auto at = want.find("{crc}"); at != std::string::npos) {
      std::uint32_t v = crc[0] | crc[1] << 8 | crc[2] << 16 | static_cast<std::uint32_t>(crc[3]) << 24;
      // That case inverts only the byte at offset 88, the lowest of the little-endian field, so
      // the stored value becomes the true one XOR 0xFF.
      want.replace(at, 5, std::to_string(v) + ", got " + std::to_string(v ^ 0xFF));
    }
    // Cases such as the array past the end fail only after the header checks, so the helper has to
    // leave a valid header CRC behind. The flag asks for the array checksum to be redone as well,
    // for edits that change the array's shape.
    PatchGPTHeader(img, c.edit, c.fixArrayCRC);
    auto t = Read(img.File(), 512, 512);
    ASSERT_FALSE(t);
    EXPECT_EQ(errText(t.error()), want);
  }
}

TEST(Read, TruncatedImage) {
  auto copy = tableImage();
  Image& img = *copy;
  // The first read wants two sectors, 1024 bytes. Cutting at 1000 still keeps the 92 header bytes
  // at 512 to 603, which the second half of this test needs.
  img.Resize(1000);
  auto t = Read(img.File(), 512, 512);
  ASSERT_FALSE(t);
  EXPECT_EQ(errText(t.error()), "read only 1000 bytes of GPT from file instead of expected 1024");
  // The array starts at byte 1024, so a 2048 byte image has 1024 of its 16384 bytes. The length is
  // reported before any checksum is compared.
  img.Resize(2048);  // the header, but only half of the array
  t = Read(img.File(), 512, 512);
  ASSERT_FALSE(t);
  EXPECT_EQ(errText(t.error()), "read only 1024 bytes of GPT from file instead of expected 16384");
}

TEST(Write, FreshTablePassesTheIndependentCheck) {
  Image img(64 * MiB);
  Table t;
  t.ProtectiveMBR = true;
  auto esp = std::make_shared<Partition>();
  esp->Type = espType;
  esp->Name = "EFI system partition";
  esp->Size = 16 * MiB;  // start left to the writer
  auto data = std::make_shared<Partition>();
  data->Type = basicType;
  data->GUID = dataGUID;
  data->Start = 40960;
  data->Size = 8 * MiB;
  t.Partitions = {esp, data};
  // Write fills in the caller's partitions through the shared pointers: missing starts, ends and
  // GUIDs appear in esp and data, which is why they are examined afterwards.
  ASSERT_TRUE(t.Write(img.File(), img.Size()));
  expectSgdiskAccepts(img);

  // A first partition given only by its size starts at sector 512.
  EXPECT_EQ(esp->Start, 512u);
  // 16 MiB is 32768 sectors, so the ESP ends at 33279, clear of the data partition's fixed start
  // at 40960.
  EXPECT_EQ(esp->End, 512u + 32768 - 1);
  EXPECT_EQ(data->End, 40960u + 16384 - 1);
  EXPECT_EQ(data->GUID, "66666666-7777-4888-9999-AAAAAAAAAAAA");

  auto back = Read(img.File(), 512, 512);
  ASSERT_TRUE(back) << errText(back.error());
  EXPECT_TRUE(back->ProtectiveMBR);
  ASSERT_EQ(back->Partitions.size(), 2u);
  EXPECT_EQ(back->Partitions[0]->GUID, esp->GUID);
  EXPECT_EQ(back->Partitions[0]->Name, "EFI system partition");
  EXPECT_EQ(back->Partitions[1]->Start, 40960u);
  EXPECT_TRUE(back->Verify(img.File(), img.Size()));
  // The disk GUID is the one the writer made, in either case.
  std::string lower = back->GUID;
  // The generated disk GUID stays lower case in the written table, while Read returns upper case,
  // so one side must be folded first. The cast to unsigned char is needed because tolower is
  // undefined for negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower, t.GUID);
}

TEST(Write, ReadTableRewritesIdentically) {
  Image src(64 * MiB), dst(64 * MiB);
  makeTable(src);
  auto t = Read(src.File(), 512, 512);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Write(dst.File(), dst.Size()));
  expectSgdiskAccepts(dst);
  auto back = Read(dst.File(), 512, 512);
  ASSERT_TRUE(back) << errText(back.error());
  EXPECT_TRUE(back->Equal(&*t));
  // Primary header and array are byte for byte what the tool wrote.
  EXPECT_EQ(dst.ReadBytes(512, 512 + 16384), src.ReadBytes(512, 512 + 16384));
  // The protective entry says the same, apart from the CHS bytes we leave zero.
  auto ours = dst.ReadBytes(446, 66), theirs = src.ReadBytes(446, 66);
  // Index 0 is the status byte, 4 the partition type, 8 to 11 the first sector, 12 to 15 the
  // sector count, and 64 and 65 the boot signature. Bytes 1 to 3 and 5 to 7 are the CHS fields and
  // are left out.
  for (size_t i : {0, 4, 8, 9, 10, 11, 12, 13, 14, 15, 64, 65}) EXPECT_EQ(ours[i], theirs[i]) << i;
  EXPECT_TRUE(std::all_of(ours.begin() + 16, ours.begin() + 64, [](std::uint8_t b) { return b == 0; }));
}

TEST(Write, GrownDiskGetsItsBackupAtTheNewEnd) {
  auto copy = tableImage();
  Image& img = *copy;
  img.Resize(96 * MiB);
  auto t = Read(img.File(), 512, 512);
  ASSERT_TRUE(t);
  // Read succeeds on the grown disk because it uses only the primary header; Verify is what
  // notices that the backup is still at the old 64 MiB end.
  auto v = t->Verify(img.File(), img.Size());
  ASSERT_FALSE(v);
  EXPECT_EQ(errText(v.error()),
            "secondary Header is not at end of the disk, expected =>  67108864 / actual => 100663296");

  // Repair gets no file, so it moves the end of the table in memory only. The disk changes with
  // the Write that follows.
  ASSERT_TRUE(t->Repair(img.Size()));
  EXPECT_EQ(t->TotalSize(), 96 * MiB);
  EXPECT_EQ(t->LastDataSector(), 96u * 2048 - 34);
  ASSERT_TRUE(t->Write(img.File(), img.Size()));
  expectSgdiskAccepts(img);
  auto backup = img.ReadBytes(96 * MiB - 512, 512);
  EXPECT_EQ(std::string(backup.begin(), backup.begin() + 8), "EFI PART");
  auto back = Read(img.File(), 512, 512);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Verify(img.File(), img.Size()));
  EXPECT_EQ(back->Partitions.size(), 2u);

  // Resize does the same without the initialisation check.
  Table fresh;
  EXPECT_EQ(errText(fresh.Repair(img.Size()).error()), "table is not initialized");
  EXPECT_EQ(errText(fresh.Verify(img.File(), img.Size()).error()), "table is not initialized");
  back->Resize(128 * MiB);
  EXPECT_EQ(back->TotalSize(), 128 * MiB);
}

TEST(Verify, ChecksTheBackupHeader) {
  constexpr std::int64_t size = 64 * MiB, backupAt = size - 512;
  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> edit;  // of the backup header; its CRC is fixed after
    bool fixCRC;
    std::string want;  // empty: verified
  };
  // The signature is checked ahead of the CRC, so that case needs no new checksum. The changed
  // first usable sector does: without it the backup would fail as unreadable and never reach the
  // comparison with the primary.
  const Case cases[] = {
      {"as written", [](std::vector<std::uint8_t>&) {}, true, ""},
      {"unreadable backup", [](std::vector<std::uint8_t>& h) { h[0] = 'X'; }, false,
       "error reading GPT from file at 67108352 / disksize 67108864 : invalid EFI Signature [88 70 73 32 80 65 82 84]"},
      {"different first usable sector", [](std::vector<std::uint8_t>& h) { h[40] = 40; }, true,
       "error comparing GPT headers expected =>  34 / actual => 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = tableImage();
    Image& img = *copy;
    auto h = img.ReadBytes(backupAt, 512);
    c.edit(h);
    if (c.fixCRC) {
      std::memset(h.data() + 16, 0, 4);
      // Only the 92 header bytes are covered, not the rest of the sector. For the unedited case
      // this gives back the checksum already there.
      std::uint32_t crc = testing::CRC32(std::span<const std::uint8_t>(h.data(), 92));
      for (size_t i = 0; i < 4; ++i) h[16 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    img.WriteBytes(backupAt, h);
    auto t = Read(img.File(), 512, 512);
    ASSERT_TRUE(t);
    auto v = t->Verify(img.File(), size);
    if (c.want.empty()) {
      EXPECT_TRUE(v);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(errText(v.error()), c.want);
    }
  }
}

TEST(Write, RefusesWhatCannotBeWritten) {
  std::string astral;  // U+1F600, two UTF-16 units each
  // Each character is four UTF-8 bytes, so the string has 144 bytes and 72 UTF-16 units. Its first
  // 72 bytes are 18 whole characters, or 36 units, exactly the limit; cutting elsewhere could
  // split a character.
  for (int i = 0; i < 36; ++i) astral += "\xF0\x9F\x98\x80";
  struct Case {
    std::string name;
    std::function<void(Table&)> setup;
    std::string want;  // empty: written
  };
  auto part = [](std::uint64_t start, std::uint64_t end, std::uint64_t size, std::string name = "") {
    auto p = std::make_shared<Partition>();
    p->Type = basicType;
    p->Start = start;
    p->End = end;
    p->Size = size;
    p->Name = std::move(name);
    return p;
  };
  // A size of 0 with start and end given is accepted, as the 18 character case shows. In the
  // mismatch case 4096 bytes are 8 sectors, so a start of 100 would need an end of 107, not 50.
  const Case cases[] = {
      {"more partitions than entries",
       [&](Table& t) {
         for (int i = 0; i < 129; ++i) t.Partitions.push_back(part(0, 0, 512));
       },
       "table holds 129 partitions but the partition array has 128 entries"},
      {"36 astral characters", [&](Table& t) { t.Partitions.push_back(part(2048, 4095, 0, astral)); },
       "error converting primary GPT header to byte array: error converting partition array to bytes: error preparing "
       "partition entry 0 for writing to disk: cannot use " +
           astral + " as partition name, has 72 Unicode code units, maximum size is 36"},
      {"18 astral characters", [&](Table& t) { t.Partitions.push_back(part(2048, 4095, 0, astral.substr(0, 72))); },
       ""},
      {"size against start and end", [&](Table& t) { t.Partitions.push_back(part(100, 50, 4096)); },
       "error converting primary GPT header to byte array: error converting partition array to bytes: could not "
       "initialize partition 0 correctly: invalid partition entry, size 4096 bytes does not match start sector 100 "
       "and end sector 50"},
      {"bad partition GUID",
       [&](Table& t) {
         t.Partitions.push_back(part(2048, 4095, 0));
         t.Partitions.back()->GUID = "not-a-guid";
       },
       "error converting primary GPT header to byte array: error converting partition array to bytes: could not "
       "initialize partition 0 correctly: invalid UUID: not-a-guid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(8 * MiB);
    Table t;
    t.ProtectiveMBR = true;
    c.setup(t);
    auto s = t.Write(img.File(), img.Size());
    if (c.want.empty()) {
      ASSERT_TRUE(s) << errText(s.error());
      expectSgdiskAccepts(img);
      auto back = Read(img.File(), 512, 512);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->Partitions[0]->Name, c.name == "18 astral characters" ? astral.substr(0, 72) : "");
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(errText(s.error()), c.want);
  }

  // A refused table leaves the disk as it was.
  Image img(8 * MiB);
  Table t;
  t.ProtectiveMBR = true;
  for (int i = 0; i < 129; ++i) t.Partitions.push_back(part(0, 0, 512));
  ASSERT_FALSE(t.Write(img.File(), img.Size()));
  // 64 KiB more than covers the protective MBR, primary header and array, which end at byte 17408.
  // The partition count must thus be checked before the first write.
  auto head = img.ReadBytes(0, 64 * 1024);
  EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](std::uint8_t b) { return b == 0; }));

  Table tiny;
  // The size argument decides, not the 8 MiB image. 8192 bytes are 16 sectors, while the MBR and
  // the two headers with their arrays need 67.
  auto s = tiny.Write(img.File(), 8192);
  ASSERT_FALSE(s);
  EXPECT_EQ(errText(s.error()), "disk of 8192 bytes is too small for the partition table");
}

TEST(Contents, FillAndReadBackOnePartition) {
  auto copy = tableImage();
  Image& img = *copy;
  auto t = Read(img.File(), 512, 512);
  ASSERT_TRUE(t);
  auto& data = *t->Partitions[1];
  const std::uint64_t size = data.Size;

  auto source = [](std::uint64_t total) {
    // The count lives behind a shared pointer so that copies of the reader continue one stream,
    // and so that the const call operator can advance it. Once total bytes are sent the reader
    // returns 0.
    auto sent = std::make_shared<std::uint64_t>(0);
    return [sent, total](std::span<char> buf) -> errs::Result<size_t> {
      size_t n = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), total - *sent));
      // The pattern repeats every 251 bytes, which does not divide a sector, so a sector written
      // to a neighbouring place would not match.
      for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((*sent + i) * 7 % 251);
      *sent += n;
      return n;
    };
  };
  auto w = data.WriteContents(img.File(), source(size));
  ASSERT_TRUE(w) << errText(w.error());
  EXPECT_EQ(*w, size);

  std::uint64_t seen = 0;
  bool same = true;
  auto r = data.ReadContents(img.File(), [&](std::span<const char> b) -> errs::Status {
    // Uses the running offset, so the check does not depend on how ReadContents splits the data.
    // Both sides are char, which keeps the comparison right whether char is signed or not.
    for (size_t i = 0; i < b.size(); ++i) same &= b[i] == static_cast<char>((seen + i) * 7 % 251);
    seen += b.size();
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(static_cast<std::uint64_t>(*r), size);
  EXPECT_EQ(seen, size);
  EXPECT_TRUE(same);
  // Nothing spilled into the ESP before it or the space behind it.
  auto before = img.ReadBytes(data.GetStart() - 512, 512);
  auto after = img.ReadBytes(data.GetStart() + static_cast<std::int64_t>(size), 512);
  EXPECT_TRUE(std::all_of(before.begin(), before.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](std::uint8_t b) { return b == 0; }));

  // The stream must match the partition size exactly: one byte too many and a source that ends
  // early are both errors, each with its own text.
  auto over = data.WriteContents(img.File(), source(size + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(errText(over.error()), "requested to write at least " + std::to_string(size + 1) +
                                       " bytes to partition but maximum size is " + std::to_string(size));
  auto under = data.WriteContents(img.File(), source(1000));
  ASSERT_FALSE(under);
  EXPECT_EQ(errText(under.error()), "write 1000 bytes to partition but actual size is " + std::to_string(size));
}

}  // namespace
}  // namespace kelvo::common::disk::diskfs::partition::gpt
