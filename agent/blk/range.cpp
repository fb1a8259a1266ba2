/*
 * Turns allocation bitmaps and other block sources into streams of ranges that are pulled one at a
 * time through Next, so a chain of rangers does no work until its outermost member is asked. Range
 * objects travel through the chain as shared pointers, and SplitRanger changes them in place,
 * which their source can see. Failures take two routes: MergedRanger and MultiRanger treat one as
 * the end of that input, while the other composers pass it to the caller.
 */
#include "agent/blk/range.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kelvo::agent::blk {

namespace {

std::unexpected<errs::Err> Eof() { return std::unexpected(errs::EndOfFile()); }

bool IsEof(const errs::Err& err) { return errs::Is(err, errs::EndOfFile()); }

}  // namespace

std::string Range::String() const { return fmt::format("({}, {})", Offset, Length); }

RangePtr Merge(const Range& a, const Range& b) {
  if (!a.Overlaps(b)) return nullptr;
  // The length reaches to the larger end, so a contained range does not shorten the result: (0,
  // 10) and (2, 3) give 10 - 0.
  return std::make_shared<Range>(Range{std::min(a.Offset, b.Offset), std::max(a.End(), b.End()) - std::min(a.Offset, b.Offset)});
}

// Compares instead of subtracting because the offsets are unsigned: 0 - 1 would wrap to a huge
// positive number.
int CmpRanges(const Range& a, const Range& b) {
  if (a.Offset < b.Offset) return -1;
  if (a.Offset > b.Offset) return 1;
  return 0;
}

// The error is created once and never freed, so the reference stays valid even while static
// objects are destroyed at exit.
const errs::Err& ErrNoBitmapProvider() {
  static const errs::Err& e = *new errs::Err(errs::Plain("no bitmap provider"));
  return e;
}

const errs::Err& ErrSplitLengthInvalid() {
  static const errs::Err& e = *new errs::Err(errs::Plain("SplitRanger split length is invalid"));
  return e;
}

// BitmapRanger

void BitmapRanger::Compute() {
  std::vector<RangePtr> ranges;
  // The open run outlives the byte loop, so runs cross byte borders: 0x0F, 0xF0 opens at block 4
  // and closes at 12, giving (4, 8).
  bool open = false;
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < bitmap_.size(); ++i) {
    const std::uint8_t byte = bitmap_[i];
    // Whole bytes that continue the current state need no bit walk.
    if ((byte == 0x00 && open) || (byte == 0xFF && !open)) continue;
    for (unsigned b = 0; b < 8; ++b) {
      const std::uint64_t block = i * 8 + b;
      const bool set = (byte >> b) & 1;
      if (!set && !open) {
        open = true;
        start = block;
      } else if (set && open) {
        open = false;
        ranges.push_back(std::make_shared<Range>(Range{start, block - start}));
        total_ += block - start;
      }
    }
  }
  // A run that reaches the last bit has no set bit to close it and ends at the bitmap's size in
  // bits.
  if (open) {
    const std::uint64_t end = std::uint64_t{bitmap_.size()} * 8;
    ranges.push_back(std::make_shared<Range>(Range{start, end - start}));
    total_ += end - start;
  }
  // Filling ranges_ marks the work as done; a second pass would add the same blocks to total_
  // again.
  ranges_ = std::move(ranges);
}

errs::Result<RangePtr> BitmapRanger::Next() {
  if (!ranges_) Compute();
  if (rangeIdx_ >= ranges_->size()) return Eof();
  return (*ranges_)[rangeIdx_++];
}

std::uint64_t BitmapRanger::Total() {
  if (!ranges_) Compute();
  return total_;
}

// FreeRanger

errs::Result<RangePtr> FreeRanger::Next() {
  if (!bitmap_) return std::unexpected(ErrNoBitmapProvider());
  while (true) {
    if (ended_) return Eof();
    if (!ranger_) {
      std::uint64_t start = nextBlock_;
      std::uint64_t read = 0;
      auto window = bitmap_->Bitmap(start, read);
      // ended_ stays false here, so a further call asks for the same window again.
      if (!window) return std::unexpected(window.error());
      // A window that ends at or before the block asked for adds nothing:
      // asking again would repeat it forever.
      if (!*window || start + read <= nextBlock_) {
        ended_ = true;
        return Eof();
      }
      // Copied because the provider may reuse its buffer. All bits of these bytes count, so a
      // provider has to set those past blocksRead, or they come out as free blocks.
      ranger_ = NewBitmapRanger(std::vector<std::uint8_t>((*window)->begin(), (*window)->end()));
      currStartBlock_ = start;
      // Must come before nextBlock_ moves on. If block 13 was asked for and the window covers 8 to
      // 20, skipBelow_ becomes 13 and nextBlock_ 21.
      skipBelow_ = nextBlock_;
      nextBlock_ = start + read;
    }
    auto r = ranger_->Next();
    if (!r) {
      if (!IsEof(r.error())) return r;
      ranger_.reset();
      continue;
    }
    Range out{currStartBlock_ + (*r)->Offset, (*r)->Length};
    // Blocks below the start asked for were handed out with the previous
    // window already (a provider that aligns its windows lowers the start).
    if (out.Offset < skipBelow_) {
      if (out.End() <= skipBelow_) continue;
      // Length goes first because End() depends on Offset: (10, 11) with skipBelow_ 13 becomes
      // (13, 8).
      out.Length = out.End() - skipBelow_;
      out.Offset = skipBelow_;
    }
    return std::make_shared<Range>(out);
  }
}

// MergedRanger

errs::Result<RangePtr> MergedRanger::Next() {
  const std::uint64_t end = include_.End();
  while (currentOffset_ < end) {
    if (exclude_) {
      auto ex = exclude_->Next();
      if (!ex || !*ex) {
        exclude_.reset();
      } else {
        const Range& x = **ex;
        if (currentOffset_ < x.Offset) {
          // An exclude that starts past the include range is clamped to end, which also puts
          // currentOffset_ at or past end and stops the loop.
          const std::uint64_t stop = std::min(x.Offset, end);
          auto out = std::make_shared<Range>(Range{currentOffset_, stop - currentOffset_});
          currentOffset_ = stop + x.Length;
          return out;
        }
        // Excludes may overlap, and max keeps the position from moving back: at 15, (12, 10) moves
        // it to 22, while (12, 1) would leave it at 15.
        currentOffset_ = std::max(currentOffset_, x.End());
        continue;
      }
    }
    auto out = std::make_shared<Range>(Range{currentOffset_, end - currentOffset_});
    currentOffset_ = end;
    return out;
  }
  return Eof();
}

// MultiRanger

MultiRanger::MultiRanger(std::vector<RangerPtr> rangers) {
  rangers_.reserve(rangers.size());
  for (auto& r : rangers) rangers_.push_back(Input{std::move(r), nullptr, false});
}

errs::Result<RangePtr> MultiRanger::Next() {
  for (auto& in : rangers_) {
    if (in.done || in.curr) continue;
    auto r = in.ranger ? in.ranger->Next() : Eof();
    if (!r || !*r) {
      in.done = true;
    } else {
      in.curr = *r;
    }
  }
  // Removal comes before the search: it leaves only inputs with a pending range, and it would
  // invalidate a pointer into the vector taken earlier.
  std::erase_if(rangers_, [](const Input& in) { return in.done; });
  if (rangers_.empty()) return Eof();
  Input* best = &rangers_.front();
  for (auto& in : rangers_) {
    // Only the pending ranges are compared, so the output ascends only if each input does.
    if (in.curr->Offset < best->curr->Offset) best = &in;
  }
  return std::exchange(best->curr, nullptr);
}

// SplitRanger

errs::Result<RangePtr> SplitRanger::Next() {
  // With length 0 a range would never shrink and empty pieces would come out forever.
  if (splitLength_ == 0) return std::unexpected(ErrSplitLengthInvalid());
  if (!ranges_) return Eof();
  if (!current_) {
    auto r = ranges_->Next();
    if (!r) {
      // A failing source must not end the plan as if it were complete: that
      // would read fewer blocks and report success.
      if (IsEof(r.error())) return Eof();
      return r;
    }
    if (!*r) return Eof();
    if ((*r)->Length <= splitLength_) return *r;
    current_ = *r;
  }
  const std::uint64_t n = std::min(splitLength_, current_->Length);
  // A new object, because current_ keeps changing: (10, 10) cut by 4 gives (10, 4), (14, 4), (18,
  // 2).
  auto piece = std::make_shared<Range>(Range{current_->Offset, n});
  current_->Offset += n;
  current_->Length -= n;
  if (current_->Length == 0) current_.reset();
  return piece;
}

// WrappedRanger, FilterRanger

errs::Result<RangePtr> WrappedRanger::Next() {
  if (!ranger_) return Eof();
  auto r = ranger_->Next();
  if (fn_) {
    if (r) {
      fn_(*r, nullptr);
    } else {
      fn_(nullptr, r.error());
    }
  }
  return r;
}

errs::Result<RangePtr> FilterRanger::Next() {
  if (!ranger_) return Eof();
  while (true) {
    auto r = ranger_->Next();
    // The order of the tests matters: keep_ is called only with a real range and only if it is
    // set. Without a predicate all ranges pass.
    if (!r || !*r || !keep_ || keep_(**r)) return r;
  }
}

// The factories return concrete types, which keeps BitmapRanger::Total reachable, and the results
// still convert to RangerPtr for use as another ranger's input.
std::shared_ptr<BitmapRanger> NewBitmapRanger(std::vector<std::uint8_t> bitmap) {
  return std::make_shared<BitmapRanger>(std::move(bitmap));
}
std::shared_ptr<FreeRanger> NewFreeRanger(std::shared_ptr<BitmapProvider> bitmap) {
  return std::make_shared<FreeRanger>(std::move(bitmap));
}
std::shared_ptr<MergedRanger> NewMergedRanger(Range include, RangerPtr exclude) {
  return std::make_shared<MergedRanger>(include, std::move(exclude));
}
std::shared_ptr<MultiRanger> NewMultiRanger(std::vector<RangerPtr> rangers) {
  return std::make_shared<MultiRanger>(std::move(rangers));
}
std::shared_ptr<SplitRanger> NewSplitRanger(std::uint64_t splitLength, RangerPtr ranges) {
  return std::make_shared<SplitRanger>(splitLength, std::move(ranges));
}
std::shared_ptr<WrappedRanger> NewWrappedRanger(RangerPtr ranger, NextRangeFn fn) {
  return std::make_shared<WrappedRanger>(std::move(ranger), std::move(fn));
}
std::shared_ptr<FilterRanger> NewFilterRanger(RangerPtr ranger, KeepRangeFn keep) {
  return std::make_shared<FilterRanger>(std::move(ranger), std::move(keep));
}

}  // namespace kelvo::agent::blk
