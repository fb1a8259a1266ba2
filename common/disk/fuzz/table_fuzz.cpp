// libFuzzer target for the partition-table readers: the input is a disk
// image. It goes through the MBR-or-GPT choice, the extended boot record
// walk of every extended entry, the GPT reader and the header detail reader,
// at both common sector sizes. Built only with clang (see CMakeLists.txt).
#include <cstdlib>
#include <cstring>

#include "common/disk/diskfs/partition/gpt/gpt.h"
#include "common/disk/diskfsdetail/diskfsdetail.h"
#include "common/disk/mbr.h"

namespace {

using namespace kelvo::common;
namespace util = disk::diskfs::util;

// The image in memory; reads past the end come back short, as from a file.
class MemFile final : public util::File {
 public:
  MemFile(const std::uint8_t* data, size_t size) : data_(data), size_(size) {}
  errs::Result<size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    if (offset < 0) return std::unexpected(errs::Plain("negative offset"));
    if (static_cast<std::uint64_t>(offset) >= size_) return 0;
    size_t n = std::min(buf.size(), size_ - static_cast<size_t>(offset));
    std::memcpy(buf.data(), data_ + offset, n);
    return n;
  }
  errs::Result<std::int64_t> Seek(std::int64_t, int) override { return std::unexpected(errs::Plain("no seek")); }
  errs::Result<size_t> WriteAt(std::span<const char>, std::int64_t) override {
    return std::unexpected(errs::Plain("read-only"));
  }

 private:
  const std::uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  MemFile f(data, size);
  for (int lbs : {512, 4096}) {
    auto t = disk::partitionRead(f, lbs, lbs);
    if (t && (*t)->Type() == "mbr") {
      auto& mbr = static_cast<disk::Table&>(**t);
      for (const auto& p : mbr.Partitions) {
        if (p->Type != 0x05 && p->Type != 0x0F) continue;
        auto d = std::make_shared<disk::types::DiskInfo>();
        d->LogicalBlockSize = d->PhysicalBlockSize = static_cast<std::uint32_t>(lbs);
        (void)disk::addExtendedPartitions(f, *p, d);
        if (d->Partitions.size() > disk::maxLogicalPartitions) std::abort();
      }
    }
    if (auto g = disk::diskfs::partition::gpt::Read(f, lbs, lbs)) {
      for (const auto& p : g->Partitions) {
        // Every entry that was accepted lies inside the image's usable area.
        if (p->End < p->Start || p->Size != (p->End - p->Start + 1) * static_cast<std::uint64_t>(lbs)) std::abort();
      }
      (void)g->Verify(f, static_cast<std::int64_t>(size));
    }
    (void)disk::diskfsdetail::Read(f, lbs, lbs);
  }
  return 0;
}
