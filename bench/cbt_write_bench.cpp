// Volume writes of 4 KiB and 1 MiB through the simulated kernel's write path
// with the change-tracking filter attached (tracking: every write marks its
// blocks) against the same writes on a machine without the filter, in the
// same run. The writes go to the kernel directly, so that nothing but the
// stack itself stands between the two figures.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "Src/KelvoCbt/KelvoCbt.h"
#include "platform/simkernel/cbt_filter.h"
#include "platform/simkernel/kernel.h"
#include "platform/winsim/init.h"
#include "platform/winsim/registry.h"
#include "bench/faults.h"

namespace {

namespace sk = kelvo::platform::simkernel;
namespace winsim = kelvo::platform::winsim;
namespace cbt = kelvo::Src::KelvoCbt;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kVolume = 256 * kMiB;

struct Machine {
  std::string root;
  std::shared_ptr<const winsim::Machine> m;
  std::unique_ptr<sk::Kernel> k;
  std::uint64_t session = 0, handle = 0;
  std::string guid;

  explicit Machine(bool tracked) {
    root = (std::filesystem::temp_directory_path() /
            ("cbt-bench-" + std::to_string(::getpid()) + (tracked ? "-t" : "-p")))
               .string();
    std::filesystem::remove_all(root);
    if (!winsim::InitMachine(root)) std::abort();
    m = std::make_shared<const winsim::Machine>(root);
    if (tracked) {
      winsim::RegValue f;
      f.type = winsim::RegType::MultiSz;
      f.strings = {sk::kChangeTrackingFilter};
      if (!winsim::Registry(m).Set(sk::kVolumeClassKey, sk::kUpperFilters, f)) std::abort();
    }
    sk::Storage s(m);
    sk::DiskParams d;
    d.size = kVolume + 8 * kMiB;
    if (!s.AddDisk(d)) std::abort();
    sk::VolumeParams v;
    v.disk = 0, v.size = kVolume, v.letter = "D", v.fileSystem = "";
    auto g = s.AddVolume(v);
    if (!g) std::abort();
    guid = *g;
    // Real bytes everywhere first, so that no measured write allocates
    // image blocks.
    {
      auto t = s.Load();
      int fd = ::open(s.ImagePath(t->disks[0]).c_str(), O_WRONLY);
      std::vector<char> b(kMiB, 1);
      for (std::int64_t at = 0; at < kVolume; at += kMiB) {
        (void)!::pwrite(fd, b.data(), b.size(), t->volumes[0].extents[0].offset + at);
      }
      ::fsync(fd);
      ::close(fd);
    }
    k = std::make_unique<sk::Kernel>(m);
    if (!k->Boot()) std::abort();
    session = k->NewSession();
    handle = k->Open(session, "\\\\.\\D:", sk::kGenericRead | sk::kGenericWrite, 0).value;
    if (tracked) track();
  }
  // Enabled and past one snapshot: every write is marked.
  void track() {
    auto ioctl = [&](std::uint32_t code, const void* in, size_t n, std::uint32_t out) {
      std::span<const std::uint8_t> b(static_cast<const std::uint8_t*>(in), n);
      if (k->Ioctl(session, handle, code, b, out).status != 0) std::abort();
    };
    ioctl(cbt::IOCTL_KELVOCBT_VOLUME_ENABLE, nullptr, 0, 0);
    cbt::KELVOCBT_PREPARE_SNAPSHOT_INPUT p{{1, 2, 3, {4}}, kVolume / 4096, 4096, 0};
    ioctl(cbt::IOCTL_KELVOCBT_VOLUME_PREPARE_FOR_SNAPSHOT, &p, sizeof p, 0);
    if (k->SendVolumeControl(guid, cbt::IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES, {}, 0).status) std::abort();
    if (k->SendVolumeControl(guid, cbt::IOCTL_VOLSNAP_RELEASE_WRITES, {}, 0).status) std::abort();
    cbt::KELVOCBT_END_SNAPSHOT_INPUT e{p.SnapshotSetID, 1, {}};
    ioctl(cbt::IOCTL_KELVOCBT_VOLUME_END_SNAPSHOT, &e, sizeof e, 16);
  }
  ~Machine() {
    k->Shutdown();
    k.reset();
    std::filesystem::remove_all(root);
  }
};

Machine& machine(bool tracked) {
  static Machine plain(false), withFilter(true);
  return tracked ? withFilter : plain;
}

void BM_VolumeWrite(benchmark::State& state) {
  bool tracked = state.range(0) != 0;
  std::int64_t size = state.range(1);
  auto& m = machine(tracked);
  std::vector<std::uint8_t> b(static_cast<size_t>(size), 0x5A);
  std::int64_t at = 0;
  const kelvo::bench::FaultMeter faults;
  for (auto _ : state) {
    if (m.k->Write(m.session, m.handle, at, b).status != 0) {
      state.SkipWithError("write failed");
      return;
    }
    // Strided over the volume, so that new bitmap pages keep coming.
    at = (at + size + 7 * 4096) % (kVolume - size) / 4096 * 4096;
  }
  state.SetBytesProcessed(state.iterations() * size);
  faults.Report(state, static_cast<double>(state.iterations() * size));
}
BENCHMARK(BM_VolumeWrite)
    ->ArgNames({"filter", "bytes"})
    ->Args({0, 4096})
    ->Args({1, 4096})
    ->Args({0, kMiB})
    ->Args({1, kMiB})
    ->UseRealTime();

}  // namespace

KELVO_BENCHMARK_MAIN();
