#include "Src/common/bitmap.h"

namespace kelvo::Src::common {

namespace {

constexpr std::uint64_t kBlockLimit = std::uint64_t{1} << 32;

template <typename T>
NTSTATUS AllocateNode(T** out, std::uint32_t tag) {
  *out = static_cast<T*>(AllocateZeroed(sizeof(T), tag));
  return *out ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// The table of first-level slot i, created and published when absent.
KELVOCBT_L2_TABLE* TableFor(KELVOCBT_TRACKING_BITMAP* bm, std::uint32_t i) {
  KELVOCBT_L2_TABLE* table = ReadPointerAcquire(&bm->Tables[i]);
  if (table) return table;
  KELVOCBT_L2_TABLE* fresh = nullptr;
  if (!NtSuccess(AllocateNode(&fresh, KELVOCBT_TAG_L2))) return nullptr;
  KELVOCBT_L2_TABLE* winner = PublishPointer(&bm->Tables[i], fresh);
  if (winner) {
    FreeMemory(fresh, KELVOCBT_TAG_L2);
    return winner;
  }
  InterlockedAdd32(&bm->Stats.L2TablesAllocated, 1);
  return fresh;
}

std::uint8_t* PageFor(KELVOCBT_TRACKING_BITMAP* bm, KELVOCBT_L2_ENTRY* entry) {
  std::uint8_t* page = ReadPointerAcquire(&entry->Page);
  if (page) return page;
  auto* fresh = static_cast<std::uint8_t*>(AllocateZeroed(KELVOCBT_PAGE_SIZE, KELVOCBT_TAG_L3));
  if (!fresh) return nullptr;
  std::uint8_t* winner = PublishPointer(&entry->Page, fresh);
  if (winner) {
    FreeMemory(fresh, KELVOCBT_TAG_L3);
    return winner;
  }
  InterlockedAdd32(&bm->Stats.L3BitmapsAllocated, 1);
  return fresh;
}

void FreeTree(KELVOCBT_TRACKING_BITMAP* bm) {
  for (auto*& table : bm->Tables) {
    if (!table) continue;
    for (auto& entry : table->Entries) {
      if (entry.Page) FreeMemory(entry.Page, KELVOCBT_TAG_L3);
    }
    FreeMemory(table, KELVOCBT_TAG_L2);
  }
  if (bm->WrittenShards) FreeMemory(bm->WrittenShards, KELVOCBT_TAG_BITMAP);
  FreeMemory(bm, KELVOCBT_TAG_BITMAP);
}

// Sets count bits from start with interlocked ORs of 64-bit words (bit k of
// the page is bit k % 64 of the little-endian word k / 64; pages are
// word-aligned). Markings of one page from many processors need no lock
// this way, and the page's table entry is only ever read on this path, so
// processors marking neighbouring pages do not take each other's cache
// lines away.
void OrBitRun(std::uint8_t* page, std::uint32_t start, std::uint32_t count) {
  auto* words = reinterpret_cast<std::uint64_t*>(page);
  std::uint32_t k = start;
  const std::uint32_t end = start + count;
  while (k < end) {
    const std::uint32_t bit = k & 63;
    const std::uint32_t n = end - k < 64 - bit ? end - k : 64 - bit;
    const std::uint64_t mask = (n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1) << bit;
    // Rewrites of already marked blocks are the common case (logs, metadata,
    // hot files): a plain read first keeps the cache line shared between
    // processors and skips the locked instruction when nothing would change.
    if ((ReadU64(&words[k >> 6]) & mask) != mask) InterlockedOr64(&words[k >> 6], mask);
    k += n;
  }
}

}  // namespace

NTSTATUS BitmapCreate(std::uint32_t type, std::uint32_t blockSize, std::uint32_t blockCount, std::uint32_t flags,
                      KELVOCBT_TRACKING_BITMAP** out) {
  *out = nullptr;
  if (blockSize == 0 || (blockSize & (blockSize - 1)) != 0) return STATUS_INVALID_PARAMETER;
  KELVOCBT_TRACKING_BITMAP* bm = nullptr;
  NTSTATUS status = AllocateNode(&bm, KELVOCBT_TAG_BITMAP);
  if (!NtSuccess(status)) return status;
  bm->WrittenShards = static_cast<KELVOCBT_WRITTEN_SHARD*>(
      AllocateZeroed(sizeof(KELVOCBT_WRITTEN_SHARD) * KELVOCBT_WRITTEN_SHARDS, KELVOCBT_TAG_BITMAP));
  if (!bm->WrittenShards) {
    FreeMemory(bm, KELVOCBT_TAG_BITMAP);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  bm->Type = type;
  bm->Stats.BlockSize = blockSize;
  bm->Stats.BlockCount = blockCount;
  bm->Stats.BitmapBufferSize = KELVOCBT_PAGE_SIZE;
  bm->Flags = flags;
  *out = bm;
  return STATUS_SUCCESS;
}

NTSTATUS BitmapCreateRoot(std::uint32_t blockSize, std::uint32_t blockCount, std::uint32_t flags,
                          std::uint32_t sequenceNumber, KELVOCBT_TRACKING_BITMAP** out) {
  KELVOCBT_TRACKING_BITMAP* bm = nullptr;
  NTSTATUS status = BitmapCreate(KELVOCBT_BITMAP_TYPE_ROOT, blockSize, blockCount, flags, &bm);
  if (!NtSuccess(status)) {
    *out = nullptr;
    return status;
  }
  std::uint8_t id[16];
  status = CreateGuidBytes(id);
  if (!NtSuccess(status)) {
    BitmapFree(bm);
    *out = nullptr;
    return status;
  }
  __builtin_memcpy(&bm->TrackingID, id, sizeof id);
  bm->SequenceNumber = sequenceNumber;
  *out = bm;
  return STATUS_SUCCESS;
}

NTSTATUS BitmapSplit(KELVOCBT_TRACKING_BITMAP* bitmap, const Guid& snapshotSetID,
                     KELVOCBT_TRACKING_BITMAP** replaced) {
  *replaced = nullptr;
  KELVOCBT_TRACKING_BITMAP* child = nullptr;
  NTSTATUS status = BitmapCreate(KELVOCBT_BITMAP_TYPE_SPLIT_CHILD, bitmap->Stats.BlockSize, bitmap->Stats.BlockCount,
                                 bitmap->Flags, &child);
  if (!NtSuccess(status)) return status;
  bitmap->SnapshotID = snapshotSetID;
  child->SnapshotID = snapshotSetID;
  child->TrackingID = bitmap->TrackingID;
  child->NextTrackingID = bitmap->NextTrackingID;
  *replaced = ExchangePointer(&bitmap->SplitChild, child);
  return STATUS_SUCCESS;
}

void BitmapFree(KELVOCBT_TRACKING_BITMAP* bitmap) {
  if (!bitmap) return;
  if (bitmap->SplitChild) FreeTree(bitmap->SplitChild);
  FreeTree(bitmap);
}

NTSTATUS BitmapMark(KELVOCBT_TRACKING_BITMAP* bitmap, std::uint64_t offset, std::uint32_t length) {
  // The block size is a power of two (checked at creation): shifts, not
  // divisions, on the hot path.
  const std::uint64_t s = bitmap->Stats.BlockSize;
  const unsigned shift = static_cast<unsigned>(__builtin_ctzll(s));
  // Counted from the offset within its block, so that no sum can wrap even
  // for offsets near the top of the 64-bit range.
  const std::uint64_t first = offset >> shift;
  const std::uint64_t count = ((offset & (s - 1)) + length + s - 1) >> shift;
  // The last block marked is first + count - 1; block 2^32 - 1 is the last
  // one a bitmap can hold.
  if (first + count > kBlockLimit) return STATUS_INVALID_PARAMETER;
  if (count == 0) return STATUS_SUCCESS;
  InterlockedAdd32(&bitmap->WrittenShards[CurrentProcessorIndex() % KELVOCBT_WRITTEN_SHARDS].Count,
                   static_cast<std::uint32_t>(count));

  auto block = static_cast<std::uint32_t>(first);
  std::uint64_t left = count;
  while (left > 0) {
    KELVOCBT_L2_TABLE* table = TableFor(bitmap, block >> 24);
    if (!table) return STATUS_INSUFFICIENT_RESOURCES;
    KELVOCBT_L2_ENTRY* entry = &table->Entries[(block >> 15) & 0x1FF];
    std::uint8_t* page = PageFor(bitmap, entry);
    if (!page) return STATUS_INSUFFICIENT_RESOURCES;
    const std::uint32_t bit = block & 0x7FFF;
    const std::uint32_t run = left < KELVOCBT_BITS_PER_PAGE - bit ? static_cast<std::uint32_t>(left)
                                                                    : KELVOCBT_BITS_PER_PAGE - bit;
    OrBitRun(page, bit, run);
    left -= run;
    block += run;  // wraps to 0 only after the last block, when left is 0
  }
  return STATUS_SUCCESS;
}

KELVOCBT_BITMAP_STATS BitmapStatistics(const KELVOCBT_TRACKING_BITMAP* bitmap) {
  const KELVOCBT_BITMAP_STATS& s = bitmap->Stats;
  std::uint32_t written = ReadU32(&s.BlocksWritten);
  for (std::uint32_t i = 0; i < KELVOCBT_WRITTEN_SHARDS; ++i) written += ReadU32(&bitmap->WrittenShards[i].Count);
  return KELVOCBT_BITMAP_STATS{ReadU32(&s.BlockSize),         ReadU32(&s.BlockCount),
                               written,                       ReadU32(&s.L2TablesAllocated),
                               ReadU32(&s.L3BitmapsAllocated), ReadU32(&s.BitmapBufferSize)};
}

NTSTATUS BitmapNextPage(const KELVOCBT_TRACKING_BITMAP* bitmap, std::uint32_t* cursor, const std::uint8_t** page,
                        std::uint32_t* pageIndex) {
  if (*cursor & 0x7FFF) return STATUS_NOT_FOUND;
  std::uint32_t j = (*cursor >> 15) & 0x1FF;
  for (std::uint32_t i = *cursor >> 24; i < KELVOCBT_L1_SLOTS; ++i, j = 0) {
    const KELVOCBT_L2_TABLE* table = ReadPointerAcquire(&bitmap->Tables[i]);
    if (!table) continue;
    for (; j < KELVOCBT_L2_ENTRIES; ++j) {
      const std::uint8_t* p = ReadPointerAcquire(&table->Entries[j].Page);
      if (!p) continue;
      *page = p;
      *pageIndex = i * KELVOCBT_L2_ENTRIES + j;
      if (j + 1 < KELVOCBT_L2_ENTRIES) {
        *cursor = i << 24 | (j + 1) << 15;
      } else if (i + 1 < KELVOCBT_L1_SLOTS) {
        *cursor = (i + 1) << 24;
      } else {
        *cursor = KELVOCBT_CURSOR_DONE;
      }
      return STATUS_SUCCESS;
    }
  }
  *cursor |= KELVOCBT_CURSOR_DONE;
  return STATUS_NOT_FOUND;
}

const std::uint8_t* BitmapFindPage(const KELVOCBT_TRACKING_BITMAP* bitmap, std::uint32_t block) {
  const KELVOCBT_L2_TABLE* table = ReadPointerAcquire(&bitmap->Tables[block >> 24]);
  if (!table) return nullptr;
  return ReadPointerAcquire(&table->Entries[(block >> 15) & 0x1FF].Page);
}

}  // namespace kelvo::Src::common
