// Fresh GUIDs from the system's random source (version 4, variant 1).
#include <sys/random.h>

#include <cerrno>

#include "Src/common/km.h"

namespace kelvo::Src::common {

NTSTATUS CreateGuidBytes(std::uint8_t (&out)[16]) {
  std::size_t got = 0;
  while (got < sizeof out) {
    ssize_t n = getrandom(out + got, sizeof out - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return STATUS_UNSUCCESSFUL;
    }
    got += static_cast<std::size_t>(n);
  }
  // In-memory layout: Data3 is the little-endian u16 at bytes 6..7, Data4[0]
  // is byte 8.
  out[7] = static_cast<std::uint8_t>((out[7] & 0x0F) | 0x40);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
  return STATUS_SUCCESS;
}

}  // namespace kelvo::Src::common
