// grpc-echo: a small peer for trying the gRPC wire layer by hand or from
// scripts. The server echoes every message of every call on the stream
// method; the client sends messages and checks that they come back.
//
//   grpc-echo server --listen tcp:127.0.0.1:5000 [--cert c --key k [--ca ca]]
//   grpc-echo client --connect unix:/tmp/echo.sock [--ca ca [--cert c --key k]]
//                    [--count 10] [--size 1024] [--metadata key=value ...]
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/api/grpc/grpc.h"
#include "common/sync/sync.h"

namespace grpc = kelvo::common::api::grpc;
namespace errs = kelvo::common::errs;
namespace ksync = kelvo::common::sync;

namespace {

constexpr char kDefaultMethod[] = "/apipb.v1.StreamService/CreateStream";

std::string ReadFile(const std::string& path) {
  if (path.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::pair<std::string, std::string> SplitTarget(const std::string& t) {
  auto colon = t.find(':');
  if (colon == std::string::npos) throw std::runtime_error("address must be tcp:host:port or unix:path");
  return {t.substr(0, colon), t.substr(colon + 1)};
}

// SIGINT and SIGTERM are blocked in every thread (main blocks them before
// any thread starts, and threads inherit the mask) and taken by one thread
// with sigwait, which may then do anything, Stop included: nothing runs in
// signal-handler context.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int Serve(const std::string& listen, const std::string& method, const std::string& cert, const std::string& key,
          const std::string& ca) {
  auto [network, address] = SplitTarget(listen);
  auto listener = network == "unix" ? grpc::ListenUnix(address) : grpc::ListenTCP(address);
  if (!listener) {
    std::cerr << "listen: " << listener.error()->Text() << "\n";
    return 1;
  }
  std::shared_ptr<grpc::TLSContext> tls;
  if (!cert.empty()) {
    auto t = grpc::NewServerTLS({.cert_pem = ReadFile(cert), .key_pem = ReadFile(key), .ca_pem = ReadFile(ca),
                                 .request_client_cert = !ca.empty()});
    if (!t) {
      std::cerr << "tls: " << t.error()->Text() << "\n";
      return 1;
    }
    tls = *t;
  }
  grpc::Server server;
  server.Handle(method, [](grpc::ServerStream& s) -> errs::Status {
    grpc::Metadata echo;
    for (const auto& [k, v] : s.ClientMetadata())
      if (k != ":authority" && k != "user-agent") echo.emplace_back(k, v);
    if (auto st = s.SendHeader(echo); !st) return st;
    for (;;) {
      auto m = s.Recv(s.Context());
      if (!m) return errs::Is(m.error(), grpc::EndOfStream()) ? errs::Ok() : std::unexpected(m.error());
      if (auto st = s.Send(s.Context(), *m); !st) return st;
    }
  });
  std::atomic<bool> served{false};
  std::atomic<bool> stopRequested{false};
  std::thread signals([&] {
    const sigset_t set = StopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (served) return;
      stopRequested = true;
      server.Stop();
    }
  });
  std::cout << "listening on " << network << ":" << (*listener)->Address() << std::endl;
  auto st = server.Serve(**listener, tls);
  // Serving ended (by a signal or a failure): wake the signal thread.
  served = true;
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  // A stop signal that arrives before serving begins makes Serve refuse to
  // start; that is still the clean stop the signal asked for.
  if (!st && !stopRequested) {
    std::cerr << "serve: " << st.error()->Text() << "\n";
    return 1;
  }
  return 0;
}

int Client(const std::string& connect, const std::string& method, const std::string& cert, const std::string& key,
           const std::string& ca, int count, size_t size, const std::vector<std::string>& metadata) {
  auto [network, address] = SplitTarget(connect);
  std::shared_ptr<grpc::TLSContext> tls;
  if (!ca.empty()) {
    auto t = grpc::NewClientTLS({.cert_pem = ReadFile(cert), .key_pem = ReadFile(key), .ca_pem = ReadFile(ca)});
    if (!t) {
      std::cerr << "tls: " << t.error()->Text() << "\n";
      return 1;
    }
    tls = *t;
  }
  auto [ctx, cancel] = ksync::WithTimeout(ksync::Context::Background(), std::chrono::minutes(5));
  ksync::Defer end(cancel);
  auto conn = grpc::Dial(ctx, network, address, tls);
  if (!conn) {
    std::cerr << "dial: " << conn.error()->Text() << "\n";
    return 1;
  }
  grpc::Metadata md;
  for (const auto& kv : metadata) {
    auto eq = kv.find('=');
    md.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
  }
  auto call = (*conn)->NewStream(ctx, method, md);
  if (!call) {
    std::cerr << "call: " << call.error()->Text() << "\n";
    return 1;
  }
  auto header = (*call)->Header(ctx);
  if (!header) {
    std::cerr << "header: " << header.error()->Text() << "\n";
    return 1;
  }
  for (const auto& [k, v] : *header) std::cout << "header " << k << "=" << v << "\n";
  for (int i = 0; i < count; ++i) {
    std::string msg(size, static_cast<char>('a' + i % 26));
    if (auto st = (*call)->Send(ctx, msg); !st) {
      std::cerr << "send: " << st.error()->Text() << "\n";
      return 1;
    }
    auto got = (*call)->Recv(ctx);
    if (!got || *got != msg) {
      std::cerr << "recv: " << (got ? "message differs" : got.error()->Text()) << "\n";
      return 1;
    }
  }
  (void)(*call)->CloseSend();
  auto last = (*call)->Recv(ctx);
  if (last || !errs::Is(last.error(), grpc::EndOfStream())) {
    std::cerr << "end: " << (last ? "unexpected message" : last.error()->Text()) << "\n";
    return 1;
  }
  std::cout << "ok " << count << " messages" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  CLI::App app{"gRPC echo peer"};
  app.require_subcommand(1);
  std::string method = kDefaultMethod, cert, key, ca, listen, connect;
  int count = 10;
  size_t size = 1024;
  std::vector<std::string> metadata;
  auto* server = app.add_subcommand("server", "echo every message back");
  server->add_option("--listen", listen, "tcp:host:port or unix:path")->required();
  auto* client = app.add_subcommand("client", "send messages and check the echo");
  client->add_option("--connect", connect, "tcp:host:port or unix:path")->required();
  client->add_option("--count", count, "messages to send");
  client->add_option("--size", size, "bytes per message");
  client->add_option("--metadata", metadata, "key=value pairs to send");
  for (auto* sub : {server, client}) {
    sub->add_option("--method", method, "method path");
    sub->add_option("--cert", cert, "own certificate (PEM)");
    sub->add_option("--key", key, "own private key (PEM)");
    sub->add_option("--ca", ca, "trusted roots (PEM)");
  }
  CLI11_PARSE(app, argc, argv);
  try {
    if (server->parsed()) return Serve(listen, method, cert, key, ca);
    return Client(connect, method, cert, key, ca, count, size, metadata);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
