// Throughput of an activity whose transfers may run at the same time: total
// bytes over busy time (overlaps counted once) and a windowed rate over the
// last finished transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/errs/value.h"
#include "common/util/clock.h"

namespace kelvo::common::stats {

// Closes one measurement with the number of bytes it moved. Only the first
// call counts; a size of zero or less records nothing. It keeps its meter
// alive and may be called from any thread.
using EndMeasurement = std::function<void(std::int64_t size)>;

class ByteStats : public errs::Fielder {
 public:
  // Total bytes per second of busy time, rounded (halves away from zero).
  virtual std::int64_t AveragePerSecond() const = 0;
  // Total busy time.
  virtual errs::Duration Duration() const = 0;
  // "size", "duration", "duration_second", "average_per_second" and
  // "windowed_average_per_second", each read on its own.
  errs::FieldMap Fields() const override = 0;
  // Total bytes.
  virtual std::int64_t Size() const = 0;
  virtual EndMeasurement StartMeasurement() = 0;
  // Bytes per second over the union of the intervals of the last finished
  // measurements (at most the window size).
  virtual std::int64_t WindowedAveragePerSecond() const = 0;
};

inline constexpr size_t defaultWindowedAvgMeasurementCount = 256;

// The clock must outlive the meter and every EndMeasurement of it.
std::shared_ptr<ByteStats> NewByteStats(util::TimeProvider& clock = util::SystemTime());
// A window below 1 is taken as 1.
std::shared_ptr<ByteStats> NewByteStatsCustomWindowSize(size_t windowSize,
                                                        util::TimeProvider& clock = util::SystemTime());

}  // namespace kelvo::common::stats
