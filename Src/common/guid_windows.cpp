// Fresh GUIDs from the COM GUID generator.
#include "Src/common/km.h"

#include <cstring>

#include <objbase.h>

namespace kelvo::Src::common {

NTSTATUS CreateGuidBytes(std::uint8_t (&out)[16]) {
  GUID g;
  if (FAILED(CoCreateGuid(&g))) return static_cast<NTSTATUS>(0xC0000001u);  // STATUS_UNSUCCESSFUL
  static_assert(sizeof g == sizeof out);
  std::memcpy(out, &g, sizeof out);
  return 0;
}

}  // namespace kelvo::Src::common
