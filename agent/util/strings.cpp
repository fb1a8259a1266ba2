#include "agent/util/strings.h"

#include <cctype>

namespace kelvo::agent::util {

namespace errs = common::errs;

namespace {

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isHigh(std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

bool isBareGUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string StringFromUint16(const std::uint16_t* p, std::size_t count) {
  std::string out;
  if (!p) return out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t u = p[i];
    if (isHigh(u) && i + 1 < count && isLow(p[i + 1])) {
      appendUTF8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(p[i + 1]) - 0xDC00));
      ++i;
    } else if (isHigh(u) || isLow(u)) {
      appendUTF8(out, 0xFFFD);
    } else {
      appendUTF8(out, u);
    }
  }
  return out;
}

// Made once and never destroyed, like every sentinel.
const errs::Err& ErrInvalidVolumeGUID = *new errs::Err(errs::Plain("invalid volume GUID"));

errs::Result<std::string> VolumeGUIDPath(std::string_view guid) {
  if (!isBareGUID(guid)) return std::unexpected(errs::Annotate(ErrInvalidVolumeGUID, "\"" + std::string(guid) + "\""));
  std::string path = R"(\\?\Volume{)";
  path.append(guid);
  path.append("}\\");
  return path;
}

}  // namespace kelvo::agent::util
