// A full agentless transfer of one virtual machine's 1 GiB VHDX disk from a
// recovery snapshot: the device opens the transfer, the agent attaches the
// snapshot's disk read-only through the simulated kernel daemon (a real
// kelvo-simd process), plans it from the disk's allocation map and streams
// the mapped blocks over mutual TLS on loopback to an in-process device
// that writes them into a sparse image. Against `qemu-img convert -O raw`
// of the same disk file fed into a loopback TCP connection whose reader
// discards, in the same run. Beside them the same transfer to a device that
// keeps nothing, and the agent's disk reads alone, without sending: the
// shares of the device's writes and of the reads in the transfer's time.
//
// The disk is made with `qemu-img create -f vhdx` (its default 8 MiB blocks
// for this size) and written through the machine's one writer of virtual
// disks, in seeded stretches of random bytes with unwritten stretches in
// between: mostly written, some gaps short enough to fall inside mapped
// blocks, others long enough to leave whole blocks unmapped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <google/protobuf/any.pb.h>

#include "agent/agentless/sender.h"
#include "agent/agentless/service.h"
#include "agent/platform/windows/hyperv/automation_posix.h"
#include "agent/platform/windows/hyperv/snapshot.h"
#include "agent/platform/windows/hyperv/virtdisk_posix.h"
#include "agentpb/device/v1/agent_device.pb.h"
#include "bench/faults.h"
#include "common/api/testing/pair.h"
#include "common/disk/device/device_posix.h"
#include "common/errs/eof.h"
#include "common/slog/handlers.h"
#include "common/task/queue.h"
#include "common/task/service.h"
#include "common/transfer/service.h"
#include "common/transfer/testing/clients.h"
#include "common/util/clock.h"
#include "platform/simkernel/client.h"
#include "platform/simkernel/storage.h"
#include "platform/winsim/hyperv_role.h"
#include "platform/winsim/init.h"
#include "platform/winsim/rct_journal.h"

namespace {

namespace al = kelvo::agent::agentless;
namespace hyperv = kelvo::agent::platform::windows::hyperv;
namespace sk = kelvo::platform::simkernel;
namespace winsim = kelvo::platform::winsim;
namespace api = kelvo::common::api;
namespace errs = kelvo::common::errs;
namespace ks = kelvo::common::sync;
namespace tr = kelvo::common::transfer;
namespace task = kelvo::common::task;
namespace pb = agentpb::device::v1;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kDisk = 1024 * kMiB;
constexpr const char* kVM = "5A5A0000-0000-4000-8000-0000000000B1";
constexpr const char* kDiskID = "DDDDDDDD-0000-4000-8000-0000000000D1";

// A file of this process in memory: the device's image, the reference's
// raw conversion.
std::string shmFile(const std::string& ext) { return "/dev/shm/agentless-bench-" + std::to_string(::getpid()) + ext; }

// The shell command's exit code.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct Machine {
  std::string root, vhdx, snapshotFile;
  std::shared_ptr<const winsim::Machine> m;
  kelvo::common::util::ManualClock clock{errs::TimePoint(std::chrono::seconds(1'800'000'000))};
  std::shared_ptr<hyperv::Service> hv;
  al::VMSnapshotID snapshot;
  std::int64_t written = 0;

  Machine() {
    root = (std::filesystem::temp_directory_path() / ("agentless-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(root);
    if (!winsim::InitMachine(root)) fail("machine");
    m = std::make_shared<const winsim::Machine>(root);
    std::filesystem::create_directories(m->File("drives/C/VMs"));
    vhdx = m->File("drives/C/VMs/disk.vhdx");
    if (run(fmt::format("qemu-img create -q -f vhdx {} {}", vhdx, kDisk)) != 0) fail("qemu-img create");
    if (!winsim::InstallHyperVRole(*m)) fail("Hyper-V role");
    if (!winsim::DeclareDisks(*m, {{"C:\\VMs\\disk.vhdx", kDiskID, static_cast<std::uint64_t>(kDisk), 512, 4096, "", 3}})) {
      fail("disk facts");
    }
    if (!winsim::AddVM(*m, {.id = kVM, .name = "bench", .enabledState = 2, .disks = {"C:\\VMs\\disk.vhdx"}})) {
      fail("virtual machine");
    }
    fill();
    if (!sk::PowerOn(*m, KELVO_SIMD)) fail("power on");
    auto s = hyperv::NewService(kelvo::common::slog::Default(), {hyperv::SimulatedObjectFactory(m, clock), &clock});
    if (!s) fail(s.error()->Text());
    hv = *s;
    auto svc = al::NewService(kelvo::common::slog::Default(), hv, nullptr, {.clock = &clock});
    auto snap = svc->CreateSnapshot(ks::Context::Background(), al::VMID(kVM), al::SnapshotConsistency("crash"));
    if (!snap) fail(snap.error()->Text());
    snapshot = snap->ID;  // the service is not closed: that would close the Hyper-V service under it
    auto disks = hv->submit<std::vector<hyperv::VMDisk>>(
        ks::Context::Background(), [id = snapshot](hyperv::services& s) { return hyperv::listSnapshotDisks(s, id); });
    if (!disks) fail(disks.error()->Text());
    if (disks->size() != 1) fail(fmt::format("{} snapshot disks", disks->size()));
    snapshotFile = *m->MapPath((*disks)[0].Path);
  }
  // Set-up failed: nothing stays behind but the message.
  [[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "machine set-up failed: %s\n", what.c_str());
    if (m) (void)sk::PowerOff(*m);
    std::filesystem::remove_all(root);
    for (const char* ext : {".img", ".raw"}) std::filesystem::remove(shmFile(ext));
    std::abort();
  }
  ~Machine() {
    if (hv) (void)hv->Close();
    hv.reset();
    (void)sk::PowerOff(*m);
    std::filesystem::remove_all(root);
  }

  // Written stretches of 4 to 80 MiB; between them, as often as not, a
  // short gap (64 KiB to 4 MiB, inside mapped blocks) or a long one (8 to
  // 48 MiB, whole blocks left unmapped).
  void fill() {
    std::mt19937_64 rng(7);
    auto between = [&](std::int64_t lo, std::int64_t hi) {
      const std::int64_t unit = 64 * 1024;
      return (lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1))) / unit * unit;
    };
    std::vector<std::uint8_t> bytes;
    for (std::int64_t at = 0; at < kDisk;) {
      const std::int64_t n = std::min(between(4 * kMiB, 80 * kMiB), kDisk - at);
      bytes.resize(static_cast<size_t>(n));
      for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const auto r = rng();
        std::memcpy(&bytes[i], &r, 8);
      }
      if (auto st = winsim::WriteVirtualDisk(vhdx, static_cast<std::uint64_t>(at), bytes); !st) fail(st.error()->Text());
      written += n;
      at += n;
      at += rng() % 2 ? between(64 * 1024, 4 * kMiB) : between(8 * kMiB, 48 * kMiB);
    }
  }
};

Machine& machine() {
  static Machine m;
  return m;
}

// A device that counts the data bytes of every batch and keeps none.
class discardingDevice final : public tr::ReceiverClient {
 public:
  errs::Status Cleanup(const ks::Context&) override { return {}; }
  errs::Status Finalize(const ks::Context&) override { return {}; }
  errs::Status Prepare(const ks::Context&, const kelvo::common::id::AgentID&,
                       const kelvo::common::id::SnapshotID&) override {
    return {};
  }
  errs::Status ReadRange(const ks::Context&, const std::string&, const std::string&, const tr::DataType&,
                         std::int64_t, std::span<std::byte>) override {
    return std::unexpected(errs::New("no copy to read"));
  }
  errs::Status StatusUpdate(const ks::Context&, const tr::ReceiverStatusInfo&) override { return {}; }
  errs::Result<std::int64_t> TargetSize(const ks::Context&, const std::string&, const std::string&,
                                        const tr::DataType&) override {
    return kDisk;
  }
  task::Type TaskType() override { return "general"; }
  errs::Status TransferDetails(const ks::Context&, const google::protobuf::Any*) override { return {}; }
  errs::Result<std::int64_t> Write(const ks::Context&, const tr::TransferData& data) override {
    std::int64_t n = 0;
    for (const auto& r : data.Ranges) n += static_cast<std::int64_t>(r.Bytes.size());
    bytes += n;
    return n;
  }
  std::atomic<std::int64_t> bytes{0};
};

// One transfer opened by the device, timed from the opening request to the
// device's end of the transfer (the connection pair and both transfer
// services are made and stopped outside the timing); the data bytes the
// device wrote (or, when it keeps nothing, took), 0 on failure. Without a
// state, untimed.
std::int64_t transferOnce(benchmark::State* state, bool keep = true) {
  auto& m = machine();
  auto pause = [state] {
    if (state) state->PauseTiming();
  };
  auto resume = [state] {
    if (state) state->ResumeTiming();
  };
  pause();
  auto agentTasks = task::NewService({task::NewQueue(std::string(al::senderTaskType), 2, 16)});
  auto deviceTasks = task::NewService({});
  auto agentTransfers = tr::NewService(agentTasks);
  auto deviceTransfers = tr::NewService(deviceTasks);
  auto svc = al::NewService(
      kelvo::common::slog::Default(), m.hv, agentTransfers.get(),
      {.clock = &m.clock,
       .opener = al::NewHypervDiskOpener(m.hv, kelvo::common::disk::device::NewOnMachine(m.m),
                                         hyperv::NewSimulatedVirtDisk(m.m))});
  api::testing::PairOptions po;
  po.transport = api::testing::Transport::kTLS;
  po.streams = {api::NewDialOptionStream(api::PurposeBackupData, 1)};
  po.client_routes = [&](api::Router& r) {
    tr::RouterHandlers h(r);
    agentTransfers->AddMessageHandlersForSender(h, nullptr);
  };
  po.server_routes = [&](api::Router& r) {
    tr::RouterHandlers h(r);
    deviceTransfers->AddMessageHandlersForReceiver(h, nullptr);
  };
  auto pair = api::testing::NewPair(std::move(po));
  if (!pair) m.fail(pair.error()->Text());
  // The device's image lives in memory: the disk's write-back on this
  // shared machine is not what is measured.
  auto rx = std::make_shared<tr::testing::SparseFileReceiver>(shmFile(".img"), keep ? kDisk : 0);
  if (!rx->Ok()) m.fail("device image");
  auto discard = std::make_shared<discardingDevice>();
  const std::string tid = "tr_000000000001";
  if (!deviceTransfers->SetReceiverClient(tid, keep ? tr::ReceiverClientPtr(rx) : tr::ReceiverClientPtr(discard))) {
    m.fail("receiver client");
  }
  pb::AgentlessTransferRequest req;
  req.set_snapshot_id(m.snapshot.Str());
  (*req.mutable_disks())[kDiskID];
  auto params = std::make_shared<google::protobuf::Any>();
  params->PackFrom(req);
  tr::ReceiverConfig cfg;
  cfg.TransferID = tid;
  cfg.TransferType = tr::TransferTypeAgentlessBackup;
  cfg.AgentID = kelvo::common::id::AgentID("a_000000000001");
  cfg.SnapshotID = kelvo::common::id::SnapshotID("s_000000000001");
  cfg.Initiator = true;
  cfg.Params = params;
  cfg.Sender = (*pair)->server;
  cfg.AllowReordering = true;
  cfg.MaxInFlight = al::senderMaxInFlight;
  ks::Event done;
  resume();
  auto r = deviceTransfers->NewReceiver(cfg);
  if (!r || !(*r)->Receive([&] { done.Fire(); }, false)) m.fail("receiver");
  done.Wait();
  pause();
  struct stat st {};
  ::fstat(rx->Fd(), &st);
  std::int64_t bytes = keep ? static_cast<std::int64_t>(st.st_blocks) * 512 : discard->bytes.load();
  if ((*r)->Error()) {
    if (state) state->SkipWithError((*r)->Error()->Text().c_str());
    bytes = 0;
  }
  // The agent detaches the disk when its task ends.
  for (int i = 0; i < 12000 && !sk::Storage(m.m).Load()->disks.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)agentTasks->Stop(ks::Context::Background());
  (void)deviceTasks->Stop(ks::Context::Background());
  (*pair)->Shutdown();
  resume();
  return bytes;
}

void BM_AgentlessFull(benchmark::State& state) {
  machine();
  // One whole transfer before the clock: the process's first pays for
  // things done once and grows the allocator's heaps to what the batches
  // in flight hold (as bench/transfer_bench does).
  static const bool warm = transferOnce(nullptr) > 0;
  if (!warm) state.SkipWithError("warm-up transfer failed");
  std::int64_t bytes = 0;
  const kelvo::bench::FaultMeter faults;
  for (auto _ : state) bytes += transferOnce(&state);
  faults.Report(state, static_cast<double>(bytes));
  state.SetBytesProcessed(bytes);
  state.counters["written_MiB"] = static_cast<double>(machine().written) / kMiB;
}

// The agent's reads of the same disk in the sender's pieces (4 MiB, each
// into a new buffer), nothing sent; opening (which attaches the disk: the
// simulated kernel reads the image's allocation table) and planning are
// timed too, and counted apart.
void BM_AgentlessReadsOnly(benchmark::State& state) {
  auto& m = machine();
  auto opener = al::NewHypervDiskOpener(m.hv, kelvo::common::disk::device::NewOnMachine(m.m),
                                        hyperv::NewSimulatedVirtDisk(m.m));
  std::int64_t bytes = 0;
  double openSeconds = 0, planSeconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto reader = opener->Open(ks::Context::Background(), m.snapshot, al::VMDiskID(kDiskID));
    if (!reader) m.fail(reader.error()->Text());
    const auto t1 = std::chrono::steady_clock::now();
    auto ranges = (*reader)->FullRanges();
    if (!ranges) m.fail(ranges.error()->Text());
    const auto t2 = std::chrono::steady_clock::now();
    for (const auto& r : ranges->first) {
      for (std::int64_t at = 0; at < r.Length; at += 4 * kMiB) {
        std::string buf(static_cast<size_t>(std::min(4 * kMiB, r.Length - at)), '\0');
        auto n = (*reader)->ReadAt(std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()), r.Offset + at);
        if (!n || *n != buf.size()) m.fail("disk read");
        bytes += static_cast<std::int64_t>(buf.size());
      }
    }
    (void)(*reader)->Close();
    openSeconds += std::chrono::duration<double>(t1 - t0).count();
    planSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.SetBytesProcessed(bytes);
  state.counters["open_ms"] = 1000 * openSeconds / static_cast<double>(state.iterations());
  state.counters["plan_ms"] = 1000 * planSeconds / static_cast<double>(state.iterations());
}

// A loopback TCP connection whose reader discards everything.
class discardingLoopback {
 public:
  discardingLoopback() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      machine().fail("loopback listener");
    }
    reader_ = std::thread([this] {
      const int s = ::accept(listener_, nullptr, nullptr);
      std::vector<char> buf(kMiB);
      while (::read(s, buf.data(), buf.size()) > 0) {
      }
      ::close(s);
    });
    writer_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(writer_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) machine().fail("loopback connection");
  }
  // Closes the writing end and waits until the reader has drained it all.
  ~discardingLoopback() {
    ::close(writer_);
    reader_.join();
    ::close(listener_);
  }
  int Fd() const { return writer_; }

 private:
  int listener_ = -1, writer_ = -1;
  std::thread reader_;
};

// `qemu-img convert -O raw` of the snapshot's disk file, sent into a
// loopback TCP connection whose reader discards. qemu-img writes raw output
// only to a file it can size (a pipe or a socket is refused), so the
// reference is the conversion into a file in memory (/dev/shm), then that
// file's 1 GiB sent with sendfile; both steps are timed, and counted apart.
void BM_QemuImgConvertReference(benchmark::State& state) {
  auto& m = machine();
  const std::string raw = shmFile(".raw");
  std::int64_t bytes = 0;
  double convertSeconds = 0, sendSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<discardingLoopback> sink(std::in_place);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (run("qemu-img convert -O raw " + m.snapshotFile + " " + raw) != 0) state.SkipWithError("qemu-img failed");
    const auto t1 = std::chrono::steady_clock::now();
    const int in = ::open(raw.c_str(), O_RDONLY);
    for (off_t at = 0;;) {
      const ssize_t n = ::sendfile(sink->Fd(), in, &at, static_cast<size_t>(kDisk));
      if (n <= 0) break;
      bytes += n;
    }
    ::close(in);
    sink.reset();
    const auto t2 = std::chrono::steady_clock::now();
    state.PauseTiming();
    ::unlink(raw.c_str());
    state.ResumeTiming();
    convertSeconds += std::chrono::duration<double>(t1 - t0).count();
    sendSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.SetBytesProcessed(bytes);
  state.counters["convert_ms"] = 1000 * convertSeconds / static_cast<double>(state.iterations());
  state.counters["send_ms"] = 1000 * sendSeconds / static_cast<double>(state.iterations());
}

// The same transfer to a device that keeps nothing: the share of the
// device's writes in the time.
void BM_AgentlessFullDeviceDiscards(benchmark::State& state) {
  std::int64_t bytes = 0;
  for (auto _ : state) bytes += transferOnce(&state, false);
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_AgentlessFull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AgentlessFullDeviceDiscards)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AgentlessReadsOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_QemuImgConvertReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  kelvo::bench::SetUpAllocator();
  kelvo::common::slog::SetDefaultHandler(std::make_shared<kelvo::common::slog::DiscardHandler>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
