// Block ranges and rangers: which blocks of a volume or disk a backup reads,
// as streams of half-open block ranges. Small composable rangers turn the
// raw sources (allocation bitmaps, file clusters, change bitmaps) into the
// stream the backup reads: runs of clear bits, free ranges window by window,
// one range minus an ascending exclude stream, a merge by offset, pieces of
// bounded length, a filter and a pass-through with a callback.
//
// Ranges are handed out as shared references; a range handed out belongs to
// the receiver, except where a composer says it keeps working on it
// (SplitRanger cuts its inner ranger's range in place). End of input is
// errs::EndOfFile(), recognised by identity, also through wrapping; a ranger
// at its end gives it again on every further call. One ranger is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errs/eof.h"
#include "common/errs/errors.h"

namespace kelvo::agent::blk {

namespace errs = common::errs;

// Blocks [Offset, Offset + Length). Plain arithmetic, no overflow checks.
struct Range {
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;

  std::uint64_t End() const { return Offset + Length; }
  bool Contains(std::uint64_t offset) const { return Offset <= offset && offset < End(); }
  // Adjacent ranges do not overlap; an empty range overlaps a range that
  // contains its Offset; two empty ranges never overlap.
  bool Overlaps(const Range& other) const { return Contains(other.Offset) || other.Contains(Offset); }
  bool Less(const Range& other) const { return Offset < other.Offset; }
  bool IsEmpty() const { return Length == 0; }
  std::string String() const;
  bool operator==(const Range&) const = default;
};

using RangePtr = std::shared_ptr<Range>;

// A new range from the smaller Offset to the larger End, or null when the
// two do not overlap (adjacent ranges are not merged).
RangePtr Merge(const Range& a, const Range& b);

// Orders by Offset alone: -1, 0 or +1.
int CmpRanges(const Range& a, const Range& b);

class Ranger {
 public:
  virtual ~Ranger() = default;
  // The next range, end of input, or a failure.
  virtual errs::Result<RangePtr> Next() = 0;
};
using RangerPtr = std::shared_ptr<Ranger>;

using NextRangeFn = std::function<void(const RangePtr& range, const errs::Err& err)>;
using KeepRangeFn = std::function<bool(const Range& range)>;

// Source of allocation-bitmap windows. In: startBlock is the first block
// wanted; the provider may lower it and writes back where the window really
// starts; blocksRead receives the blocks the window covers. The result is
// the window's bits (set = in use, bit 0 of byte 0 = the window's first
// block), nullopt at the end of the source, or an error (end of input
// counts as the end too). The bytes may be the provider's own buffer, valid
// until its next call.
class BitmapProvider {
 public:
  virtual ~BitmapProvider() = default;
  virtual errs::Result<std::optional<std::span<const std::uint8_t>>> Bitmap(std::uint64_t& startBlock,
                                                                             std::uint64_t& blocksRead) = 0;
};

// The plain errors of this package (compare with errs::Is).
const errs::Err& ErrNoBitmapProvider();
const errs::Err& ErrSplitLengthInvalid();

// Runs of clear bits of a bitmap (bit b of byte i is block i * 8 + b); bits
// past the blocks the bitmap describes count like all others. The runs are
// computed once, on the first Next or Total.
class BitmapRanger final : public Ranger {
 public:
  explicit BitmapRanger(std::vector<std::uint8_t> bitmap) : bitmap_(std::move(bitmap)) {}
  errs::Result<RangePtr> Next() override;
  // Blocks in all runs (the number of clear bits).
  std::uint64_t Total();

 private:
  void Compute();

  std::vector<std::uint8_t> bitmap_;
  std::optional<std::vector<RangePtr>> ranges_;
  std::size_t rangeIdx_ = 0;
  std::uint64_t total_ = 0;
};

// The free ranges of a whole source, window by window. A free run that
// crosses a window border comes out as two adjacent ranges. Each window is
// asked for at the end of the previous one; blocks that a provider repeats
// by lowering the start are not handed out again, and a window that adds no
// block ends the stream.
class FreeRanger final : public Ranger {
 public:
  explicit FreeRanger(std::shared_ptr<BitmapProvider> bitmap) : bitmap_(std::move(bitmap)) {}
  errs::Result<RangePtr> Next() override;

 private:
  std::shared_ptr<BitmapProvider> bitmap_;
  std::shared_ptr<BitmapRanger> ranger_;
  std::uint64_t currStartBlock_ = 0;
  std::uint64_t nextBlock_ = 0;   // the block after the last window
  std::uint64_t skipBelow_ = 0;   // blocks of the current window already handed out
  bool ended_ = false;
};

// The include range minus an exclude stream in ascending order of Offset.
// A failing exclude stream counts as ended: the rest of the include range
// is handed out as if nothing more were excluded (more blocks, never fewer).
class MergedRanger final : public Ranger {
 public:
  MergedRanger(Range include, RangerPtr exclude)
      : include_(include), exclude_(std::move(exclude)), currentOffset_(include.Offset) {}
  errs::Result<RangePtr> Next() override;

 private:
  Range include_;
  RangerPtr exclude_;
  std::uint64_t currentOffset_;
};

// The merge of several streams by Offset (ties: the input given first). It
// neither joins nor drops overlapping ranges; it hands out the inputs' own
// range objects. A failing input is dropped and the others go on.
class MultiRanger final : public Ranger {
 public:
  explicit MultiRanger(std::vector<RangerPtr> rangers);
  errs::Result<RangePtr> Next() override;

 private:
  struct Input {
    RangerPtr ranger;
    RangePtr curr;
    bool done = false;
  };
  std::vector<Input> rangers_;
};

// Pieces of at most splitLength blocks. A short range is handed out
// unchanged (the same object); a longer one is cut in place: the inner
// ranger's range object keeps the remainder. A failure of the inner ranger
// is passed on; only its end of input ends this stream.
class SplitRanger final : public Ranger {
 public:
  SplitRanger(std::uint64_t splitLength, RangerPtr ranges) : splitLength_(splitLength), ranges_(std::move(ranges)) {}
  errs::Result<RangePtr> Next() override;

 private:
  std::uint64_t splitLength_;
  RangerPtr ranges_;
  RangePtr current_;
};

// Hands out the inner results unchanged, showing each (also end of input and
// failures) to fn first.
class WrappedRanger final : public Ranger {
 public:
  WrappedRanger(RangerPtr ranger, NextRangeFn fn) : ranger_(std::move(ranger)), fn_(std::move(fn)) {}
  errs::Result<RangePtr> Next() override;

 private:
  RangerPtr ranger_;
  NextRangeFn fn_;
};

// The inner ranges that keep accepts; inner errors unchanged.
class FilterRanger final : public Ranger {
 public:
  FilterRanger(RangerPtr ranger, KeepRangeFn keep) : ranger_(std::move(ranger)), keep_(std::move(keep)) {}
  errs::Result<RangePtr> Next() override;

 private:
  RangerPtr ranger_;
  KeepRangeFn keep_;
};

std::shared_ptr<BitmapRanger> NewBitmapRanger(std::vector<std::uint8_t> bitmap);
std::shared_ptr<FreeRanger> NewFreeRanger(std::shared_ptr<BitmapProvider> bitmap);
std::shared_ptr<MergedRanger> NewMergedRanger(Range include, RangerPtr exclude);
std::shared_ptr<MultiRanger> NewMultiRanger(std::vector<RangerPtr> rangers);
std::shared_ptr<SplitRanger> NewSplitRanger(std::uint64_t splitLength, RangerPtr ranges);
std::shared_ptr<WrappedRanger> NewWrappedRanger(RangerPtr ranger, NextRangeFn fn);
std::shared_ptr<FilterRanger> NewFilterRanger(RangerPtr ranger, KeepRangeFn keep);

}  // namespace kelvo::agent::blk
