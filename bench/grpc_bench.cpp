// Our gRPC wire layer against the official library on the same work: one
// bidirectional stream over mutual-TLS loopback, each iteration one message
// echoed back (1 MiB and 100 bytes). Besides time, each reports the process's
// CPU time (both ends) per round trip and per GB carried.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include "apipb/v1/api.grpc.pb.h"
#include "common/api/grpc/grpc.h"
#include "common/api/grpc/testing/certs.h"
#include "common/sync/sync.h"
#include "bench/faults.h"

namespace g = kelvo::common::api::grpc;
namespace ks = kelvo::common::sync;
namespace errs = kelvo::common::errs;
using PbMessage = ::apipb::v1::Message;

namespace {

constexpr char kMethod[] = "/apipb.v1.StreamService/CreateStream";

const g::testing::TestPKI& PKI() {
  static const auto pki = g::testing::MakePKI();
  return pki;
}

// Process CPU time (user + system, every thread: client and server side
// together), for the CPU cost per round trip and per GB moved.
double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class CPUMeter {
 public:
  CPUMeter() : start_(ProcessCPUSeconds()) {}
  // Counters: process CPU µs per round trip and CPU seconds per GB carried
  // (both directions).
  void Report(benchmark::State& state) const {
    double cpu = ProcessCPUSeconds() - start_;
    double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    state.counters["cpu_us_per_rt"] = cpu * 1e6 / n;
    state.counters["cpu_s_per_GB"] = cpu / (n * static_cast<double>(state.range(0)) * 2 / 1e9);
    faults_.Report(state, n * static_cast<double>(state.range(0)) * 2);
  }

 private:
  double start_;
  kelvo::bench::FaultMeter faults_;
};

PbMessage Payload(size_t n) {
  PbMessage m;
  m.add_data(std::string(n, 'b'));
  return m;
}

void BM_Ours(benchmark::State& state) {
  const auto& pki = PKI();
  auto listener = *g::ListenTCP("127.0.0.1:0");
  g::Server server;
  server.Handle(kMethod, [](g::ServerStream& s) -> errs::Status {
    for (;;) {
      auto m = s.Recv(s.Context());
      if (!m) return {};
      if (!s.Send(s.Context(), *m)) return {};
    }
  });
  auto stls = *g::NewServerTLS({.cert_pem = pki.server.cert_pem, .key_pem = pki.server.key_pem,
                                .ca_pem = pki.ca.cert_pem, .require_client_cert = true});
  ks::WaitGroup wg;
  wg.Go([&] { (void)server.Serve(*listener, stls); });
  auto ctls = *g::NewClientTLS({.cert_pem = pki.client.cert_pem, .key_pem = pki.client.key_pem,
                                .ca_pem = pki.ca.cert_pem, .server_name = "localhost"});
  auto ctx = ks::Context::Background();
  {
    auto conn = *g::Dial(ctx, "tcp", listener->Address(), ctls);
    auto call = *conn->NewStream(ctx, kMethod);
    std::string msg = Payload(static_cast<size_t>(state.range(0))).SerializeAsString();
    CPUMeter cpu;
    for (auto _ : state) {
      (void)call->Send(ctx, msg);
      auto r = call->Recv(ctx);
      if (!r) state.SkipWithError(r.error()->Text().c_str());
      PbMessage m;
      m.ParseFromString(*r);
      benchmark::DoNotOptimize(m);
    }
    cpu.Report(state);
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
  }
  server.Stop();
  wg.Wait();
}

class EchoService final : public ::apipb::v1::StreamService::Service {
  ::grpc::Status CreateStream(::grpc::ServerContext*, ::grpc::ServerReaderWriter<PbMessage, PbMessage>* rw) override {
    PbMessage m;
    while (rw->Read(&m)) rw->Write(m);
    return ::grpc::Status::OK;
  }
};

void BM_Official(benchmark::State& state) {
  const auto& pki = PKI();
  EchoService svc;
  ::grpc::ServerBuilder b;
  ::grpc::SslServerCredentialsOptions so(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  so.pem_root_certs = pki.ca.cert_pem;
  so.pem_key_cert_pairs.push_back({pki.server.key_pem, pki.server.cert_pem});
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(so), &port);
  b.RegisterService(&svc);
  b.SetMaxReceiveMessageSize(16 << 20);
  b.SetMaxSendMessageSize(16 << 20);
  auto server = b.BuildAndStart();
  {
    ::grpc::SslCredentialsOptions co;
    co.pem_root_certs = pki.ca.cert_pem;
    co.pem_private_key = pki.client.key_pem;
    co.pem_cert_chain = pki.client.cert_pem;
    ::grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(16 << 20);
    auto stub = ::apipb::v1::StreamService::NewStub(
        ::grpc::CreateCustomChannel("localhost:" + std::to_string(port), ::grpc::SslCredentials(co), args));
    ::grpc::ClientContext cc;
    auto rw = stub->CreateStream(&cc);
    PbMessage msg = Payload(static_cast<size_t>(state.range(0)));
    CPUMeter cpu;
    for (auto _ : state) {
      rw->Write(msg);
      PbMessage m;
      if (!rw->Read(&m)) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(m);
    }
    cpu.Report(state);
    rw->WritesDone();
    rw->Finish();
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
  }
  server->Shutdown();
}

}  // namespace

BENCHMARK(BM_Ours)->Arg(100)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Official)->Arg(100)->Arg(1 << 20)->UseRealTime();

KELVO_BENCHMARK_MAIN();
