#include "common/util/size.h"

#include <gtest/gtest.h>

namespace kelvo::common::util {
namespace {

TEST(ParseSizeTest, Table) {
  struct Case {
    const char* in;
    std::int64_t want;
    const char* err;  // message when it fails
  } cases[] = {
      {"10", 10, nullptr},
      {"7k", 7168, nullptr},
      {"500M", 500LL << 20, nullptr},
      {"1G", 1073741824, nullptr},
      {"2t", 2LL << 40, nullptr},
      {"12b", 12, nullptr},
      {"0", 0, nullptr},
      {"1x", 0, "invalid size 1x"},
      {"1.5k", 0, "invalid size 1.5k"},
      {" 1k", 0, "invalid size  1k"},
      {"1k ", 0, "invalid size 1k "},
      {"k", 0, "invalid size k"},
      {"", 0, "invalid size "},
      {"-1", 0, "invalid size -1"},
      {"1kb", 0, "invalid size 1kb"},
      {"99999999999999999999", 0, "cannot convert number 99999999999999999999"},
      {"99999999999999999999k", 0, "cannot convert number 99999999999999999999"},
      {"9223372036854775807", INT64_MAX, nullptr},
      // The byte count would not fit in 64 bits.
      {"8388608T", 0, "invalid size 8388608T"},
  };
  for (const auto& c : cases) {
    auto r = ParseSize(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(errs::Nearest(r.error())->Message(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error()->Text();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace kelvo::common::util
