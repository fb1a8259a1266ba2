// CRC-32 of user mode here: zlib's.
#include <zlib.h>

#include "Src/common/km.h"

namespace kelvo::Src::common {

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t len) {
  const auto* p = static_cast<const Bytef*>(data);
  while (len > 0) {
    auto chunk = static_cast<uInt>(len > 0x40000000u ? 0x40000000u : len);
    crc = static_cast<std::uint32_t>(::crc32(crc, p, chunk));
    p += chunk;
    len -= chunk;
  }
  return crc;
}

}  // namespace kelvo::Src::common
