// The library's merged bitmap of a chain of change files, against the least
// any merge must do: copy the stored pages out of the files and OR them into
// a bitmap of the same size (see docs/performance.md).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Src/KelvoDll/library.h"
#include "Src/common/bitmap.h"
#include "Src/common/change_file.h"
#include "Src/common/memory_file.h"
#include "bench/faults.h"

namespace {

namespace c = kelvo::Src::common;
namespace kd = kelvo::Src::KelvoDll;

// A volume of 2^28 4096-byte clusters (1 TiB) whose change files are held
// in memory.
constexpr std::uint64_t kClusters = 1ull << 28;
constexpr std::uint32_t kClusterBytes = 4096;

class MemoryOs final : public kd::Os {
 public:
  std::map<std::u16string, std::vector<std::uint8_t>> files;

  std::uint32_t OpenFile(const char16_t* name, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         kd::Handle* out) override {
    auto it = files.find(name);
    if (it == files.end()) return 2;
    open_.push_back(&it->second);
    *out = open_.size();
    return 0;
  }
  void CloseHandle(kd::Handle) override {}
  std::uint32_t DeviceIoControl(kd::Handle, std::uint32_t code, const void*, std::uint32_t, void* out,
                                std::uint32_t outLength, std::uint32_t* returned) override {
    if (code != kd::kFsctlGetNtfsVolumeData || outLength < 96) return kd::kErrorInvalidFunction;
    auto* o = static_cast<std::uint8_t*>(out);
    std::memset(o, 0, 96);
    std::memcpy(o + 16, &kClusters, 8);
    std::memcpy(o + 44, &kClusterBytes, 4);
    *returned = 96;
    return 0;
  }
  std::uint32_t ReadFile(kd::Handle h, std::uint64_t offset, void* buffer, std::uint32_t length,
                         std::uint32_t* read) override {
    const auto& f = *open_[h - 1];
    std::uint64_t n = offset >= f.size() ? 0 : std::min<std::uint64_t>(length, f.size() - offset);
    std::memcpy(buffer, f.data() + offset, n);
    *read = static_cast<std::uint32_t>(n);
    return 0;
  }
  std::uint32_t SetFileLength(kd::Handle, std::uint64_t) override { return 1; }
  std::uint32_t SetFileValidData(kd::Handle, std::uint64_t) override { return 1; }
  std::uint32_t GetFileInformation(kd::Handle, kd::FileFacts* out) override {
    *out = kd::FileFacts{0x20, 1, 1};
    return 0;
  }
  std::uint32_t GetVolumeTotalBytes(const char16_t*, std::uint64_t*) override { return 1; }
  std::uint32_t ManageVolumePrivilegeEnabled(bool*) override { return 1; }
  std::uint32_t AdjustManageVolumePrivilege(bool) override { return 1; }
  void* Allocate(std::size_t bytes) override {
    void* p = nullptr;
    std::size_t rounded = (bytes + 4095) / 4096 * 4096;
    if (posix_memalign(&p, 4096, rounded) != 0) return nullptr;
    std::memset(p, 0, rounded);
    return p;
  }
  bool Free(void* p) override {
    std::free(p);
    return p != nullptr;
  }

 private:
  std::vector<const std::vector<std::uint8_t>*> open_;
};

// A change file of the volume with writes spread over pages pages.
std::vector<std::uint8_t> changeFile(std::uint32_t pages, unsigned seed) {
  c::KELVOCBT_TRACKING_BITMAP* b = nullptr;
  c::BitmapCreateRoot(kClusterBytes, static_cast<std::uint32_t>(kClusters), 0, 1, &b);
  std::mt19937 rng(seed);
  const std::uint32_t pageBlocks = c::KELVOCBT_PAGE_SIZE * 8;
  const std::uint32_t stride = static_cast<std::uint32_t>(kClusters / pageBlocks / pages);
  for (std::uint32_t p = 0; p < pages; ++p) {
    for (int w = 0; w < 64; ++w) {
      std::uint64_t block = std::uint64_t{p} * stride * pageBlocks + rng() % pageBlocks;
      c::BitmapMark(b, block * kClusterBytes, kClusterBytes * (1 + rng() % 16));
    }
  }
  c::MemoryChangeFile mem;
  std::uint64_t written = 0;
  c::ChangeFileWrite(b, c::KELVOCBT_CHANGE_FILE_VOLUME, &mem, &written);
  c::BitmapFree(b);
  return mem.bytes();
}

void BM_LibraryMerge(benchmark::State& state) {
  MemoryOs os;
  const auto pages = static_cast<std::uint32_t>(state.range(0));
  os.files[u"1"] = changeFile(pages, 1);
  os.files[u"2"] = changeFile(pages, 2);
  const char16_t* names[] = {u"1", u"2"};
  const kelvo::bench::FaultMeter faults;
  for (auto _ : state) {
    std::uint8_t* bits = nullptr;
    std::uint32_t size = 0;
    if (kd::ChangeFilesGetBitmap(os, names, 2, &bits, &size) != 0) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(bits);
    kd::BufferFree(os, bits);
  }
  state.SetBytesProcessed(state.iterations() * 2 * std::int64_t{pages} * c::KELVOCBT_PAGE_SIZE);
  faults.ReportPerOp(state, "minflt_per_merge");
}

// The floor: a zeroed bitmap of the same size, and each stored page copied
// out and OR-ed into its place.
void BM_CopyAndOrPages(benchmark::State& state) {
  const auto pages = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::vector<std::uint8_t>> files = {changeFile(pages, 1), changeFile(pages, 2)};
  const std::uint64_t stride = kClusters / (c::KELVOCBT_PAGE_SIZE * 8) / pages;
  MemoryOs os;  // the same allocator as the library's
  const kelvo::bench::FaultMeter faults;
  for (auto _ : state) {
    auto* bits = static_cast<std::uint64_t*>(os.Allocate(kClusters / 8));
    alignas(64) std::uint64_t page[c::KELVOCBT_PAGE_SIZE / 8];
    for (const auto& f : files) {
      for (std::uint32_t p = 0; p < pages; ++p) {
        std::memcpy(page, f.data() + c::KELVOCBT_CHANGE_FILE_HEADER_SIZE + std::size_t{p} * sizeof page, sizeof page);
        std::uint64_t* to = bits + p * stride * (sizeof page / 8);
        for (std::size_t w = 0; w < sizeof page / 8; ++w) to[w] |= page[w];
      }
    }
    benchmark::DoNotOptimize(bits);
    os.Free(bits);
  }
  state.SetBytesProcessed(state.iterations() * 2 * std::int64_t{pages} * c::KELVOCBT_PAGE_SIZE);
  faults.ReportPerOp(state, "minflt_per_merge");
}

BENCHMARK(BM_LibraryMerge)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyAndOrPages)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
