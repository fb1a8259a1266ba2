// GUID texts and their on-disk byte order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::common::disk::diskfs::partition::gpt {

using GUIDBytes = std::array<std::uint8_t, 16>;

// The bytes of a GUID text in text order: 8-4-4-4-12 hexadecimal digits of
// either case, optionally inside braces, or 32 digits without hyphens.
std::optional<GUIDBytes> ParseGUID(std::string_view text);
// 8-4-4-4-12 text of bytes in text order.
std::string FormatGUID(const GUIDBytes& b, bool upper);
// A new random (version 4) GUID.
GUIDBytes NewGUID();
// On disk the first three groups are little-endian: the same swap turns
// text order into disk order and back.
GUIDBytes bytesToUUIDBytes(std::span<const std::uint8_t, 16> in);

}  // namespace kelvo::common::disk::diskfs::partition::gpt
