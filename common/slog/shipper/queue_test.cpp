/*
 * Checks which items a weight-limited queue keeps, what its total weight is and when taking from
 * it fails. Items are numbered as they go in, so the drained ids show both what was dropped and
 * that the order held.
 */
#include "common/slog/shipper/queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo::common::slog::shipper {
namespace {

struct item {
  int id;
  std::int64_t w;
  std::int64_t Weight() const { return w; }
};

// Stops at the first failed Dequeue and leaves the caller's queue drained.
std::vector<int> drain(LimitedFIFOQueue<item>& q) {
  std::vector<int> ids;
  for (auto it = q.Dequeue(); it; it = q.Dequeue()) ids.push_back(it->id);
  return ids;
}

TEST(LimitedFIFOQueueTest, EnqueueDropsExactlyOneOldestOverTheLimit) {
  struct Case {
    const char* name;
    std::int64_t limit;
    std::vector<std::int64_t> weights;  // items 1, 2, ... in this order
    std::vector<int> kept;
    std::int64_t weight;
  };
  // Third case, limit 10: the 9 arrives at a total of 8, and 17 is over, so item 1 (weight 4) goes
  // and 4 + 9 = 13 remains.
  const Case cases[] = {
      {"under the limit", 10, {3, 3, 4}, {1, 2, 3}, 10},
      {"one over drops the oldest", 10, {4, 4, 3}, {2, 3}, 7},
      {"only one is dropped even when still over", 10, {4, 4, 9}, {2, 3}, 13},
      {"heavier than the limit into an empty queue", 5, {8}, {1}, 8},
      {"heavier than the limit replaces one", 5, {2, 8}, {2}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = NewLimitQueue<item>(c.limit);
    for (size_t i = 0; i < c.weights.size(); ++i) q.Enqueue(item{static_cast<int>(i + 1), c.weights[i]});
    EXPECT_EQ(q.Size(), c.kept.size());
    EXPECT_EQ(q.Weight(), c.weight);
    EXPECT_EQ(drain(q), c.kept);
    EXPECT_EQ(q.Weight(), 0);
  }
}

TEST(LimitedFIFOQueueTest, DequeueWithNothingToTake) {
  auto q = NewLimitQueue<item>(10);
  auto empty = q.Dequeue();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errs::Is(empty.error(), ErrNoItems()));
  EXPECT_EQ(empty.error()->Text(), "no items in queue");

  // Items of no weight are not handed out.
  q.Enqueue(item{1, 0});
  // The item is in the queue, but a total of 0 makes Dequeue fail.
  auto weightless = q.Dequeue();
  ASSERT_FALSE(weightless);
  EXPECT_TRUE(errs::Is(weightless.error(), ErrNoItems()));
}

TEST(LimitedFIFOQueueTest, ItemsThroughPointersKeepTheirWeightAtEnqueue) {
  auto q = NewLimitQueue<std::shared_ptr<item>>(10);
  auto a = std::make_shared<item>(item{1, 6});
  q.Enqueue(a);
  a->w = 100;  // a later change does not unbalance the total
  q.Enqueue(std::make_shared<item>(item{2, 4}));
  // 6 + 4 equals the limit and does not exceed it, so nothing was dropped.
  EXPECT_EQ(q.Weight(), 10);
  EXPECT_EQ((*q.Dequeue())->id, 1);
  // The 6 stored at Enqueue is subtracted, not the current 100: 10 - 6 = 4.
  EXPECT_EQ(q.Weight(), 4);
}

}  // namespace
}  // namespace kelvo::common::slog::shipper
