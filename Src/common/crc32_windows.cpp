// CRC-32 of user mode on Windows: the system's own (ntdll), the same
// function the kernel offers, so no compression library ships with the
// change-tracking library. Declared by hand: the Windows headers' status
// macros would rewrite the names of km.h.
#include "Src/common/km.h"

extern "C" __declspec(dllimport) unsigned long __stdcall RtlComputeCrc32(unsigned long initial, const void* data,
                                                                         unsigned long length);

namespace kelvo::Src::common {

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    unsigned long chunk = len > 0x40000000u ? 0x40000000u : static_cast<unsigned long>(len);
    crc = RtlComputeCrc32(crc, p, chunk);
    p += chunk;
    len -= chunk;
  }
  return crc;
}

}  // namespace kelvo::Src::common
