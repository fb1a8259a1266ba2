/*
 * Checks two string helpers against tables of inputs and expected results. The first turns a
 * counted run of UTF-16 units into UTF-8: the count ends the text, not a zero unit, and a broken
 * surrogate becomes a replacement character. The second wraps a bare GUID into a volume path and
 * must refuse other text with one recognisable error.
 */
#include "agent/util/strings.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo::agent::util {
namespace {

namespace errs = common::errs;
using namespace std::string_literals;

TEST(StringFromUint16Test, DecodesExactlyCountUnits) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> units;
    std::size_t count;
    std::string want;
  };
  // D83D DE00 is U+1F600, four bytes in UTF-8. A half without its partner becomes U+FFFD (EF BF
  // BD) and decoding resumes at the next unit, so D83D D83D DE00 gives one replacement and then
  // the joined pair.
  const Case cases[] = {
      {"empty", {}, 0, ""},
      {"count zero ignores the buffer", {'C', ':'}, 0, ""},
      {"zero unit kept", {'C', ':', 0}, 3, "C:\0"s},
      {"stops at count, not at the end", {'a', 'b', 'c'}, 2, "ab"},
      {"two and three byte forms", {0x00E9, 0x20AC}, 2, "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair joined", {0xD83D, 0xDE00}, 2, "\xF0\x9F\x98\x80"},
      {"pair cut by count", {0xD83D, 0xDE00}, 1, "\xEF\xBF\xBD"},
      {"lone low surrogate", {0xDE00, 'x'}, 2, "\xEF\xBF\xBDx"},
      {"high surrogate before plain unit", {0xD83D, 'x'}, 2, "\xEF\xBF\xBDx"},
      {"two high surrogates then low", {0xD83D, 0xD83D, 0xDE00}, 3, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StringFromUint16(c.units.data(), c.count), c.want);
  }
  EXPECT_EQ(StringFromUint16(nullptr, 0), "");
  EXPECT_EQ(StringFromUint16(nullptr, 8), "") << "a null pointer is never read";
}

TEST(VolumeGUIDPathTest, WrapsBareGUIDUnchanged) {
  // Both letter cases must come through as given, with no folding to lower case.
  for (std::string guid : {"6b29fc40-ca47-1067-b31d-00dd010662da", "6B29FC40-CA47-1067-B31D-00DD010662DA"}) {
    auto path = VolumeGUIDPath(guid);
    ASSERT_TRUE(path) << path.error()->Text();
    EXPECT_EQ(*path, R"(\\?\Volume{)" + guid + R"(}\)");
  }
}

TEST(VolumeGUIDPathTest, RefusesAnythingButABareGUID) {
  const std::string bad[] = {
      "",
      "{6b29fc40-ca47-1067-b31d-00dd010662da}",  // braced: the braces would be doubled
      "6b29fc40ca471067b31d00dd010662da",        // no dashes
      "6b29fc40-ca47-1067-b31d-00dd010662d",     // one digit short
      "6b29fc40-ca47-1067-b31d-00dd010662daa",   // one digit long
      "6b29fc4-0ca47-1067-b31d-00dd010662da",    // dash out of place
      "6b29fc40-ca47-1067-b31d-00dd010662dg",    // not hexadecimal
      "6b29fc40-ca47-1067-b31d-00dd0106\\..\\",  // path text
      "6b29fc40-ca47-1067-b31d-00dd010662d\0"s,  // zero character
  };
  for (const auto& guid : bad) {
    SCOPED_TRACE(guid);
    auto path = VolumeGUIDPath(guid);
    ASSERT_FALSE(path) << *path;
    EXPECT_TRUE(errs::Is(path.error(), ErrInvalidVolumeGUID));
    // The refused text is quoted raw: backslashes and even the zero character must appear in the
    // message unescaped.
    EXPECT_EQ(path.error()->Text(), "invalid volume GUID: \"" + guid + "\"");
  }
}

}  // namespace
}  // namespace kelvo::agent::util
