#include "common/fs/utf16.h"

#include "common/errs/value.h"

namespace kelvo::common::fs {

namespace {

// The code point at the front of s and its length in bytes; none when the
// sequence is malformed, overlong, a surrogate or beyond U+10FFFF.
std::optional<std::pair<char32_t, size_t>> next(std::string_view s) {
  const size_t n = errs::Utf8SequenceLength(s, 0);
  if (n == 0) return std::nullopt;
  auto c = static_cast<unsigned char>(s[0]);
  char32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return std::pair{cp, n};
}

}  // namespace

std::optional<std::u16string> ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto r = next(s);
    if (!r) return std::nullopt;
    auto [cp, n] = *r;
    s.remove_prefix(n);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

namespace {

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// What becomes of an unpaired surrogate.
enum class Unpaired { Fail, Keep, Replace };

// Converts s; an unpaired surrogate fails, is encoded as its own three-byte
// sequence (so no text of the system is ever lost) or becomes U+FFFD.
std::optional<std::string> fromUTF16(std::u16string_view s, Unpaired unpaired) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    const bool high = cp >= 0xD800 && cp <= 0xDBFF;
    if (high && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (unpaired == Unpaired::Fail) return std::nullopt;
      if (unpaired == Unpaired::Replace) cp = 0xFFFD;
    }
    appendUTF8(out, cp);
  }
  return out;
}

}  // namespace

std::optional<std::string> FromUTF16(std::u16string_view s) { return fromUTF16(s, Unpaired::Fail); }

std::string FromUTF16Lossless(std::u16string_view s) { return *fromUTF16(s, Unpaired::Keep); }

std::string FromUTF16Replacing(std::u16string_view s) { return *fromUTF16(s, Unpaired::Replace); }

bool ValidUTF8(std::string_view s) { return errs::IsValidUTF8(s); }

}  // namespace kelvo::common::fs
