// Hostile peers against a server in a child process, on loopback only: rapid
// resets, silent streams, silent TLS connections, envelopes from a peer that
// never reads, and streams cancelled with unread data. After each attack the
// server must be alive, serve a fresh client within 5 s and never have run
// more threads than its budget allows; SIGTERM must end it cleanly.
//
//   common_api_hostile_peers            runs every attack (the test)
//   common_api_hostile_peers --serve D  the server (certificates in D)
#include <google/protobuf/wrappers.pb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "apipb/v1/api.pb.h"
#include "common/api/conn.h"
#include "common/api/grpc/grpc.h"
#include "common/api/grpc/testing/certs.h"
#include "common/api/grpc/testing/raw_peer.h"
#include "common/api/messages.h"
#include "common/api/router.h"
#include "common/api/stream.h"
#include "common/sync/sync.h"

extern char** environ;

namespace kelvo::common::api {
namespace {

using namespace std::chrono_literals;
namespace g = grpc;
using google::protobuf::StringValue;

constexpr char kEcho[] = "/hostile.Echo/Echo";
constexpr char kHold[] = "/hostile.Hold/Hold";
constexpr char kSlow[] = "/hostile.Slow/Slow";
// Threads the server may have besides those of its budget: the main thread,
// the timer thread and what the sanitizers run.
constexpr size_t kFixedThreads = 24;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- the server ----

int Serve(const std::string& dir) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread inherits it; sigwait below takes them

  // Default limits throughout, except that pings are welcome: the attacks
  // use them to know what the server has read.
  g::ServerOptions wireOptions;
  wireOptions.keepalive.min_time = std::chrono::nanoseconds(0);
  wireOptions.keepalive.permit_without_stream = true;
  g::Server wire(wireOptions);
  wire.Handle(kEcho, [](g::ServerStream& s) -> errs::Status {
    for (;;) {
      auto m = s.Recv(s.Context());
      if (!m) return errs::Is(m.error(), g::EndOfStream()) ? errs::Ok() : std::unexpected(m.error());
      if (auto st = s.Send(s.Context(), *m); !st) return st;
    }
  });
  wire.Handle(kHold, [](g::ServerStream& s) -> errs::Status {
    s.Context().Wait();
    return errs::Ok();
  });
  // A handler that blocks a while whatever its call does (handlers may).
  wire.Handle(kSlow, [](g::ServerStream&) -> errs::Status {
    std::this_thread::sleep_for(200ms);
    return errs::Ok();
  });
  auto tls = g::NewServerTLS({.cert_pem = ReadAll(dir + "/server.crt"), .key_pem = ReadAll(dir + "/server.key")});
  if (!tls) {
    std::cerr << "tls: " << tls.error()->Text() << "\n";
    return 1;
  }

  // The RPC layer: every envelope a request to an echo route.
  auto router = NewRouter();
  router->Add(StringValue(), [](const sync::Context&, Conn& c, const apipb::v1::Message& m) -> errs::Status {
    StringValue in;
    m.payload().UnpackTo(&in);
    return c.Respond(m, in);
  });
  Config cfg;
  cfg.Version = "hostile";
  g::Server rpc;
  rpc.Handle(std::string(CreateStreamMethod), [&](g::ServerStream& ss) -> errs::Status {
    auto accepted = AcceptServerStream(ss, cfg, "server");
    if (!accepted) return std::unexpected(accepted.error());
    auto lease = std::move(accepted->lease);
    auto conn = NewConn(sync::Context::Background(), &rpc, accepted->conn_id, "server", accepted->remote_endpoint_id,
                        accepted->remote_address, accepted->capabilities, accepted->version, accepted->metadata,
                        router);
    auto id = conn->AddStream(std::move(accepted->stream), accepted->purpose, nullptr);
    auto st = conn->StartAndWaitStreamRecv(id);
    conn->Close();
    lease.reset();
    return st;
  });

  auto plain = g::ListenTCP("127.0.0.1:0");
  auto secure = g::ListenTCP("127.0.0.1:0");
  auto envelopes = g::ListenTCP("127.0.0.1:0");
  if (!plain || !secure || !envelopes) return 1;
  sync::WaitGroup wg;
  wg.Go([&] { (void)wire.Serve(**plain, nullptr); });
  wg.Go([&] { (void)wire.Serve(**secure, *tls); });
  wg.Go([&] { (void)rpc.Serve(**envelopes, nullptr); });
  std::cout << (*plain)->Address() << " " << (*secure)->Address() << " " << (*envelopes)->Address() << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  wire.Stop();
  rpc.Stop();
  wg.Wait();
  return 0;
}

// ---- the attacks ----

struct Child {
  pid_t pid = -1;
  std::string plain, secure, envelopes;
  std::atomic<size_t> peak{0};
  std::atomic<bool> sampling{true};
  std::thread sampler;

  size_t Threads() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
    }
    return 0;
  }
  bool Alive() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

int failures = 0;
void Check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::cout << "FAIL: " << what << std::endl;
  }
}

// A fresh, well-behaved client completes a call within 5 s (connections
// the server refuses while it recovers are retried within that time).
bool FreshCall(const Child& c, const std::shared_ptr<g::TLSContext>& tls) {
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 5s);
  while (!ctx.Done()) {
    auto cc = g::Dial(ctx, "tcp", tls ? c.secure : c.plain, tls);
    if (cc) {
      auto cs = (*cc)->NewStream(ctx, kEcho);
      if (cs && (*cs)->Send(ctx, "hello")) {
        auto r = (*cs)->Recv(ctx);
        if (r && *r == "hello") return true;
      }
    }
    (void)ctx.Sleep(50ms);
  }
  return false;
}

void RapidReset(const Child& c) {
  std::vector<std::thread> ts;
  for (int k = 0; k < 8; ++k) {
    ts.emplace_back([&] {
      g::testing::RawPeer p(c.plain, {}, kSlow);
      int i = 0;
      for (; i < 2000; ++i) {
        int32_t id = p.Open();
        if (id < 0 || !p.Flush()) break;  // the HEADERS leave before their reset
        p.Reset(id);
      }
      (void)p.Round();
      std::cout << "  " + std::to_string(i) + " streams reset, GOAWAY " + std::to_string(p.goaway_code()) + " " +
                       p.goaway_debug() + "\n"
                << std::flush;
    });
  }
  for (auto& t : ts) t.join();
}

void SilentStreams(const Child& c) {
  std::vector<std::unique_ptr<g::testing::RawPeer>> peers;
  for (int k = 0; k < 45; ++k) {
    auto p = std::make_unique<g::testing::RawPeer>(c.plain, std::vector<nghttp2_settings_entry>{}, kHold);
    (void)p->Round();  // the server's limits are known
    for (int i = 0; i < 100; ++i) p->Open();
    (void)p->Round();
    peers.push_back(std::move(p));
  }
}

void SilentTLS(const Child& c, int count) {
  std::vector<std::unique_ptr<g::ByteStream>> conns;
  for (int i = 0; i < count; ++i) {
    auto s = g::DialTCP(sync::Context::Background(), c.secure);
    if (!s) {
      Check(false, "dial " + std::to_string(i) + ": " + s.error()->Text());
      break;
    }
    conns.push_back(std::move(*s));
  }
  std::cout << "  silent TLS connections open: " << conns.size() << std::endl;
}

// Requests sent as fast as the server takes them by a peer with tiny
// windows that never reads an answer.
void EnvelopesNeverRead(const Child& c) {
  g::ClientOptions o;
  o.stream_window = 64 << 10;
  o.conn_window = 64 << 10;
  auto cc = g::Dial(sync::Context::Background(), "tcp", c.envelopes, nullptr, o);
  if (!cc) return Check(false, "dial envelopes: " + cc.error()->Text());
  Config cfg;
  cfg.Version = "hostile";
  auto cs = (*cc)->NewStream(sync::Context::Background(), std::string(CreateStreamMethod),
                             BuildStreamOpenMetadata(cfg, "hostile", std::nullopt, PurposeDefault));
  if (!cs) return Check(false, "open envelopes: " + cs.error()->Text());
  StringValue v;
  v.set_value(std::string(200, 'e'));
  int sent = 0;
  for (; sent < 10000; ++sent) {
    apipb::v1::Message env;
    env.mutable_payload()->PackFrom(v);
    env.set_message_id(NewMessageID());
    // A send that cannot go within a second means the server stopped
    // reading: the bound at work.
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 1s);
    if (!(*cs)->Send(ctx, env.SerializeAsString())) break;
  }
  std::cout << "  envelopes sent before the server held back: " << sent << std::endl;
}

void CancelledWithUnreadData(const Child& c) {
  g::testing::RawPeer p(c.plain, {}, kHold);
  const std::string chunk(300 << 10, 'u');
  (void)p.Round();  // the server's settings and windows
  // Ten streams a round: the resets add up to more than the connection's
  // window either way, and a round trip per stream made this step take
  // minutes on a loaded machine.
  for (int round = 0; round < 100; ++round) {
    std::vector<int32_t> ids;
    for (int i = 0; i < 10; ++i) {
      int32_t id = p.Open();
      if (id < 0) break;
      // The first message waits untaken, so the second one's bytes are held
      // back from the window until the reset.
      p.Data(id, g::testing::Framed("first") + g::testing::Framed(chunk));
      ids.push_back(id);
    }
    if (ids.empty()) break;
    // Round sends what the windows let out and reads the server's window
    // updates.
    (void)p.Round();
    for (int32_t id : ids) p.Reset(id);
  }
  // Nothing here breaks a rule: the connection must still be there.
  if (!p.Flush() || p.goaway_code() >= 0) {
    return Check(false, "the server ended the connection (GOAWAY " + std::to_string(p.goaway_code()) + " " +
                            p.goaway_debug() + ")");
  }
  // The same connection still carries a new stream: no window was lost.
  int32_t id = p.Open(kEcho);
  p.Data(id, g::testing::Framed("x"));
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(50ms);
    if (!done) p.io().Close();  // a stalled connection: Until returns
  });
  bool ok = p.Until([&] { return p.Result(id).data.size() >= 6 || p.goaway_code() >= 0; });
  done = true;
  watchdog.join();
  Check(ok, "connection stalled after cancelled streams");
}

int Attack(const char* self) {
  // Enough descriptors for the silent connections where the system allows.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 16384);
  setrlimit(RLIMIT_NOFILE, &nofile);
  const int tlsCount = std::min<int>(4200, static_cast<int>(nofile.rlim_cur) - 200);

  auto dir = std::filesystem::temp_directory_path() / ("hostile_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pki = g::testing::MakePKI();
  g::testing::WritePKI(pki, dir.string());
  auto ctls = *g::NewClientTLS({.ca_pem = pki.ca.cert_pem, .server_name = "localhost"});

  int out[2];
  if (::pipe(out) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string dirArg = dir.string();
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--serve"), dirArg.data(), nullptr};
  Child c;
  int spawned = posix_spawn(&c.pid, self, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return 1;
  ::close(out[1]);
  std::string line;
  for (char ch; ::read(out[0], &ch, 1) == 1 && ch != '\n';) line += ch;
  std::istringstream(line) >> c.plain >> c.secure >> c.envelopes;
  if (c.envelopes.empty()) {
    std::cout << "FAIL: the server did not start" << std::endl;
    return 1;
  }
  const size_t bound = sync::ThreadBudget() + kFixedThreads;
  c.sampler = std::thread([&] {
    while (c.sampling) {
      size_t n = c.Threads();
      for (size_t seen = c.peak; n > seen && !c.peak.compare_exchange_weak(seen, n);) {
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  auto start = std::chrono::steady_clock::now();
  struct Step {
    std::string name;
    std::function<void()> run;
    bool tls;
  };
  std::vector<Step> steps = {
      {"rapid reset on 8 connections", [&] { RapidReset(c); }, false},
      {"45 connections x 100 silent streams", [&] { SilentStreams(c); }, false},
      {std::to_string(tlsCount) + " silent TLS connections", [&] { SilentTLS(c, tlsCount); }, true},
      {"10000 envelopes from a peer that never reads", [&] { EnvelopesNeverRead(c); }, false},
      {"1000 cancelled streams with unread data", [&] { CancelledWithUnreadData(c); }, false},
  };
  for (auto& s : steps) {
    auto t0 = std::chrono::steady_clock::now();
    c.peak = c.Threads();
    s.run();
    Check(c.Alive(), s.name + ": server died");
    Check(FreshCall(c, s.tls ? ctls : nullptr), s.name + ": no call within 5 s");
    Check(c.peak <= bound, s.name + ": " + std::to_string(c.peak) + " threads, bound " + std::to_string(bound));
    std::cout << s.name << ": peak threads " << c.peak << " (bound " << bound << "), "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s" << std::endl;
  }
  c.sampling = false;
  c.sampler.join();

  ::kill(c.pid, SIGTERM);
  int status = 0;
  bool ended = false;
  // A loaded machine may take a while to end a server that held a thousand
  // streams; a hang still ends here.
  for (int i = 0; i < 1200 && !ended; ++i) {
    if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
      ended = true;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  if (!ended) {
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, &status, 0);
  }
  Check(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0, "SIGTERM did not end the server cleanly");
  std::filesystem::remove_all(dir);
  std::cout << "total " << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s, "
            << failures << " failure(s)" << std::endl;
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kelvo::common::api

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return kelvo::common::api::Serve(argv[2]);
  return kelvo::common::api::Attack("/proc/self/exe");
}
