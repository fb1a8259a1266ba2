/*
 * Reads the layout of a VHDX disk image and translates ranges of the virtual disk into places in
 * the file. Open walks the structures in the order in which they lead to each other: signature,
 * headers, region table, metadata, then the allocation table. It leaves the disk's properties in
 * info_ and one file offset per block in offsets_, where 0 means that the block reads as zeros.
 * Map works from these two alone and does no file access, so it relies on the limits that Open has
 * enforced.
 */
#include "platform/winsim/vhdx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace kelvo::platform::winsim {

namespace {

constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;
// The format's own limits.
constexpr std::uint64_t kHeaderSection = kMiB;
constexpr std::uint64_t kMetadataTable = 64 * kKiB;
constexpr std::uint32_t kMaxRegions = 2047;
constexpr std::uint32_t kMaxMetadataItems = 2047;
constexpr std::uint64_t kMaxVirtualSize = 64 * kMiB * kMiB;  // 64 TiB

// GUIDs in their stored form: Data1..Data3 little-endian, then eight bytes.
using Guid = std::array<std::uint8_t, 16>;
// The first three fields are stored low byte first and the last eight bytes in reading order:
// 0x2DC27766 becomes 66 77 C2 2D, while 0x9D64... starts 9D 64.
constexpr Guid guidOf(std::uint32_t a, std::uint16_t b, std::uint16_t c, std::uint64_t d) {
  Guid g{};
  for (int i = 0; i < 4; ++i) g[i] = static_cast<std::uint8_t>(a >> (8 * i));
  for (int i = 0; i < 2; ++i) g[4 + i] = static_cast<std::uint8_t>(b >> (8 * i));
  for (int i = 0; i < 2; ++i) g[6 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  for (int i = 0; i < 8; ++i) g[8 + i] = static_cast<std::uint8_t>(d >> (8 * (7 - i)));
  return g;
}
constexpr Guid kRegionBAT = guidOf(0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08);
constexpr Guid kRegionMetadata = guidOf(0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886E);
constexpr Guid kItemFileParameters = guidOf(0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76B);
constexpr Guid kItemVirtualSize = guidOf(0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8);
constexpr Guid kItemDiskID = guidOf(0xBECA12AB, 0xB2E6, 0x4523, 0x93EFC309E000C746);
constexpr Guid kItemLogicalSector = guidOf(0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5F);
constexpr Guid kItemPhysicalSector = guidOf(0xCDA348C7, 0x445D, 0x4471, 0x9CC9E9885251C556);

// Assembles the number byte by byte, so neither the host's byte order nor the alignment of p
// matters. The bytes 00 02 00 00 give 512. The caller must have sizeof(T) bytes at p.
template <typename T>
T le(const std::uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

Guid guidAt(const std::uint8_t* p) {
  Guid g;
  std::memcpy(g.data(), p, 16);
  return g;
}

// Owns the descriptor, and cannot be copied because two owners would close it twice.
class fileIn {
 public:
  explicit fileIn(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~fileIn() {
    if (fd_ >= 0) ::close(fd_);
  }
  fileIn(const fileIn&) = delete;
  fileIn& operator=(const fileIn&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Returns exactly n bytes or an error. The buffer is allocated before reading, so callers must
  // bound n first. pread takes its own offset, so the reads do not depend on a file position or on
  // their order.
  errs::Result<std::vector<std::uint8_t>> read(std::uint64_t offset, size_t n) const {
    std::vector<std::uint8_t> b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, b.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(errs::Errno(errno, "read " + path_));
      if (r == 0) return std::unexpected(errs::Plain(fmt::format("{}: truncated VHDX at {}", path_, offset + got)));
      got += static_cast<size_t>(r);
    }
    return b;
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

// Reverses guidOf: the first three fields are read as little-endian numbers and the rest printed
// byte by byte. The stored form of kRegionBAT prints as 2DC27766-F623-4200-9D64-115E9BFD4A08.
std::string FormatWindowsGUID(const std::array<std::uint8_t, 16>& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", le<std::uint32_t>(&g[0]),
                     le<std::uint16_t>(&g[4]), le<std::uint16_t>(&g[6]), g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                     g[15]);
}

errs::Result<VhdxImage> VhdxImage::Open(const std::string& path) {
  fileIn f(path);
  if (!f.ok()) return std::unexpected(errs::Errno(errno, "open " + path));
  auto bad = [&](std::string_view what) { return std::unexpected(errs::Plain(fmt::format("{}: {}", path, what))); };
  // Every offset, length and count below comes from the file: each is held
  // against the file's size and the format's limits before anything is read
  // or allocated by it, so a damaged file costs no more than its own size.
  struct stat st{};
  if (::fstat(f.fd(), &st) != 0) return std::unexpected(errs::Errno(errno, "stat " + path));
  const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
  // The fixed reads below, up to the region table's end at 256 KiB, all fall within this first
  // MiB.
  if (fileSize < kHeaderSection) return bad("shorter than a VHDX header section");
  auto ident = f.read(0, 8);
  if (!ident) return std::unexpected(ident.error());
  if (std::memcmp(ident->data(), "vhdxfile", 8) != 0) return bad("not a VHDX file");

  // The current header is the one with the higher sequence number.
  std::vector<std::uint8_t> header;
  std::uint64_t seq = 0;
  for (std::uint64_t at : {64 * kKiB, 128 * kKiB}) {
    auto h = f.read(at, 4096);
    if (!h) return std::unexpected(h.error());
    // One copy without its signature is tolerated as long as the other has it.
    if (std::memcmp(h->data(), "head", 4) != 0) continue;
    std::uint64_t s = le<std::uint64_t>(h->data() + 8);
    // The empty test lets the first valid header in even when its sequence number is 0. With 7 at
    // 64 KiB and 8 at 128 KiB, the second is kept.
    if (header.empty() || s > seq) {
      header = std::move(*h);
      seq = s;
    }
  }
  if (header.empty()) return bad("no valid header");
  static constexpr Guid kZero{};
  // This reader does not replay the log, so with entries pending the structures below could be out
  // of date.
  if (guidAt(header.data() + 48) != kZero) return bad("the log holds entries to replay");

  auto regions = f.read(192 * kKiB, 64 * kKiB);
  if (!regions) return std::unexpected(regions.error());
  if (std::memcmp(regions->data(), "regi", 4) != 0) return bad("no region table");
  std::uint32_t count = le<std::uint32_t>(regions->data() + 8);
  // The limit also keeps the entry pointer inside the 64 KiB buffer: 16 + 32 * 2047 = 65520 bytes.
  if (count > kMaxRegions) return bad("region table too long");
  std::uint64_t batOffset = 0, batLength = 0, metaOffset = 0, metaLength = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = regions->data() + 16 + 32 * i;
    Guid g = guidAt(e);
    if (g == kRegionBAT) {
      batOffset = le<std::uint64_t>(e + 16);
      batLength = le<std::uint32_t>(e + 24);
    } else if (g == kRegionMetadata) {
      metaOffset = le<std::uint64_t>(e + 16);
      metaLength = le<std::uint32_t>(e + 24);
    }
  }
  // Zero can stand for "not found" because a valid region starts at 1 MiB or later.
  if (!batOffset || !metaOffset) return bad("regions missing");
  // Regions start past the header section, on whole MiB, and are whole MiB
  // long, inside the file.
  for (auto [offset, length] : {std::pair{batOffset, batLength}, std::pair{metaOffset, metaLength}}) {
    // offset is compared with fileSize before the subtraction, which would otherwise wrap; adding
    // offset and length could wrap as well.
    if (offset < kHeaderSection || offset % kMiB || length == 0 || length % kMiB || offset > fileSize ||
        length > fileSize - offset) {
      return bad("a region lies outside the file or off its alignment");
    }
  }

  // The metadata table's 64 KiB, then each item the reader uses, by its own
  // small length: never the region's whole length.
  auto table = f.read(metaOffset, kMetadataTable);
  if (!table) return std::unexpected(table.error());
  if (std::memcmp(table->data(), "metadata", 8) != 0) return bad("no metadata table");
  VhdxImage img;
  std::uint16_t items = le<std::uint16_t>(table->data() + 10);
  // 32 + 32 * 2047 is exactly 65536, so the last permitted entry ends where the table buffer does.
  if (items > kMaxMetadataItems) return bad("metadata table too long");
  bool haveSize = false, haveBlock = false, haveID = false;
  for (std::uint32_t i = 0; i < items; ++i) {
    const std::uint8_t* e = table->data() + 32 + 32 * i;
    Guid g = guidAt(e);
    std::uint32_t off = le<std::uint32_t>(e + 16), len = le<std::uint32_t>(e + 20);
    if (off > metaLength || len > metaLength - off) return bad("metadata item outside its region");
    // Reads a fixed n, not the item's stated length. Each branch first requires len to be at least
    // n, which keeps the read inside the region.
    auto item = [&](size_t n) { return f.read(metaOffset + off, n); };
    if (g == kItemFileParameters && len >= 8) {
      auto v = item(8);
      if (!v) return std::unexpected(v.error());
      img.info_.blockSize = le<std::uint32_t>(v->data());
      // Bit 1 marks an image with a parent, whose absent blocks would have to come from that
      // parent instead of reading as zeros.
      if (le<std::uint32_t>(v->data() + 4) & 2) return bad("differencing images are not supported");
      haveBlock = true;
    } else if (g == kItemVirtualSize && len >= 8) {
      auto v = item(8);
      if (!v) return std::unexpected(v.error());
      img.info_.virtualSize = le<std::uint64_t>(v->data());
      haveSize = true;
    } else if (g == kItemDiskID && len >= 16) {
      auto v = item(16);
      if (!v) return std::unexpected(v.error());
      img.info_.diskID = guidAt(v->data());
      haveID = true;
    } else if (g == kItemLogicalSector && len >= 4) {
      auto v = item(4);
      if (!v) return std::unexpected(v.error());
      img.info_.logicalSectorSize = le<std::uint32_t>(v->data());
    } else if (g == kItemPhysicalSector && len >= 4) {
      auto v = item(4);
      if (!v) return std::unexpected(v.error());
      img.info_.physicalSectorSize = le<std::uint32_t>(v->data());
    }
  }
  const VhdxInfo& in = img.info_;
  // An item too short for its branch sets no flag and so counts as missing here. The sector sizes
  // have no flag; the size check below judges whatever info_ holds for them.
  if (!haveSize || !haveBlock || !haveID) return bad("metadata items missing");
  auto sectorSize = [](std::uint32_t s) { return s == 512 || s == 4096; };
  // The last test admits powers of two only: for 3 MiB, 0x300000 & 0x2FFFFF leaves 0x200000. With
  // these bounds the chunk ratio below cannot be less than 16, so dividing by it is sound.
  if (in.blockSize < kMiB || in.blockSize > 256 * kMiB || (in.blockSize & (in.blockSize - 1)) ||
      !sectorSize(in.logicalSectorSize) || !sectorSize(in.physicalSectorSize)) {
    return bad("unsupported block or sector size");
  }
  // Near 2^64 the block count would wrap to nothing.
  if (in.virtualSize == 0 || in.virtualSize > kMaxVirtualSize || in.virtualSize % in.logicalSectorSize) {
    return bad(fmt::format("virtual size {} outside the format's limits", in.virtualSize));
  }

  // Payload entries interleave with one sector-bitmap entry per chunk.
  std::uint64_t chunkRatio = (std::uint64_t{1} << 23) * in.logicalSectorSize / in.blockSize;
  std::uint64_t blocks = (in.virtualSize + in.blockSize - 1) / in.blockSize;
  // No bitmap entry is counted after the last chunk. For 300 blocks at ratio 128 this gives 300 +
  // 299 / 128 = 302 entries. Sizes of zero were refused above, so blocks - 1 does not wrap.
  std::uint64_t entries = blocks + (blocks - 1) / chunkRatio;
  if (entries * 8 > batLength) return bad("allocation table too short");
  auto bat = f.read(batOffset, entries * 8);
  if (!bat) return std::unexpected(bat.error());
  // The new elements are 0, so blocks skipped in the loop read as zeros.
  img.offsets_.resize(blocks);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    // Steps over the bitmap entries: at ratio 128, block 127 is entry 127, but block 128 is entry
    // 129.
    std::uint64_t e = le<std::uint64_t>(bat->data() + 8 * (b + b / chunkRatio));
    // 0 not present, 1 undefined, 2 zero, 3 unmapped: the block reads as
    // zeros. 6 fully present. 7 (partially present, its sectors named by a
    // sector bitmap) belongs to differencing images only; 4 and 5 are
    // reserved. Those are refused rather than read wrongly.
    std::uint64_t state = e & 7;
    if (state <= 3) continue;
    if (state != 6) return bad(fmt::format("block {} has allocation state {}, which this reader does not read", b, state));
    // The offset in MiB is compared before it is multiplied: its 44 bits
    // times a MiB would wrap past 2^64.
    std::uint64_t atMiB = e >> 20;
    // The last block may be partly beyond the disk's end, and just the part in use has to be in
    // the file. A 40 MiB disk with 32 MiB blocks needs 8 MiB of block 1.
    std::uint64_t n = std::min<std::uint64_t>(in.blockSize, in.virtualSize - b * in.blockSize);
    // Offset 0 is refused for a present block because offsets_ uses 0 for zeros.
    if (atMiB == 0 || atMiB > fileSize / kMiB || n > fileSize || atMiB * kMiB > fileSize - n) {
      return bad(fmt::format("block {} lies outside the file", b));
    }
    img.offsets_[b] = atMiB * kMiB;
  }
  return img;
}

// Clips the range to the disk, cuts it at block boundaries and joins neighbours again. With 32 MiB
// blocks stored at 4 and 36 MiB, mapping 2 MiB from 31 MiB gives the single piece {35 MiB, 2 MiB};
// were the second block absent, it would give {35 MiB, 1 MiB} and {0, 1 MiB}.
std::vector<VhdxImage::Piece> VhdxImage::Map(std::uint64_t offset, std::uint64_t length) const {
  std::vector<Piece> out;
  if (offset >= info_.virtualSize) return out;
  // Compares length with what remains, since offset + length could wrap for a very large length.
  std::uint64_t end = length < info_.virtualSize - offset ? offset + length : info_.virtualSize;
  while (offset < end) {
    std::uint64_t b = offset / info_.blockSize, in = offset % info_.blockSize;
    std::uint64_t n = std::min<std::uint64_t>(info_.blockSize - in, end - offset);
    std::uint64_t at = offsets_[b] ? offsets_[b] + in : 0;
    // File pieces join when the new one starts where the last ended, and zero pieces join with
    // zero pieces; the two kinds do not mix.
    if (!out.empty() && (at ? out.back().fileOffset && out.back().fileOffset + out.back().length == at
                            : !out.back().fileOffset)) {
      out.back().length += n;
    } else {
      out.push_back({at, n});
    }
    offset += n;
  }
  return out;
}

}  // namespace kelvo::platform::winsim
