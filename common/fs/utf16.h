// UTF-8 and UTF-16 conversion for the Windows calls (paths, command lines,
// version-resource keys). Portable, so that it is tested here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::common::fs {

// None when s is not valid UTF-8.
std::optional<std::u16string> ToUTF16(std::string_view s);
// None when s holds an unpaired surrogate.
std::optional<std::string> FromUTF16(std::u16string_view s);
// Never fails: an unpaired surrogate becomes its own three-byte sequence (the
// bytes are then not valid UTF-8, which callers can detect and report).
std::string FromUTF16Lossless(std::u16string_view s);
// Never fails: an unpaired surrogate becomes U+FFFD (texts read from disks
// and libraries, shown rather than used as names).
std::string FromUTF16Replacing(std::u16string_view s);
bool ValidUTF8(std::string_view s);

}  // namespace kelvo::common::fs
