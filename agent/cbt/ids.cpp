#include "agent/cbt/ids.h"

#include <fmt/format.h>

#include <regex>

namespace kelvo::agent::cbt {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits into the GUID's fields; false on any other byte.
bool fromDigits(std::string_view d, guidValue& g) {
  if (d.size() != 32) return false;
  std::uint8_t b[16];
  for (size_t i = 0; i < 16; ++i) {
    int hi = hexDigit(d[2 * i]), lo = hexDigit(d[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  g.Data1 = static_cast<std::uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  g.Data2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
  g.Data3 = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return true;
}

// The dashed 8-4-4-4-12 form into 32 digits; empty when the dashes are not
// exactly in place.
std::string undash(std::string_view s) {
  if (s.size() != 36) return {};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if ((s[i] == '-') != dash) return {};
    if (!dash) out += s[i];
  }
  return out;
}

}  // namespace

std::string guidValue::String() const {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", Data1, Data2, Data3,
                     Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
}

GUIDBytes guidValue::Bytes() const {
  GUIDBytes b{};
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<std::uint8_t>(Data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) b[4 + static_cast<size_t>(i)] = static_cast<std::uint8_t>(Data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) b[6 + static_cast<size_t>(i)] = static_cast<std::uint8_t>(Data3 >> (8 * i));
  for (size_t i = 0; i < 8; ++i) b[8 + i] = Data4[i];
  return b;
}

guidValue guidValue::FromBytes(const GUIDBytes& b) {
  guidValue g;
  g.Data1 = static_cast<std::uint32_t>(b[0]) | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  g.Data2 = static_cast<std::uint16_t>(b[4] | b[5] << 8);
  g.Data3 = static_cast<std::uint16_t>(b[6] | b[7] << 8);
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

errs::Result<TrackingID> NewTrackingID(std::string_view text) {
  std::string digits;
  if (text.size() == 32) {
    digits = text;
  } else if (text.size() == 36) {
    digits = undash(text);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    digits = undash(text.substr(1, 36));
  }
  TrackingID id;
  if (!fromDigits(digits, id)) {
    return std::unexpected(errs::New("tracking ID is not a valid GUID", "cbt_tracking_id", std::string(text)));
  }
  return id;
}

std::string ChangeFileTypeName(changeFileType t) {
  switch (t) {
    case ChangeFileTypeVolume: return "Volume";
    case ChangeFileTypeShadow: return "Shadow";
    case ChangeFileTypeShutdown: return "Shutdown";
    case ChangeFileTypeRecovered: return "Recovered";
  }
  return "Unknown";
}

errs::Status ValidateVolumePath(std::string_view volumePath) {
  constexpr std::string_view prefix = "\\\\?\\Volume{", suffix = "}\\";
  bool ok = volumePath.size() == prefix.size() + 36 + suffix.size() && volumePath.starts_with(prefix) &&
            volumePath.ends_with(suffix) && !undash(volumePath.substr(prefix.size(), 36)).empty();
  if (ok) {
    guidValue g;
    ok = fromDigits(undash(volumePath.substr(prefix.size(), 36)), g);
  }
  if (!ok) return std::unexpected(errs::New("volume path is not a volume GUID path", "volume_path", std::string(volumePath)));
  return {};
}

errs::Result<std::string> VolumeGUIDFromPath(std::string_view volumePath) {
  static const std::regex re("Volume\\{([a-fA-F0-9-]+)\\}");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(volumePath.begin(), volumePath.end(), m, re)) {
    return std::unexpected(errs::Plain(fmt::format("no GUID found in path: {}", volumePath)));
  }
  return m[1].str();
}

std::string ChangeFileDir(const std::string& volumePath) {
  std::string dir = volumePath;
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  return dir + std::string(changeFileDirName);
}

std::string VolumeChangeFilePath(const std::string& dir, const std::string& guid, const TrackingID& id) {
  return dir + "\\" + fmt::format("{}_{}_vol.{}", guid, id.String(), changeFileExt);
}

std::string ShadowChangeFilePath(const std::string& dir, const std::string& guid, const TrackingID& id,
                                 const SnapshotSetID& set) {
  return dir + "\\" + fmt::format("{}_{}_shadow_{}.{}", guid, id.String(), set.String(), changeFileExt);
}

std::string ShutdownChangeFilePath(const std::string& dir) {
  return dir + "\\" + fmt::format("{}.{}", "shutdown", changeFileExt);
}

}  // namespace kelvo::agent::cbt
