/*
 * Connects a client and a server inside one process and hands both ends to a test. NewPair starts
 * the server on a thread, dials it, opens the streams one by one and returns only once the server
 * has accepted them all. On the server each stream runs through serve, which joins it to a single
 * connection made for the first stream and then blocks while that stream receives. Shutdown ends
 * everything in a fixed order and also runs from the destructor, which cleans up after a NewPair
 * that failed partway.
 */
#include "common/api/testing/pair.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/api/grpc/testing/certs.h"
#include "common/sync/sync.h"

namespace kelvo::common::api::testing {

namespace {

// Made on first use and shared by every pair in the process, so keys are generated once;
// initialisation of a local static is thread-safe.
const grpc::testing::TestPKI& pki() {
  static const grpc::testing::TestPKI p = grpc::testing::MakePKI();
  return p;
}

std::atomic<int> socketCounter{0};

}  // namespace

// Reached by raw pointer from the handlers and the serving thread, so Shutdown must finish before
// it is destroyed. mu guards serverConn, seen and shutDown; the options and routers are set before
// serving starts.
struct Pair::State {
  PairOptions opts;
  grpc::Server server;
  std::unique_ptr<grpc::Listener> listener;
  std::string socketPath;
  std::shared_ptr<grpc::ClientConn> cc;
  sync::Context dialCtx;
  sync::CancelFunc dialCancel;
  sync::WaitGroup threads;

  std::shared_ptr<Router> serverRouter;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<RealConn> serverConn;
  std::vector<ServerSeen> seen;
  bool shutDown = false;

  // The server's stream handler: the stand-in for the server's grouping of
  // streams into one connection.
  errs::Status serve(grpc::ServerStream& ss) {
    auto accepted = AcceptServerStream(ss, opts.server_config, "server");
    if (!accepted) return std::unexpected(accepted.error());
    std::unique_ptr<ServerStreamLease> lease = std::move(accepted->lease);
    std::shared_ptr<RealConn> conn;
    std::string id;
    {
      std::lock_guard lock(mu);
      // The first stream to arrive creates the connection from its own details; later ones join it
      // without a comparison of their connection IDs.
      if (!serverConn) {
        serverConn = NewConn(sync::Context::Background(), this, accepted->conn_id, "server",
                             accepted->remote_endpoint_id, accepted->remote_address, accepted->capabilities,
                             accepted->version, accepted->metadata, serverRouter);
      }
      conn = serverConn;
      id = conn->AddStream(std::move(accepted->stream), accepted->purpose, nullptr);
      // Recorded in the same locked section that sets serverConn, so a waiter that sees the count
      // also finds the connection.
      seen.push_back(ServerSeen{accepted->conn_id, accepted->remote_endpoint_id, accepted->remote_address,
                                accepted->usage, accepted->purpose, accepted->version, accepted->capabilities,
                                accepted->metadata, id});
      cv.notify_all();
    }
    // Blocks until receiving on this stream ends. The lease is held until then because the
    // connection is still using the stream.
    auto st = conn->StartAndWaitStreamRecv(id);
    lease.reset();
    if (!st) return std::unexpected(errs::WrapMessage("failed to add stream to connection", st.error(),
                                                      "connection_id", accepted->conn_id));
    return {};
  }
};

Pair::~Pair() { Shutdown(); }

std::vector<ServerSeen> Pair::ServerStreams() const {
  std::lock_guard lock(s_->mu);
  return s_->seen;
}

// Only the first call does the work; the flag makes later ones return at once, even if the first
// is still running.
void Pair::Shutdown() {
  if (!s_) return;
  std::shared_ptr<RealConn> serverConn;
  {
    std::lock_guard lock(s_->mu);
    if (s_->shutDown) return;
    s_->shutDown = true;
    // Also when a failed NewPair never handed it out.
    serverConn = s_->serverConn;
  }
  // Done without mu, since handlers still starting need that lock. Closing the connections first
  // lets the receive loops end, then the transport and the server go, and the final wait can
  // finish.
  if (client) client->Close();
  if (serverConn) serverConn->Close();
  if (s_->cc) s_->cc->Close();
  s_->dialCancel();
  s_->server.Stop();
  s_->threads.Wait();
  // The path is empty for TCP, where there is no socket file to remove.
  if (!s_->socketPath.empty()) ::unlink(s_->socketPath.c_str());
}

errs::Result<std::unique_ptr<Pair>> NewPair(PairOptions opts) {
  std::unique_ptr<Pair> p(new Pair());
  p->s_ = std::make_shared<Pair::State>();
  Pair::State& s = *p->s_;
  s.opts = std::move(opts);
  // Set up before any step that can fail, because Shutdown calls dialCancel without a check.
  auto [dctx, dcancel] = sync::WithCancel(sync::Context::Background());
  s.dialCtx = dctx;
  s.dialCancel = dcancel;

  p->client_router = NewRouter();
  p->server_router = NewRouter();
  s.serverRouter = p->server_router;
  if (s.opts.client_routes) s.opts.client_routes(*p->client_router);
  if (s.opts.server_routes) s.opts.server_routes(*p->server_router);

  // The Unix socket stands in for the named pipe: TLS that asks for a client
  // certificate but accepts a client without one. TCP runs mutual TLS.
  const bool tcp = s.opts.transport == Transport::kTLS;
  const auto& certs = pki();
  auto stls = grpc::NewServerTLS({.cert_pem = certs.server.cert_pem,
                                  .key_pem = certs.server.key_pem,
                                  .ca_pem = certs.ca.cert_pem,
                                  .request_client_cert = true,
                                  .require_client_cert = tcp});
  if (!stls) return std::unexpected(stls.error());
  grpc::TLSConfig ccfg{.ca_pem = certs.ca.cert_pem, .server_name = "localhost"};
  // Over the Unix socket the client presents no certificate, so the server sees an unauthenticated
  // peer.
  if (tcp) {
    ccfg.cert_pem = certs.client.cert_pem;
    ccfg.key_pem = certs.client.key_pem;
  }
  auto ctls = grpc::NewClientTLS(ccfg);
  if (!ctls) return std::unexpected(ctls.error());

  if (tcp) {
    auto l = grpc::ListenTCP("127.0.0.1:0");
    if (!l) return std::unexpected(l.error());
    s.listener = std::move(*l);
  } else {
    // The process ID separates test programs running in parallel and the counter separates pairs
    // within one: process 4242 uses names ending in 4242-0.sock, then 4242-1.sock.
    s.socketPath = "/tmp/kelvo-api-test-" + std::to_string(::getpid()) + "-" + std::to_string(socketCounter++) + ".sock";
    auto l = grpc::ListenUnix(s.socketPath);
    if (!l) return std::unexpected(l.error());
    s.listener = std::move(*l);
  }
  Pair::State* raw = &s;
  s.server.Handle(std::string(CreateStreamMethod), [raw](grpc::ServerStream& ss) { return raw->serve(ss); });
  s.threads.Go([raw, tls = *stls] { (void)raw->server.Serve(*raw->listener, tls); });

  auto cc = grpc::Dial(s.dialCtx, tcp ? "tcp" : "unix", tcp ? s.listener->Address() : s.socketPath, *ctls);
  if (!cc) return std::unexpected(cc.error());
  s.cc = *cc;

  const Mode mode = tcp ? modeAuthenticatedTLS : modeUnauthenticatedTLS;
  // An explicitly set usage wins even when it is an empty string; only an unset one falls back to
  // the client configuration.
  const std::string usage = s.opts.usage.value_or(s.opts.client_config.Usage);
  auto first = OpenClientStream(s.dialCtx, *s.cc, s.opts.client_config, mode, usage, s.opts.conn_metadata,
                                PurposeDefault, true);
  if (!first) return std::unexpected(first.error());
  p->client = NewConn(sync::Context::Background(), nullptr, first->conn_id, tcp ? "client" : "",
                      first->remote_endpoint_id, first->remote_address, first->capabilities, first->version,
                      std::nullopt, p->client_router);
  p->client->AddStream(std::move(first->stream), PurposeDefault, nullptr);
  // Comes last because the lines above still read these fields. The stream itself has already gone
  // to the connection, so client_seen keeps only the details.
  p->client_seen = std::move(*first);

  // Starts at 1 for the default stream: extras with Count 2 and 1 bring it to 4.
  size_t expected = 1;
  for (const auto& extra : s.opts.streams) {
    for (uint32_t i = 0; i < extra.Count; ++i) {
      auto more = OpenClientStream(s.dialCtx, *s.cc, s.opts.client_config, mode, usage, s.opts.conn_metadata,
                                   extra.Purpose, false);
      if (!more) return std::unexpected(more.error());
      p->client->AddStream(std::move(more->stream), extra.Purpose, extra.Limiter);
      ++expected;
    }
  }

  {
    // The server accepts on its own threads, so it may lag behind the client's opens. Since at
    // least one stream is expected, serverConn is set once the wait succeeds.
    std::unique_lock lock(s.mu);
    if (!s.cv.wait_for(lock, std::chrono::seconds(30), [&] { return s.seen.size() >= expected; })) {
      return std::unexpected(errs::New("server did not accept every stream"));
    }
    p->server = s.serverConn;
  }
  // The thread holds its own reference, so the connection outlives the loop even if the test
  // resets its pointer. Receiving starts only after every stream has been added.
  auto client = p->client;
  s.threads.Go([client] { (void)client->StartAndWaitRecv(); });
  return p;
}

}  // namespace kelvo::common::api::testing
