// Block transfer end to end: a 1 GiB image moved over TCP with mutual TLS in
// 4 MiB batches, 8 in flight, against one stream of our wire layer carrying
// 1 MiB messages one way on the same machine; and the differential hash pass
// (every range offered as a hash, the receiver reading and hashing its copy)
// against `xxhsum -H1` over the same file, beside the sender client's reads
// alone (the serial part of the pass). Each reports the process's CPU time
// per GB and the peak resident memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/api/grpc/grpc.h"
#include "common/api/grpc/testing/certs.h"
#include "common/api/testing/pair.h"
#include "common/errs/eof.h"
#include "common/sync/sync.h"
#include "common/transfer/service.h"
#include "bench/faults.h"

namespace api = kelvo::common::api;
namespace g = kelvo::common::api::grpc;
namespace ks = kelvo::common::sync;
namespace errs = kelvo::common::errs;
namespace tr = kelvo::common::transfer;
namespace id = kelvo::common::id;
namespace task = kelvo::common::task;

namespace {

constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t kImage = 1024 * MiB;
constexpr char kMethod[] = "/apipb.v1.StreamService/CreateStream";

double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
double PeakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void Report(benchmark::State& state, double cpu, double bytes, const kelvo::bench::FaultMeter& faults) {
  state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  faults.Report(state, bytes);
}

// ---------------------------------------------------------------------------
// The reference: one stream, 1 MiB messages, client to server.

void BM_WireOneStream(benchmark::State& state) {
  auto pki = g::testing::MakePKI();
  auto listener = *g::ListenTCP("127.0.0.1:0");
  g::Server server;
  server.Handle(kMethod, [](g::ServerStream& s) -> errs::Status {
    for (;;) {
      auto m = s.Recv(s.Context());
      if (!m) return {};
      if (m->size() < 16 && !s.Send(s.Context(), *m)) return {};  // the end marker is answered
    }
  });
  auto stls = *g::NewServerTLS({.cert_pem = pki.server.cert_pem,
                                .key_pem = pki.server.key_pem,
                                .ca_pem = pki.ca.cert_pem,
                                .require_client_cert = true});
  ks::WaitGroup wg;
  wg.Go([&] { (void)server.Serve(*listener, stls); });
  auto ctls = *g::NewClientTLS({.cert_pem = pki.client.cert_pem,
                                .key_pem = pki.client.key_pem,
                                .ca_pem = pki.ca.cert_pem,
                                .server_name = "localhost"});
  auto ctx = ks::Context::Background();
  {
    auto conn = *g::Dial(ctx, "tcp", listener->Address(), ctls);
    auto call = *conn->NewStream(ctx, kMethod);
    std::string msg(MiB, 'b');
    const double cpu0 = ProcessCPUSeconds();
    const kelvo::bench::FaultMeter faults;
    for (auto _ : state) {
      for (int i = 0; i < 1024; ++i) (void)call->Send(ctx, msg);
      (void)call->Send(ctx, std::string("end"));
      auto r = call->Recv(ctx);
      if (!r) state.SkipWithError(r.error()->Text().c_str());
    }
    const double bytes = static_cast<double>(state.iterations()) * 1024 * MiB;
    Report(state, ProcessCPUSeconds() - cpu0, bytes, faults);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  }
  server.Stop();
  wg.Wait();
}

// ---------------------------------------------------------------------------
// Transfers between two real connection ends over mutual TLS.

// Serves a file, or a buffer repeated, in batches of 4 MiB ranges.
class Source final : public tr::SenderClient {
 public:
  Source(int fd, const std::string* pattern, bool differential, std::int64_t size = kImage)
      : fd_(fd), pattern_(pattern), diff_(differential), size_(size) {}
  errs::Status Cleanup(const ks::Context&) override { return {}; }
  errs::Status Prepare(const ks::Context&) override { return {}; }
  errs::Status PrepareRead(const ks::Context&) override { return {}; }
  ReadResult Read(const ks::Context&, std::int64_t maxBytes) override {
    if (off_ >= size_) return {nullptr, 0, errs::EndOfFile()};
    auto b = std::make_shared<tr::TransferData>();
    b->DataType = "raw";
    b->Differential = diff_;
    std::string bytes;
    bool ok = true;
    bytes.resize_and_overwrite(static_cast<size_t>(std::min(maxBytes, size_ - off_)), [&](char* p, size_t n) {
      if (fd_ >= 0) {
        ok = ::pread(fd_, p, n, off_) == static_cast<ssize_t>(n);
      } else {
        std::memcpy(p, pattern_->data() + (off_ % static_cast<std::int64_t>(pattern_->size())), n);
      }
      return n;
    });
    if (!ok) return {nullptr, 0, errs::New("short read")};
    const auto n = static_cast<std::int64_t>(bytes.size());
    b->Ranges.push_back(tr::DataRange(off_, std::move(bytes)));
    off_ += n;
    return {b, n, nullptr};
  }
  errs::Status StatusUpdate(const ks::Context&, const tr::SenderStatusInfo&) override { return {}; }
  task::Type TaskType() override { return "general"; }
  errs::Status TransferDetails(const ks::Context&, const google::protobuf::Any*) override { return {}; }
  errs::Status TransferFailed(const ks::Context&, const std::string&) override { return {}; }

 private:
  int fd_;
  const std::string* pattern_;
  bool diff_;
  std::int64_t size_;
  std::int64_t off_ = 0;
};

// Takes every batch without keeping it; answers hash offers from a file.
class Sink final : public tr::ReceiverClient {
 public:
  explicit Sink(int fd) : fd_(fd) {}
  errs::Status Cleanup(const ks::Context&) override { return {}; }
  errs::Status Finalize(const ks::Context&) override { return {}; }
  errs::Status Prepare(const ks::Context&, const id::AgentID&, const id::SnapshotID&) override { return {}; }
  errs::Status ReadRange(const ks::Context&, const std::string&, const std::string&, const tr::DataType&,
                         std::int64_t offset, std::span<std::byte> buf) override {
    if (::pread(fd_, buf.data(), buf.size(), offset) != static_cast<ssize_t>(buf.size())) {
      return std::unexpected(errs::New("short read"));
    }
    return {};
  }
  errs::Status StatusUpdate(const ks::Context&, const tr::ReceiverStatusInfo&) override { return {}; }
  errs::Result<std::int64_t> TargetSize(const ks::Context&, const std::string&, const std::string&,
                                        const tr::DataType&) override {
    return kImage;
  }
  task::Type TaskType() override { return "general"; }
  errs::Status TransferDetails(const ks::Context&, const google::protobuf::Any*) override { return {}; }
  errs::Result<std::int64_t> Write(const ks::Context&, const tr::TransferData& d) override {
    std::int64_t n = 0;
    for (const auto& r : d.Ranges) n += static_cast<std::int64_t>(r.Bytes.size());
    return n;
  }

 private:
  int fd_;
};

// One transfer of the image; returns whether both ends succeeded.
bool RunTransfer(int fd, const std::string* pattern, bool differential, bool reorder = false, int inFlight = 8,
                 std::int64_t size = kImage) {
  auto senderTasks = task::NewService({});
  auto receiverTasks = task::NewService({});
  auto senderSvc = tr::NewService(senderTasks);
  auto receiverSvc = tr::NewService(receiverTasks);
  api::testing::PairOptions po;
  po.transport = api::testing::Transport::kTLS;
  po.streams = {api::NewDialOptionStream(api::PurposeBackupData, 1)};
  po.client_routes = [&](api::Router& r) {
    tr::RouterHandlers h(r);
    senderSvc->AddMessageHandlersForSender(h, nullptr);
  };
  po.server_routes = [&](api::Router& r) {
    tr::RouterHandlers h(r);
    receiverSvc->AddMessageHandlersForReceiver(h, nullptr);
  };
  auto pair = api::testing::NewPair(std::move(po));
  if (!pair) return false;
  const std::string tid = "tr_bench";
  const id::AgentID agent("a_000000000001");
  const id::SnapshotID snap("s_000000000001");
  (void)senderSvc->SetSenderClient(tid, std::make_shared<Source>(fd, pattern, differential, size));
  (void)receiverSvc->SetReceiverClient(tid, std::make_shared<Sink>(fd));
  ks::Event sent, received;
  auto s = senderSvc->NewSender({.TransferID = tid,
                                 .TransferType = tr::TransferTypeBackup,
                                 .TransferPurpose = api::PurposeBackupData,
                                 .AgentID = agent,
                                 .SnapshotID = snap,
                                 .Receiver = (*pair)->client,
                                 .AllowReordering = reorder,
                                 .MaxInFlight = inFlight,
                                 .ChunkSize = 4 * MiB});
  auto r = receiverSvc->NewReceiver({.TransferID = tid,
                                     .TransferType = tr::TransferTypeBackup,
                                     .AgentID = agent,
                                     .SnapshotID = snap,
                                     .Sender = (*pair)->server,
                                     .AllowReordering = reorder,
                                     .MaxInFlight = inFlight});
  if (!s || !r) return false;
  (void)(*s)->Send(
      ks::Context::Background(), [&] { sent.Fire(); }, false);
  (void)(*r)->Receive([&] { received.Fire(); }, false);
  sent.Wait();
  received.Wait();
  const bool ok = (*s)->Status().Status == tr::StatusSucceeded && (*r)->Status().Status == tr::StatusSucceeded;
  (void)senderTasks->Stop(ks::Context::Background());
  (void)receiverTasks->Stop(ks::Context::Background());
  (*pair)->Shutdown();
  return ok;
}

void BM_Transfer(benchmark::State& state) {
  std::string pattern(64 * MiB, '\0');
  std::mt19937_64 rng(1);
  for (size_t i = 0; i + 8 <= pattern.size(); i += 8) {
    auto w = rng();
    std::memcpy(pattern.data() + i, &w, 8);
  }
  // The process's first transfer pays for things done once (the first
  // error logged, here a connection's close, symbolises its stack: about
  // 150 ms) and grows the allocator's heaps to what eight batches in flight
  // hold at once (about 300 MiB, faulted in page by page); one whole
  // transfer runs before the clock, as the reference dials its connection
  // before its clock. The transfers measured then show the steady state.
  const kelvo::bench::FaultMeter warmUp;
  if (!RunTransfer(-1, &pattern, false)) state.SkipWithError("warm-up transfer failed");
  state.counters["warmup_minflt"] = static_cast<double>(warmUp.Faults());
  const double cpu0 = ProcessCPUSeconds();
  const kelvo::bench::FaultMeter faults;
  for (auto _ : state) {
    if (!RunTransfer(-1, &pattern, false)) state.SkipWithError("transfer failed");
  }
  const double bytes = static_cast<double>(state.iterations()) * kImage;
  Report(state, ProcessCPUSeconds() - cpu0, bytes, faults);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// A 1 GiB file of random bytes, made once, cached by the page cache.
std::string ImageFile() {
  static const std::string path = [] {
    std::string p = "/tmp/kelvo_transfer_bench_" + std::to_string(::getpid());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string buf(64 * MiB, '\0');
    std::mt19937_64 rng(2);
    for (std::int64_t off = 0; off < kImage; off += static_cast<std::int64_t>(buf.size())) {
      for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        auto w = rng();
        std::memcpy(buf.data() + i, &w, 8);
      }
      if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::abort();
    }
    ::close(fd);
    std::atexit([] { ::unlink(("/tmp/kelvo_transfer_bench_" + std::to_string(::getpid())).c_str()); });
    return p;
  }();
  return path;
}

void BM_DifferentialHashPass(benchmark::State& state) {
  const std::string path = ImageFile();  // made before the clock runs
  int fd = ::open(path.c_str(), O_RDONLY);
  {
    // Warm the page cache, as for the xxhsum reference.
    std::string buf(64 * MiB, '\0');
    for (off_t off = 0; ::pread(fd, buf.data(), buf.size(), off) > 0; off += static_cast<off_t>(buf.size())) {
    }
  }
  // One whole pass before the clock, as for the transfer: the measured ones
  // show the steady state.
  const kelvo::bench::FaultMeter warmUp;
  if (!RunTransfer(fd, nullptr, true, state.range(0) != 0, static_cast<int>(state.range(1)))) {
    state.SkipWithError("warm-up pass failed");
  }
  state.counters["warmup_minflt"] = static_cast<double>(warmUp.Faults());
  const double cpu0 = ProcessCPUSeconds();
  const kelvo::bench::FaultMeter faults;
  for (auto _ : state) {
    if (!RunTransfer(fd, nullptr, true, state.range(0) != 0, static_cast<int>(state.range(1)))) state.SkipWithError("transfer failed");
  }
  const double bytes = static_cast<double>(state.iterations()) * kImage;
  Report(state, ProcessCPUSeconds() - cpu0, bytes, faults);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  ::close(fd);
}

// The sender client's reads alone, one after the other as the pipeline makes
// them: the part of the hash pass that nothing can overlap.
void BM_SenderReadsAlone(benchmark::State& state) {
  const std::string path = ImageFile();
  int fd = ::open(path.c_str(), O_RDONLY);
  const kelvo::bench::FaultMeter faults;
  for (auto _ : state) {
    Source src(fd, nullptr, true);
    for (;;) {
      auto r = src.Read(ks::Context::Background(), 4 * MiB);
      if (!r.batch) break;
      benchmark::DoNotOptimize(r.batch->Ranges.front().Bytes.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * kImage);
  faults.Report(state, static_cast<double>(state.iterations() * kImage));
  ::close(fd);
}

void BM_XxhsumReference(benchmark::State& state) {
  const std::string cmd = "xxhsum -H1 " + ImageFile() + " >/dev/null";
  const kelvo::bench::FaultMeter faults(RUSAGE_CHILDREN);  // the shell and xxhsum
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("xxhsum failed");
  }
  state.SetBytesProcessed(state.iterations() * kImage);
  faults.Report(state, static_cast<double>(state.iterations() * kImage));
}

}  // namespace

BENCHMARK(BM_WireOneStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Transfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DifferentialHashPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->ArgNames({"reorder", "in_flight"})->Args({0, 8})->Args({1, 8})->Args({1, 64});
BENCHMARK(BM_SenderReadsAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_XxhsumReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

KELVO_BENCHMARK_MAIN();
