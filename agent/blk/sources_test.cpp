/*
 * Plays the device side of the range sources in memory and checks what they make of it: which
 * windows, bits and ranges come out, and which failures reach the caller. Each fixture installs an
 * ioctl handler in FakeDevices that checks the request and answers from the fixture's fields. The
 * handlers read those fields at call time, so a test may change one between two calls and the next
 * answer follows it. The LBA and file fixtures also record the positions asked for, which shows
 * where a source resumed after a partial answer. Answers are written at fixed byte offsets, so a
 * change of layout in a source has to be matched in the handler.
 */
#include "agent/blk/sources.h"

#include <gtest/gtest.h>

#include <cstring>

#include "agent/blk/testing/fake_devices.h"
#include "common/disk/diskfs/util/le.h"
#include "common/errs/eof.h"

namespace kelvo::agent::blk {
namespace {

using common::disk::diskfs::util::GetLE;
using common::disk::diskfs::util::PutLE;
using testing::FakeDevices;
using testing::Win32;

// The outermost message alone, without its causes' texts.
std::string msg(const errs::Err& e) {
  // Takes the nearest error's own message, or the whole text if there is none, and cuts it at the
  // first colon followed by a space. An expected message compared through this helper must
  // therefore not contain that pair itself.
  auto n = errs::Nearest(e);
  std::string m = n ? n->Message() : e->Text();
  return m.substr(0, m.find(": "));
}
// The end of input arrives as an error as well, so the tests have to tell it apart from a real
// failure.
bool isEof(const errs::Err& e) { return errs::Is(e, errs::EndOfFile()); }

// The volume bitmap getter over a file system that answers from a bitmap of
// `clusters` clusters, rounding the start down to a byte as NTFS does.
class VolumeBitmapTest : public ::testing::Test {
 public:
  void SetUp() override {
    dev_ = std::make_shared<FakeDevices>();
    // The answer holds the start at offset 0, the clusters from there to the volume's end at 8 and
    // the bitmap from 16. A buffer of 32,768 bytes so has room for 32,752 bitmap bytes, which is
    // 262,016 clusters.
    dev_->ioctl = [this](device::Handle, std::uint32_t code, std::span<const std::uint8_t> in,
                         std::span<std::uint8_t> out) -> errs::Result<std::uint32_t> {
      EXPECT_EQ(code, device::FsctlGetVolumeBitmap);
      EXPECT_EQ(out.size(), kBitmapWindowBytes);
      auto start = GetLE<std::uint64_t>(in, 0);
      // Stands ahead of the range check, so a scripted failure wins whatever start is asked for.
      if (fail_) return std::unexpected(Win32(fail_));
      if (start >= clusters_) return std::unexpected(Win32(device::ErrorInvalidParameter));
      // Asked for 13, the answer begins at 8. The getter has to hand this start back, or its
      // caller would place each bit five clusters too high.
      start &= ~std::uint64_t{7};
      std::uint64_t left = clusters_ - start, need = (left + 7) / 8, fits = std::min<std::uint64_t>(need, out.size() - 16);
      PutLE<std::uint64_t>(out, 0, start);
      PutLE<std::uint64_t>(out, 8, left);
      // The value depends on the byte's place in the volume, not in the window, so a window taken
      // from the wrong place shows. Volume byte 2 is 74 wherever the window begins.
      for (std::uint64_t i = 0; i < fits; ++i) out[16 + i] = static_cast<std::uint8_t>((start / 8 + i) * 37);
      // More data comes back as an error although the buffer has been filled, so the getter must
      // still use the window. From cluster 8, 599,992 clusters need 74,999 bytes, of which 32,752
      // fit.
      if (fits < need) return std::unexpected(Win32(device::ErrorMoreData));
      return static_cast<std::uint32_t>(16 + fits);
    };
    getter_ = NewVolumeBitmapGetter(common::slog::Default(), DeviceFile{dev_, 7});
  }

  std::shared_ptr<FakeDevices> dev_;
  std::shared_ptr<BitmapProvider> getter_;
  // Two full windows and a shorter third one when read from 0.
  std::uint64_t clusters_ = 600000;
  // While not zero, the Win32 code that each request fails with.
  std::uint32_t fail_ = 0;
};

TEST_F(VolumeBitmapTest, WindowsWalkTheVolumeAndEndPastIt) {
  std::uint64_t start = 13, read = 0;
  auto w = getter_->Bitmap(start, read);
  ASSERT_TRUE(w && *w);
  EXPECT_EQ(start, 8u) << "the file system starts at a byte boundary";
  EXPECT_EQ(read, 262016u) << "a full answer: 32,752 bytes";
  EXPECT_EQ((*w)->size(), 32752u);
  EXPECT_EQ((**w)[1], static_cast<std::uint8_t>(2 * 37));

  // The last window: only the clusters left.
  start = 8 + 2 * 262016;
  // The start 524,040 leaves 75,960 clusters, or 9,495 bytes. They fit, so this answer is a plain
  // success rather than more data.
  w = getter_->Bitmap(start, read);
  ASSERT_TRUE(w && *w);
  EXPECT_EQ(read, clusters_ - start);
  EXPECT_EQ((*w)->size(), (read + 7) / 8);

  // At and past the end the file system refuses the start: end of input.
  for (std::uint64_t at : {clusters_, clusters_ + 100}) {
    start = at;
    w = getter_->Bitmap(start, read);
    // A success that holds no window means the end. If the refused start came back as an error
    // instead, a walk over the volume could not finish normally.
    ASSERT_TRUE(w);
    EXPECT_FALSE(*w);
  }

  // The free ranger reads the whole volume through it.
  auto fresh = NewVolumeBitmapGetter(common::slog::Default(), DeviceFile{dev_, 7});
  auto free = NewFreeRanger(fresh);
  std::uint64_t freeBlocks = 0, last = 0;
  for (;;) {
    auto r = free->Next();
    if (!r) {
      ASSERT_TRUE(isEof(r.error())) << r.error()->Text();
      break;
    }
    freeBlocks += (*r)->Length;
    last = (*r)->End();
  }
  EXPECT_GT(freeBlocks, 0u);
  // The bound allows for up to seven padding bits in the bitmap's last byte.
  EXPECT_LE(last, clusters_ + 7);
}

TEST_F(VolumeBitmapTest, FailuresBeforeTheEndAreReturned) {
  for (std::uint32_t code : {5u, 6u}) {  // access denied; invalid handle (also logged)
    fail_ = code;
    // Start 0 lies inside the volume, so neither code may be mistaken for its end.
    std::uint64_t start = 0, read = 0;
    auto w = getter_->Bitmap(start, read);
    ASSERT_FALSE(w);
    EXPECT_EQ(errs::As<errs::SysError>(w.error())->code(), static_cast<int>(code));
  }
}

// A disk that answers GET LBA STATUS through SCSI pass-through from a
// script: each request gets the next answer (raw parameter data, a SCSI
// status with sense, or a transfer length).
struct ScsiAnswer {
  // Copied into the caller's buffer only as far as the requested transfer length allows.
  std::vector<std::uint8_t> data;
  std::uint8_t scsiStatus = 0;
  std::vector<std::uint8_t> sense;
  // Set apart from the data so that a test can report a length the data does not have.
  std::int64_t transferred = -1;  // -1: the data's length
};

// Builds the parameter data big-endian: a 4-byte length, 4 zero bytes, then 16 bytes per
// descriptor. The length counts what follows its own field, so one descriptor gives 4 + 16 = 20 in
// an answer of 24 bytes. Passing paramLength makes the field disagree with the bytes that are
// there.
std::vector<std::uint8_t> lbaData(std::vector<LBAStatusDescriptor> ds, std::int64_t paramLength = -1) {
  std::vector<std::uint8_t> b(8 + 16 * ds.size(), 0);
  std::uint32_t pl = paramLength >= 0 ? static_cast<std::uint32_t>(paramLength)
                                      : static_cast<std::uint32_t>(4 + 16 * ds.size());
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<std::uint8_t>(pl >> (8 * (3 - i)));
  for (size_t k = 0; k < ds.size(); ++k) {
    size_t at = 8 + 16 * k;
    for (int i = 0; i < 8; ++i) b[at + static_cast<size_t>(i)] = static_cast<std::uint8_t>(ds[k].startBlock >> (8 * (7 - i)));
    // The count field is 4 bytes wide, so only the low 32 bits of blockCount are written.
    for (int i = 0; i < 4; ++i) b[at + 8 + static_cast<size_t>(i)] = static_cast<std::uint8_t>(ds[k].blockCount >> (8 * (3 - i)));
    b[at + 12] = ds[k].status;
  }
  return b;
}

// A disk whose length, block size, alignment mask and provisioning answers come from the fields
// below. Opening a provider uses the first three; reading a bitmap goes through scsi().
class LBATest : public ::testing::Test {
 public:
  void SetUp() override {
    dev_ = std::make_shared<FakeDevices>();
    dev_->ioctl = [this](device::Handle, std::uint32_t code, std::span<const std::uint8_t> in,
                         std::span<std::uint8_t> out) -> errs::Result<std::uint32_t> {
      switch (code) {
        case 0x7405C:
          // A negative lengthBytes_ makes the request fail. Otherwise it is just the byte count
          // reported, and the length is written in full either way, so a value of 4 tests that the
          // opener looks at the count.
          if (lengthBytes_ < 0) return std::unexpected(Win32(1));
          PutLE<std::uint64_t>(out, 0, blocks_ * blockSize_);
          return static_cast<std::uint32_t>(lengthBytes_);
        case 0x70000:
          PutLE<std::uint32_t>(out, 20, blockSize_);
          return geometryBytes_;
        case 0x2D1400:
          EXPECT_EQ(in.size(), 12u);
          PutLE<std::uint32_t>(out, 16, mask_);
          return 32u;
        case 0x4D014: return scsi(in, out);
      }
      return std::unexpected(Win32(1));
    };
  }

  // Plays one pass-through request. The command starts at offset 36 and carries its start block
  // big-endian at 38. The data goes straight to the address found in the request, while the SCSI
  // status, transferred length and sense bytes go into the 88-byte answer.
  errs::Result<std::uint32_t> scsi(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    EXPECT_EQ(in.size(), 88u);
    EXPECT_EQ(in[36], 0x9E);
    EXPECT_EQ(in[37], 0x12);
    std::uint64_t start = 0;
    for (int i = 0; i < 8; ++i) start = start << 8 | in[38 + static_cast<size_t>(i)];
    queries_.push_back(start);
    std::uint8_t* buf = nullptr;
    std::memcpy(&buf, in.data() + 24, sizeof buf);
    // The mask is the alignment minus one: 4095 asks for an address that is a multiple of 4096.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf) % (mask_ + 1), 0u) << "the adapter's alignment";
    auto len = GetLE<std::uint32_t>(in, 12);
    ScsiAnswer a;
    if (answer_) a = answer_(start);
    // Bounded by the length the request gives, since the write goes directly into the provider's
    // memory.
    if (!a.data.empty()) std::memcpy(buf, a.data.data(), std::min<size_t>(a.data.size(), len));
    out[2] = a.scsiStatus;
    // Sense data begins at 56, and 32 bytes of it reach exactly to the end of the 88.
    if (!a.sense.empty()) std::memcpy(out.data() + 56, a.sense.data(), std::min<size_t>(a.sense.size(), 32));
    PutLE<std::uint32_t>(out, 12, a.transferred >= 0 ? static_cast<std::uint32_t>(a.transferred)
                                                     : static_cast<std::uint32_t>(a.data.size()));
    return 88u;
  }

  std::shared_ptr<LBABitmapProvider> open() {
    auto p = NewLBABitmapProvider(dev_, "\\\\.\\PhysicalDrive1");
    EXPECT_TRUE(p) << p.error()->Text();
    return p ? *p : nullptr;
  }

  std::shared_ptr<FakeDevices> dev_;
  // One block more than a window of 262,144, so the last window holds a single block.
  std::uint64_t blocks_ = 262145;
  std::uint32_t blockSize_ = 512, mask_ = 4095, geometryBytes_ = 24;
  std::int64_t lengthBytes_ = 8;
  std::function<ScsiAnswer(std::uint64_t)> answer_;
  // Start blocks in the order they were asked for.
  std::vector<std::uint64_t> queries_;
};

TEST_F(LBATest, ParseRefusesBadAnswers) {
  auto full = lbaData({{0, 8, 1}});
  auto withDesc = [&](std::vector<std::uint8_t> b) { return b; };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::string message;
  } cases[] = {
      {"short", {0, 0, 0, 20, 0, 0, 0}, "lba status response is too short"},
      {"parameter length below 4", lbaData({{0, 8, 1}}, 3), "lba status parameter length is too short"},
      {"misaligned descriptors", lbaData({{0, 8, 1}}, 12), "lba status descriptor data is misaligned"},
      {"no descriptors", lbaData({}, 4), "lba status response contains no complete descriptors"},
      {"cut descriptor", std::vector<std::uint8_t>(full.begin(), full.end() - 4),
       "lba status response contains no complete descriptors"},
      {"ends within the second", [&] {
         auto b = lbaData({{0, 8, 1}, {8, 8, 0}});
         b.resize(b.size() - 3);
         return withDesc(b);
       }(), "lba status response ends within a descriptor"},
      {"empty descriptor", lbaData({{16, 0, 1}}), "lba status returned an empty descriptor"},
      {"overflow", lbaData({{~std::uint64_t{0} - 2, 8, 1}}), "lba status descriptor overflows"},
  };
  // In the misaligned case, length 12 leaves 8 bytes after the header, half a descriptor. The
  // overflow case starts at 2^64 - 3, and adding 8 blocks wraps around.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseLBAStatus(c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(msg(r.error()), c.message);
  }
  // The parameter data length bounds what is read; the status is its low
  // four bits.
  auto b = lbaData({{5, 3, 0x21}, {8, 8, 0}}, 20);
  // A length of 20 leaves 16 bytes, one descriptor, although the data holds two. The low four bits
  // of 0x21 are 1.
  auto r = ParseLBAStatus(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<LBAStatusDescriptor>{{5, 3, 1}}));
}

TEST_F(LBATest, WindowsOfTheDevice) {
  auto p = open();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TotalBlocks(), 262145u);
  EXPECT_EQ(p->BlockSize(), 512u);
  // Deallocated: [4, 20) and the device's last block; the first answer
  // covers the first window only.
  answer_ = [](std::uint64_t start) {
    std::vector<LBAStatusDescriptor> ds;
    const std::uint64_t cuts[] = {0, 4, 20, 262144, 262145};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
      // Clips the interval to the requested start. Asked for 8, the list opens with {8, 12, 1},
      // then {20, 262124, 0}. Odd intervals are the deallocated ones, and each list runs on to the
      // device's end, beyond the first window.
      std::uint64_t from = std::max(start, cuts[i]);
      if (from < cuts[i + 1]) ds.push_back({from, cuts[i + 1] - from, static_cast<std::uint8_t>(i % 2)});
    }
    return ScsiAnswer{lbaData(ds)};
  };
  std::uint64_t start = 13, read = 0;
  auto w = p->Bitmap(start, read);
  ASSERT_TRUE(w && *w);
  EXPECT_EQ(start, 8u) << "rounded down to a byte";
  // The device ends before a full window from 8 does: 262,145 - 8.
  EXPECT_EQ(read, 262137u);
  start = 0;
  w = p->Bitmap(start, read);
  ASSERT_TRUE(w && *w);
  EXPECT_EQ(read, 262144u);
  ASSERT_EQ((*w)->size(), 32768u);
  // Bit 0 is the lowest block. Blocks 0 to 3 are in use and 4 to 7 are not, giving 0x0F; the run
  // ends at 20, so the third byte keeps its upper half, 0xF0.
  EXPECT_EQ((**w)[0], 0x0F);
  EXPECT_EQ((**w)[1], 0x00);
  EXPECT_EQ((**w)[2], 0xF0);
  EXPECT_EQ((**w)[3], 0xFF);
  start = 262144;
  w = p->Bitmap(start, read);
  ASSERT_TRUE(w && *w);
  EXPECT_EQ(read, 1u);
  ASSERT_EQ((*w)->size(), 1u);
  // Set padding bits keep a free ranger from reporting blocks that do not exist.
  EXPECT_EQ((**w)[0], 0xFE) << "bits past the end count as in use";
  start = 262145;
  w = p->Bitmap(start, read);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);

  // A deallocated run that begins before the range clears only the
  // range's blocks; a later answer goes on from where the last ended.
  queries_.clear();
  answer_ = [](std::uint64_t start) {
    if (start == 100) return ScsiAnswer{lbaData({{96, 8, 1}})};
    return ScsiAnswer{lbaData({{104, 50, 0}})};
  };
  // The first answer covers 96 to 103, so only bits 0 to 3 are cleared, giving 0xF0. The second
  // query starts at 104, and its 50 blocks pass the range's end at 116.
  auto bits = p->ReadBlockBitmapRange(100, 16);
  ASSERT_TRUE(bits) << bits.error()->Text();
  EXPECT_EQ(*bits, (std::vector<std::uint8_t>{0xF0, 0xFF}));
  EXPECT_EQ(queries_, (std::vector<std::uint64_t>{100, 104}));
  EXPECT_TRUE(p->Close());
  EXPECT_EQ(dev_->closed.size(), 1u);
}

TEST_F(LBATest, StatusFailures) {
  auto p = open();
  ASSERT_TRUE(p);
  std::vector<std::uint8_t> sense(32, 0);
  // The sense key is the low four bits of byte 2, so 0x75 reads as 5. Bytes 12 and 13 come out as
  // asc 36 and ascq 1.
  sense[2] = 0x75, sense[12] = 0x24, sense[13] = 0x01;
  struct Case {
    const char* name;
    std::function<ScsiAnswer(std::uint64_t)> answer;
    std::string message;
  } cases[] = {
      {"overlap", [](std::uint64_t) { return ScsiAnswer{lbaData({{0, 8, 1}, {4, 8, 0}})}; },
       "lba status descriptors overlap or are out of order"},
      {"no progress", [](std::uint64_t) { return ScsiAnswer{lbaData({{0, 4, 0}})}; }, "lba status made no progress"},
      {"SCSI error", [&](std::uint64_t) { return ScsiAnswer{{}, 2, sense}; }, "get LBA status returned a SCSI error"},
      {"transfer length", [](std::uint64_t) { return ScsiAnswer{lbaData({{8, 8, 1}}), 0, {}, 70000}; },
       "get LBA status reported an invalid transfer length"},
      {"short", [](std::uint64_t) { return ScsiAnswer{{0, 0, 0, 20}}; }, "lba status response is too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ = c.answer;
    // Starting at 8 is what makes the {0, 4} answer useless: it ends at 4, before the block asked
    // for, and repeating the query would loop forever. The 70,000 bytes reported in another case
    // exceed the 65,528-byte status buffer.
    std::uint64_t start = 8, read = 0;
    auto w = p->Bitmap(start, read);
    ASSERT_FALSE(w);
    EXPECT_EQ(msg(w.error()), "error reading block bitmap range");
    // The outer message is the same for each case, so the cause is looked for in the full text.
    std::string text = w.error()->Text();
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    if (std::string(c.name) == "SCSI error") {
      // The SCSI fields sit on the cause, not on the outer error: unwrap once, then take the
      // nearest error again.
      auto e = errs::Nearest(errs::Nearest(w.error())->Unwrap());
      auto f = e->Fields();
      EXPECT_EQ(f.at("scsi_status").Text(), "2");
      EXPECT_EQ(f.at("sense_key").Text(), "5");
      EXPECT_EQ(f.at("asc").Text(), "36");
      EXPECT_EQ(f.at("ascq").Text(), "1");
    }
  }
  // The start is 2^64 - 5, so adding 8 would wrap to 3 and make the range look as if it ended
  // before it began.
  auto over = p->ReadBlockBitmapRange(~std::uint64_t{0} - 4, 8);
  ASSERT_FALSE(over);
  EXPECT_EQ(msg(over.error()), "lba status bitmap range overflows");
  std::vector<std::uint8_t> none;
  LBAStatusReader reader(DeviceFile{dev_, 1});
  auto r = reader.ReadLBAStatus(0, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(msg(r.error()), "invalid get LBA status buffer size");
}

TEST_F(LBATest, OpeningChecksTheDeviceAndClosesOnFailure) {
  struct Case {
    const char* name;
    std::function<void(LBATest&)> set;
    std::string message;
  } cases[] = {
      {"length fails", [](LBATest& t) { t.lengthBytes_ = -1; }, "failed to get device length"},
      {"length short", [](LBATest& t) { t.lengthBytes_ = 4; }, "device length response is too short"},
      {"geometry short", [](LBATest& t) { t.geometryBytes_ = 20; }, "device geometry response is too short"},
      {"zero block size", [](LBATest& t) { t.blockSize_ = 0; }, "device reported a zero logical block size"},
      {"unaligned length", [](LBATest& t) { t.blockSize_ = 4096, t.blocks_ = 1; t.lengthBytes_ = 8; t.blockSize_ = 4096; },
       ""},
      {"bad mask", [](LBATest& t) { t.mask_ = 5; }, "storage adapter returned an invalid alignment mask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases change the fixture itself, so the values are put back before each one. A mask of 3
    // means 4-byte alignment, while the last case's 5 is refused because 5 + 1 is not a power of
    // two.
    blocks_ = 262145, blockSize_ = 512, mask_ = 3, geometryBytes_ = 24, lengthBytes_ = 8;
    c.set(*this);
    dev_->closed.clear();
    auto p = NewLBABitmapProvider(dev_, "\\\\.\\PhysicalDrive1");
    // An empty message marks a case that has to open. One block of 4,096 bytes is a whole number
    // of blocks.
    if (c.message.empty()) {
      ASSERT_TRUE(p);
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_EQ(msg(p.error()), c.message);
    EXPECT_EQ(dev_->closed.size(), 1u) << "the device handle is closed";
  }
  // A length that is not a whole number of blocks.
  dev_->closed.clear();
  // The old handler is copied into the capture before the assignment replaces it; calling
  // dev_->ioctl inside would recurse. The wrapper is needed because the fixture's length is a
  // product of the block size and so always a multiple of it.
  dev_->ioctl = [inner = dev_->ioctl](device::Handle h, std::uint32_t code, std::span<const std::uint8_t> in,
                                      std::span<std::uint8_t> out) -> errs::Result<std::uint32_t> {
    auto r = inner(h, code, in, out);
    if (code == 0x7405C) PutLE<std::uint64_t>(out, 0, 1000);
    return r;
  };
  auto p = NewLBABitmapProvider(dev_, "\\\\.\\PhysicalDrive1");
  ASSERT_FALSE(p);
  // 1,000 is no multiple of 512. The mask is still the invalid 5 from the last case, so this
  // message also shows that the length is judged first.
  EXPECT_EQ(msg(p.error()), "device length is not aligned to its logical block size");
  dev_->createError = Win32(5);
  p = NewLBABitmapProvider(dev_, "\\\\.\\PhysicalDrive1");
  ASSERT_FALSE(p);
  EXPECT_EQ(msg(p.error()), "failed to open device with read/write access required for SCSI pass-through");
}

// Retrieval pointers from a script of answers by starting VCN.
class FileRangerTest : public ::testing::Test {
 public:
  // More data as status writes the extents and then fails the call; other nonzero codes fail it
  // with nothing written. A count or byte total given here can contradict the extents.
  struct Answer {
    std::int64_t startingVcn;
    std::vector<Extent> extents;
    std::uint32_t status = 0;
    std::uint32_t count = 0xFFFFFFFF;  // ExtentCount as written; default the real one
    size_t bytes = 0;                  // bytes returned; default 16 + 16 per extent
  };
  void SetUp() override {
    dev_ = std::make_shared<FakeDevices>();
    dev_->ioctl = [this](device::Handle, std::uint32_t code, std::span<const std::uint8_t> in,
                         std::span<std::uint8_t> out) -> errs::Result<std::uint32_t> {
      EXPECT_EQ(code, device::FsctlGetRetrievalPointers);
      EXPECT_EQ(out.size(), 32768u);
      asked_.push_back(GetLE<std::int64_t>(in, 0));
      // Once the script runs out, each request gets end of file, which is also how a resident file
      // answers.
      if (answers_.empty()) return std::unexpected(Win32(38));
      Answer a = answers_.front();
      answers_.erase(answers_.begin());
      if (a.status && a.status != device::ErrorMoreData) return std::unexpected(Win32(a.status));
      PutLE<std::uint32_t>(out, 0, a.count != 0xFFFFFFFF ? a.count : static_cast<std::uint32_t>(a.extents.size()));
      PutLE<std::int64_t>(out, 8, a.startingVcn);
      // The buffer has room for 2,047 extents: 16 bytes of header and 16 for each make 32,768.
      for (size_t i = 0; i < a.extents.size() && 32 + 16 * i <= out.size(); ++i) {
        PutLE<std::int64_t>(out, 16 + 16 * i, a.extents[i].NextVcn);
        PutLE<std::int64_t>(out, 24 + 16 * i, a.extents[i].Lcn);
      }
      if (a.status) return std::unexpected(Win32(a.status));
      return static_cast<std::uint32_t>(a.bytes ? a.bytes : 16 + 16 * a.extents.size());
    };
  }
  // Collects until the first error and stores it in end if given. Without end, a failure looks the
  // same as a normal finish.
  std::vector<Range> all(FileRanger& r, errs::Err* end = nullptr) {
    std::vector<Range> out;
    for (;;) {
      auto n = r.Next();
      if (!n) {
        if (end) *end = n.error();
        return out;
      }
      out.push_back(**n);
    }
  }
  std::shared_ptr<FakeDevices> dev_;
  std::vector<Answer> answers_;
  std::vector<std::int64_t> asked_;
};

TEST_F(FileRangerTest, NativePathsAndOpen) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\pagefile.sys",
       "\\Device\\HarddiskVolumeShadowCopy3\\pagefile.sys"},
      {"\\Device\\HarddiskVolume2\\x", "\\Device\\HarddiskVolume2\\x"},
      {"C:\\pagefile.sys", "\\??\\C:\\pagefile.sys"},
      {"\\\\?\\globalroot\\Device\\x", "\\\\?\\globalroot\\Device\\x"},  // compared exactly
      {"\\\\?\\GLOBALROOT", "\\??\\"},
  };
  // The bare prefix leaves an empty name, which has no leading backslash and so becomes the second
  // prefix alone. The lower-case spelling is not stripped, and its own backslash keeps it
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(NTPathName(c.in), c.want) << c.in;

  auto f = NtFileOpenDelete(dev_, "C:\\hiberfil.sys");
  ASSERT_TRUE(f);
  ASSERT_EQ(dev_->ntOpens.size(), 1u);
  const auto& o = dev_->ntOpens[0];
  EXPECT_EQ(o.path, "\\??\\C:\\hiberfil.sys");
  // DELETE and no other access right.
  EXPECT_EQ(o.access, 0x10000u);
  EXPECT_EQ(o.attributes, 0x80u);
  EXPECT_EQ(o.share, 3u);
  EXPECT_EQ(o.disposition, 1u);
  EXPECT_EQ(o.options, 0x40u);
  EXPECT_EQ(msg(NtFileOpenDelete(dev_, "").error()), "file path is empty");
  // The explicit length 6 keeps the NUL inside the string. The other two are invalid UTF-8 and a
  // name of over 80,000 bytes in UTF-16, more than the 16-bit length of a UNICODE_STRING can
  // express.
  for (std::string bad : {std::string("C:\\a\0b", 6), std::string("C:\\\xff"), "C:\\" + std::string(40000, 'x')}) {
    auto e = NtFileOpenDelete(dev_, bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(msg(e.error()), "error creating UnicodeString");
  }
  EXPECT_EQ(dev_->ntOpens.size(), 1u) << "nothing reached NtCreateFile";
  dev_->ntStatus = 0xC0000022;
  auto bad = NtFileOpenDelete(dev_, "C:\\x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(msg(bad.error()), "error with NtCreateFile");
  EXPECT_EQ(errs::Nearest(bad.error())->Fields().at("nt_status").Text(), std::to_string(0xC0000022u));
  EXPECT_EQ(errs::Nearest(bad.error())->Fields().at("dos_error").Text(), "5");

  // A file that cannot be opened fails every call, never ends.
  FileRanger r(dev_, "C:\\x");
  // The second call matters: a ranger that only remembered having tried would now report the end,
  // as if the file had no clusters.
  for (int i = 0; i < 2; ++i) {
    auto n = r.Next();
    ASSERT_FALSE(n);
    EXPECT_EQ(msg(n.error()), "error with NtCreateFile");
  }
}

TEST_F(FileRangerTest, RangesFromExtents) {
  // Two answers: the first fills the buffer (more data); an unallocated
  // extent adds nothing and the next range counts from its end; the
  // result is sorted by cluster.
  std::vector<Extent> many;
  // One cluster each, with cluster numbers falling by 10, so the file order is the reverse of the
  // expected order and no two ranges touch.
  for (std::int64_t i = 0; i < 2046; ++i) many.push_back({i + 1, 100000 - 10 * i});
  many.push_back({2050, -1});
  answers_ = {{0, many, device::ErrorMoreData, 0xFFFFFFFF, 32768}, {2050, {{2060, 5}}}};
  FileRanger r(dev_, "C:\\pagefile.sys");
  errs::Err end;
  auto got = all(r, &end);
  ASSERT_TRUE(isEof(end)) << end->Text();
  ASSERT_EQ(got.size(), 2047u);
  // The extent {2060, 5} counts from 2050, which gives 10 clusters at 5. Had the hole been skipped
  // without moving the position on, the length would be 14.
  EXPECT_EQ(got[0], (Range{5, 10}));
  EXPECT_EQ(got[1], (Range{100000 - 10 * 2045, 1}));
  EXPECT_EQ(got.back(), (Range{100000, 1}));
  EXPECT_EQ(asked_, (std::vector<std::int64_t>{0, 2050}));
  EXPECT_EQ(dev_->closed.size(), 1u);

  // Extents that fill the last buffer exactly, then end of file: the
  // ranges gathered stand.
  std::vector<Extent> exact;
  // Every second cluster is used, so neighbouring extents cannot join and the count stays 2,047.
  for (std::int64_t i = 0; i < 2047; ++i) exact.push_back({i + 1, 2 * i});
  answers_ = {{0, exact, 0, 0xFFFFFFFF, 32768}};
  FileRanger full(dev_, "C:\\pagefile.sys");
  EXPECT_EQ(all(full).size(), 2047u);

  // A resident file has no ranges: the end at once.
  answers_ = {};
  FileRanger resident(dev_, "C:\\small.txt");
  EXPECT_TRUE(all(resident, &end).empty());
  EXPECT_TRUE(isEof(end));
}

TEST_F(FileRangerTest, BadAnswersFail) {
  struct Case {
    const char* name;
    Answer answer;
    std::string message;
  } cases[] = {
      {"too many extents", {0, {{1, 1}}, 0, 2048, 32}, "extentCount exceeds maxExtents"},
      {"cut answer", {0, {{1, 1}, {2, 2}}, 0, 2, 40}, "unexpected EOF"},
      {"other failure", {0, {}, 5}, "error 5"},
  };
  // The cut case announces two extents, which need 48 bytes, but reports only 40. The first case
  // claims 2,048, one above the limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_ = {c.answer};
    FileRanger r(dev_, "C:\\f");
    auto n = r.Next();
    ASSERT_FALSE(n);
    // A cut answer must not pass for the normal end, or the caller would accept an incomplete list
    // of the file's clusters.
    EXPECT_FALSE(isEof(n.error()));
    EXPECT_NE(n.error()->Text().find(c.message), std::string::npos) << n.error()->Text();
  }
}

}  // namespace
}  // namespace kelvo::agent::blk
