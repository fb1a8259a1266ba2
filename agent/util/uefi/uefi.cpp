/*
 * Collects the UEFI variables of two namespaces as hex text. The privilege is enabled first, then
 * the firmware's name list is fetched as one block of bytes, and each record in it is matched by
 * GUID before its value is read through the same Firmware object. A failure up to the end of
 * enumeration fails the whole call, whereas a variable that cannot be read is left out.
 */
#include "agent/util/uefi/uefi.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "common/fs/utf16.h"

namespace kelvo::agent::util::uefi {

namespace {

// One namespace GUID in the two forms needed: for the result and for the read call.
struct namespace_ {
  std::string guid;        // lower case, without braces
  std::u16string guidPtr;  // "{...}" for the system call
};

constexpr std::string_view efiVarNamespaces[] = {
    "8be4df61-93ca-11d2-aa0d-00e098032b8c",  // EFI global variables
    "d719b2cb-3d3a-4596-a3bc-dad00e67656f",  // image security databases
};

using GuidKey = std::array<std::uint8_t, 16>;

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in Windows' GUID layout (first
// three fields little-endian, as the name list stores it).
errs::Result<GuidKey> parseGuid(std::string_view braced) {
  auto bad = [&] { return std::unexpected(errs::Plain(fmt::format("invalid GUID {:?}", braced))); };
  if (braced.size() != 38 || braced.front() != '{' || braced.back() != '}') return bad();
  std::string_view t = braced.substr(1, 36);
  std::string hex;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return bad();
    } else if (std::isxdigit(static_cast<unsigned char>(t[i]))) {
      hex += t[i];
    } else {
      return bad();
    }
  }
  GuidKey g{};
  // The checks above leave exactly 32 hex digits (36 less four dashes), so stoul cannot throw.
  for (size_t i = 0; i < 16; ++i) g[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  // Example: 8be4df61-93ca-11d2-aa0d-... becomes 61 df e4 8b, ca 93, d2 11, aa 0d and so on; the
  // last eight bytes keep their order.
  std::reverse(g.begin(), g.begin() + 4);
  std::reverse(g.begin() + 4, g.begin() + 6);
  std::reverse(g.begin() + 6, g.begin() + 8);
  return g;
}

// The top byte is widened to unsigned before the shift, so a set high bit does not land in an
// int's sign bit.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }

// The first call passes no buffer and learns the size. Each "too small" answer resizes the buffer
// to the size reported, and because the list can grow in between, this is tried at most
// enumerateVarNamesRetryCount times.
errs::Result<std::vector<std::uint8_t>> enumerateNames(Firmware& fw) {
  std::vector<std::uint8_t> buf;
  std::uint32_t len = 0;
  for (int i = 0; i < enumerateVarNamesRetryCount; ++i) {
    std::uint32_t status = fw.EnumerateValues(variableInformationNames, buf.empty() ? nullptr : buf.data(), &len);
    switch (status) {
      case statusSuccess:
        // Cuts the list to the bytes written, and never extends it past what the buffer held.
        buf.resize(std::min<size_t>(len, buf.size()));
        return buf;
      case statusNotImplemented:
        return std::unexpected(ErrNotUEFIBooted());
      case statusBufferTooSmall:
        buf.assign(len, 0);
        break;
      default:
        return std::unexpected(errs::Plain(fmt::format("NTSTATUS 0x{:08X}", status)));
    }
  }
  return std::unexpected(errs::Plain("efi variable list kept growing during enumeration"));
}

}  // namespace

const errs::Err& ErrNotUEFIBooted() {
  // Never destroyed, so the reference stays valid even while the program shuts down.
  static const errs::Err& e = *new errs::Err(errs::Plain("system not booted with UEFI"));
  return e;
}

errs::Result<backup::EFIVariables> VariablesFrom(Firmware& fw) {
  if (auto st = fw.EnablePrivilege(); !st) {
    return std::unexpected(errs::WrapMessage("unable to enable SeSystemEnvironmentPrivilege", st.error()));
  }
  auto names = enumerateNames(fw);
  if (!names) {
    // Passed on unwrapped, so callers receive the very error they compare with.
    if (errs::Is(names.error(), ErrNotUEFIBooted())) return std::unexpected(names.error());
    return std::unexpected(errs::WrapMessage("unable to enumerate EFI variable names", names.error()));
  }
  std::map<GuidKey, namespace_> spaces;
  for (auto guid : efiVarNamespaces) {
    std::string braced = "{" + std::string(guid) + "}";
    auto key = parseGuid(braced);
    if (!key) return std::unexpected(errs::WrapMessage("unable to parse EFI namespace GUID", key.error()));
    auto wide = common::fs::ToUTF16(braced);
    if (!wide) return std::unexpected(errs::New("unable to encode EFI namespace GUID"));
    spaces[*key] = {std::string(guid), *wide};
  }

  backup::EFIVariables out;
  std::vector<std::uint8_t> data(maxVariableDataSize);
  const std::vector<std::uint8_t>& list = *names;
  // A record is a 4-byte offset to the next one, the 16-byte GUID, then the UTF-16 name from byte
  // 20. The condition keeps the fixed part inside the list.
  for (size_t off = 0; off + 20 < list.size();) {
    const std::uint8_t* rec = list.data() + off;
    GuidKey g;
    std::memcpy(g.data(), rec + 4, 16);
    // The name runs to its zero character or to the end of the list.
    std::u16string name;
    for (size_t p = off + 20; p + 1 < list.size(); p += 2) {
      char16_t c = static_cast<char16_t>(list[p] | list[p + 1] << 8);
      if (c == 0) break;
      name += c;
    }
    auto space = spaces.find(g);
    if (space != spaces.end() && !name.empty()) {
      std::uint32_t attr = 0;
      std::uint32_t n = fw.GetVariable(name, space->second.guidPtr, data, &attr);
      // 0 means the read failed or the value is empty. The upper bound keeps the loop below inside
      // the buffer.
      if (n > 0 && n <= data.size()) {
        std::string hex;
        hex.reserve(2 * n);
        for (std::uint32_t i = 0; i < n; ++i) hex += fmt::format("{:02x}", data[i]);
        auto text = common::fs::FromUTF16(name);
        out.Variables.push_back(std::make_shared<backup::EFIVariable>(
            backup::EFIVariable{text.value_or(""), space->second.guid, attr, std::move(hex)}));
      }
    }
    // The offset counts from this record's start, and 0 marks the last: a record at 0 with offset
    // 48 is followed by one at 48.
    std::uint32_t next = le32(rec);
    if (next == 0) break;
    off += next;
  }
  return out;
}

errs::Result<backup::EFIVariables> Variables() {
  auto fw = SystemFirmware();
  return VariablesFrom(*fw);
}

}  // namespace kelvo::agent::util::uefi
