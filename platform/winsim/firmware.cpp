/*
 * Plays the firmware variable store of a machine from a folder with one file per variable: four
 * attribute bytes, lowest first, then the data. Listing, setting and deleting work on these files
 * directly. The two calls with Windows signatures ask the fault table first, then require the
 * right firmware type, and only then go to the files, converting between UTF-8 file names and
 * UTF-16. GUIDs are put in lower case for every path, so their case does not matter, while the
 * case of a variable's name does.
 */
#include "platform/winsim/firmware.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/winsim/host.h"
#include "platform/winsim/state_file.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::platform::winsim {

namespace {

// A firmware type that cannot be read counts as not matching, so the calls below then refuse as on
// other firmware.
bool uefi(const Machine& m) {
  auto t = GetFirmwareType(m);
  return t && *t == 2;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A file name of the efivars folder is <Name>-<36-character GUID>.
bool splitName(const std::string& file, std::string& name, std::string& guid) {
  // Splits from the end, as the name may contain hyphens itself. Boot-0001-<GUID> has 9 + 1 + 36 =
  // 46 characters, and the separator is at 46 - 37 = 9. The minimum of 38 leaves at least one
  // character for the name.
  if (file.size() < 38 || file[file.size() - 37] != '-') return false;
  name = file.substr(0, file.size() - 37);
  guid = file.substr(file.size() - 36);
  return GuidBytes(guid).has_value();
}

std::u16string utf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    // n is the number of bytes that follow the lead byte, and the mask below keeps the lead's
    // payload bits. For C3 A9, n is 1 and the mask 0x1F: 3 << 6 | 0x29 gives 0xE9. A sequence cut
    // off by the end of the text uses the bytes there are.
    int n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    if (n) cp = c & (0x3F >> n);
    for (int k = 1; k <= n && i + k < s.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n + 1;
    // Beyond 16 bits a surrogate pair is needed: 0x1F600 less 0x10000 is 0xF600, which splits into
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 | (cp >> 10));
      out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string utf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    std::uint32_t cp = s[i];
    // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = 0x1F600. A high half at the very end has no partner and is encoded by itself.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

errs::Result<EFIVar> readVar(const std::string& path, std::string name, std::string guid) {
  std::ifstream in(path, std::ios::binary);
  // A stream need not set errno when it fails to open, so 0 is turned into ENOENT to keep the
  // error from reading as success.
  if (!in) return std::unexpected(errs::Errno(errno ? errno : ENOENT, "open " + path));
  std::stringstream s;
  s << in.rdbuf();
  std::string bytes = s.str();
  // Exactly four bytes are valid: a variable with attributes and no data.
  if (bytes.size() < 4) return std::unexpected(errs::Plain(path + ": shorter than its attributes"));
  EFIVar v{std::move(name), std::move(guid), 0, {}};
  // Runs from the last byte to the first, so 07 00 00 00 becomes 7. The cast to unsigned stops a
  // byte of 0x80 or more from spreading its sign into the result.
  for (int i = 3; i >= 0; --i) v.attr = v.attr << 8 | static_cast<std::uint8_t>(bytes[i]);
  v.data.assign(bytes.begin() + 4, bytes.end());
  return v;
}

}  // namespace

// Takes a GUID with or without braces and gives its binary form, so 01234567-89ab-... starts with
// 67 45 23 01 ab 89. It also serves as the validity check for GUIDs in file names and arguments.
std::optional<std::vector<std::uint8_t>> GuidBytes(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    hex += text[i];
  }
  std::vector<std::uint8_t> b(16);
  for (size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  // Data1 (4 bytes), Data2 and Data3 (2 bytes each) are little-endian.
  std::reverse(b.begin(), b.begin() + 4);
  std::reverse(b.begin() + 4, b.begin() + 6);
  std::reverse(b.begin() + 6, b.begin() + 8);
  return b;
}

errs::Result<std::vector<EFIVar>> ListEFIVars(const Machine& m) {
  std::string dir = m.File("efivars");
  std::vector<EFIVar> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // A machine on which no variable was ever set has no folder, and its list is empty.
    if (errno == ENOENT) return out;
    return std::unexpected(errs::Errno(errno, "open " + dir));
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string name, guid, file = e->d_name;
    if (file.ends_with(".tmp") || !splitName(file, name, guid)) continue;
    auto v = readVar(dir + "/" + file, name, lower(guid));
    // A file that cannot be read or is too short is left out instead of failing the whole list.
    if (v) out.push_back(std::move(*v));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the enumeration the same from run to run.
  std::sort(out.begin(), out.end(), [](const EFIVar& a, const EFIVar& b) {
    return std::tie(a.name, a.guid) < std::tie(b.name, b.guid);
  });
  return out;
}

errs::Status SetEFIVar(const Machine& m, const EFIVar& v) {
  // A slash in the name would lead the path out of the folder.
  if (v.name.empty() || v.name.find('/') != std::string::npos || !GuidBytes(v.guid)) {
    return std::unexpected(errs::Plain(fmt::format("bad EFI variable name {:?} or GUID {:?}", v.name, v.guid)));
  }
  std::string dir = m.File("efivars");
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errs::Errno(errno, "mkdir " + dir));
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(v.attr >> (8 * i));
  bytes.append(v.data.begin(), v.data.end());
  return WriteFileAtomic(dir + "/" + v.name + "-" + lower(v.guid), bytes);
}

errs::Status DeleteEFIVar(const Machine& m, std::string_view name, std::string_view guid) {
  std::string path = m.File("efivars") + "/" + std::string(name) + "-" + lower(guid);
  if (::unlink(path.c_str()) != 0) return std::unexpected(errs::Errno(errno, "remove " + path));
  return errs::Ok();
}

// Keeps no state: it succeeds unless a fault is scripted, and the calls below do not depend on it
// having run.
errs::Status EnableSystemEnvironmentPrivilege(const Machine& m) {
  if (auto f = m.Faults().Check("AdjustTokenPrivileges", "SeSystemEnvironmentPrivilege")) {
    return std::unexpected(f->AsError());
  }
  return errs::Ok();
}

// Builds the whole list first, then copies it if it fits. Each record is a 4-byte offset to the
// next, the 16-byte GUID and the zero-ended UTF-16 name, padded to 4 bytes. An 8-character name
// takes 20 + 2 * 9 = 38 bytes, padded to 40.
std::uint32_t NtEnumerateSystemEnvironmentValuesEx(const Machine& m, std::uint32_t infoClass, std::uint8_t* buf,
                                                   std::uint32_t* len) {
  if (auto f = m.Faults().Check("NtEnumerateSystemEnvironmentValuesEx", "*")) {
    return f->kind == Fault::Kind::Error ? f->code : 0xC00000B5;  // STATUS_IO_TIMEOUT
  }
  if (!uefi(m)) return kStatusNotImplemented;
  if (infoClass != 1 || !len) return 0xC000000D;  // STATUS_INVALID_PARAMETER
  auto vars = ListEFIVars(m);
  if (!vars) return 0xC0000001;  // STATUS_UNSUCCESSFUL
  std::vector<std::uint8_t> list;
  size_t last = 0;
  for (const auto& v : *vars) {
    size_t at = list.size();
    // A record's offset is known only when the next one begins, so it is filled in then. The last
    // record keeps 0, which marks the end.
    if (at) {
      std::uint32_t next = static_cast<std::uint32_t>(at - last);
      std::memcpy(list.data() + last, &next, 4);
    }
    last = at;
    std::u16string name = utf16(v.name);
    list.resize(at + 20 + 2 * (name.size() + 1), 0);
    // Has a value for each listed variable, because ListEFIVars drops names whose GUID does not
    // parse.
    auto g = GuidBytes(v.guid);
    std::memcpy(list.data() + at + 4, g->data(), 16);
    for (size_t i = 0; i < name.size(); ++i) {
      list[at + 20 + 2 * i] = static_cast<std::uint8_t>(name[i]);
      list[at + 21 + 2 * i] = static_cast<std::uint8_t>(name[i] >> 8);
    }
    list.resize((list.size() + 3) & ~size_t{3}, 0);
  }
  // The needed size goes back through len and buf stays untouched, so a caller can ask with a
  // length of 0 first and then call again.
  if (*len < list.size()) {
    *len = static_cast<std::uint32_t>(list.size());
    return kStatusBufferTooSmall;
  }
  if (!list.empty()) std::memcpy(buf, list.data(), list.size());
  *len = static_cast<std::uint32_t>(list.size());
  return kStatusSuccess;
}

// Returns the number of data bytes, or 0 on failure. A variable without data also gives 0, so the
// caller tells the two apart by lastError, which success sets to 0.
std::uint32_t GetFirmwareEnvironmentVariableEx(const Machine& m, std::u16string_view name, std::u16string_view guid,
                                               std::uint8_t* buf, std::uint32_t size, std::uint32_t* attr,
                                               std::uint32_t* lastError) {
  auto fail = [&](std::uint32_t code) {
    if (lastError) *lastError = code;
    return 0u;
  };
  std::string n = utf8(name);
  if (auto f = m.Faults().Check("GetFirmwareEnvironmentVariableEx", n)) {
    return fail(f->kind == Fault::Kind::Error ? f->code : kErrorTimeout);
  }
  if (!uefi(m)) return fail(kErrorInvalidFunction);
  auto g = GuidBytes(utf8(guid));
  if (!g || n.empty()) return fail(kErrorInvalidParameter);
  std::string text = lower(utf8(guid));
  // File names carry the GUID without braces, so they are taken off before the path is built.
  if (text.front() == '{') text = text.substr(1, 36);
  auto v = readVar(m.File("efivars") + "/" + n + "-" + text, n, text);
  if (!v) return fail(kErrorEnvvarNotFound);
  // Nothing is copied in part: on a small buffer neither buf nor attr is written.
  if (v->data.size() > size) return fail(kErrorInsufficientBuffer);
  if (!v->data.empty()) std::memcpy(buf, v->data.data(), v->data.size());
  if (attr) *attr = v->attr;
  if (lastError) *lastError = 0;
  return static_cast<std::uint32_t>(v->data.size());
}

}  // namespace kelvo::platform::winsim
