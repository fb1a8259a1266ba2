// The version resource of an executable file: the raw VS_VERSIONINFO block,
// its translation table and its fixed part.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::common::os::fileversion {

inline constexpr std::uint16_t LangEnglish = 0x049;
inline constexpr std::uint16_t CSAscii = 1252;
inline constexpr std::uint16_t CSUnicode = 1200;
inline constexpr std::uint16_t CSUnknown = 0;

struct Locale {
  std::uint16_t LangID = 0;
  std::uint16_t CharsetID = 0;
  bool operator==(const Locale&) const = default;
};

// Used when a file has no usable translation table.
inline const std::vector<Locale> DefaultLocales = {{LangEnglish, CSAscii}, {LangEnglish, CSUnicode},
                                                   {LangEnglish, CSUnknown}};

struct FixedFileInfo {
  std::uint16_t Major = 0, Minor = 0, Patch = 0, Build = 0;
  std::uint16_t ProductMajor = 0, ProductMinor = 0, ProductPatch = 0, ProductBuild = 0;
  std::uint32_t FileFlagsMask = 0, FileFlags = 0, FileOs = 0, FileType = 0, FileSubType = 0;
  std::uint32_t FileDateMS = 0, FileDateLS = 0;
  bool operator==(const FixedFileInfo&) const = default;
};

class Info {
 public:
  Info() = default;
  explicit Info(std::string block) : block_(std::move(block)) {}

  const std::string& Block() const { return block_; }
  std::vector<Locale> Locales;

  // The value of a sub-block ("\", "\VarFileInfo\Translation",
  // "\StringFileInfo\040904b0\FileVersion") as bytes of the block.
  errs::Result<std::string_view> Query(std::string_view subBlock) const;
  // The fixed part; all zeros when the block has none.
  FixedFileInfo FixedInfo() const;

 private:
  std::string block_;
};

// Reads the version block of the file at path (a Windows path text).
errs::Result<Info> New(const std::string& path);

// The parts of New after the block is read: the translation table, falling
// back to DefaultLocales.
Info FromBlock(std::string block);

// Where a sub-block's value sits in a version block: offset and length as
// the platform reports them (bytes, or 2-byte characters for a text value).
struct BlockValue {
  size_t offset = 0;
  size_t length = 0;
  bool text = false;
};
// The walk of the VS_VERSIONINFO tree that VerQueryValue does: each node is
// wLength, wValueLength, wType, a zero-terminated UTF-16 key, padding to 32
// bits, the value, padding, then the children; keys compare without regard
// to case. None when the sub-block is not there or the block is malformed.
std::optional<BlockValue> WalkBlock(std::span<const std::uint8_t> block, std::u16string_view subBlock);

// The RT_VERSION resource of a PE image (the bytes that GetFileVersionInfo
// hands back), or the Win32 error number GetFileVersionInfoSize fails with:
// ERROR_BAD_EXE_FORMAT for a file that is no PE image,
// ERROR_RESOURCE_DATA_NOT_FOUND without a resource section,
// ERROR_RESOURCE_TYPE_NOT_FOUND without a version resource.
std::expected<std::string, std::uint32_t> VersionResourceOfImage(std::string_view image);

}  // namespace kelvo::common::os::fileversion
