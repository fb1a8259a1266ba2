#include "common/util/version.h"

#include <gtest/gtest.h>

namespace kelvo::common::util {
namespace {

// Each pair with its expected order: -1 a < b, 0 equal, 1 a > b.
TEST(VersionTest, Ordering) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2.0", "1.2", 0},
      {"v1.2.0", "1.2", 0},
      {"1.2.0", "v1.2", 0},
      {"1", "1.0.0", 0},
      {"1.2.3", "1.2.3+build.7", 0},
      {"1.2.3-beta", "1.2.3", -1},
      {"1.2.3-alpha", "1.2.3-beta", -1},
      {"1.2.3-alpha.1", "1.2.3-alpha", 1},
      {"1.2.3-2", "1.2.3-10", -1},
      {"1.2.3-9", "1.2.3-a", -1},
      {"1.10.0", "1.9.9", 1},
      {"2", "1.99.99", 1},
      {"12345678901234567890.0.0", "9.0.0", 1},
      {"malformed", "0.0.1", -1},
      {"1.02.3", "0.0.1", -1},
      {"1.2.3-01", "0.0.1", -1},
      {"1.2.3-", "0.0.1", -1},
      {"1.2.3.4", "0.0.1", -1},
      {"", "0.0.1", -1},
      {"vv1", "0.0.1", -1},
      {"malformed", "1.02", 0},
  };
  for (const auto& c : cases) {
    Version a(c.a), b(c.b);
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(a.LessThan(b), c.want < 0);
    EXPECT_EQ(a.Equal(b), c.want == 0);
    EXPECT_EQ(a.GreaterThan(b), c.want > 0);
    EXPECT_EQ(a.LessThanOrEqual(b), c.want <= 0);
    EXPECT_EQ(a.GreaterThanOrEqual(b), c.want >= 0);
    EXPECT_EQ(b.LessThan(a), c.want > 0);  // antisymmetric
  }
}

TEST(VersionTest, TextAndFields) {
  Version v("v1.2.3");
  EXPECT_EQ(v.String(), "v1.2.3");
  EXPECT_EQ(v.Fields(), (errs::FieldMap{{"version", "v1.2.3"}}));
}

}  // namespace
}  // namespace kelvo::common::util
