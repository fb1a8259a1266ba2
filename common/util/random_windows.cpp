// The system's preferred random generator (BCryptGenRandom with
// BCRYPT_USE_SYSTEM_PREFERRED_RNG): no algorithm handle to open or leak.
#include <windows.h>
// windows.h first: bcrypt.h depends on it.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/util/random.h"

namespace kelvo::common::util {

void CryptoRandom(std::span<std::uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(buf.size() - done, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, buf.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      std::fprintf(stderr, "BCryptGenRandom failed: 0x%08lx\n", static_cast<unsigned long>(st));
      std::abort();
    }
    done += chunk;
  }
}

}  // namespace kelvo::common::util
