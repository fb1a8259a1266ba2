// A FIFO queue bounded by the total weight of its items: when a new item
// would take the total past the limit, the oldest item makes room for it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/errs/errors.h"

namespace kelvo::common::slog::shipper {

// The failure of Dequeue on a queue with nothing to take: "no items in queue".
const errs::Err& ErrNoItems();

// T has Weight() (64-bit), directly or through a pointer. An item's weight is
// taken once, when it is queued, so the total stays consistent even if the
// item changes afterwards. Safe for concurrent use.
template <typename T>
class LimitedFIFOQueue {
 public:
  explicit LimitedFIFOQueue(std::int64_t maxWeight) : maxWeight_(maxWeight) {}

  // Appends item. When its weight plus the current total exceeds the limit,
  // exactly one oldest item is removed first, so the total can stay above the
  // limit by less than one item. An item heavier than the limit is still
  // taken (into an empty queue, it is all the queue holds).
  void Enqueue(T item) {
    std::int64_t w = weightOf(item);
    std::unique_lock lock(mu_);
    if (w + weight_ > maxWeight_ && !items_.empty()) {
      weight_ -= items_.front().second;
      items_.pop_front();
    }
    items_.emplace_back(std::move(item), w);
    weight_ += w;
  }

  // The oldest item, or ErrNoItems when the queue is empty or its total
  // weight is 0.
  errs::Result<T> Dequeue() {
    std::unique_lock lock(mu_);
    if (items_.empty() || weight_ == 0) return std::unexpected(ErrNoItems());
    auto [item, w] = std::move(items_.front());
    items_.pop_front();
    weight_ -= w;
    return std::move(item);
  }

  // The number of items.
  size_t Size() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }

  // The total weight of the items.
  std::int64_t Weight() const {
    std::shared_lock lock(mu_);
    return weight_;
  }

 private:
  static std::int64_t weightOf(const T& item) {
    if constexpr (requires { item->Weight(); }) {
      return item->Weight();
    } else {
      return item.Weight();
    }
  }

  mutable std::shared_mutex mu_;
  std::deque<std::pair<T, std::int64_t>> items_;  // oldest first, with the weight taken at Enqueue
  std::int64_t weight_ = 0;
  const std::int64_t maxWeight_;
};

// An empty queue with the limit maxWeight.
template <typename T>
LimitedFIFOQueue<T> NewLimitQueue(std::int64_t maxWeight) {
  return LimitedFIFOQueue<T>(maxWeight);
}

}  // namespace kelvo::common::slog::shipper
