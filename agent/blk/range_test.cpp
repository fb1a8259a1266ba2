/*
 * Checks range arithmetic and the rangers, mostly through tables that pair an input with the
 * stream expected from it. A scripted list source and a scripted bitmap provider stand at the
 * input end, and Drain pulls a ranger until its first error, recording the ranges and that error.
 * Most tables therefore check both what comes out and how the stream ends. Separate tests cover
 * what values alone cannot show: which error object is returned, which range object is shared, and
 * how often the source is called.
 */
#include "agent/blk/range.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace kelvo::agent::blk {

// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of Range
// and not in the unnamed one below. Without it a failed comparison would print the raw bytes of a
// Range.
void PrintTo(const Range& r, std::ostream* o) { *o << r.String(); }

namespace {

// A source that hands out its ranges (the same objects each time they are
// taken), then ends with `last` on every further call.
class ListRanger final : public Ranger {
 public:
  // Each value gets its own heap object, held in the public ranges_, so a test can compare
  // addresses and see cuts made through the pointers handed out.
  ListRanger(std::vector<Range> ranges, errs::Err last = errs::EndOfFile()) : last_(std::move(last)) {
    for (const auto& r : ranges) ranges_.push_back(std::make_shared<Range>(r));
  }
  errs::Result<RangePtr> Next() override {
    // next_ stops at the size of the list, so from there on each call gives last_ again.
    if (next_ < ranges_.size()) return ranges_[next_++];
    return std::unexpected(last_);
  }
  std::vector<RangePtr> ranges_;

 private:
  std::size_t next_ = 0;
  errs::Err last_;
};

RangerPtr List(std::vector<Range> ranges, errs::Err last = errs::EndOfFile()) {
  return std::make_shared<ListRanger>(std::move(ranges), std::move(last));
}

// A single shared failure value, so a test can check that the very error a source gave comes back,
// and not merely some error.
const errs::Err& Boom() {
  static const errs::Err& e = *new errs::Err(errs::Plain("source failed"));
  return e;
}

struct Drained {
  std::vector<Range> ranges;
  // Stays empty when the limit in Drain is reached, which is why the printing code in the table
  // test checks it before reading the text.
  errs::Err end;
};

// Takes ranges until the first error (at most 100, so a stream that never
// ends fails the test instead of hanging it).
Drained Drain(Ranger& r) {
  Drained d;
  for (int i = 0; i < 100; ++i) {
    auto next = r.Next();
    if (!next) {
      d.end = next.error();
      return d;
    }
    // Stores a copy of the range. SplitRanger may later cut the object behind the pointer, and a
    // stored pointer would then show the remainder instead of what was handed out.
    d.ranges.push_back(**next);
  }
  ADD_FAILURE() << "stream did not end";
  return d;
}

TEST(Range, Operations) {
  struct Case {
    Range a, b;
    bool overlaps;
    std::optional<Range> merged;
  };
  // An empty range contains no block, so it overlaps only if its Offset lies inside the other
  // range: (4, 0) does with (0, 10), but (10, 0) does not, since that range ends before block 10.
  const Case cases[] = {
      {{0, 5}, {5, 5}, false, std::nullopt},  // adjacent
      {{0, 5}, {3, 5}, true, Range{0, 8}},
      {{3, 5}, {0, 5}, true, Range{0, 8}},
      {{0, 10}, {2, 3}, true, Range{0, 10}},
      {{4, 0}, {0, 10}, true, Range{0, 10}},  // an empty range inside
      {{4, 0}, {4, 0}, false, std::nullopt},  // two empty ranges
      {{10, 0}, {0, 10}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.String() + " " + c.b.String());
    EXPECT_EQ(c.a.Overlaps(c.b), c.overlaps);
    RangePtr m = Merge(c.a, c.b);
    EXPECT_EQ(m != nullptr, c.merged.has_value());
    // The expectation above does not stop the test, so both sides are checked again before they
    // are dereferenced.
    if (m && c.merged) {
      EXPECT_EQ(*m, *c.merged);
    }
  }
  EXPECT_EQ((Range{7, 3}).String(), "(7, 3)");
  // (7, 3) covers blocks 7, 8 and 9; its end, 10, is the first block outside.
  EXPECT_TRUE((Range{7, 3}).Contains(9));
  EXPECT_FALSE((Range{7, 3}).Contains(10));
  // Equal offsets compare as equal although the lengths differ.
  EXPECT_EQ(CmpRanges({1, 5}, {1, 9}), 0);
  EXPECT_EQ(CmpRanges({0, 5}, {1, 1}), -1);
  EXPECT_EQ(CmpRanges({2, 0}, {1, 1}), 1);
}

TEST(BitmapRanger, ClearRuns) {
  struct Case {
    std::vector<std::uint8_t> bitmap;
    std::vector<Range> ranges;
    std::uint64_t total;
  };
  // Bits count from the lowest: 0xA5 has bits 0, 2, 5 and 7 set, which leaves the runs (1, 1), (3,
  // 2) and (6, 1). The case with 0x01 and 0x80 at its ends opens a run at block 1, skips the two
  // zero bytes whole and closes at block 31, giving length 30.
  const Case cases[] = {
      {{0xFF, 0xFF}, {}, 0},
      {{0x00, 0x00}, {{0, 16}}, 16},
      {{0xF0}, {{0, 4}}, 4},
      {{0x0F, 0xF0}, {{4, 8}}, 8},
      {{0xA5}, {{1, 1}, {3, 2}, {6, 1}}, 4},
      {{0x01, 0x00, 0x00, 0x80}, {{1, 30}}, 30},
      {{}, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = NewBitmapRanger(c.bitmap);
    // Total comes first here, so it triggers the computation, and the drain then shows that asking
    // for it used up no ranges.
    EXPECT_EQ(r->Total(), c.total);
    Drained d = Drain(*r);
    EXPECT_EQ(d.ranges, c.ranges);
    EXPECT_EQ(d.end, errs::EndOfFile());
  }
}

// The compositions the backup's read plan is made of, as stream in, stream
// out; the last column is how each ends.
TEST(Rangers, Examples) {
  struct Case {
    const char* name;
    // A factory instead of a ready ranger, so the stateful chain is built only when its case runs.
    std::function<RangerPtr()> make;
    std::vector<Range> want;
    errs::Err end;
  };
  // The first case in steps: (10, 5) yields (0, 10) and moves the position to 15; (12, 10)
  // overlaps and only moves it to 22; the empty (50, 0) yields (22, 28) and removes nothing; (90,
  // 20) yields (50, 40) and moves the position to 110, past the end. An empty exclude thus still
  // splits the output into two adjacent ranges.
  const Case cases[] = {
      {"merged: include minus ascending excludes",
       [] { return NewMergedRanger({0, 100}, List({{10, 5}, {12, 10}, {50, 0}, {90, 20}})); },
       {{0, 10}, {22, 28}, {50, 40}},
       errs::EndOfFile()},
      {"merged: a failing exclude stream excludes nothing more",
       [] { return NewMergedRanger({0, 100}, List({}, Boom())); },
       {{0, 100}},
       errs::EndOfFile()},
      {"merged: failure after one exclude",
       [] { return NewMergedRanger({0, 100}, List({{20, 10}}, Boom())); },
       {{0, 20}, {30, 70}},
       errs::EndOfFile()},
      {"merged: empty include", [] { return NewMergedRanger({5, 0}, List({{0, 1}})); }, {}, errs::EndOfFile()},
      {"merged: no exclude ranger", [] { return NewMergedRanger({5, 10}, nullptr); }, {{5, 10}}, errs::EndOfFile()},
      {"merged: excludes before and past the include",
       [] { return NewMergedRanger({10, 10}, List({{0, 12}, {15, 100}})); },
       {{12, 3}},
       errs::EndOfFile()},
      {"merged: an exclude starting past the end",
       [] { return NewMergedRanger({10, 10}, List({{30, 1}})); },
       {{10, 10}},
       errs::EndOfFile()},
      {"multi: merge by offset, ties to the first input",
       [] { return NewMultiRanger({List({{5, 1}, {9, 1}}), List({{5, 2}})}); },
       {{5, 1}, {5, 2}, {9, 1}},
       errs::EndOfFile()},
      {"multi: a failing input is dropped",
       [] { return NewMultiRanger({List({{1, 1}}, Boom()), List({{0, 1}, {4, 1}, {8, 1}}), nullptr}); },
       {{0, 1}, {1, 1}, {4, 1}, {8, 1}},
       errs::EndOfFile()},
      {"multi: no inputs", [] { return NewMultiRanger({}); }, {}, errs::EndOfFile()},
      {"split: long range cut", [] { return NewSplitRanger(4, List({{10, 10}})); }, {{10, 4}, {14, 4}, {18, 2}},
       errs::EndOfFile()},
      {"split: short range unchanged", [] { return NewSplitRanger(4, List({{10, 4}, {20, 0}})); },
       {{10, 4}, {20, 0}}, errs::EndOfFile()},
      {"split: no inner ranger", [] { return NewSplitRanger(4, nullptr); }, {}, errs::EndOfFile()},
      {"split: length 0 fails", [] { return NewSplitRanger(0, List({{0, 1}})); }, {}, ErrSplitLengthInvalid()},
      {"split: a failing source is reported, not taken as the end",
       [] { return NewSplitRanger(4, List({{0, 6}}, Boom())); },
       {{0, 4}, {4, 2}},
       Boom()},
      {"filter: keeps what the predicate accepts",
       [] { return NewFilterRanger(List({{0, 1}, {5, 3}, {9, 1}}, Boom()), [](const Range& r) { return r.Length > 1; }); },
       {{5, 3}},
       Boom()},
      {"filter: no inner ranger", [] { return NewFilterRanger(nullptr, nullptr); }, {}, errs::EndOfFile()},
      {"wrapped: no inner ranger", [] { return NewWrappedRanger(nullptr, nullptr); }, {}, errs::EndOfFile()},
      {"plan: volume minus merged exclusions, cut",
       [] {
         // The merge orders the exclusions as (2, 3), (8, 4), (40, 10). Subtracting them from (0,
         // 64) leaves (0, 2), (5, 3), (12, 28) and (50, 14), and only (12, 28) is longer than 16,
         // so it is cut into (12, 16) and (28, 12).
         auto free = NewMultiRanger({List({{2, 3}, {40, 10}}), List({{8, 4}})});
         return NewSplitRanger(16, NewMergedRanger({0, 64}, free));
       },
       {{0, 2}, {5, 3}, {12, 16}, {28, 12}, {50, 14}},
       errs::EndOfFile()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangerPtr r = c.make();
    Drained d = Drain(*r);
    EXPECT_EQ(d.ranges, c.want);
    EXPECT_EQ(d.end, c.end) << (d.end ? d.end->Text() : "no error");
    // The end is sticky: the same value again on the next call.
    auto again = r->Next();
    // Has to stop the test on failure, because reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), c.end);
  }
}

// End of input is recognised by identity, also when a source wraps it; the
// pass-through rangers hand the source's value on untouched.
TEST(Rangers, EndOfInputIdentity) {
  errs::Err wrapped = errs::Annotate(errs::EndOfFile(), "reading clusters");
  auto inner = List({{0, 1}}, wrapped);
  auto merged = NewMergedRanger({0, 10}, List({{3, 1}}, wrapped));
  // The wrapped end of the exclude stream only ends the exclusions; the rest of the include range,
  // (4, 6), still comes out.
  EXPECT_EQ(Drain(*merged).ranges, (std::vector<Range>{{0, 3}, {4, 6}}));
  auto split = NewSplitRanger(8, List({{0, 9}}, wrapped));
  Drained d = Drain(*split);
  EXPECT_EQ(d.ranges, (std::vector<Range>{{0, 8}, {8, 1}}));
  // SplitRanger answers a wrapped end with the plain end-of-input value, unlike FilterRanger
  // below, which returns the wrapped one as it got it.
  EXPECT_EQ(d.end, errs::EndOfFile());
  auto filter = NewFilterRanger(List({}, wrapped), nullptr);
  EXPECT_EQ(Drain(*filter).end, wrapped);
}

// Aliasing kept on purpose: a split cuts its source's range object in place
// and hands short ranges on as the same object; a merge hands out its
// inputs' own objects.
TEST(Rangers, SharedRangeObjects) {
  auto source = std::make_shared<ListRanger>(std::vector<Range>{{10, 10}, {30, 2}});
  std::vector<RangePtr> seen;
  // Placed between source and split, the callback records the very pointers that split receives,
  // so later cuts show up in seen.
  auto wrapped = NewWrappedRanger(source, [&](const RangePtr& r, const errs::Err&) { seen.push_back(r); });
  auto split = NewSplitRanger(4, wrapped);

  ASSERT_EQ(**split->Next(), (Range{10, 4}));
  EXPECT_EQ(*seen[0], (Range{14, 6}));  // the source's own range, cut
  ASSERT_EQ(**split->Next(), (Range{14, 4}));
  ASSERT_EQ(**split->Next(), (Range{18, 2}));
  // Three pieces have used up all 10 blocks: Offset has moved from 10 to 20 and Length is down to
  // 0. SplitRanger has let go of the object, so the next call fetches the second range.
  EXPECT_EQ(*source->ranges_[0], (Range{20, 0}));
  auto short_ = split->Next();
  ASSERT_TRUE(short_.has_value());
  // Compares addresses, not values: a range of 2 blocks is within the limit of 4 and must be
  // passed on without a copy.
  EXPECT_EQ(short_->get(), source->ranges_[1].get());
  EXPECT_EQ(split->Next().error(), errs::EndOfFile());
  // Five calls to split reach the source only three times, because the second and third pieces
  // come from the range already held.
  EXPECT_EQ(seen.size(), 3u);  // two ranges, then the end
  EXPECT_EQ(seen.back(), nullptr);

  auto a = std::make_shared<ListRanger>(std::vector<Range>{{1, 1}});
  auto multi = NewMultiRanger({a});
  EXPECT_EQ(multi->Next()->get(), a->ranges_[0].get());
}

TEST(Rangers, WrappedSeesEveryResult) {
  std::vector<std::string> seen;
  auto w = NewWrappedRanger(List({{1, 2}}, Boom()), [&](const RangePtr& r, const errs::Err& e) {
    // On a failure the range pointer is null and the error is set, so the error is read only in
    // that case.
    seen.push_back(r ? r->String() : e->Text());
  });
  EXPECT_EQ(Drain(*w).end, Boom());
  EXPECT_EQ(seen, (std::vector<std::string>{"(1, 2)", "source failed"}));
}

// A provider of fixed windows over one long bitmap; `align` lowers every
// request to a multiple of 8 as a file system's volume bitmap does.
class WindowProvider final : public BitmapProvider {
 public:
  WindowProvider(std::vector<bool> used, std::uint64_t window, bool align)
      : used_(std::move(used)), window_(window), align_(align) {}
  errs::Result<std::optional<std::span<const std::uint8_t>>> Bitmap(std::uint64_t& startBlock,
                                                                     std::uint64_t& blocksRead) override {
    // Counted before any early return, so failed and empty answers count as well.
    ++calls;
    if (fail) return std::unexpected(Boom());
    // Clearing the low three bits rounds down: a request for 13 starts at 8. A request for 21 of
    // 21 blocks starts at 16 and so still returns a window, one that FreeRanger has to recognise
    // as adding nothing.
    if (align_) startBlock &= ~std::uint64_t{7};
    if (startBlock >= used_.size() && !emptyAtEnd) return std::optional<std::span<const std::uint8_t>>();
    // The inner min keeps the unsigned subtraction from wrapping when the start lies past the end;
    // the result is then a window of 0 blocks.
    blocksRead = std::min<std::uint64_t>(window_, used_.size() - std::min<std::uint64_t>(startBlock, used_.size()));
    // Rounds up to whole bytes, so 13 blocks take 2. The 3 spare bits stay set; if clear, they
    // would be reported as free blocks.
    buf_.assign((blocksRead + 7) / 8, 0xFF);  // bits past the end count as used
    for (std::uint64_t k = 0; k < blocksRead; ++k) {
      if (!used_[startBlock + k]) buf_[k / 8] = static_cast<std::uint8_t>(buf_[k / 8] & ~(1u << (k % 8)));
    }
    // The span points into buf_, which the next successful call overwrites.
    return std::optional<std::span<const std::uint8_t>>(buf_);
  }
  int calls = 0;
  bool fail = false;
  bool emptyAtEnd = false;

 private:
  std::vector<bool> used_;
  std::uint64_t window_;
  bool align_;
  std::vector<std::uint8_t> buf_;
};

// Each free range must end within n, since the indexing below does no bounds check.
std::vector<bool> Used(std::size_t n, std::vector<Range> free) {
  std::vector<bool> used(n, true);
  for (const auto& f : free) {
    for (std::uint64_t k = f.Offset; k < f.End(); ++k) used[k] = false;
  }
  return used;
}

TEST(FreeRanger, WindowByWindow) {
  struct Case {
    const char* name;
    std::size_t blocks;
    std::uint64_t window;
    bool align, emptyAtEnd;
    std::vector<Range> free;
    std::vector<Range> want;
  };
  // In the second case the first window covers blocks 0 to 12 and gives (10, 3). The next request,
  // 13, is lowered to 8 and finds (10, 11), of which only (13, 8) is new. The request for 21 is
  // lowered to 16, reads 5 blocks and ends at 21 again, which ends the stream.
  const Case cases[] = {
      {"a run across a window border comes out in two", 48, 16, false, false, {{2, 3}, {12, 10}, {40, 8}},
       {{2, 3}, {12, 4}, {16, 6}, {40, 8}}},
      {"a lowered start repeats nothing", 21, 13, true, false, {{10, 11}}, {{10, 3}, {13, 8}}},
      {"a last window that is not a multiple of 8", 21, 12, true, false, {{10, 11}}, {{10, 2}, {12, 8}, {20, 1}}},
      {"an empty window at the end ends the stream", 16, 8, false, true, {{6, 4}}, {{6, 2}, {8, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<WindowProvider>(Used(c.blocks, c.free), c.window, c.align);
    p->emptyAtEnd = c.emptyAtEnd;
    auto r = NewFreeRanger(p);
    Drained d = Drain(*r);
    EXPECT_EQ(d.ranges, c.want);
    EXPECT_EQ(d.end, errs::EndOfFile());
    const int calls = p->calls;
    EXPECT_EQ(r->Next().error(), errs::EndOfFile());
    // An unchanged count shows that a finished ranger answers from its own state and does not ask
    // the provider again.
    EXPECT_EQ(p->calls, calls);
  }

  auto failing = std::make_shared<WindowProvider>(Used(8, {}), 8, false);
  failing->fail = true;
  // A provider failure must reach the caller unchanged; taken as the end, it would look like a
  // source without free blocks.
  EXPECT_EQ(NewFreeRanger(failing)->Next().error(), Boom());
  EXPECT_EQ(NewFreeRanger(nullptr)->Next().error(), ErrNoBitmapProvider());
  EXPECT_EQ(ErrNoBitmapProvider()->Text(), "no bitmap provider");
  EXPECT_EQ(ErrSplitLengthInvalid()->Text(), "SplitRanger split length is invalid");
}

}  // namespace
}  // namespace kelvo::agent::blk
