// Sequential 1 MiB unbuffered reads of a volume, and of a shadow copy of it
// (what a backup reads), through the simulated kernel daemon (a real
// kelvo-simd process, over its socket, with the agent's device calls),
// against reading the same bytes of the disk image directly, in the same
// run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include "common/disk/device/device_posix.h"
#include "common/disk/diskfs/odirect/odirect.h"
#include "platform/simkernel/client.h"
#include "platform/simkernel/storage.h"
#include "platform/winsim/init.h"
#include "bench/faults.h"

namespace {

namespace sk = kelvo::platform::simkernel;
namespace winsim = kelvo::platform::winsim;
namespace device = kelvo::common::disk::device;
namespace odirect = kelvo::common::disk::diskfs::odirect;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kVolume = 256 * kMiB;

struct Machine {
  std::string root;
  std::shared_ptr<const winsim::Machine> m;
  std::string image;
  std::int64_t start = 0;
  long daemonPid = 0;
  std::string volumeGUID;

  Machine() {
    root = (std::filesystem::temp_directory_path() / ("simd-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(root);
    if (!winsim::InitMachine(root)) std::abort();
    m = std::make_shared<const winsim::Machine>(root);
    sk::Storage s(m);
    sk::DiskParams d;
    d.size = kVolume + 8 * kMiB;
    if (!s.AddDisk(d)) std::abort();
    sk::VolumeParams v;
    v.disk = 0, v.size = kVolume, v.letter = "D";
    if (!s.AddVolume(v)) std::abort();
    auto t = s.Load();
    image = s.ImagePath(t->disks[0]);
    start = t->volumes[0].extents[0].offset;
    volumeGUID = t->volumes[0].guid;
    // Real bytes everywhere, so that neither side reads holes.
    int fd = ::open(image.c_str(), O_WRONLY);
    std::vector<char> b(kMiB);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 31);
    for (std::int64_t at = 0; at < kVolume; at += kMiB) (void)!::pwrite(fd, b.data(), b.size(), start + at);
    ::close(fd);
    // KELVO_SIMD_PROGRAM: another build of the daemon, to compare two in
    // one run.
    const char* daemon = std::getenv("KELVO_SIMD_PROGRAM");
    if (!sk::PowerOn(*m, daemon && *daemon ? daemon : KELVO_SIMD)) std::abort();
    auto c = sk::Connection::Dial(sk::SocketPath(*m));
    if (c) daemonPid = static_cast<long>((*c)->Call(sk::Request{sk::Op::Ping}).value);
  }
  ~Machine() {
    (void)sk::PowerOff(*m);
    std::filesystem::remove_all(root);
  }
};

Machine& machine() {
  static Machine m;
  return m;
}

// Reads the device in 1 MiB pieces from its start, round and round.
void daemonRead(benchmark::State& state, const std::string& name) {
  auto& m = machine();
  auto dev = device::NewOnMachine(m.m);
  auto h = dev->CreateFileW(name, device::GenericRead, device::FileShareReadWrite, device::OpenExisting,
                            device::FlagNoBuffering | device::FlagRandomAccess);
  if (!h) {
    state.SkipWithError("open failed");
    return;
  }
  auto buf = odirect::Alloc(kMiB, 4096);
  std::span<std::uint8_t> b(reinterpret_cast<std::uint8_t*>(buf->data()), kMiB);
  std::int64_t at = 0;
  const kelvo::bench::FaultMeter faults;
  const std::int64_t daemon0 = kelvo::bench::MinorFaultsOf(m.daemonPid);
  for (auto _ : state) {
    auto n = dev->ReadFile(*h, b, at);
    if (!n || *n != b.size()) state.SkipWithError("read failed");
    at = (at + kMiB) % kVolume;
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
  const double bytes = static_cast<double>(state.iterations() * kMiB);
  faults.Report(state, bytes);
  // The daemon's own faults, for the same bytes.
  if (const std::int64_t d1 = kelvo::bench::MinorFaultsOf(m.daemonPid); daemon0 >= 0 && d1 >= 0) {
    state.counters["daemon_minflt_per_GiB"] = static_cast<double>(d1 - daemon0) / (bytes / double(1 << 30));
  }
  (void)dev->CloseHandle(*h);
}

void BM_DaemonVolumeRead(benchmark::State& state) { daemonRead(state, "\\\\.\\D:"); }

// A shadow copy of the volume, made once; nothing is written after it, so
// every read takes the volume's bytes through the copy's device.
void BM_DaemonShadowRead(benchmark::State& state) {
  static const std::string name = [] {
    auto made = sk::Administer(machine().m, {{"op", "vss_create"}, {"volumes", {machine().volumeGUID}}});
    if (!made) return std::string();
    return "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" +
           std::to_string((*made)["shadows"][0]["number"].get<std::uint32_t>());
  }();
  if (name.empty()) {
    state.SkipWithError("no shadow copy");
    return;
  }
  daemonRead(state, name);
}

void BM_ImageFileRead(benchmark::State& state) {
  auto& m = machine();
  int fd = ::open(m.image.c_str(), O_RDONLY);
  auto buf = odirect::Alloc(kMiB, 4096);
  std::int64_t at = 0;
  const kelvo::bench::FaultMeter faults;
  for (auto _ : state) {
    if (::pread(fd, buf->data(), kMiB, m.start + at) != kMiB) state.SkipWithError("read failed");
    at = (at + kMiB) % kVolume;
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
  faults.Report(state, static_cast<double>(state.iterations() * kMiB));
  ::close(fd);
}

BENCHMARK(BM_ImageFileRead)->MinTime(2)->UseRealTime();
BENCHMARK(BM_DaemonVolumeRead)->MinTime(2)->UseRealTime();
BENCHMARK(BM_DaemonShadowRead)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ImageFileRead)->MinTime(2)->UseRealTime();

}  // namespace

KELVO_BENCHMARK_MAIN();
