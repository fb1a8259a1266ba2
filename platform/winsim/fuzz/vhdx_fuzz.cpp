// libFuzzer target for the simulated machine's VHDX reader. A VHDX file is
// megabytes of mostly zeros, so an input is the file in a compact form: the
// file's size (8 bytes, little-endian), then records of a 4 KiB page number
// (4 bytes), a length (2 bytes) and that many bytes written at the page.
// make-seeds.sh turns files that qemu-img made into this form. The file is
// put together in a memory file and opened by its /proc path, exactly as
// the daemon opens an image. Built only where clang's libFuzzer runtime is
// installed (see CMakeLists.txt).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/winsim/vhdx.h"

namespace {

using kelvo::platform::winsim::VhdxImage;

// Large enough for every layout the format allows with small tables; the
// reader must refuse what does not fit rather than read past it.
constexpr std::uint64_t kMaxFile = 64ull << 20;

template <typename T>
T le(const std::uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

int memoryFile() {
  static int fd = ::memfd_create("vhdx_fuzz", MFD_CLOEXEC);
  return fd;
}

// The pieces of a window of the disk: inside the file or zeros, together
// exactly the window's part of the disk.
void checkWindow(const VhdxImage& img, std::uint64_t fileSize, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t size = img.Info().virtualSize;
  std::uint64_t want = offset >= size ? 0 : std::min(length, size - offset), got = 0;
  for (const auto& p : img.Map(offset, length)) {
    if (p.length == 0) std::abort();
    if (p.fileOffset && (p.fileOffset > fileSize || p.length > fileSize - p.fileOffset)) std::abort();
    got += p.length;
  }
  if (got != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const int fd = memoryFile();
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  const std::uint64_t fileSize = std::min(le<std::uint64_t>(data), kMaxFile);
  if (::ftruncate(fd, static_cast<off_t>(fileSize)) != 0) std::abort();
  for (size_t at = 8; at + 6 <= size;) {
    std::uint64_t page = le<std::uint32_t>(data + at);
    size_t n = std::min<size_t>(le<std::uint16_t>(data + at + 4), size - at - 6);
    // Only inside the declared size: the file's length is part of the input.
    if (page * 4096 < fileSize) {
      n = static_cast<size_t>(std::min<std::uint64_t>(n, fileSize - page * 4096));
      if (::pwrite(fd, data + at + 6, n, static_cast<off_t>(page * 4096)) != static_cast<ssize_t>(n)) std::abort();
    }
    at += 6 + n;
  }
  auto img = VhdxImage::Open("/proc/self/fd/" + std::to_string(fd));
  if (!img) return 0;
  const auto& in = img->Info();
  if (in.virtualSize == 0 || in.blockSize == 0 || img->BlockCount() * in.blockSize < in.virtualSize) std::abort();
  checkWindow(*img, fileSize, 0, 16ull << 20);
  checkWindow(*img, fileSize, in.virtualSize - std::min<std::uint64_t>(in.virtualSize, 3ull << 20), 8ull << 20);
  checkWindow(*img, fileSize, in.virtualSize / 2 + 511, 2ull << 20);
  checkWindow(*img, fileSize, ~std::uint64_t{0} - 4096, 8192);
  return 0;
}
