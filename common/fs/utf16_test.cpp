#include "common/fs/utf16.h"

#include <gtest/gtest.h>

namespace kelvo::common::fs {
namespace {

TEST(UTF16, RoundTripsAndRefusesMalformedText) {
  for (std::string s : {"", "C:\\Program Files\\kelvo", "Grüße", "日本語", "emoji \xF0\x9F\x98\x80"}) {
    auto u = ToUTF16(s);
    ASSERT_TRUE(u) << s;
    EXPECT_EQ(FromUTF16(*u).value_or("?"), s);
    EXPECT_TRUE(ValidUTF8(s));
  }
  EXPECT_EQ(ToUTF16("\xF0\x9F\x98\x80")->size(), 2u);  // a surrogate pair
  for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xE2\x82", "\x80"}) {
    EXPECT_FALSE(ToUTF16(bad)) << "overlong, surrogate, too large, truncated, stray continuation";
    EXPECT_FALSE(ValidUTF8(bad));
  }
  EXPECT_FALSE(FromUTF16(std::u16string(1, char16_t(0xD800))));
  EXPECT_FALSE(FromUTF16(std::u16string{char16_t(0xDC00), u'a'}));
  // The lossless form keeps an unpaired surrogate as its own sequence.
  EXPECT_EQ(FromUTF16Lossless(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\xED\xA0\x80" "b");
  EXPECT_EQ(FromUTF16Lossless(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // The replacing form shows an unpaired surrogate as U+FFFD, pairs intact.
  EXPECT_EQ(FromUTF16Replacing(std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)}),
            "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(FromUTF16Replacing(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace kelvo::common::fs
