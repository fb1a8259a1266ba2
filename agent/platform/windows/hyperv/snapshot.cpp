#include "agent/platform/windows/hyperv/snapshot.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace kelvo::agent::platform::windows::hyperv {

namespace {

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// Char ::= #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF]
bool xmlAllowed(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The code point at s[i] and its length; length 0 for invalid UTF-8
// (overlong forms, surrogates and truncated sequences included).
std::pair<std::uint32_t, size_t> decodeUTF8(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  std::uint32_t c = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (cb & 0x3F);
  }
  static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < minimum[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, n};
}

}  // namespace

SnapshotOwnership Ownership(const Snapshot& s) {
  if (!s.Notes) return SnapshotOwnershipUnclassifiable;
  bool noted = std::find(s.Notes->begin(), s.Notes->end(), kelvoSnapshotNote) != s.Notes->end();
  if (s.ElementName.starts_with(kelvoSnapshotPrefix) && noted) return SnapshotOwnershipKelvoTagged;
  return SnapshotOwnershipForeign;
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = decodeUTF8(s, i);
    if (n == 0) {  // one bad byte at a time, as decoders resynchronise
      out += replacementChar;
      ++i;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        if (xmlAllowed(c)) {
          out.append(s.substr(i, n));
        } else {
          out += replacementChar;
        }
    }
    i += n;
  }
  return out;
}

std::string snapshotMetadataXML(std::string_view instanceID, std::string_view elementName, std::string_view note) {
  return fmt::format(
      "<INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\"><PROPERTY NAME=\"InstanceID\" "
      "TYPE=\"string\"><VALUE>{}</VALUE></PROPERTY><PROPERTY NAME=\"ElementName\" "
      "TYPE=\"string\"><VALUE>{}</VALUE></PROPERTY><PROPERTY.ARRAY NAME=\"Notes\" "
      "TYPE=\"string\"><VALUE.ARRAY><VALUE>{}</VALUE></VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE>",
      xmlEscape(instanceID), xmlEscape(elementName), xmlEscape(note));
}

}  // namespace kelvo::agent::platform::windows::hyperv
