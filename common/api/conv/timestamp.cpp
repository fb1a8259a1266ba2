/*
 * Converts between optional time points and protobuf Timestamps. Writing splits a signed
 * nanosecond count into whole seconds and a remainder that is never negative; reading joins the
 * two again. An unset time is written as a sentinel, which the reader must test for before any
 * arithmetic.
 */
#include "common/api/conv/timestamp.h"

#include <limits>

namespace kelvo::common::api::conv {

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
}

google::protobuf::Timestamp ToTimestamp(std::optional<errs::TimePoint> t) {
  google::protobuf::Timestamp ts;
  SetTimestamp(&ts, t);
  return ts;
}

void SetTimestamp(google::protobuf::Timestamp* out, std::optional<errs::TimePoint> t) {
  if (!t) {
    out->set_seconds(kZeroTimeSeconds);
    out->set_nanos(0);
    return;
  }
  std::int64_t ns = t->time_since_epoch().count();
  // Integer division truncates toward zero: -1 ns gives 0 seconds and remainder -1, which the step
  // below turns into -1 and 999999999.
  std::int64_t seconds = ns / kNanosPerSecond;
  std::int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {  // round down, so that nanos stays in [0, 1e9)
    seconds -= 1;
    nanos += kNanosPerSecond;
  }
  out->set_seconds(seconds);
  out->set_nanos(static_cast<std::int32_t>(nanos));
}

bool IsZeroTimestamp(const google::protobuf::Timestamp& ts) {
  return ts.seconds() == kZeroTimeSeconds && ts.nanos() == 0;
}

std::optional<errs::TimePoint> FromTimestamp(const google::protobuf::Timestamp& ts) {
  if (IsZeroTimestamp(ts)) return std::nullopt;
  // 128 bits, because seconds near the year 9999 times 1e9 give about 2.5e20, far over the 64-bit
  // limit.
  __int128 ns = static_cast<__int128>(ts.seconds()) * kNanosPerSecond + ts.nanos();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (ns < kMin) ns = kMin;
  if (ns > kMax) ns = kMax;
  return errs::TimePoint(errs::Duration(static_cast<std::int64_t>(ns)));
}

}  // namespace kelvo::common::api::conv
