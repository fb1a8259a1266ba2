// The sparse tracking bitmap: one bit per block for up to 2^32 blocks, with
// memory only where bits are set. A fixed object holds 256 first-level slots;
// each slot may hold a second-level table of 512 entries; each entry may hold
// a 4096-byte page of 32768 bits. Block b is bit b & 0x7FFF of page
// (b >> 24, (b >> 15) & 0x1FF).
//
// Writes on many processors mark one bitmap at once: tables and pages are
// published lock-free and never removed before the bitmap is freed, and bits
// are set with interlocked ORs. Statistics and page reads take no lock and
// see each page as it is at that moment.
#pragma once

#include <cstdint>

#include "Src/common/control.h"
#include "Src/common/km.h"

namespace kelvo::Src::common {

inline constexpr std::uint32_t KELVOCBT_BITMAP_TYPE_ROOT = 514;
inline constexpr std::uint32_t KELVOCBT_BITMAP_TYPE_SPLIT_CHILD = 513;
inline constexpr std::uint32_t KELVOCBT_BITMAP_FLAG_TRACE = 1;  // trace every marked range

inline constexpr std::uint32_t KELVOCBT_L1_SLOTS = 256;
inline constexpr std::uint32_t KELVOCBT_L2_ENTRIES = 512;
inline constexpr std::uint32_t KELVOCBT_BITS_PER_PAGE = KELVOCBT_PAGE_SIZE * 8;  // 32768
inline constexpr std::uint32_t KELVOCBT_MAX_PAGES = KELVOCBT_L1_SLOTS * KELVOCBT_L2_ENTRIES;

inline constexpr std::uint32_t KELVOCBT_TAG_BITMAP = PoolTag("KvCT");
inline constexpr std::uint32_t KELVOCBT_TAG_L2 = PoolTag("KvL2");
inline constexpr std::uint32_t KELVOCBT_TAG_L3 = PoolTag("KvL3");

// An entry keeps room for a per-page spin lock, so that tables keep their
// 8192-byte layout; marking itself needs no lock (see BitmapMark).
struct KELVOCBT_L2_ENTRY {
  SpinLock Lock;
  std::uint8_t* Page;
};
struct KELVOCBT_L2_TABLE {
  KELVOCBT_L2_ENTRY Entries[KELVOCBT_L2_ENTRIES];
};
static_assert(sizeof(KELVOCBT_L2_TABLE) == 8192);

struct KELVOCBT_LIST_LINKS {
  KELVOCBT_LIST_LINKS* Flink;
  KELVOCBT_LIST_LINKS* Blink;
};

struct KELVOCBT_TRACKING_BITMAP {
  KELVOCBT_LIST_LINKS Links;  // the owning volume's history list
  std::uint32_t Type;         // KELVOCBT_BITMAP_TYPE_*
  Guid TrackingID;
  Guid SnapshotID;
  Guid NextTrackingID;
  std::uint32_t SequenceNumber;
  KELVOCBT_BITMAP_STATS Stats;
  std::uint32_t Flags;
  KELVOCBT_TRACKING_BITMAP* SplitChild;
  KELVOCBT_L2_TABLE* Tables[KELVOCBT_L1_SLOTS];
  // Per-processor parts of BlocksWritten (see KELVOCBT_WRITTEN_SHARDS).
  struct KELVOCBT_WRITTEN_SHARD* WrittenShards;
};

// Every marking adds to BlocksWritten. One counter shared by all processors
// would make every write on the volume bounce one cache line between them
// (and the first-level slots beside it), so the additions go to one counter
// per processor, each on its own cache line; Stats.BlocksWritten plus the
// sum of the shards is the statistic. The sum wraps at 2^32 like a single
// u32 counter would.
inline constexpr std::uint32_t KELVOCBT_WRITTEN_SHARDS = 64;
struct alignas(64) KELVOCBT_WRITTEN_SHARD {
  std::uint32_t Count;
};
static_assert(sizeof(KELVOCBT_WRITTEN_SHARD) == 64);
static_assert(sizeof(void*) != 8 || sizeof(KELVOCBT_TRACKING_BITMAP) == 2168);

// A zeroed bitmap with those values and BitmapBufferSize 4096. The block size
// must be a power of two (STATUS_INVALID_PARAMETER otherwise: marking
// divides by it).
NTSTATUS BitmapCreate(std::uint32_t type, std::uint32_t blockSize, std::uint32_t blockCount, std::uint32_t flags,
                      KELVOCBT_TRACKING_BITMAP** out);

// A root bitmap (type 514) with a fresh random TrackingID and the sequence
// number.
NTSTATUS BitmapCreateRoot(std::uint32_t blockSize, std::uint32_t blockCount, std::uint32_t flags,
                          std::uint32_t sequenceNumber, KELVOCBT_TRACKING_BITMAP** out);

// Attaches a fresh split child (type 513) for the snapshot set. The child
// that was attached before, if any, is detached and handed to the caller in
// *replaced, who frees it once nothing marks into it any more.
NTSTATUS BitmapSplit(KELVOCBT_TRACKING_BITMAP* bitmap, const Guid& snapshotSetID,
                     KELVOCBT_TRACKING_BITMAP** replaced);

// Frees the bitmap, its split child, tables and pages. Null is allowed.
void BitmapFree(KELVOCBT_TRACKING_BITMAP* bitmap);

// Marks every block touched by [offset, offset + length); a zero length
// marks the block that holds offset unless offset is block-aligned.
NTSTATUS BitmapMark(KELVOCBT_TRACKING_BITMAP* bitmap, std::uint64_t offset, std::uint32_t length);

KELVOCBT_BITMAP_STATS BitmapStatistics(const KELVOCBT_TRACKING_BITMAP* bitmap);

// Cursor of a page walk: first-level index << 24 | second-level index << 15.
inline constexpr std::uint32_t KELVOCBT_CURSOR_START = 0;
inline constexpr std::uint32_t KELVOCBT_CURSOR_DONE = 1;

// The next allocated page at or after *cursor in increasing page index, its
// index (i * 512 + j) and the cursor advanced past it; STATUS_NOT_FOUND when
// there is none (the cursor then has bit 0 set).
NTSTATUS BitmapNextPage(const KELVOCBT_TRACKING_BITMAP* bitmap, std::uint32_t* cursor, const std::uint8_t** page,
                        std::uint32_t* pageIndex);

// Lookup without allocation: the page that holds block, or null.
const std::uint8_t* BitmapFindPage(const KELVOCBT_TRACKING_BITMAP* bitmap, std::uint32_t block);

// Bit helpers in the platform's bitmap numbering (bit k is bit k % 8 of
// byte k / 8).
inline bool TestBit(const std::uint8_t* bits, std::uint32_t k) { return (bits[k >> 3] >> (k & 7)) & 1; }
inline void SetBit(std::uint8_t* bits, std::uint32_t k) { bits[k >> 3] = static_cast<std::uint8_t>(bits[k >> 3] | 1u << (k & 7)); }

}  // namespace kelvo::Src::common
