#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/util/random.h"

namespace kelvo::common::util {

void CryptoRandom(std::span<std::uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace kelvo::common::util
