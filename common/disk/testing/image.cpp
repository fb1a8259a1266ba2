#include "common/disk/testing/image.h"

#include <fmt/format.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kelvo::common::disk::testing {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

Image::Image(std::int64_t size) : size_(size) {
  auto fs = fs::NewFS();
  // A host path: the partitioning tools work on the same file.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvo-disk-XXXXXX";
  if (!::mkdtemp(pattern.data())) fail("temporary directory: " + pattern);
  dir_ = pattern;
  path_ = dir_ + "/disk.img";
  auto f = fs->OpenFile(path_, fs::OpenReadWrite | fs::OpenCreate | fs::OpenTruncate, 0600);
  if (!f) fail("image file: " + f.error()->Text());
  raw_ = std::move(*f);
  file_ = std::make_unique<diskfs::util::FileOf<fs::File>>(*raw_);
  Resize(size);
}

Image::Image(const Image& from) : Image(from.size_) {
  constexpr size_t chunk = 1 << 20;
  std::vector<char> buf(chunk);
  for (std::int64_t at = 0; at < size_; at += chunk) {
    auto n = from.file_->ReadAt(buf, at);
    if (!n) fail("copy: " + n.error()->Text());
    bool zero = true;
    for (size_t i = 0; i < *n && zero; ++i) zero = buf[i] == 0;
    if (zero) continue;
    auto w = file_->WriteAt(std::span<const char>(buf.data(), *n), at);
    if (!w || *w != *n) fail("copy: short write");
  }
}

Image::~Image() {
  file_.reset();
  if (raw_) (void)raw_->Close();
  (void)fs::NewFS()->RemoveAll(dir_);
}

void Image::Resize(std::int64_t size) {
  if (auto s = raw_->Truncate(size); !s) fail("truncate: " + s.error()->Text());
  size_ = size;
}

std::vector<std::uint8_t> Image::ReadBytes(std::int64_t offset, size_t n) {
  std::vector<std::uint8_t> b(n);
  auto r = file_->ReadAt(std::span<char>(reinterpret_cast<char*>(b.data()), n), offset);
  if (!r || *r != n) fail("short read of the image");
  return b;
}

void Image::WriteBytes(std::int64_t offset, const std::vector<std::uint8_t>& b) {
  auto r = file_->WriteAt(std::span<const char>(reinterpret_cast<const char*>(b.data()), b.size()), offset);
  if (!r || *r != b.size()) fail("short write to the image");
}

Ran Run(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) fail("popen: " + command);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::uint32_t CRC32(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

namespace {

std::uint64_t le(const std::vector<std::uint8_t>& b, size_t at, size_t n) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

void putLE32(std::vector<std::uint8_t>& b, size_t at, std::uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void PatchGPTHeader(Image& img, const std::function<void(std::vector<std::uint8_t>& header)>& edit,
                    bool fixArrayCRC) {
  auto h = img.ReadBytes(512, 512);
  edit(h);
  if (fixArrayCRC) {
    auto arrayBytes = le(h, 80, 4) * le(h, 84, 4);
    auto a = img.ReadBytes(static_cast<std::int64_t>(le(h, 72, 8) * 512), static_cast<size_t>(arrayBytes));
    putLE32(h, 88, CRC32(a));
  }
  putLE32(h, 16, 0);
  putLE32(h, 16, CRC32(std::span<const std::uint8_t>(h.data(), 92)));
  img.WriteBytes(512, h);
}

}  // namespace kelvo::common::disk::testing
