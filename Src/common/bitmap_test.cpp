#include "Src/common/bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace kelvo::Src::common {
namespace {

struct BitmapDeleter {
  void operator()(KELVOCBT_TRACKING_BITMAP* b) const { BitmapFree(b); }
};
using BitmapPtr = std::unique_ptr<KELVOCBT_TRACKING_BITMAP, BitmapDeleter>;

BitmapPtr MakeBitmap(std::uint32_t blockSize, std::uint32_t blockCount = 1000) {
  KELVOCBT_TRACKING_BITMAP* b = nullptr;
  EXPECT_EQ(BitmapCreate(KELVOCBT_BITMAP_TYPE_ROOT, blockSize, blockCount, 0, &b), STATUS_SUCCESS);
  return BitmapPtr(b);
}

// Every set block, found by walking the allocated pages.
std::vector<std::uint32_t> SetBlocks(const KELVOCBT_TRACKING_BITMAP* b) {
  std::vector<std::uint32_t> out;
  std::uint32_t cursor = KELVOCBT_CURSOR_START;
  const std::uint8_t* page = nullptr;
  std::uint32_t index = 0;
  while (BitmapNextPage(b, &cursor, &page, &index) == STATUS_SUCCESS) {
    for (std::uint32_t k = 0; k < KELVOCBT_BITS_PER_PAGE; ++k) {
      if (TestBit(page, k)) out.push_back(index * KELVOCBT_BITS_PER_PAGE + k);
    }
  }
  return out;
}

constexpr std::uint64_t kTop = 0xFFFFFFFFull;  // block 2^32 - 1

TEST(BitmapMark, Cases) {
  struct Case {
    const char* name;
    std::uint32_t blockSize;
    std::uint64_t offset;
    std::uint32_t length;
    NTSTATUS status;
    std::vector<std::uint32_t> blocks;
    std::uint32_t written, tables, pages;
  };
  const Case cases[] = {
      {"one byte", 4096, 0, 1, STATUS_SUCCESS, {0}, 1, 1, 1},
      {"two bytes over a block end", 4096, 4095, 2, STATUS_SUCCESS, {0, 1}, 2, 1, 1},
      {"aligned empty range marks nothing", 4096, 8192, 0, STATUS_SUCCESS, {}, 0, 0, 0},
      {"unaligned empty range marks its block", 4096, 8193, 0, STATUS_SUCCESS, {2}, 1, 1, 1},
      {"across a page border", 512, 32767ull * 512, 1024, STATUS_SUCCESS, {32767, 32768}, 2, 1, 2},
      {"across a table border", 1, (1ull << 24) - 1, 2, STATUS_SUCCESS, {(1u << 24) - 1, 1u << 24}, 2, 2, 2},
      {"last block", 4096, kTop * 4096, 4096, STATUS_SUCCESS, {0xFFFFFFFFu}, 1, 1, 1},
      {"range reaching block 2^32", 4096, kTop * 4096, 4097, STATUS_INVALID_PARAMETER, {}, 0, 0, 0},
      {"offset beyond the last block", 1, kTop + 1, 1, STATUS_INVALID_PARAMETER, {}, 0, 0, 0},
      {"offset near the top of 64 bits", 4096, ~0ull, 0xFFFFFFFFu, STATUS_INVALID_PARAMETER, {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = MakeBitmap(c.blockSize);
    EXPECT_EQ(BitmapMark(b.get(), c.offset, c.length), c.status);
    EXPECT_EQ(SetBlocks(b.get()), c.blocks);
    KELVOCBT_BITMAP_STATS s = BitmapStatistics(b.get());
    EXPECT_EQ(s.BlocksWritten, c.written);
    EXPECT_EQ(s.L2TablesAllocated, c.tables);
    EXPECT_EQ(s.L3BitmapsAllocated, c.pages);
    EXPECT_EQ(s.BlockSize, c.blockSize);
    EXPECT_EQ(s.BitmapBufferSize, 4096u);
  }
}

TEST(BitmapMark, RepeatsCountAgainAndLongRunsFillWholePages) {
  auto b = MakeBitmap(1);
  ASSERT_EQ(BitmapMark(b.get(), 100, 3), STATUS_SUCCESS);
  ASSERT_EQ(BitmapMark(b.get(), 101, 1), STATUS_SUCCESS);
  // Pages 1 to 4: a partial page, two whole pages, a partial page.
  ASSERT_EQ(BitmapMark(b.get(), 40000, 3 * 32768), STATUS_SUCCESS);
  std::vector<std::uint32_t> want = {100, 101, 102};
  for (std::uint32_t k = 40000; k < 40000 + 3 * 32768; ++k) want.push_back(k);
  EXPECT_EQ(SetBlocks(b.get()), want);
  KELVOCBT_BITMAP_STATS s = BitmapStatistics(b.get());
  EXPECT_EQ(s.BlocksWritten, 4u + 3 * 32768);
  EXPECT_EQ(s.L3BitmapsAllocated, 5u);
}

TEST(BitmapMark, AllocationFailureKeepsWhatWasSet) {
  auto b = MakeBitmap(1);
  FailAllocationsAfter(2);  // the table and the first page
  NTSTATUS st = BitmapMark(b.get(), 32766, 4);
  FailAllocationsAfter(-1);
  EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(SetBlocks(b.get()), (std::vector<std::uint32_t>{32766, 32767}));
  EXPECT_EQ(BitmapStatistics(b.get()).L3BitmapsAllocated, 1u);
}

TEST(BitmapCreate, RootsSplitsAndBadBlockSizes) {
  for (std::uint32_t bad : {0u, 3u, 4097u}) {
    KELVOCBT_TRACKING_BITMAP* b = reinterpret_cast<KELVOCBT_TRACKING_BITMAP*>(1);
    EXPECT_EQ(BitmapCreate(KELVOCBT_BITMAP_TYPE_ROOT, bad, 10, 0, &b), STATUS_INVALID_PARAMETER) << bad;
    EXPECT_EQ(b, nullptr);
  }

  KELVOCBT_TRACKING_BITMAP *r1 = nullptr, *r2 = nullptr;
  ASSERT_EQ(BitmapCreateRoot(4096, 777, KELVOCBT_BITMAP_FLAG_TRACE, 9, &r1), STATUS_SUCCESS);
  BitmapPtr root1(r1);
  ASSERT_EQ(BitmapCreateRoot(4096, 777, 0, 10, &r2), STATUS_SUCCESS);
  BitmapPtr root2(r2);
  EXPECT_EQ(r1->Type, KELVOCBT_BITMAP_TYPE_ROOT);
  EXPECT_EQ(r1->SequenceNumber, 9u);
  EXPECT_FALSE(IsZeroGuid(r1->TrackingID));
  EXPECT_FALSE(r1->TrackingID == r2->TrackingID);

  r1->NextTrackingID = r2->TrackingID;
  const Guid set1 = {1, 2, 3, {4}}, set2 = {5, 6, 7, {8}};
  KELVOCBT_TRACKING_BITMAP* replaced = reinterpret_cast<KELVOCBT_TRACKING_BITMAP*>(1);
  ASSERT_EQ(BitmapSplit(r1, set1, &replaced), STATUS_SUCCESS);
  EXPECT_EQ(replaced, nullptr);
  KELVOCBT_TRACKING_BITMAP* child = r1->SplitChild;
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Type, KELVOCBT_BITMAP_TYPE_SPLIT_CHILD);
  EXPECT_TRUE(child->SnapshotID == set1 && r1->SnapshotID == set1);
  EXPECT_TRUE(child->TrackingID == r1->TrackingID);
  EXPECT_TRUE(child->NextTrackingID == r2->TrackingID);
  EXPECT_EQ(child->Stats.BlockSize, 4096u);
  EXPECT_EQ(child->Stats.BlockCount, 777u);
  EXPECT_EQ(child->Flags, KELVOCBT_BITMAP_FLAG_TRACE);
  ASSERT_EQ(BitmapMark(child, 0, 1), STATUS_SUCCESS);

  // A second split hands the earlier child back; freeing the root frees
  // the current child (the leak checker sees the rest).
  ASSERT_EQ(BitmapSplit(r1, set2, &replaced), STATUS_SUCCESS);
  EXPECT_EQ(replaced, child);
  EXPECT_TRUE(r1->SplitChild->SnapshotID == set2);
  BitmapFree(replaced);
  ASSERT_EQ(BitmapMark(r1->SplitChild, 4096, 1), STATUS_SUCCESS);
}

TEST(BitmapNextPage, WalksPagesInOrderAndEnds) {
  auto b = MakeBitmap(1);
  std::uint32_t cursor = KELVOCBT_CURSOR_START;
  const std::uint8_t* page = nullptr;
  std::uint32_t index = 0;
  EXPECT_EQ(BitmapNextPage(b.get(), &cursor, &page, &index), STATUS_NOT_FOUND);
  EXPECT_EQ(cursor & 1, 1u);

  const std::uint64_t marks[] = {kTop, 0, (511ull << 15) + 5, 1ull << 24};
  for (std::uint64_t block : marks) ASSERT_EQ(BitmapMark(b.get(), block, 1), STATUS_SUCCESS);
  struct Step {
    std::uint32_t index, cursorAfter;
  };
  const Step steps[] = {{0, 1u << 15}, {511, 1u << 24}, {512, 1u << 24 | 1u << 15}, {131071, KELVOCBT_CURSOR_DONE}};
  cursor = KELVOCBT_CURSOR_START;
  for (const auto& s : steps) {
    ASSERT_EQ(BitmapNextPage(b.get(), &cursor, &page, &index), STATUS_SUCCESS);
    EXPECT_EQ(index, s.index);
    EXPECT_EQ(cursor, s.cursorAfter);
    EXPECT_EQ(page, BitmapFindPage(b.get(), index * KELVOCBT_BITS_PER_PAGE));
  }
  EXPECT_EQ(BitmapNextPage(b.get(), &cursor, &page, &index), STATUS_NOT_FOUND);
  // A cursor that points inside a page is not a position.
  cursor = 5;
  EXPECT_EQ(BitmapNextPage(b.get(), &cursor, &page, &index), STATUS_NOT_FOUND);
  EXPECT_EQ(BitmapFindPage(b.get(), 3u << 24), nullptr);
}

// Many threads mark overlapping ranges at once, around a table border so
// that tables and pages are created concurrently: the result is exactly the
// union, and every node was counted once.
TEST(BitmapConcurrency, EightThreadsLeaveTheUnion) {
  constexpr int kThreads = 8;
  constexpr std::uint32_t kBlockSize = 512;
  constexpr std::uint32_t kBase = (1u << 24) - 3 * 32768;  // three pages below a table border
  constexpr std::uint32_t kSpan = 6 * 32768;
  auto b = MakeBitmap(kBlockSize);

  struct Mark {
    std::uint32_t block, count;
  };
  std::vector<std::vector<Mark>> work(kThreads);
  std::mt19937 rng(20);
  std::uint64_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    work[t].push_back({kBase + 32768 - 1, 2});  // every thread races on the same two pages first
    for (int i = 0; i < 300; ++i) {
      std::uint32_t count = 1 + rng() % 700;
      work[t].push_back({kBase + static_cast<std::uint32_t>(rng() % (kSpan - count)), count});
    }
    for (const auto& m : work[t]) total += m.count;
  }

  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (const auto& m : work[t]) {
        ASSERT_EQ(BitmapMark(b.get(), std::uint64_t{m.block} * kBlockSize, m.count * kBlockSize), STATUS_SUCCESS);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<bool> want(kSpan);
  std::set<std::uint32_t> pages, tables;
  for (const auto& w : work) {
    for (const auto& m : w) {
      for (std::uint32_t k = m.block; k < m.block + m.count; ++k) {
        want[k - kBase] = true;
        pages.insert(k >> 15);
        tables.insert(k >> 24);
      }
    }
  }
  std::vector<std::uint32_t> wantBlocks;
  for (std::uint32_t k = 0; k < kSpan; ++k) {
    if (want[k]) wantBlocks.push_back(kBase + k);
  }
  EXPECT_EQ(SetBlocks(b.get()), wantBlocks);
  KELVOCBT_BITMAP_STATS s = BitmapStatistics(b.get());
  EXPECT_EQ(s.BlocksWritten, total);
  EXPECT_EQ(s.L3BitmapsAllocated, pages.size());
  EXPECT_EQ(s.L2TablesAllocated, tables.size());
}

}  // namespace
}  // namespace kelvo::Src::common
