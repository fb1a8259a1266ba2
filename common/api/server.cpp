/*
 * Turns incoming RPC streams from the configured TCP, named-pipe and QUIC listeners into
 * connections that callers address by ID. A stream enters through handleStream; addStream then
 * joins it to the connection with the same ID and remote address, or creates and registers one,
 * and stays in its receive loop. Sends, requests, broadcasts and disconnects look their peers up
 * in that registry, which mu_ guards, and each change to it goes to the event bus. ListenAndServe
 * opens its listeners before it serves on one, and once serving it stays until Stop ends the
 * connections' parent context and fires stopCh_. It then drains running handlers for a limited
 * time, and the destructor waits for it and for pending evictions.
 */
#include "common/api/server.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "apipb/v1/api.pb.h"
#include "common/api/client.h"
#include "common/api/grpc/grpc.h"
#include "common/api/pipe.h"
#include "common/api/router.h"
#include "common/api/stream.h"
#include "common/capability/capability.h"
#include "common/slog/slog.h"
#include "common/sync/event.h"
#include "common/sync/sync.h"

namespace kelvo::common::api {

namespace {

// The slash is part of the prefix, so one endpoint ID cannot match another that merely begins with
// it. For endpoint "agent-1", "agent-1/cli_x" matches, while "agent-12/cli_x", "agent-1/tray" and
// the bare "agent-1" do not.
bool isCLIConnID(const ConnID& id, const EndpointID& endpoint_id) {
  return id.starts_with(endpoint_id + "/cli_");
}


// Waits until ev fires or the clock reaches deadline; true when ev fired.
bool waitEventOrClock(const sync::Event& ev, util::TimeProvider& clock, Duration timeout) {
  // The array below holds raw pointers, so this reference has to keep the timer event alive until
  // WaitAny returns.
  sync::EventRef timer = clock.At(clock.Now() + timeout);
  const sync::Event* events[] = {&ev, timer.get()};
  sync::WaitAny(events);
  // Asks the event itself, not which of the two woke the wait: if both have fired by now, the
  // result is true and the caller skips its timeout path.
  return ev.Fired();
}

class realServer final : public Server {
 public:
  realServer(const Config& config, Mode mode, EndpointID server_id, std::string cert_pem, std::string key_pem,
             CertPoolPtr pool, const ServerOptions& options);
  // Stop comes first because it ends what the two waits depend on: an eviction may be waiting for
  // its connection's context, and ListenAndServe for stopCh_. Both run on other threads and use
  // this object's members, so no member may go before they finish.
  ~realServer() override {
    Stop();
    // Both end once Stop has closed every connection (serving is bounded by
    // the handler drain).
    evictWg_.Wait();
    listenExitWg_.Wait();
  }

  errs::Status Broadcast(const ConnID& id, const google::protobuf::Message& msg) override;
  errs::Status BroadcastCLI(const EndpointID& endpoint_id, const google::protobuf::Message& msg) override;
  errs::Result<std::shared_ptr<api::Conn>> Conn(const ConnID& id) override;
  bool Connected(const ConnID& id) override {
    std::shared_lock lock(mu_);
    // The key alone is enough: unregisterConn removes an ID together with its last connection, so
    // a key in the map has at least one.
    return conns_.contains(id);
  }
  bool ConnectedCLI(const EndpointID& endpoint_id) override {
    std::shared_lock lock(mu_);
    return std::any_of(conns_.begin(), conns_.end(), [&](const auto& kv) { return isCLIConnID(kv.first, endpoint_id); });
  }
  size_t Disconnect(const ConnID& id, const std::string& reason) override;
  std::vector<ConnID> Endpoints() override {
    std::shared_lock lock(mu_);
    std::vector<ConnID> out;
    // Gives each ID once, however many connections it has, in the map's sorted order. The list is
    // a snapshot; an ID in it may be gone by the time the caller uses it.
    for (const auto& [id, list] : conns_) out.push_back(id);
    return out;
  }
  void Handle(const google::protobuf::Message& prototype, LegacyHandlerFunc handler, LegacyAuthFunc auth) override {
    router_->AddLegacy(prototype, std::move(handler), std::move(auth));
  }
  void HandleCtx(const google::protobuf::Message& prototype, HandlerFunc handler, AuthFunc auth) override {
    router_->Add(prototype, std::move(handler), std::move(auth));
  }
  EndpointID ID() const override { return serverID_; }
  errs::Status ListenAndServe() override;
  void Observe(const event::Event& prototype, event::Notifier observer) override {
    events_->Observe(prototype, std::move(observer));
  }
  errs::Status Request(const ConnID& id, const google::protobuf::Message& request, google::protobuf::Message& response,
                       const std::vector<RequestOption>& opts) override {
    // Hands over a lookup instead of a connection, so the ID is resolved when RequestWithRetry
    // asks for it. The lambda keeps its own copy of id, and mu_ is held only within Conn, not
    // while the response is awaited.
    return RequestWithRetry([this, id] { return Conn(id); }, logger_, request, response, opts);
  }
  errs::Status RequestCtx(const sync::Context& ctx, const ConnID& id, const google::protobuf::Message& request,
                          google::protobuf::Message& response, const std::vector<RequestOption>& opts) override {
    std::vector<RequestOption> all{WithContext(ctx)};
    all.insert(all.end(), opts.begin(), opts.end());
    return Request(id, request, response, all);
  }
  errs::Status Send(const ConnID& id, const google::protobuf::Message& msg) override {
    // Conn returns a reference of its own, so the send runs without mu_ and the connection stays
    // alive even if it is unregistered meanwhile.
    auto c = Conn(id);
    if (!c) return std::unexpected(c.error());
    return (*c)->Send(msg);
  }
  void Stop() override;
  errs::Status WaitListen(const sync::Context& ctx) override { return listenExitWg_.Wait(ctx); }
  errs::Status WaitListening(const sync::Context& ctx) override {
    // Waits for whichever comes first, readiness or the end of ctx. Readiness is checked first
    // afterwards, so a ctx that ends at the same moment does not hide it. The event also fires
    // when ListenAndServe gives up early, which is why listening_ decides between success and
    // failure.
    const sync::Event* events[] = {&listenReady_, &ctx.DoneEvent()};
    sync::WaitAny(events);
    if (!listenReady_.Fired()) return std::unexpected(ctx.Err());
    std::shared_lock lock(mu_);
    if (!listening_) return std::unexpected(errs::New("server is not listening"));
    return {};
  }
  std::string QUICAddress() override {
    std::shared_lock lock(mu_);
    return quicAddress_;
  }
  std::string TCPAddress() override {
    std::shared_lock lock(mu_);
    return tcpAddress_;
  }
  std::optional<grpc::PeerCredentials> PeerCredentialsOf(const api::Conn& conn) override {
    std::shared_lock lock(mu_);
    // The key is the object's address, so this finds only connections this server registered with
    // credentials and has not yet unregistered. The result is a copy and stays valid after the
    // lock is released.
    auto it = credentials_.find(&conn);
    if (it == credentials_.end()) return std::nullopt;
    return it->second;
  }

 private:
  errs::Status handleStream(grpc::ServerStream& ss);
  errs::Status addStream(AcceptedServerStream& accepted);
  void registerConn(const ConnID& id, const std::shared_ptr<RealConn>& conn,
                    const std::optional<grpc::PeerCredentials>& credentials);
  void unregisterConn(const ConnID& id, const std::shared_ptr<RealConn>& conn);
  // Under mu_ (read or write).
  errs::Result<std::shared_ptr<RealConn>> connWithRemoteAddress(const ConnID& id, const std::string& address);
  void evict(const std::shared_ptr<RealConn>& conn, const std::string& reason);
  // Under the write lock of mu_.
  void notifyClientStateChange(std::string_view state, const RealConn& conn);
  void drainRecvHandlers();

  // Decides whether TCP and the pipe are wrapped in TLS and whether QUIC may be used.
  Mode mode_;
  EndpointID serverID_;
  std::string certPEM_, keyPEM_;
  CertPoolPtr certPool_;
  // The same router goes to each connection made in addStream, so handlers are registered once on
  // the server, not per connection.
  std::shared_ptr<Router> router_;
  // Guarded by mu_. Each list is in order of registration, so its last element is the newest, and
  // no list is ever left empty: Conn calls back() without checking. One ID has several entries
  // when its peer connects from several remote addresses.
  std::map<ConnID, std::vector<std::shared_ptr<RealConn>>> conns_;
  // The OS identity of local-pipe clients, by connection; guarded by mu_.
  std::map<const api::Conn*, grpc::PeerCredentials> credentials_;
  // Fired once by Stop. It wakes the thread in ListenAndServe that stops the RPC server, and marks
  // later Serve errors as expected.
  sync::Event stopCh_;
  bool stopped_ = false;  // guarded by mu_
  std::string quicAddress_;  // guarded by mu_
  std::string tcpAddress_;   // guarded by mu_
  // Fired once ListenAndServe has opened its listeners (listening_) or has
  // ended without.
  sync::Event listenReady_;
  bool listening_ = false;  // guarded by mu_
  Config config_;
  slog::Logger logger_;
  // Readers share it, and changes to the registry, addresses and flags take it exclusively. Where
  // connCreateMu_ is needed too, that one is taken first.
  std::shared_mutex mu_;
  // Makes finding or creating a connection one step. Without it, two streams of the same peer
  // arriving together could both find nothing and register two connections for one ID and address.
  std::mutex connCreateMu_;
  std::shared_ptr<event::Bus> events_;
  // Parent context handed to each new connection; cancelling it is how Stop ends them all.
  sync::Context connParentCtx_;
  sync::CancelFunc connParentCancel_;
  // Shared with the connections' handler hooks, which may run after the
  // server is gone (the drain is bounded, handlers are not interrupted).
  std::shared_ptr<sync::WaitGroup> recvHandlerWg_ = std::make_shared<sync::WaitGroup>();
  // Counts the running ListenAndServe calls, for WaitListen and the destructor.
  sync::WaitGroup listenExitWg_;
  // Counts the eviction threads started by Disconnect; they use this object, so the destructor
  // waits for them.
  sync::WaitGroup evictWg_;
  // Not owned. It times the graceful disconnect and the handler drain, so a manual clock can drive
  // both.
  util::TimeProvider* clock_;
  QUICListenFunc listenQUIC_;
};

realServer::realServer(const Config& config, Mode mode, EndpointID server_id, std::string cert_pem,
                       std::string key_pem, CertPoolPtr pool, const ServerOptions& options)
    : mode_(mode),
      serverID_(std::move(server_id)),
      certPEM_(std::move(cert_pem)),
      keyPEM_(std::move(key_pem)),
      certPool_(std::move(pool)),
      router_(NewRouter()),
      config_(config),
      clock_(options.clock ? options.clock : &util::SystemTime()),
      listenQUIC_(options.listen_quic ? options.listen_quic : QUICListenFunc(ListenQUIC)) {
  // ListenGRPC is only a fallback: when both are set, ListenTCP wins. This has to precede the
  // logger below, which records the address that will really be used.
  if (config_.ListenTCP.empty() && !config_.ListenGRPC.empty()) config_.ListenTCP = config_.ListenGRPC;
  events_ = config_.Events ? config_.Events : event::NewBus();
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  connParentCtx_ = ctx;
  connParentCancel_ = cancel;
  logger_ = slog::With("tag", "api", "endpoint_id", serverID_, "listen_tcp", config_.ListenTCP, "listen_quic",
                       config_.ListenQUIC, "listen_unix", config_.ListenUnix);
}

// Succeeds as soon as the ID has a connection: a failed send is logged and the remaining ones
// still get the message. Only an unknown ID is an error. The shared lock keeps the list unchanged
// while it is walked.
errs::Status realServer::Broadcast(const ConnID& id, const google::protobuf::Message& msg) {
  std::shared_lock lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return std::unexpected(NewNoConnections("target_endpoint_id", id));
  for (const auto& c : it->second) {
    if (auto st = c->Send(msg); !st) logger_.Warn("Failed to broadcast message", st.error(), "target_endpoint_id", id);
  }
  return {};
}

errs::Status realServer::BroadcastCLI(const EndpointID& endpoint_id, const google::protobuf::Message& msg) {
  std::shared_lock lock(mu_);
  bool any = false;
  for (const auto& [id, list] : conns_) {
    if (!isCLIConnID(id, endpoint_id)) continue;
    any = true;
    for (const auto& c : list) {
      if (auto st = c->Send(msg); !st) logger_.Warn("Failed to broadcast message", st.error(), "target_endpoint_id", id);
    }
  }
  // Reports whether a client matched, not whether a send worked: with two matching clients that
  // both fail to send, the result is still success and there are two warnings in the log.
  if (!any) return std::unexpected(NewNoConnections("target_endpoint_id", endpoint_id));
  return {};
}

// With several connections under the ID the newest one answers. The caller shares ownership, so
// the object stays valid after the lock is released, though the connection may already be closed.
errs::Result<std::shared_ptr<api::Conn>> realServer::Conn(const ConnID& id) {
  std::shared_lock lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return std::unexpected(NewNoConnections("requested_endpoint_id", id));
  if (it->second.size() > 1) {
    logger_.Warn("Multiple connections for endpoint, picking last endpoint", "offending_endpoint_id", id,
                 "number_of_connections", it->second.size());
  }
  return std::shared_ptr<api::Conn>(it->second.back());
}

size_t realServer::Disconnect(const ConnID& id, const std::string& reason) {
  // Copied under the lock and evicted outside it: an eviction may wait for the full graceful
  // timeout, and the connection it waits for needs the write lock to unregister. The copies also
  // keep the connections alive for their threads.
  std::vector<std::shared_ptr<RealConn>> list;
  {
    std::shared_lock lock(mu_);
    auto it = conns_.find(id);
    if (it != conns_.end()) list = it->second;
  }
  for (const auto& c : list) {
    evictWg_.Go([this, c, reason] { evict(c, reason); });
  }
  return list.size();
}

// Asks the peer to leave if it announced that it can, and closes the connection itself in the
// other cases: no such capability, a request that cannot be sent, or no end within
// gracefulDisconnectTimeout. It does not touch the registry; addStream unregisters the connection
// when its first stream ends.
void realServer::evict(const std::shared_ptr<RealConn>& conn, const std::string& reason) {
  const slog::Logger log = logger_.With("remote_endpoint_id", conn->RemoteEndpointID(), "reason", reason);
  if (!conn->RemoteEndpointCapabilities().Has(capability::AgentGracefulDisconnect)) {
    log.Debug("Force-disconnecting connection (no graceful disconnect support)");
    conn->Close();
    return;
  }
  log.Debug("Requesting graceful disconnect of connection");
  apipb::v1::Disconnect msg;
  msg.set_reason(reason);
  if (auto st = conn->Send(msg); !st) {
    log.Warn("Failed to send graceful disconnect; forcing", st.error());
    conn->Close();
    return;
  }
  // The peer's compliance shows as the end of the connection's context; no reply message is
  // expected.
  if (waitEventOrClock(conn->Context().DoneEvent(), *clock_, gracefulDisconnectTimeout)) {
    log.Info("Connection disconnected gracefully");
    return;
  }
  log.Warn("Graceful disconnect timed out; forcing");
  conn->Close();
}

errs::Status realServer::ListenAndServe() {
  logger_.Debug("Starting API server");
  listenExitWg_.Add(1);
  // Declared before the listeners, so it runs after they are destroyed: whoever WaitListen
  // releases finds them closed. Firing here also covers the early returns, where a WaitListening
  // caller would otherwise hang; it then sees listening_ still false.
  sync::Defer exit([this] {
    listenReady_.Fire();
    listenExitWg_.Done();
  });

  std::unique_ptr<grpc::Listener> tcp, pipe, quic;
  if (!config_.ListenTCP.empty()) {
    auto l = grpc::ListenTCP(config_.ListenTCP);
    if (!l) return std::unexpected(l.error());
    tcp = std::move(*l);
    std::unique_lock lock(mu_);
    // Taken from the listener, not the configuration, since a configured port 0 is replaced by the
    // port that was picked.
    tcpAddress_ = tcp->Address();
  }
  // Runs on every way out, including a later listener failing to open, so TCPAddress does not name
  // a listener that is gone.
  sync::Defer forgetTCP([&] {
    if (!tcp) return;
    std::unique_lock lock(mu_);
    tcpAddress_.clear();
  });
  if (!config_.ListenQUIC.empty()) {
    // The plaintext mode has no certificate to give the QUIC handshake, so this combination fails
    // instead of falling back. A TCP listener opened above is closed by the return.
    if (mode_ != modeAuthenticatedTLS) return std::unexpected(errs::New("quic requires an authenticated TLS endpoint"));
    // The same peer check as over TCP and the pipe, run by QUIC's own
    // handshake.
    auto l = listenQUIC_(config_.ListenQUIC, certPEM_, keyPEM_,
                         ListenerPeerCertFn(certPool_, ListenerCommonNameRule(serverID_, config_.VerifyPeerCommonName)));
    if (!l) return std::unexpected(l.error());
    quic = std::move(*l);
    std::unique_lock lock(mu_);
    quicAddress_ = quic->Address();
  }
  sync::Defer forgetQUIC([&] {
    if (!quic) return;
    std::unique_lock lock(mu_);
    quicAddress_.clear();
  });
  if (!config_.ListenUnix.empty()) {
    // The pipe listener removes what a dead server left at the path and
    // refuses a path that a live server still serves.
    auto l = ListenNamedPipe(config_.ListenUnix);
    if (!l) return std::unexpected(l.error());
    pipe = std::move(*l);
  }

  std::shared_ptr<grpc::TLSContext> tls;
  if (TLS(mode_)) {
    auto t = NewServerTLSConfig(certPool_, certPEM_, keyPEM_, config_.VerifyPeerCommonName);
    if (!t) return std::unexpected(t.error());
    tls = *t;
  }
  grpc::ServerOptions sopts;
  sopts.max_send_message = messageMaxBytes;
  sopts.max_recv_message = messageMaxBytes;
  sopts.keepalive.min_time = connectionMinKeepaliveInterval;
  sopts.keepalive.permit_without_stream = true;
  auto rpc = std::make_shared<grpc::Server>(sopts);
  rpc->Handle(std::string(CreateStreamMethod), [this](grpc::ServerStream& ss) { return handleStream(ss); });

  std::mutex errMu;
  errs::Err firstErr;
  sync::WaitGroup serving;
  auto serve = [&](grpc::Listener* l, std::shared_ptr<grpc::TLSContext> t) {
    // The listener and TLS context are captured by value because the parameters of serve end
    // before the thread does. The rest is captured by reference and lives until serving.Wait has
    // returned.
    serving.Go([&, l, t] {
      auto st = rpc->Serve(*l, t);
      // Only the first error from before Stop is kept; one that comes after stopCh_ has fired is
      // taken as a result of the shutdown. The lock is needed because up to three threads report
      // here.
      if (!st && !stopCh_.Fired()) {
        std::lock_guard lock(errMu);
        if (!firstErr) firstErr = st.error();
      }
    });
  };
  {
    // Every listener is open: dials queue in its backlog from now on.
    std::unique_lock lock(mu_);
    // Set before the event fires, because WaitListening reads the flag as soon as it wakes and
    // would otherwise report a failure.
    listening_ = true;
  }
  listenReady_.Fire();
  if (tcp) serve(tcp.get(), tls);
  if (pipe) serve(pipe.get(), tls);
  // QUIC streams arrive authenticated by the QUIC handshake.
  if (quic) serve(quic.get(), nullptr);
  // This thread is counted in serving as well, so the wait below ends only after Stop, even if the
  // Serve calls have returned earlier.
  serving.Go([this, rpc] {
    stopCh_.Wait();
    rpc->Stop();
  });
  serving.Wait();

  // Comes after serving has ended, so that the wait is for handlers left over from connections
  // that are already being closed.
  drainRecvHandlers();
  if (firstErr) {
    logger_.Error("API server errored", firstErr);
    return std::unexpected(errs::WrapMessage("error listening and serving api server", firstErr));
  }
  return {};
}

void realServer::Stop() {
  {
    std::unique_lock lock(mu_);
    // A second or concurrent call returns at once, without waiting for the first to finish its
    // work.
    if (stopped_) return;
    stopped_ = true;
  }
  // Cancelling runs the callbacks registered on the connections' contexts
  // (those of running handlers too) on this thread; under mu_ one that asks
  // the server anything would deadlock.
  connParentCancel_();
  stopCh_.Fire();
}

void realServer::drainRecvHandlers() {
  // Zero or a negative limit means the default, so the drain cannot be switched off or made
  // endless by configuration.
  const Duration timeout = config_.HandlerDrainTimeout > Duration::zero() ? config_.HandlerDrainTimeout
                                                                          : handlerDrainDefaultTimeout;
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  sync::EventRef timer = clock_->At(clock_->Now() + timeout);
  // Turns the clock's deadline into a cancellation: when the timer fires it cancels ctx, which
  // makes the Wait below fail. With a limit of 3 s and a handler that is stuck, Wait gives up
  // after 3 s on clock_ and only the warning follows; the handler keeps running.
  const uint64_t id = timer->OnFire(cancel);
  auto st = recvHandlerWg_->Wait(ctx);
  // Detaches the callback when the handlers finished before the deadline, so the timer no longer
  // refers to this context.
  timer->RemoveCallback(id);
  cancel();
  if (!st) logger_.Warn("Timed out waiting for in-flight API receive handlers", "timeout", timeout);
}

// Runs for the whole life of one stream, because addStream returns only when the stream is over or
// refused. The gRPC stream is valid just as long, hence the lease is a local of this function.
errs::Status realServer::handleStream(grpc::ServerStream& ss) {
  auto accepted = AcceptServerStream(ss, config_, serverID_);
  if (!accepted) return std::unexpected(accepted.error());
  // Released before this handler returns, whatever happens below.
  std::unique_ptr<ServerStreamLease> lease = std::move(accepted->lease);
  if (auto st = addStream(*accepted); !st) {
    return std::unexpected(
        errs::WrapMessage("failed to add stream to connection", st.error(), "connection_id", accepted->conn_id));
  }
  return {};
}

// Only the stream that creates a connection registers it, has it validated and unregisters it on
// return; a later stream with the same ID and address just joins.
errs::Status realServer::addStream(AcceptedServerStream& a) {
  std::shared_ptr<RealConn> conn;
  std::string streamID;
  bool created = false;
  // The validators run with the stream's context, also once the stream
  // belongs to the connection.
  const sync::Context streamCtx = a.stream->Context();
  {
    std::lock_guard create(connCreateMu_);
    errs::Result<std::shared_ptr<RealConn>> found;
    {
      std::shared_lock lock(mu_);
      found = connWithRemoteAddress(a.conn_id, a.remote_address);
    }
    if (found) {
      conn = *found;
    } else {
      conn = NewConn(connParentCtx_, this, a.conn_id, serverID_, a.remote_endpoint_id, a.remote_address,
                     a.capabilities, a.version, a.metadata, router_);
      auto wg = recvHandlerWg_;
      // Set before the connection has a stream, so no handler can start without being counted for
      // the drain.
      conn->SetHandlerHooks([wg] { wg->Add(1); }, [wg] { wg->Done(); });
      // The stream joins before the connection is published: whoever acts on
      // "connected" at once (a broadcast to the new local client) finds a
      // stream to send on. Its receive loop starts below, after validation.
      streamID = conn->AddStream(std::move(a.stream), a.purpose, nullptr);
      registerConn(a.conn_id, conn, a.credentials);
      created = true;
    }
  }
  // Placed ahead of validation so that a refused connection is withdrawn too: observers then see
  // one connected and one disconnected event for it.
  sync::Defer unregister([&] {
    if (created) unregisterConn(a.conn_id, conn);
  });

  if (created && config_.Validators) {
    // The validators run outside both locks, so they may query the server, and a slow one does not
    // hold up other streams. Null entries are skipped, and the first refusal ends the loop.
    for (const auto& validate : *config_.Validators) {
      if (!validate) continue;
      if (auto st = validate(streamCtx, *conn); !st) {
        conn->Close();
        return std::unexpected(errs::WrapMessage("connection rejected by validator", st.error(), "connection_id",
                                                 a.conn_id, "remote_endpoint_id", a.remote_endpoint_id));
      }
    }
  }
  if (!created) streamID = conn->AddStream(std::move(a.stream), a.purpose, nullptr);
  // Blocks in the receive loop until the stream ends; its result becomes the result of the RPC.
  return conn->StartAndWaitStreamRecv(streamID);
}

// The address has to match as well as the ID. If "agent-1" is connected from port 5001 and a
// stream arrives from port 5002, nothing is found and a second connection is created under the
// same ID.
errs::Result<std::shared_ptr<RealConn>> realServer::connWithRemoteAddress(const ConnID& id,
                                                                         const std::string& address) {
  auto it = conns_.find(id);
  if (it != conns_.end()) {
    for (const auto& c : it->second) {
      if (c->RemoteEndpointAddress() == address) return c;
    }
  }
  return std::unexpected(NewNoConnections("requested_endpoint_id", id));
}

void realServer::registerConn(const ConnID& id, const std::shared_ptr<RealConn>& conn,
                              const std::optional<grpc::PeerCredentials>& credentials) {
  std::unique_lock lock(mu_);
  conns_[id].push_back(conn);
  if (credentials) credentials_[conn.get()] = *credentials;
  // Notified before the lock is released, so events reach the bus in the same order as the
  // registry changes.
  notifyClientStateChange(ConnStateConnected, *conn);
}

void realServer::unregisterConn(const ConnID& id, const std::shared_ptr<RealConn>& conn) {
  logger_.Debug("Remote endpoint disconnected", "connection_id", id);
  std::unique_lock lock(mu_);
  auto it = conns_.find(id);
  if (it != conns_.end()) {
    std::erase(it->second, conn);
    // Drops the ID with its last connection; Connected, Endpoints and Conn rely on there being no
    // empty lists.
    if (it->second.empty()) conns_.erase(it);
  }
  // Done while conn still holds the object: were the entry to outlive it, a new connection
  // allocated at the same address would be given the old client's identity.
  credentials_.erase(conn.get());
  notifyClientStateChange(ConnStateDisconnected, *conn);
}

// Passes on the connection's identifying values, not the connection, so an observer that keeps the
// event does not keep the connection alive.
void realServer::notifyClientStateChange(std::string_view state, const RealConn& conn) {
  auto ev = std::make_shared<ConnStateChangeEvent>();
  ev->State = std::string(state);
  ev->RemoteEndpointID = conn.RemoteEndpointID();
  ev->RemoteEndpointAddresses = {conn.RemoteEndpointAddress()};
  ev->ConnectionID = conn.ConnectionID();
  ev->Metadata = conn.Metadata();
  events_->Notify(std::move(ev));
}

}  // namespace

// The server's ID is not configured but read from its own certificate: one issued to "agent-1"
// gives a server named "agent-1". The trust pool, the key pair and the name are loaded in that
// order, and the first failure is returned before a server exists.
errs::Result<std::unique_ptr<Server>> NewServer(const Config& config, ServerOptions options) {
  auto pool = LoadCertPool(config.CASet, config.CADirectory);
  if (!pool) return std::unexpected(pool.error());
  auto kp = LoadKeyPair(config.CertFile, config.KeyFile);
  if (!kp) return std::unexpected(kp.error());
  auto cn = CommonNameOf(kp->leaf_der);
  if (!cn) return std::unexpected(cn.error());
  return std::unique_ptr<Server>(new realServer(config, modeAuthenticatedTLS, *cn, std::move(kp->cert_pem),
                                                std::move(kp->key_pem), *pool, options));
}

// With no certificate to read a name from, the caller supplies the ID. The null pool and empty PEM
// strings are not used in this mode, as ListenAndServe skips the TLS setup and refuses ListenQUIC.
errs::Result<std::unique_ptr<Server>> NewPlaintextServer(const Config& config, EndpointID server_id,
                                                         ServerOptions options) {
  return std::unique_ptr<Server>(
      new realServer(config, modeUnauthenticatedPlaintext, std::move(server_id), "", "", nullptr, options));
}

}  // namespace kelvo::common::api
