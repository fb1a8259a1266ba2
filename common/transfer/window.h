// The sequence buffer behind the receive window: sequenced values are
// consumed strictly in order, early ones held within a bounded window.
// Used by one thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "common/errs/errors.h"

namespace kelvo::common::transfer {

template <typename T>
class sequenceBuffer {
 public:
  sequenceBuffer(std::uint64_t next, std::uint64_t limit) : next_(next), limit_(limit) {}

  // Files value under sequence and consumes every value that is now in
  // order. Not accepted: the refusal. Accepted: a consume error, if any (the
  // failed value is gone, the values behind it stay held).
  std::pair<bool, errs::Err> AddAndDrain(std::uint64_t sequence, T value, const std::function<errs::Err(T&)>& consume) {
    if (sequence < next_) {
      return {false, errs::New("transfer data sequence already written", "sequence", sequence)};
    }
    if (sequence - next_ >= limit_) {
      beyond_ = std::max(beyond_, sequence);
      return {false, errs::New("transfer data sequence exceeds receive window", "sequence", sequence, "next_sequence",
                               next_, "window", limit_)};
    }
    if (pending_.contains(sequence)) {
      return {false, errs::New("duplicate transfer data sequence", "sequence", sequence)};
    }
    pending_.emplace(sequence, std::move(value));
    for (auto it = pending_.find(next_); it != pending_.end(); it = pending_.find(next_)) {
      T v = std::move(it->second);
      pending_.erase(it);
      if (auto e = consume(v)) return {true, e};
      ++next_;
    }
    return {true, nullptr};
  }

  // Hands every held value to fail and empties the buffer.
  void FailPending(const std::function<void(T&)>& fail) {
    for (auto& [_, v] : pending_) fail(v);
    pending_.clear();
  }

  std::uint64_t Next() const { return next_; }
  size_t Held() const { return pending_.size(); }
  // No sequence is missing below one that arrived: nothing is held, and no
  // sequence refused as beyond the window is still unwritten.
  bool Gapless() const { return pending_.empty() && beyond_ < next_; }

 private:
  std::uint64_t next_;
  std::uint64_t limit_;
  std::map<std::uint64_t, T> pending_;
  std::uint64_t beyond_ = 0;  // highest sequence refused as beyond the window
};

}  // namespace kelvo::common::transfer
