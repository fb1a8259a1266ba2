// Small but real Windows image files for the simulated machine: a PE32+ DLL
// whose only section holds a resource directory with one VS_VERSIONINFO
// resource, as a linker and resource compiler would lay it out. kernel32.dll
// in System32 is one of these, so that reading a file version runs the same
// parsing a real file needs.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::platform::winsim {

struct VersionResource {
  // Major, minor, build, revision, as Windows writes "10.0.19041.3636":
  // version MS = major<<16 | minor, LS = build<<16 | revision.
  std::array<std::uint16_t, 4> fileVersion{};
  std::array<std::uint16_t, 4> productVersion{};
  std::uint32_t fileType = 2;  // VFT_DLL
  // (language, code page) pairs of \VarFileInfo\Translation; the string
  // table is written for the first.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> translations{{0x0409, 1200}};
  std::vector<std::pair<std::string, std::string>> strings;  // ASCII/UTF-8
};

// "10.0.19041.3636" (missing parts are 0); none when malformed.
std::optional<std::array<std::uint16_t, 4>> ParseFourPartVersion(std::string_view text);

// The VS_VERSIONINFO block (what GetFileVersionInfo hands back).
std::string BuildVersionBlock(const VersionResource& v);
// A PE32+ DLL image carrying the block as its RT_VERSION resource; with an
// empty block, an image without a resource section.
std::string BuildPEImage(const std::string& versionBlock);

}  // namespace kelvo::platform::winsim
