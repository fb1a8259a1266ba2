#include "tools/kelvo-box/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace kelvo::tools::box {

namespace errs = common::errs;

namespace {

struct fd {
  int v = -1;
  ~fd() {
    if (v >= 0) ::close(v);
  }
};

errs::Status readFull(int f, char* buf, size_t n, uint64_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(f, buf + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::unexpected(errs::New("cannot read for comparison", "errno", errno));
    done += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

errs::Result<Comparison> CompareFiles(const std::string& image, const std::string& reference, uint64_t cluster_size) {
  if (cluster_size == 0) return std::unexpected(errs::New("cluster size must not be 0"));
  fd a{::open(image.c_str(), O_RDONLY | O_CLOEXEC)}, b{::open(reference.c_str(), O_RDONLY | O_CLOEXEC)};
  if (a.v < 0) return std::unexpected(errs::New("cannot open image", "path", image, "errno", errno));
  if (b.v < 0) return std::unexpected(errs::New("cannot open reference", "path", reference, "errno", errno));
  struct stat sa {}, sb {};
  ::fstat(a.v, &sa);
  ::fstat(b.v, &sb);
  Comparison c;
  c.imageSize = static_cast<uint64_t>(sa.st_size);
  c.referenceSize = static_cast<uint64_t>(sb.st_size);
  if (c.imageSize != c.referenceSize) {
    c.sizeDiffers = true;
    return c;
  }
  // Whole clusters per read, about 4 MiB at a time.
  const uint64_t step = std::max<uint64_t>(1, (4u << 20) / cluster_size) * cluster_size;
  std::vector<char> x(step), y(step);
  for (uint64_t off = 0; off < c.imageSize; off += step) {
    const size_t n = static_cast<size_t>(std::min(step, c.imageSize - off));
    if (auto st = readFull(a.v, x.data(), n, off); !st) return std::unexpected(st.error());
    if (auto st = readFull(b.v, y.data(), n, off); !st) return std::unexpected(st.error());
    for (size_t k = 0; k < n; k += cluster_size) {
      const size_t len = std::min<size_t>(cluster_size, n - k);
      if (std::memcmp(x.data() + k, y.data() + k, len) != 0) {
        if (c.mismatched++ == 0) c.firstMismatch = (off + k) / cluster_size;
      }
      ++c.clusters;
    }
    c.bytes += n;
  }
  return c;
}

}  // namespace kelvo::tools::box
