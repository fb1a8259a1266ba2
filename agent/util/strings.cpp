/*
 * Converts counted UTF-16 buffers to text and builds volume paths, checking the GUID's form before
 * it goes into a path.
 */
#include "agent/util/strings.h"

#include <cctype>

#include "common/fs/utf16.h"

namespace kelvo::agent::util {

namespace errs = common::errs;

namespace {

// Checks form only: 36 characters, with hyphens where groups of 8, 4, 4 and 4 digits end, at 8,
// 13, 18 and 23.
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
  if (!p) return {};
  return common::fs::FromUTF16Replacing(std::u16string(p, p + count));
}

// Made once and never destroyed, like every sentinel.
const errs::Err& ErrInvalidVolumeGUID = *new errs::Err(errs::Plain("invalid volume GUID"));

errs::Result<std::string> VolumeGUIDPath(std::string_view guid) {
  // The refused text is quoted in the error, so an empty one shows as "".
  if (!isBareGUID(guid)) return std::unexpected(errs::Annotate(ErrInvalidVolumeGUID, "\"" + std::string(guid) + "\""));
  std::string path = R"(\\?\Volume{)";
  path.append(guid);
  path.append("}\\");
  return path;
}

}  // namespace kelvo::agent::util
