// Points in time on the wire. Messages carry the standard Timestamp; a time
// that was never set (a volume that has not started) travels as the first
// instant of year 1, 0001-01-01T00:00:00Z, and never as an absent field, and a
// reader takes that value as "not set".
#pragma once

#include <cstdint>
#include <optional>

#include <google/protobuf/timestamp.pb.h>

#include "common/errs/value.h"

namespace kelvo::common::api::conv {

// Seconds of 0001-01-01T00:00:00Z since the Unix epoch.
inline constexpr std::int64_t kZeroTimeSeconds = -62135596800;

// The timestamp of t: seconds since 1970-01-01T00:00:00Z rounded down and the
// nanoseconds within that second; an unset time gives the zero time.
google::protobuf::Timestamp ToTimestamp(std::optional<errs::TimePoint> t);

// The same, written into a message's field: SetTimestamp(v.mutable_end_time(), t).
void SetTimestamp(google::protobuf::Timestamp* out, std::optional<errs::TimePoint> t);

// True for the zero time (seconds kZeroTimeSeconds, nanoseconds 0).
bool IsZeroTimestamp(const google::protobuf::Timestamp& ts);

// The point in time of ts, or none for the zero time. An absent field reads as
// its default, the start of 1970. Values beyond what a TimePoint holds (about
// the years 1678 to 2262) are clamped to its range rather than wrapped.
std::optional<errs::TimePoint> FromTimestamp(const google::protobuf::Timestamp& ts);

}  // namespace kelvo::common::api::conv
