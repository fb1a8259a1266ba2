#include "common/api/conv/timestamp.h"

#include <chrono>

#include <gtest/gtest.h>

#include "commonpb/v1/common.pb.h"

namespace kelvo::common::api::conv {
namespace {

using namespace std::chrono_literals;
using errs::TimePoint;

TEST(Timestamp, UnsetTimeTravelsAsYearOne) {
  commonpb::v1::BackupStatusVolume v;
  SetTimestamp(v.mutable_end_time(), std::nullopt);
  // Present on the wire, never absent.
  commonpb::v1::BackupStatusVolume back;
  ASSERT_TRUE(back.ParseFromString(v.SerializeAsString()));
  ASSERT_TRUE(back.has_end_time());
  EXPECT_EQ(back.end_time().seconds(), -62135596800);
  EXPECT_EQ(back.end_time().nanos(), 0);
  EXPECT_TRUE(IsZeroTimestamp(back.end_time()));
  EXPECT_EQ(FromTimestamp(back.end_time()), std::nullopt);
}

TEST(Timestamp, Conversion) {
  struct Case {
    TimePoint t;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  const Case cases[] = {
      {TimePoint(1'700'000'000s + 5ns), 1'700'000'000, 5},
      {TimePoint(0s), 0, 0},  // the epoch is a set time, not the zero time
      {TimePoint(-1ns), -1, 999'999'999},  // seconds round down before 1970
      {TimePoint(-1'500ms), -2, 500'000'000},
  };
  for (const auto& c : cases) {
    auto ts = ToTimestamp(c.t);
    EXPECT_EQ(ts.seconds(), c.seconds);
    EXPECT_EQ(ts.nanos(), c.nanos);
    EXPECT_FALSE(IsZeroTimestamp(ts));
    EXPECT_EQ(FromTimestamp(ts), c.t);
  }
}

TEST(Timestamp, ReadingEdges) {
  // An absent field reads as the start of 1970.
  EXPECT_EQ(FromTimestamp(google::protobuf::Timestamp{}), TimePoint(0s));
  // Beyond what a TimePoint holds: clamped, never wrapped.
  google::protobuf::Timestamp far;
  far.set_seconds(253402300799);  // 9999-12-31T23:59:59Z
  EXPECT_EQ(FromTimestamp(far), TimePoint::max());
  far.set_seconds(kZeroTimeSeconds + 1);
  EXPECT_EQ(FromTimestamp(far), TimePoint::min());
}

}  // namespace
}  // namespace kelvo::common::api::conv
