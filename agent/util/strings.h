// Small text conversions of the Windows-facing code: counted UTF-16 buffers
// to text, and a volume GUID to the path by which a volume is addressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errs/errors.h"

namespace kelvo::agent::util {

// Decodes exactly count UTF-16 units from p into UTF-8. A zero unit does not
// end the text (it becomes a zero character); surrogate pairs are joined and
// an unpaired surrogate becomes U+FFFD. A null p gives the empty text
// whatever the count: there is nothing to read.
std::string StringFromUint16(const std::uint16_t* p, std::size_t count);

// Returned (annotated with the offending text) when VolumeGUIDPath is given
// anything but a bare GUID.
extern const common::errs::Err& ErrInvalidVolumeGUID;

// The volume GUID path \\?\Volume{<guid>}\ of a volume GUID kept without
// braces (8-4-4-4-12 hexadecimal digits, either case, put in unchanged).
// Any other text is refused: a braced GUID would double its braces, and a
// free text would name some other path.
common::errs::Result<std::string> VolumeGUIDPath(std::string_view guid);

}  // namespace kelvo::agent::util
