#include "Src/common/change_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Src/common/memory_file.h"

namespace kelvo::Src::common {
namespace {

struct BitmapDeleter {
  void operator()(KELVOCBT_TRACKING_BITMAP* b) const { BitmapFree(b); }
};
using BitmapPtr = std::unique_ptr<KELVOCBT_TRACKING_BITMAP, BitmapDeleter>;

BitmapPtr MakeRoot(std::uint32_t blockSize, std::uint32_t blockCount) {
  KELVOCBT_TRACKING_BITMAP* b = nullptr;
  EXPECT_EQ(BitmapCreateRoot(blockSize, blockCount, 0, 42, &b), STATUS_SUCCESS);
  return BitmapPtr(b);
}

struct FileRun {
  std::uint64_t byteOffset, byteLength;
  std::uint32_t first, count;
  bool operator==(const FileRun&) const = default;
};
std::ostream& operator<<(std::ostream& o, const FileRun& r) {
  return o << "{" << r.byteOffset << "," << r.byteLength << "," << r.first << "," << r.count << "}";
}

// Enumerates with a C++ callable behind the kernel-style callback.
NTSTATUS Enumerate(const KELVOCBT_CHANGE_FILE_HEADER* h, ChangeFileIo* io,
                   const std::function<NTSTATUS(const FileRun&)>& fn) {
  return ChangeFileEnumerateRuns(
      h, io,
      [](void* ctx, std::uint64_t off, std::uint64_t len, std::uint32_t first, std::uint32_t count) {
        return (*static_cast<const std::function<NTSTATUS(const FileRun&)>*>(ctx))(FileRun{off, len, first, count});
      },
      const_cast<std::function<NTSTATUS(const FileRun&)>*>(&fn));
}

struct ReadBack {
  NTSTATUS headerStatus = STATUS_SUCCESS;
  NTSTATUS runStatus = STATUS_SUCCESS;
  std::vector<FileRun> runs;
};

ReadBack ReadAll(MemoryChangeFile& file, KELVOCBT_CHANGE_FILE_HEADER* h) {
  ReadBack r;
  r.headerStatus = ChangeFileReadHeader(&file, h);
  if (r.headerStatus != STATUS_SUCCESS) return r;
  r.runStatus = Enumerate(h, &file, [&](const FileRun& run) {
    r.runs.push_back(run);
    return STATUS_SUCCESS;
  });
  return r;
}

std::unique_ptr<KELVOCBT_CHANGE_FILE_HEADER> NewHeader() { return std::make_unique<KELVOCBT_CHANGE_FILE_HEADER>(); }

// CRC-32 of the header with its CRC field zeroed, computed by Python's zlib
// rather than by our own code.
std::uint32_t IndependentHeaderCrc(const std::vector<std::uint8_t>& file) {
  char path[] = "/tmp/kelvo_change_file_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fd);
  std::string cmd = std::string("python3 -c 'import sys,zlib; d=bytearray(open(sys.argv[1],\"rb\").read(20480)); "
                                "d[8:12]=bytes(4); print(zlib.crc32(d))' ") +
                    path;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  unsigned long crc = 0;
  EXPECT_EQ(fscanf(p, "%lu", &crc), 1);
  pclose(p);
  unlink(path);
  return static_cast<std::uint32_t>(crc);
}

std::uint32_t U32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST(ChangeFile, MarkWriteAndReadBack) {
  auto b = MakeRoot(4096, 1000);
  ASSERT_EQ(BitmapMark(b.get(), 4095, 2), STATUS_SUCCESS);
  b->NextTrackingID = Guid{7, 7, 7, {7}};
  b->SnapshotID = Guid{8, 8, 8, {8}};

  MemoryChangeFile file;
  std::uint64_t written = 0;
  ASSERT_EQ(ChangeFileWrite(b.get(), KELVOCBT_CHANGE_FILE_SHUTDOWN, &file, &written), STATUS_SUCCESS);
  EXPECT_EQ(written, 20480u + 4096);
  ASSERT_EQ(file.bytes().size(), written);
  EXPECT_EQ(std::string(file.bytes().begin(), file.bytes().begin() + 4), "KCBT");
  EXPECT_EQ(U32At(file.bytes(), 8), IndependentHeaderCrc(file.bytes()));

  auto h = NewHeader();
  ReadBack r = ReadAll(file, h.get());
  ASSERT_EQ(r.headerStatus, STATUS_SUCCESS);
  EXPECT_EQ(r.runStatus, STATUS_SUCCESS);
  EXPECT_EQ(h->Version, 2u);
  EXPECT_EQ(h->Kind, KELVOCBT_CHANGE_FILE_SHUTDOWN);
  EXPECT_EQ(h->SequenceNumber, 42u);
  EXPECT_TRUE(h->TrackingID == b->TrackingID);
  EXPECT_TRUE(h->NextTrackingID == b->NextTrackingID);
  EXPECT_TRUE(h->SnapshotID == b->SnapshotID);
  EXPECT_EQ(h->Stats.BlockSize, 4096u);
  EXPECT_EQ(h->Stats.BlockCount, 1000u);
  EXPECT_EQ(h->Stats.BlocksWritten, 2u);
  EXPECT_EQ(h->Stats.L2TablesAllocated, 1u);
  EXPECT_EQ(h->Stats.L3BitmapsAllocated, 1u);
  EXPECT_EQ(h->Stats.BitmapBufferSize, 4096u);
  EXPECT_EQ(r.runs, (std::vector<FileRun>{{0, 8192, 0, 2}}));
}

TEST(ChangeFile, LayoutCases) {
  constexpr std::uint32_t kTop = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> blocks;  // each marked alone (block size 512)
    std::vector<std::uint32_t> pages;   // page indexes expected in file order
    std::vector<FileRun> runs;
  };
  const Case cases[] = {
      {"empty bitmap: header alone", {}, {}, {}},
      {"pages at both ends",
       {0, kTop},
       {0, 131071},
       {{0, 512, 0, 1}, {std::uint64_t{kTop} * 512, 512, kTop, 1}}},
      {"runs stop at page ends",
       {32767, 32768, 32769},
       {0, 1},
       {{32767ull * 512, 512, 32767, 1}, {32768ull * 512, 1024, 32768, 2}}},
      {"runs inside one page in block order",
       {70, 5, 6, 7, 64, 63},
       {0},
       {{5 * 512, 3 * 512, 5, 3}, {63 * 512, 2 * 512, 63, 2}, {70 * 512, 512, 70, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = MakeRoot(512, kTop);
    for (std::uint32_t block : c.blocks) ASSERT_EQ(BitmapMark(b.get(), std::uint64_t{block} * 512, 512), STATUS_SUCCESS);
    MemoryChangeFile file;
    std::uint64_t written = 0;
    ASSERT_EQ(ChangeFileWrite(b.get(), KELVOCBT_CHANGE_FILE_VOLUME, &file, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, (c.pages.size() + 5) * 4096);

    auto h = NewHeader();
    ReadBack r = ReadAll(file, h.get());
    ASSERT_EQ(r.headerStatus, STATUS_SUCCESS);
    EXPECT_EQ(r.runStatus, STATUS_SUCCESS);
    EXPECT_EQ(r.runs, c.runs);
    EXPECT_EQ(ChangeFileStoredPages(h.get()), c.pages.size());
    std::set<std::uint32_t> slots;
    for (std::size_t n = 0; n < c.pages.size(); ++n) {
      const std::uint32_t p = c.pages[n];
      slots.insert(p / 512);
      EXPECT_TRUE(TestBit(h->PagePresent, p)) << p;
      // The stored page is the bitmap's page, at its place in file order.
      EXPECT_EQ(std::memcmp(file.bytes().data() + 20480 + n * 4096, BitmapFindPage(b.get(), p * 32768), 4096), 0);
    }
    for (std::uint32_t i = 0; i < 256; ++i) EXPECT_EQ(TestBit(h->FirstLevelPresent, i), slots.count(i) == 1) << i;
  }
}

TEST(ChangeFile, ManyPagesGoOutInBatches) {
  auto b = MakeRoot(1, 0);
  constexpr std::uint32_t kPages = 300;  // more than two batches
  for (std::uint32_t p = 0; p < kPages; ++p) ASSERT_EQ(BitmapMark(b.get(), std::uint64_t{p} * 2 * 32768 + p, 1), STATUS_SUCCESS);
  MemoryChangeFile file;
  std::uint64_t written = 0;
  ASSERT_EQ(ChangeFileWrite(b.get(), KELVOCBT_CHANGE_FILE_VOLUME, &file, &written), STATUS_SUCCESS);
  EXPECT_EQ(written, (kPages + 5) * 4096ull);
  auto h = NewHeader();
  ReadBack r = ReadAll(file, h.get());
  ASSERT_EQ(r.runStatus, STATUS_SUCCESS);
  ASSERT_EQ(r.runs.size(), kPages);
  for (std::uint32_t p = 0; p < kPages; ++p) EXPECT_EQ(r.runs[p].first, p * 2 * 32768 + p);
}

// A header is read from a volume that other programs can write: every
// damage is refused before anything is taken from it.
TEST(ChangeFile, DamagedFilesAreRefused) {
  auto b = MakeRoot(4096, 100);
  ASSERT_EQ(BitmapMark(b.get(), 0, 4096), STATUS_SUCCESS);
  ASSERT_EQ(BitmapMark(b.get(), 4096ull * 40000, 4096), STATUS_SUCCESS);  // a second page
  MemoryChangeFile good;
  std::uint64_t written = 0;
  ASSERT_EQ(ChangeFileWrite(b.get(), KELVOCBT_CHANGE_FILE_VOLUME, &good, &written), STATUS_SUCCESS);

  using Bytes = std::vector<std::uint8_t>;
  auto put32 = [](Bytes& f, std::size_t at, std::uint32_t v) { std::memcpy(f.data() + at, &v, 4); };
  // Rewrites the CRC after a change, as a deliberate forger would.
  auto reseal = [&](Bytes& f) {
    put32(f, 8, ChangeFileHeaderCrc(reinterpret_cast<const KELVOCBT_CHANGE_FILE_HEADER*>(f.data())));
  };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    NTSTATUS header;
    NTSTATUS runs;
  };
  const Case cases[] = {
      {"intact", [](Bytes&) {}, STATUS_SUCCESS, STATUS_SUCCESS},
      {"empty file", [](Bytes& f) { f.clear(); }, STATUS_END_OF_FILE, 0},
      {"header one byte short", [](Bytes& f) { f.resize(20479); }, STATUS_END_OF_FILE, 0},
      {"wrong magic", [&](Bytes& f) { f[0] = 'X'; reseal(f); }, STATUS_FILE_CORRUPT_ERROR, 0},
      // Files of the first version carry no checksum over their pages.
      {"first version", [&](Bytes& f) { put32(f, 4, 1); reseal(f); }, STATUS_FILE_CORRUPT_ERROR, 0},
      {"CRC flipped", [](Bytes& f) { f[8] ^= 1; }, STATUS_FILE_CORRUPT_ERROR, 0},
      {"kind changed after the CRC", [&](Bytes& f) { put32(f, 12, KELVOCBT_CHANGE_FILE_RECOVERED); },
       STATUS_FILE_CORRUPT_ERROR, 0},
      {"changed kind resealed", [&](Bytes& f) { put32(f, 12, KELVOCBT_CHANGE_FILE_RECOVERED); reseal(f); },
       STATUS_SUCCESS, STATUS_SUCCESS},
      {"reserved bytes covered by the CRC", [&](Bytes& f) { std::memset(f.data() + 144, 0xA5, 3952); reseal(f); },
       STATUS_SUCCESS, STATUS_SUCCESS},
      {"reserved bytes not covered", [](Bytes& f) { f[200] = 1; }, STATUS_FILE_CORRUPT_ERROR, 0},
      {"page bit changed", [](Bytes& f) { f[4096 + 5] ^= 1; }, STATUS_FILE_CORRUPT_ERROR, 0},
      {"unknown kind", [&](Bytes& f) { put32(f, 12, 2332); reseal(f); }, STATUS_FILE_CORRUPT_ERROR, 0},
      {"block size zero", [&](Bytes& f) { put32(f, 68, 0); reseal(f); }, STATUS_FILE_CORRUPT_ERROR, 0},
      {"block size not a power of two", [&](Bytes& f) { put32(f, 68, 4095); reseal(f); }, STATUS_FILE_CORRUPT_ERROR, 0},
      {"page size not 4096", [&](Bytes& f) { put32(f, 88, 8192); reseal(f); }, STATUS_FILE_CORRUPT_ERROR, 0},
      {"page bit without its slot bit", [&](Bytes& f) { f[4096 + 64 * 3] = 1; reseal(f); }, STATUS_FILE_CORRUPT_ERROR, 0},
      {"slot bit without page bits", [&](Bytes& f) { f[92 + 1] |= 1; reseal(f); }, STATUS_FILE_CORRUPT_ERROR, 0},
      // The pages themselves: a changed block read as unchanged would be
      // left out of a backup.
      {"one bit of a page cleared", [](Bytes& f) { f[20480] &= 0xFE; }, STATUS_SUCCESS, STATUS_FILE_CORRUPT_ERROR},
      {"a page zeroed", [](Bytes& f) { std::memset(f.data() + 24576, 0, 4096); }, STATUS_SUCCESS,
       STATUS_FILE_CORRUPT_ERROR},
      {"pages checksum changed", [&](Bytes& f) { f[124] ^= 1; reseal(f); }, STATUS_SUCCESS, STATUS_FILE_CORRUPT_ERROR},
      {"last page one byte short", [](Bytes& f) { f.pop_back(); }, STATUS_SUCCESS, STATUS_END_OF_FILE},
      {"pages missing", [](Bytes& f) { f.resize(20480); }, STATUS_SUCCESS, STATUS_END_OF_FILE},
      {"more pages promised than stored", [&](Bytes& f) { f[4096 + 2] |= 1; reseal(f); }, STATUS_SUCCESS,
       STATUS_END_OF_FILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryChangeFile file(good.bytes());
    c.damage(file.bytes());
    auto h = NewHeader();
    ReadBack r = ReadAll(file, h.get());
    EXPECT_EQ(r.headerStatus, c.header);
    if (c.header == STATUS_SUCCESS) {
      EXPECT_EQ(r.runStatus, c.runs);
    }
  }
}

TEST(ChangeFile, FailuresOfStorageAndCallback) {
  auto b = MakeRoot(4096, 100);
  ASSERT_EQ(BitmapMark(b.get(), 0, 4096), STATUS_SUCCESS);
  ASSERT_EQ(BitmapMark(b.get(), 4096ull * 3 * 32768, 4096 * 3), STATUS_SUCCESS);

  // The destination holds an older change file; a write that falls short
  // leaves its header, so the old file still reads as itself.
  auto old = MakeRoot(4096, 100);
  MemoryChangeFile file;
  std::uint64_t written = 0;
  ASSERT_EQ(ChangeFileWrite(old.get(), KELVOCBT_CHANGE_FILE_VOLUME, &file, &written), STATUS_SUCCESS);
  file.set_capacity(20480 + 4096);  // room for one of the two pages
  EXPECT_EQ(ChangeFileWrite(b.get(), KELVOCBT_CHANGE_FILE_VOLUME, &file, &written), STATUS_END_OF_FILE);
  EXPECT_EQ(written, 0u);
  auto h = NewHeader();
  ASSERT_EQ(ChangeFileReadHeader(&file, h.get()), STATUS_SUCCESS);
  EXPECT_TRUE(h->TrackingID == old->TrackingID);

  // A failing transfer passes its status on, writing or reading.
  MemoryChangeFile failing;
  failing.fail_after(1, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ChangeFileWrite(b.get(), KELVOCBT_CHANGE_FILE_VOLUME, &failing, &written), STATUS_UNSUCCESSFUL);
  MemoryChangeFile good;
  ASSERT_EQ(ChangeFileWrite(b.get(), KELVOCBT_CHANGE_FILE_VOLUME, &good, &written), STATUS_SUCCESS);
  good.fail_after(0, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ChangeFileReadHeader(&good, h.get()), STATUS_UNSUCCESSFUL);
  good.fail_after(1, STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(ChangeFileReadHeader(&good, h.get()), STATUS_SUCCESS);
  EXPECT_EQ(Enumerate(h.get(), &good, [](const FileRun&) { return STATUS_SUCCESS; }), STATUS_INSUFFICIENT_RESOURCES);

  // A callback failure ends the enumeration with its status.
  good.fail_after(-1, 0);
  int calls = 0;
  EXPECT_EQ(Enumerate(h.get(), &good,
                      [&](const FileRun&) {
                        ++calls;
                        return STATUS_INVALID_DEVICE_STATE;
                      }),
            STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kelvo::Src::common
