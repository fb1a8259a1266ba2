/*
 * Measures throughput of byte transfers that may overlap in time. Starting a measurement registers
 * it as active and returns a callback; calling that callback with a byte count moves it into the
 * running totals and into a ring of recent measurements. The lifetime average divides total bytes
 * by busy time, so overlapping time counts once and idle gaps do not count. The windowed average
 * recomputes busy time from the ring alone. One shared mutex guards the state, and active
 * measurements show up in no figure until they end.
 */
#include "common/stats/stats.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace kelvo::common::stats {

namespace {

using errs::Duration;
using errs::TimePoint;

struct measurement {
  std::int64_t size;
  TimePoint startTime;
  TimePoint endTime;
};

struct activeMeasurement {
  std::uint64_t id;
  TimePoint startTime;
  // From here on its time still counts; moved by measurements that end first.
  TimePoint effectiveStartTime;
};

std::int64_t perSecond(std::int64_t size, Duration d) {
  // A non-positive time can only come from a clock that stepped back; it has
  // no meaningful rate.
  if (d <= Duration::zero()) return 0;
  // Rounds to nearest, halves away from zero: 10 bytes in 4 s is 2.5 and gives 3.
  return std::llround(static_cast<double>(size) / std::chrono::duration<double>(d).count());
}

class stats final : public ByteStats, public std::enable_shared_from_this<stats> {
 public:
  // At least one slot, because end() takes the counter modulo the ring size.
  stats(size_t windowSize, util::TimeProvider& clock) : clock_(clock), measurements_(std::max<size_t>(windowSize, 1)) {}

  std::int64_t AveragePerSecond() const override {
    std::shared_lock lock(mu_);
    return perSecond(size_, duration_);
  }

  errs::Duration Duration() const override {
    std::shared_lock lock(mu_);
    return duration_;
  }

  errs::FieldMap Fields() const override {
    // Take no lock here: the getters lock mu_ themselves and std::shared_mutex is not recursive.
    // The values may therefore come from different moments.
    const errs::Duration d = Duration();
    return {
        {"size", Size()},
        {"duration", d},
        {"duration_second", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count())},
        {"average_per_second", AveragePerSecond()},
        {"windowed_average_per_second", WindowedAveragePerSecond()},
    };
  }

  std::int64_t Size() const override {
    std::shared_lock lock(mu_);
    return size_;
  }

  EndMeasurement StartMeasurement() override {
    std::unique_lock lock(mu_);
    const std::uint64_t id = activeMeasurementCounter_++;
    const TimePoint now = clock_.Now();
    activeMeasurements_.emplace(id, activeMeasurement{id, now, now});
    // The callback shares ownership, so the object outlives its callers' pointers while a
    // measurement is open.
    return [self = shared_from_this(), id](std::int64_t size) { self->end(id, size); };
  }

  std::int64_t WindowedAveragePerSecond() const override {
    std::vector<measurement> ms;
    {
      std::shared_lock lock(mu_);
      ms.reserve(std::min<std::uint64_t>(measurementCounter_, measurements_.size()));
      for (const auto& slot : measurements_) {
        if (slot) ms.push_back(*slot);
      }
    }
    if (ms.empty()) return 0;

    // Slots are in order of ending, but the merge below needs order of start.
    std::sort(ms.begin(), ms.end(), [](const measurement& a, const measurement& b) { return a.startTime < b.startTime; });
    TimePoint start = ms.front().startTime;
    TimePoint end = ms.front().endTime;
    errs::Duration total{};
    std::int64_t bytes = 0;
    for (const auto& m : ms) {
      // A gap closes the current busy interval. Spans 0-4, 2-6 and 10-12 s merge to 0-6 and 10-12,
      // 8 s in total.
      if (m.startTime > end) {
        total += end - start;
        start = m.startTime;
        end = m.endTime;
      } else if (m.endTime > end) {
        end = m.endTime;
      }
      bytes += m.size;
    }
    return perSecond(bytes, total + (end - start));
  }

 private:
  void end(std::uint64_t id, std::int64_t size) {
    std::unique_lock lock(mu_);
    auto it = activeMeasurements_.find(id);
    if (it == activeMeasurements_.end()) return;  // already ended
    const activeMeasurement m = it->second;
    activeMeasurements_.erase(it);
    // Without bytes the measurement is dropped whole: no time is credited and the others keep
    // their effective starts.
    if (size <= 0) return;

    const TimePoint now = clock_.Now();
    // Clamped so that a clock stepping back never subtracts busy time.
    const errs::Duration credited = std::max(now - m.effectiveStartTime, errs::Duration::zero());
    // With A from 0 and B from 4: if B ends at 6 it credits 2 and A's effective start becomes 2,
    // so A ending at 10 credits 8, 10 in total.
    for (auto& [otherID, x] : activeMeasurements_) {
      if (m.startTime > x.startTime) {
        // x was already running and has been counted through m: skip m's share.
        x.effectiveStartTime += credited;
      } else {
        // x started with or after m: everything up to now is counted by m.
        x.effectiveStartTime = now;
      }
    }
    size_ += size;
    duration_ += credited;
    // Keeps the real start, since the windowed average removes overlap itself; once full, the ring
    // overwrites its oldest entry.
    measurements_[measurementCounter_ % measurements_.size()] = measurement{size, m.startTime, std::max(now, m.startTime)};
    ++measurementCounter_;
  }

  util::TimeProvider& clock_;
  mutable std::shared_mutex mu_;
  std::int64_t size_ = 0;
  errs::Duration duration_{};
  std::vector<std::optional<measurement>> measurements_;
  std::uint64_t measurementCounter_ = 0;
  std::map<std::uint64_t, activeMeasurement> activeMeasurements_;
  std::uint64_t activeMeasurementCounter_ = 0;
};

}  // namespace

std::shared_ptr<ByteStats> NewByteStats(util::TimeProvider& clock) {
  return NewByteStatsCustomWindowSize(defaultWindowedAvgMeasurementCount, clock);
}

std::shared_ptr<ByteStats> NewByteStatsCustomWindowSize(size_t windowSize, util::TimeProvider& clock) {
  // Must be owned by a shared_ptr, or shared_from_this() in StartMeasurement throws.
  return std::make_shared<stats>(windowSize, clock);
}

}  // namespace kelvo::common::stats
