// The rights a pipe's SDDL list grants, read without the platform: the
// simulated pipe opens its socket by them, and tests judge the service's own
// list by them.
#include <array>
#include <cstdlib>
#include <string>

#include "common/api/pipe.h"

namespace kelvo::common::api {

namespace {

// A pipe's generic mapping: FILE_GENERIC_READ, _WRITE, _EXECUTE and
// FILE_ALL_ACCESS.
constexpr std::uint32_t kGenericRead = 0x00120089, kGenericWrite = 0x00120116, kGenericExecute = 0x001200A0,
                        kAllAccess = 0x001F01FF;

std::uint32_t mapGeneric(std::uint32_t bits) {
  std::uint32_t out = bits & 0x0FFFFFFFu;
  if (bits & 0x80000000u) out |= kGenericRead;
  if (bits & 0x40000000u) out |= kGenericWrite;
  if (bits & 0x20000000u) out |= kGenericExecute;
  if (bits & 0x10000000u) out |= kAllAccess;
  return out;
}

// The rights of an entry: a number or two-letter codes. What cannot be read
// is all access.
std::uint32_t rightsOf(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    const std::string digits(text.substr(2));
    char* end = nullptr;
    const unsigned long bits = std::strtoul(digits.c_str(), &end, 16);
    if (digits.empty() || *end != '\0' || bits > 0xFFFFFFFFul) return kAllAccess;
    return mapGeneric(static_cast<std::uint32_t>(bits));
  }
  struct Code {
    std::string_view name;
    std::uint32_t bits;
  };
  static constexpr std::array<Code, 22> codes{{
      {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {"FA", kAllAccess},
      {"FR", kGenericRead}, {"FW", kGenericWrite}, {"FX", kGenericExecute}, {"RC", 0x00020000},
      {"SD", 0x00010000}, {"WD", 0x00040000}, {"WO", 0x00080000}, {"CC", 0x1}, {"DC", 0x2}, {"LC", 0x4},
      {"SW", 0x8}, {"RP", 0x10}, {"WP", 0x20}, {"DT", 0x40}, {"LO", 0x80}, {"CR", 0x100}, {"ST", 0x00100000},
  }};
  if (text.empty() || text.size() % 2 != 0) return kAllAccess;
  std::uint32_t out = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    bool known = false;
    for (const auto& c : codes) {
      if (c.name == text.substr(i, 2)) {
        out |= c.bits;
        known = true;
      }
    }
    if (!known) return kAllAccess;
  }
  return mapGeneric(out);
}

bool appliesTo(std::string_view account, PipeAccount who) {
  // Everyone, authenticated users, users and interactive users take in any
  // local account; SYSTEM, a member of the Administrators, is the service.
  if (account == "WD" || account == "AU") return true;
  if (who == PipeAccount::OtherUser) return account == "BU" || account == "IU";
  return account == "SY" || account == "BA";
}

}  // namespace

std::uint32_t PipeRightsOf(std::string_view sddl, PipeAccount account) {
  auto dacl = sddl.find("D:");
  if (dacl == std::string_view::npos) return 0;
  // The list runs to the next part (S:, O: or G:) or the end.
  std::string_view list = sddl.substr(dacl + 2);
  for (size_t at = 0; at + 1 < list.size(); ++at) {
    if (list[at] == '(') {
      at = list.find(')', at);
      if (at == std::string_view::npos) break;
      continue;
    }
    if (list[at + 1] == ':') {
      list = list.substr(0, at);
      break;
    }
  }
  std::uint32_t granted = 0, denied = 0;
  for (size_t at = list.find('('); at != std::string_view::npos; at = list.find('(', at + 1)) {
    const auto end = list.find(')', at);
    if (end == std::string_view::npos) break;
    // type;flags;rights;object;inherited object;account
    std::array<std::string_view, 6> parts;
    size_t n = 0;
    std::string_view ace = list.substr(at + 1, end - at - 1);
    for (size_t from = 0; n < parts.size(); ++n) {
      const auto semi = ace.find(';', from);
      parts[n] = ace.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from);
      if (semi == std::string_view::npos) {
        ++n;
        break;
      }
      from = semi + 1;
    }
    if (n != parts.size() || !appliesTo(parts[5], account)) continue;
    // An entry that only passes to children does not apply to the pipe.
    if (parts[1].find("IO") != std::string_view::npos) continue;
    const std::uint32_t rights = rightsOf(parts[2]);
    if (parts[0] == "A") granted |= rights & ~denied;
    if (parts[0] == "D") denied |= rights & ~granted;
  }
  return granted;
}

}  // namespace kelvo::common::api
