#include "common/timezone/timezone.h"

#include <gtest/gtest.h>

namespace kelvo::common::timezone {
namespace {

TEST(WindowsToIANA, KnownNamesAndTheFallbacks) {
  struct Case {
    std::string_view windows;
    std::string_view iana;  // empty: not found
  } cases[] = {
      {"Pacific Standard Time", "America/Los_Angeles"},
      {"W. Europe Standard Time", "Europe/Berlin"},
      {"Eastern Standard Time (Mexico)", "America/Cancun"},
      {"Dateline Standard Time", "Pacific/Pago_Pago"},
      {"UTC-11", "Pacific/Pago_Pago"},
      {"Tonga Standard Time", "Pacific/Tongatapu"},
      {"pacific standard time", ""},
      {"Pacific Standard Time ", ""},
      {"UTC", ""},
      {"Coordinated Universal Time", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = WindowsToIANA(c.windows);
    if (c.iana.empty()) {
      ASSERT_FALSE(got) << c.windows;
      EXPECT_TRUE(errs::Is(got.error(), ErrTimezoneNotFound()));
      EXPECT_EQ(got.error()->Text(), "timezone not found");
    } else {
      ASSERT_TRUE(got) << c.windows;
      EXPECT_EQ(*got, c.iana);
    }
  }
}

}  // namespace
}  // namespace kelvo::common::timezone
