/*
 * Pins the exact text and JSON output of the value helpers, mostly with tables of inputs and
 * expected strings. The cases sit where the form changes: unit limits, trailing zeros, malformed
 * UTF-8 and the ends of integer ranges.
 */
#include "common/errs/value.h"

#include <gtest/gtest.h>

namespace kelvo::common::errs {
namespace {

// Duration::min() is the case whose magnitude does not fit in an int64, so it exercises the
// unsigned negation.
TEST(ValueTest, DurationText) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},         {1500ns, "1.5\xC2\xB5s"}, {250ms, "250ms"},
      {1500ms, "1.5s"},      {90s, "1m30s"},       {3600s, "1h0m0s"},        {-2s, "-2s"},
      {3723500ms, "1h2m3.5s"}, {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(ValueTest, TimeText) {
  using namespace std::chrono;
  TimePoint t = TimePoint(seconds(1'800'000'000)) + milliseconds(500);
  EXPECT_EQ(FormatTime(t), "2027-01-15T08:00:00.5Z");
  EXPECT_EQ(FormatTime(TimePoint(seconds(0))), "1970-01-01T00:00:00Z");
  // The seconds end in a zero that must survive when the empty fraction is trimmed.
  EXPECT_EQ(FormatTime(TimePoint(seconds(10))), "1970-01-01T00:00:10Z");
  struct Case {
    int digits;
    const char* want;
  } cases[] = {{0, "2027-01-15T08:00:00Z"}, {3, "2027-01-15T08:00:00.500Z"}, {9, "2027-01-15T08:00:00.500000007Z"}};
  for (const auto& c : cases) {
    std::string out;
    // The extra 7ns shows that digits are cut, not rounded, and that nine digits keep the zeros in
    // the middle.
    AppendTimeFixed(out, t + nanoseconds(7), c.digits);
    EXPECT_EQ(out, c.want);
  }
}

// One replacement is expected per bad byte, not per sequence: ED A0 80 fails at its lead byte,
// then A0 and 80 fail alone, giving three. The split literals stop a hex escape from taking in the
// "b" that follows.
TEST(ValueTest, JSONStringNeverFailsOnBadUTF8) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\n\nt\t", R"("q\"b\\n\nt\t")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"h\xC3\xA9", "\"h\xC3\xA9\""},                        // valid two-byte sequence kept
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},                // invalid byte replaced
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // overlong form replaced
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate replaced
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // truncated sequence
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ValueTest, JSONForms) {
  // "i" is listed last but expected third, since the map sorts its keys. The "u" value is the
  // largest uint64, which would be wrong if it passed through a signed type.
  FieldMap m{{"b", true},
             {"d", std::chrono::milliseconds(1500)},
             {"l", std::vector<std::string>{"x", "y"}},
             {"n", nullptr},
             {"u", std::uint64_t{18446744073709551615ULL}},
             {"i", -5}};
  std::string out;
  AppendJSONObject(out, m);
  EXPECT_EQ(out, R"({"b":true,"d":"1.5s","i":-5,"l":["x","y"],"n":null,"u":18446744073709551615})");
  EXPECT_EQ(Value(std::vector<std::string>{"a", "b"}).Text(), "[a b]");
}

}  // namespace
}  // namespace kelvo::common::errs
