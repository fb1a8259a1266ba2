#include "common/transfer/window.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kelvo::common::transfer {
namespace {

// One step: file `seq`; expect acceptance, the refusal's text (empty when
// accepted) and what was consumed by this step.
struct Step {
  std::uint64_t seq;
  bool accepted;
  std::string refusal;
  std::vector<std::uint64_t> consumed;
};

void RunSteps(std::uint64_t next, std::uint64_t limit, const std::vector<Step>& steps, std::uint64_t wantNext) {
  sequenceBuffer<std::uint64_t> buf(next, limit);
  for (const auto& s : steps) {
    std::vector<std::uint64_t> consumed;
    auto [ok, err] = buf.AddAndDrain(s.seq, s.seq, [&](std::uint64_t& v) -> errs::Err {
      consumed.push_back(v);
      return nullptr;
    });
    EXPECT_EQ(ok, s.accepted) << "seq " << s.seq;
    EXPECT_EQ(err ? errs::Nearest(err)->Message() : "", s.refusal) << "seq " << s.seq;
    EXPECT_EQ(consumed, s.consumed) << "seq " << s.seq;
  }
  EXPECT_EQ(buf.Next(), wantNext);
}

TEST(SequenceBuffer, OrderWindowAndRefusals) {
  const std::string written = "transfer data sequence already written";
  const std::string beyond = "transfer data sequence exceeds receive window";
  const std::string dup = "duplicate transfer data sequence";
  // Early values wait for their predecessors, then drain in order.
  RunSteps(1, 4, {{3, true, "", {}}, {1, true, "", {1}}, {2, true, "", {2, 3}}}, 4);
  // next 4, limit 4: 7 is the last accepted, 8 is beyond; 2 is written; a
  // second 6 while 6 is held is a duplicate.
  RunSteps(4, 4,
           {{8, false, beyond, {}}, {2, false, written, {}}, {6, true, "", {}}, {6, false, dup, {}}, {7, true, "", {}}},
           4);
  // A sequence far below next never wraps into the window.
  RunSteps(10, 4, {{0, false, written, {}}, {std::numeric_limits<std::uint64_t>::max(), false, beyond, {}}}, 10);
  // A window of one takes only the next.
  RunSteps(1, 1, {{2, false, beyond, {}}, {1, true, "", {1}}, {2, true, "", {2}}}, 3);
}

TEST(SequenceBuffer, ConsumeErrorStopsDrainAndKeepsTheRestHeld) {
  sequenceBuffer<int> buf(1, 8);
  auto consume = [](int& v) -> errs::Err { return v == 2 ? errs::New("write failed") : nullptr; };
  EXPECT_TRUE(buf.AddAndDrain(3, 3, consume).first);
  EXPECT_TRUE(buf.AddAndDrain(2, 2, consume).first);
  auto [ok, err] = buf.AddAndDrain(1, 1, consume);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text().rfind("write failed", 0), 0u);
  EXPECT_EQ(buf.Next(), 2u);  // 1 consumed, 2 failed without advancing
  std::vector<int> failed;
  buf.FailPending([&](int& v) { failed.push_back(v); });
  EXPECT_EQ(failed, std::vector<int>{3});
  EXPECT_EQ(buf.Held(), 0u);
}

}  // namespace
}  // namespace kelvo::common::transfer
