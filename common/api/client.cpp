/*
 * Runs the client end of an API connection: it loads the client's key pair, dials a server, opens
 * the streams and publishes each change of state. A blocking dial makes one attempt through
 * dialOnce(), while a background dial runs dialLoop(), which repeats dialOnce() over the addresses
 * with back-off. Both start with reset(), which closes the old connection, cancels the previous
 * dial's context and hands out a new one. Connection, state, target and waiters are shared under
 * mu_, and a dial checks its context under that lock before it touches them. Stop() resets and
 * then waits for the background tasks.
 */
#include "common/api/client.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "common/api/pipe.h"
#include "common/api/router.h"
#include "common/api/stream.h"
#include "common/api/trust.h"
#include "common/os/datafile.h"
#include "common/slog/slog.h"
#include "common/sync/sync.h"
#include "common/util/random.h"

namespace kelvo::common::api {

namespace {

// Through the data folder's gate: an identity another account could have
// written is not the endpoint's, and a pipe in its place does not hold the
// connection's set-up. OpenSSL gets the bytes, never the path.
errs::Result<std::string> readFile(const std::string& path) { return os::ReadDataFile(path); }

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

using pkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// An encrypted key keeps its own error, so callers can tell it apart; other read failures become
// the one message about missing PEM data. On success the returned pointer owns the key and frees
// it.
errs::Result<pkeyPtr> readKey(std::string_view key) {
  // Never asks for a passphrase on the terminal: an encrypted key fails.
  auto read = grpc::ReadPrivateKey(key);
  if (!read) {
    return std::unexpected(errs::Is(read.error(), grpc::ErrKeyEncrypted())
                               ? read.error()
                               : errs::Plain("tls: failed to find any PEM data in key input"));
  }
  return pkeyPtr(*read, EVP_PKEY_free);
}

}  // namespace

namespace {

// The DER encoding of pem's leaf (its first certificate) when key_pem holds
// that certificate's private key.
errs::Result<std::string> leafOfPair(std::string_view cert_pem, std::string_view key_pem) {
  // The memory BIO reads cert_pem in place without copying, so the text must stay valid until the
  // leaf has been parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                               BIO_free);
  // One read takes the first certificate, which has to be the leaf. Certificates after it stay in
  // the PEM text but play no part in the match with the key.
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  if (!leaf) return std::unexpected(errs::Plain("tls: failed to find any PEM data in certificate input"));
  auto pkey = readKey(key_pem);
  if (!pkey) return std::unexpected(pkey.error());
  if (X509_check_private_key(leaf.get(), pkey->get()) != 1) {
    return std::unexpected(errs::Plain("tls: private key does not match public key"));
  }
  // i2d_X509 is called twice: with a null output it returns the length, and the second call writes
  // the bytes. The second call also moves the pointer it is given past the end, which is why p is
  // a separate variable and der.data() is not passed directly.
  int n = i2d_X509(leaf.get(), nullptr);
  if (n <= 0) return std::unexpected(errs::Plain("tls: cannot encode certificate"));
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(leaf.get(), &p);
  return der;
}

}  // namespace

// Fails on the first problem in the order certificate file, key file, match of the two. The PEM
// texts are moved into the result only after leafOfPair() has finished with its views of them; the
// leaf's DER comes along so that init() can read the common name without parsing the PEM again.
errs::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert = readFile(cert_file);
  if (!cert) return std::unexpected(cert.error());
  auto key = readFile(key_file);
  if (!key) return std::unexpected(key.error());
  auto der = leafOfPair(*cert, *key);
  if (!der) return std::unexpected(der.error());
  return KeyPair{std::move(*cert), std::move(*key), std::move(*der)};
}

// Applies the same checks as LoadKeyPair() to texts already in memory and throws the DER encoding
// away.
errs::Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  if (auto der = leafOfPair(cert_pem, key_pem); !der) return std::unexpected(der.error());
  return {};
}

// Answers only whether the key can be read without a passphrase; no certificate is compared with
// it.
errs::Status CheckPrivateKey(std::string_view key_pem) {
  auto pkey = readKey(key_pem);
  if (!pkey) return std::unexpected(pkey.error());
  return {};
}

namespace {

// The dial's transport, which keeps the peer's alert about our certificate
// when it comes with a read (TLS 1.3 sends it after the client's part of
// the handshake): the wire layer above reports only a broken connection,
// and the alert is what the dial failed with.
class refusalWatch final : public grpc::ByteStream {
 public:
  // Shared between the stream, which is moved into the gRPC connection, and dialOnce(), which
  // reads it when it reports a failure. The two may be on different threads, hence the mutex.
  struct Seen {
    std::mutex mu;
    errs::Err refusal;
  };
  refusalWatch(std::unique_ptr<grpc::ByteStream> inner, std::shared_ptr<Seen> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}
  errs::Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_->Read(buf, n);
    if (!r && (errs::Is(r.error(), grpc::ErrPeerCertificateExpired()) ||
               errs::Is(r.error(), grpc::ErrPeerBadCertificate()))) {
      std::lock_guard lock(seen_->mu);
      // The first alert is kept, as errors after it are consequences. The read still returns its
      // own error unchanged, so the wire layer behaves as it would without this wrapper.
      if (!seen_->refusal) seen_->refusal = r.error();
    }
    return r;
  }
  errs::Status Write(const char* buf, size_t n) override { return inner_->Write(buf, n); }
  void Close() override { inner_->Close(); }
  grpc::PeerInfo Peer() const override { return inner_->Peer(); }

 private:
  std::unique_ptr<grpc::ByteStream> inner_;
  std::shared_ptr<Seen> seen_;
};

// The client keeps one target and at most one live connection at a time. Background tasks hold a
// plain pointer to the client, so it must not go away before dialWg_ has drained; the destructor
// sees to that through Stop().
class realClient final : public Client {
 public:
  realClient(const Config& config, Mode mode, util::TimeProvider* clock) : mode_(mode), config_(config) {
    // A given clock is borrowed, not owned, and must outlive the client. Null selects the system
    // clock.
    clock_ = clock ? clock : &util::SystemTime();
  }
  ~realClient() override {
    // init() sets events_ after its last step that can fail, so a null events_ marks a client that
    // was never completed. Stop() on such a client would publish through the null bus.
    if (events_) Stop();  // a client whose construction failed runs nothing
  }

  errs::Status init();

  // The caller gets shared ownership, so the object stays valid even if a reset closes and drops
  // it a moment later. Without a live connection the result is an error, never a null pointer.
  errs::Result<std::shared_ptr<api::Conn>> Conn() const override {
    std::shared_lock lock(mu_);
    if (!conn_) return std::unexpected(NewNoConnections());
    return std::shared_ptr<api::Conn>(conn_);
  }
  // A snapshot only: the connection can be gone by the time the caller acts on the answer.
  bool Connected() const override { return Conn().has_value(); }

  errs::Status Dial(const EndpointID& endpoint_id, const std::string& address) override {
    return DialWithOptions(endpoint_id, {WithAddresses({address})});
  }
  errs::Status DialWithOptions(const EndpointID& endpoint_id, const std::vector<DialOption>& opts) override {
    return DialCtx(sync::Context::Background(), endpoint_id, opts);
  }
  errs::Status DialCtx(const sync::Context& ctx, const EndpointID& endpoint_id,
                       const std::vector<DialOption>& opts) override;
  void DialBackground(const EndpointID& endpoint_id, std::vector<std::string> addresses) override {
    DialBackgroundWithOptions(endpoint_id, {WithAddresses(std::move(addresses))});
  }
  void DialBackgroundWithOptions(const EndpointID& endpoint_id, const std::vector<DialOption>& opts) override;
  errs::Status DialBackgroundAndWait(Duration max_wait, const EndpointID& endpoint_id,
                                     std::vector<std::string> addresses) override {
    return DialBackgroundAndWaitWithOptions(max_wait, endpoint_id, {WithAddresses(std::move(addresses))});
  }
  errs::Status DialBackgroundAndWaitWithOptions(Duration max_wait, const EndpointID& endpoint_id,
                                                const std::vector<DialOption>& opts) override {
    return DialBackgroundAndWaitCtx(sync::Context::Background(), max_wait, endpoint_id, opts);
  }
  errs::Status DialBackgroundAndWaitCtx(const sync::Context& ctx, Duration max_wait, const EndpointID& endpoint_id,
                                        const std::vector<DialOption>& opts) override;

  // Handlers are registered on the client's router and not on a connection. dialOnce() gives that
  // same router to each new connection, so registrations survive a reconnect.
  void Handle(const google::protobuf::Message& prototype, LegacyHandlerFunc handler, LegacyAuthFunc auth) override {
    router_->AddLegacy(prototype, std::move(handler), std::move(auth));
  }
  void HandleCtx(const google::protobuf::Message& prototype, HandlerFunc handler, AuthFunc auth) override {
    router_->Add(prototype, std::move(handler), std::move(auth));
  }
  EndpointID ID() const override { return clientID_; }
  void Observe(const event::Event& prototype, event::Notifier observer) override {
    events_->Observe(prototype, std::move(observer));
  }

  errs::Status Request(const google::protobuf::Message& request, google::protobuf::Message& response,
                       const std::vector<RequestOption>& opts) override {
    // Passes a way to look up the connection instead of a connection, so that a retry can find the
    // one made by a reconnect in the meantime.
    return RequestWithRetry([this] { return Conn(); }, logger_, request, response, opts);
  }
  errs::Status RequestCtx(const sync::Context& ctx, const google::protobuf::Message& request,
                          google::protobuf::Message& response, const std::vector<RequestOption>& opts) override {
    std::vector<RequestOption> all{WithContext(ctx)};
    all.insert(all.end(), opts.begin(), opts.end());
    return Request(request, response, all);
  }
  // Unlike Request(), this makes no further try: without a live connection it fails at once.
  errs::Status Send(const google::protobuf::Message& msg) override {
    auto c = Conn();
    if (!c) return std::unexpected(errs::WrapMessage("cannot send message", c.error()));
    return (*c)->Send(msg);
  }

  // The reset must come first. It closes the connection and cancels the dial context, which is
  // what lets the dial loop and the receiver tasks end; waiting before that could last as long as
  // the server stays reachable.
  void Stop() override {
    reset("", {});
    dialWg_.Wait();
  }

 private:
  // A connection made by one dial attempt, with the event that fires once
  // its receiver task has finished with it.
  struct dialed {
    std::shared_ptr<RealConn> conn;
    std::shared_ptr<sync::Event> receiverDone;
  };

  sync::Context reset(const EndpointID& endpoint_id, const std::vector<std::string>& addresses);
  bool shouldRedial(const EndpointID& endpoint_id, const std::vector<std::string>& addresses) const;
  // Sets conn and state and publishes, unless dial_ctx is over (a dial that
  // lost the race against a reset must not touch the new target's state).
  // Returns whether it did.
  bool setConnAndNotifyStateListeners(const sync::Context& dial_ctx, std::shared_ptr<RealConn> conn,
                                      std::string_view state, const EndpointID& endpoint_id,
                                      const std::vector<std::string>& addresses, const errs::Err& cause = nullptr);
  // Under the write lock.
  void notifyStateListeners(std::string_view state, const EndpointID& endpoint_id,
                            const std::vector<std::string>& addresses, const errs::Err& cause = nullptr);
  errs::Result<dialed> dialOnce(const sync::Context& dial_ctx, const EndpointID& endpoint_id,
                                const std::string& address, const DialOptions& opts);
  errs::Result<std::unique_ptr<grpc::ByteStream>> openTransport(const sync::Context& ctx, const std::string& address,
                                                                const std::shared_ptr<grpc::TLSContext>& tls,
                                                                const DialOptions& opts);
  void dialLoop(const sync::Context& dial_ctx, const EndpointID& endpoint_id, const DialOptions& opts);

  Mode mode_;
  // The common name of the client certificate, or empty in the modes that present none.
  EndpointID clientID_;
  std::string certPEM_, keyPEM_;
  CertPoolPtr trustedCertPool_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<RealConn> conn_;
  std::string state_;
  // Cancels the context handed out by the latest reset(), and with it the dial and any connection
  // made under it.
  sync::CancelFunc dialCancel_;
  // The target of the latest reset(), which shouldRedial() compares with a new request.
  EndpointID serverID_;
  std::vector<std::string> serverAddresses_;
  Config config_;
  slog::Logger logger_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<event::Bus> events_;
  // Counts the background dial loops and, for each connection, one task that receives and one that
  // closes the gRPC connection.
  sync::WaitGroup dialWg_;
  util::TimeProvider* clock_;
  // Fired (and dropped) whenever a connection goes live; DialBackgroundAndWait
  // waits on them. Guarded by mu_.
  std::vector<std::shared_ptr<sync::Event>> connWaiters_;
};

errs::Status realClient::init() {
  if (TLS(mode_)) {
    auto pool = LoadCertPool(config_.CASet, config_.CADirectory);
    if (!pool) return std::unexpected(pool.error());
    trustedCertPool_ = *pool;
  }
  // Only the authenticated mode needs a key pair. Its common name becomes the client's ID, which
  // is also logged and passed to NewConn().
  if (mode_ == modeAuthenticatedTLS) {
    auto kp = LoadKeyPair(config_.CertFile, config_.KeyFile);
    if (!kp) return std::unexpected(errs::WrapMessage("cannot load client certificate", kp.error()));
    auto cn = CommonNameOf(kp->leaf_der);
    if (!cn) return std::unexpected(errs::WrapMessage("cannot parse client certificate", cn.error()));
    clientID_ = *cn;
    certPEM_ = std::move(kp->cert_pem);
    keyPEM_ = std::move(kp->key_pem);
  }
  events_ = config_.Events ? config_.Events : event::NewBus();
  router_ = NewRouter();
  logger_ = slog::With("tag", "api", "endpoint_id", clientID_);
  state_ = std::string(ConnStateDisconnected);
  // Comes last because reset() logs and publishes, so it needs logger_ and events_. It also
  // installs the first cancel function.
  reset("", {});
  return {};
}

// Makes the given target the current one and returns the context its dial must use. An empty ID
// with no addresses means no target, as at start-up and in Stop().
sync::Context realClient::reset(const EndpointID& endpoint_id, const std::vector<std::string>& addresses) {
  std::unique_lock lock(mu_);
  state_ = std::string(ConnStateDisconnected);
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
  // Cancelled while mu_ is held. A dial tests its context under the same lock before it changes
  // conn_ or state_, so once this lock is released the old dial can no longer overwrite the new
  // target's state.
  if (dialCancel_) dialCancel_();
  // Not derived from any caller's context: the loop outlives the call.
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  dialCancel_ = cancel;
  serverID_ = endpoint_id;
  serverAddresses_ = addresses;
  notifyStateListeners(ConnStateDisconnected, endpoint_id, addresses);
  return ctx;
}

// Decides whether a background dial has to start over. The addresses are compared as sorted
// copies, so {"a", "b"} and {"b", "a"} are the same target and a loop already running for it is
// left alone. With the same ID but different addresses the answer depends on the connection: live
// means stay, none means redial.
bool realClient::shouldRedial(const EndpointID& endpoint_id, const std::vector<std::string>& addresses) const {
  std::shared_lock lock(mu_);
  if (endpoint_id != serverID_) return true;
  std::vector<std::string> a = addresses, b = serverAddresses_;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a == b) return false;
  // Other addresses: a live connection stays and the new ones are not adopted.
  return conn_ == nullptr;
}

bool realClient::setConnAndNotifyStateListeners(const sync::Context& dial_ctx, std::shared_ptr<RealConn> conn,
                                                std::string_view state, const EndpointID& endpoint_id,
                                                const std::vector<std::string>& addresses, const errs::Err& cause) {
  std::unique_lock lock(mu_);
  // Tested under mu_, the lock under which reset() cancels. Testing before locking would leave a
  // gap in which a reset could slip in and have its state overwritten.
  if (dial_ctx.Done()) return false;
  conn_ = std::move(conn);
  state_ = std::string(state);
  notifyStateListeners(state, endpoint_id, addresses, cause);
  // States without a connection, such as connecting or waiting to reconnect, leave the waiters
  // queued.
  if (conn_) {
    for (auto& w : connWaiters_) w->Fire();
    connWaiters_.clear();
  }
  return true;
}

// Because the caller holds mu_, events are handed to the bus in the order in which the states were
// set. Only a successful connection is logged at info level, as the other states repeat while a
// server is away.
void realClient::notifyStateListeners(std::string_view state, const EndpointID& endpoint_id,
                                      const std::vector<std::string>& addresses, const errs::Err& cause) {
  if (state == ConnStateConnected) {
    logger_.Info("Connected to server", "new_state", std::string(state), "remote_endpoint_id", endpoint_id,
                 "remote_endpoint_addresses", addresses);
  } else {
    logger_.Debug("Connection state changed", "new_state", std::string(state), "remote_endpoint_id", endpoint_id,
                  "remote_endpoint_addresses", addresses);
  }
  auto ev = std::make_shared<ConnStateChangeEvent>();
  ev->State = std::string(state);
  ev->RemoteEndpointID = endpoint_id;
  ev->RemoteEndpointAddresses = addresses;
  ev->Cause = cause;
  events_->Notify(std::move(ev));
}

// Makes a single attempt on the first address; further addresses are not tried and nothing
// reconnects later.
errs::Status realClient::DialCtx(const sync::Context& ctx, const EndpointID& endpoint_id,
                                 const std::vector<DialOption>& opts) {
  logger_.Info("Dialing with options", "remote_endpoint_id", endpoint_id);
  DialOptions o = NewDialOptions(opts);
  // The reset precedes the address check, so even a dial without addresses ends the previous
  // connection and leaves the client disconnected.
  sync::Context dialCtx = reset(endpoint_id, o.Addresses);
  if (o.Addresses.empty()) {
    return std::unexpected(errs::WrapMessage("cannot apply dial options", errs::New("no addresses provided")));
  }
  // The caller's end reaches the attempt only: once it is over the
  // connection lives with the dial's own context, as after any dial.
  auto [attemptCtx, cancelAttempt] = sync::WithCancel(dialCtx);
  const auto watch = ctx.OnDone(cancelAttempt);
  auto d = dialOnce(attemptCtx, endpoint_id, o.Addresses.front(), o);
  // Unhooked as soon as the attempt is over. The connection is bound to attemptCtx, so a caller's
  // context that ended later would otherwise take a working connection down with it. For the same
  // reason cancelAttempt() is called only on failure.
  ctx.RemoveOnDone(watch);
  if (!d) {
    cancelAttempt();
    // When the caller's context is over, its error is reported instead of the dial error that the
    // cancellation provoked.
    if (ctx.Done()) return std::unexpected(errs::Wrap(ctx.Err(), "remote_endpoint_id", endpoint_id));
    return std::unexpected(d.error());
  }
  return {};
}

void realClient::DialBackgroundWithOptions(const EndpointID& endpoint_id, const std::vector<DialOption>& opts) {
  DialOptions o = NewDialOptions(opts);
  if (o.Addresses.empty()) {
    logger_.Error("Cannot apply dial options", errs::New("no addresses provided"));
    return;
  }
  // Only ID and addresses are compared. A call that changes nothing but streams, usage or metadata
  // for the current target therefore starts no new dial.
  if (!shouldRedial(endpoint_id, o.Addresses)) return;
  logger_.Info("Dialing in background with options", "remote_endpoint_id", endpoint_id);
  sync::Context ctx = reset(endpoint_id, o.Addresses);
  // Context, ID and options are captured by value because the loop runs on after this call has
  // returned. Going through dialWg_ lets Stop() wait for it.
  dialWg_.Go([this, ctx, endpoint_id, o] { dialLoop(ctx, endpoint_id, o); });
}

errs::Status realClient::DialBackgroundAndWaitCtx(const sync::Context& ctx, Duration max_wait,
                                                  const EndpointID& endpoint_id, const std::vector<DialOption>& opts) {
  // If the target is already being dialed or connected, this starts nothing, and the wait below is
  // met by the existing loop or connection.
  DialBackgroundWithOptions(endpoint_id, opts);
  // Rather than polling every connectionCheckInterval, wake up as soon as a
  // connection goes live; the outcome is the same.
  sync::EventRef timer = clock_->At(clock_->Now() + max_wait);
  for (;;) {
    // A new event for each pass, since a fired one cannot serve again: a connection may go live
    // and be lost before this thread gets the lock, and then the wait has to start over.
    auto live = std::make_shared<sync::Event>();
    {
      std::unique_lock lock(mu_);
      // Looked at before the timer, so a connection that arrives together with the deadline still
      // counts as success. The waiter is added under this same lock, so no connection can go live
      // unnoticed between the check and the wait.
      if (conn_) return {};
      if (timer->Fired()) break;
      if (ctx.Done()) return std::unexpected(ctx.Err());
      connWaiters_.push_back(live);
    }
    const sync::Event* events[] = {live.get(), timer.get(), &ctx.DoneEvent()};
    sync::WaitAny(events);
    // A waiter that fired was already dropped by whoever fired it. One that did not must be
    // removed here, or it would stay in the list after this call. If it fires just before the lock
    // is taken, the erase finds nothing and the next pass sees the connection.
    if (!live->Fired()) {
      std::unique_lock lock(mu_);
      std::erase(connWaiters_, live);
    }
  }
  DialOptions o = NewDialOptions(opts);
  // The time-out ends only the wait; the background dial keeps trying.
  return std::unexpected(errs::New("timed out waiting for connection", "remote_endpoint_id", endpoint_id,
                                   "remote_endpoint_addresses", o.Addresses));
}

errs::Result<std::unique_ptr<grpc::ByteStream>> realClient::openTransport(
    const sync::Context& ctx, const std::string& address, const std::shared_ptr<grpc::TLSContext>& tls,
    const DialOptions& opts) {
  errs::Result<std::unique_ptr<grpc::ByteStream>> raw;
  // A dialer from the options takes precedence, even for a pipe address. It also receives the TLS
  // set-up, since it may authenticate the stream itself.
  if (opts.Dialer) {
    raw = opts.Dialer(tls)(ctx, address);
  } else if (IsPipeAddress(address)) {
    raw = DialNamedPipe(ctx, address, *clock_);
  } else {
    raw = grpc::DialTCP(ctx, address);
  }
  if (!raw) return std::unexpected(raw.error());
  // A stream that arrives authenticated (a QUIC stream) runs no second
  // handshake.
  if (!tls || (*raw)->Peer().secure) return raw;
  // The handshake runs under the same context as the connect, so both share the one time limit
  // that dialOnce() sets.
  return tls->Handshake(ctx, std::move(*raw));
}

// Makes one connection to one address: transport, streams, receiver tasks, and last the publishing
// of the connected state. It returns as soon as the connection is live, while the receiver goes on
// in the background. The connection is bound to dial_ctx for its whole life, not just for the
// dial.
errs::Result<realClient::dialed> realClient::dialOnce(const sync::Context& dial_ctx, const EndpointID& endpoint_id,
                                                      const std::string& address, const DialOptions& opts) {
  const slog::Logger dialLog =
      logger_.With("remote_endpoint_id", endpoint_id, "remote_endpoint_address", address, "dialer", opts.DialerName);
  auto refusal = std::make_shared<refusalWatch::Seen>();
  std::shared_ptr<grpc::ClientConn> cc;
  // Builds the error for a failed attempt and prefers a recorded certificate alert. If the server
  // turns down an expired certificate and a write then fails with a broken connection, the caller
  // sees the expiry.
  auto failed = [&](const errs::Err& err) {
    errs::Err cause = err;
    {
      std::lock_guard lock(refusal->mu);
      if (refusal->refusal) cause = refusal->refusal;
    }
    return std::unexpected(errs::Wrap(cause, "remote_endpoint_id", endpoint_id, "remote_endpoint_address", address,
                                      "dialer", opts.DialerName));
  };
  if (opts.Streams.empty()) return std::unexpected(errs::New("no streams provided"));
  dialLog.Debug("Connecting to endpoint");
  // Clears conn_ and names just the address being tried. The result can be ignored, because a dial
  // that is already cancelled is stopped by the check under mu_ further down.
  setConnAndNotifyStateListeners(dial_ctx, nullptr, ConnStateConnecting, endpoint_id, {address});

  std::shared_ptr<grpc::TLSContext> tls;
  if (TLS(mode_)) {
    // Outside the authenticated mode the certificate and key are passed empty, so the client
    // presents none. The endpoint ID goes in as well as the address's server name.
    auto t = NewTLSConfig(trustedCertPool_, mode_ == modeAuthenticatedTLS ? certPEM_ : "",
                          mode_ == modeAuthenticatedTLS ? keyPEM_ : "", endpoint_id, dialLog, ServerNameOf(address));
    if (!t) return failed(t.error());
    tls = *t;
  }
  grpc::ClientOptions copts;
  copts.max_recv_message = messageMaxBytes;
  copts.max_send_message = messageMaxBytes;
  copts.compressor = config_.CompressorName;
  copts.keepalive = {.time = connectionKeepaliveInterval,
                     .timeout = connectionKeepaliveTimeout,
                     .permit_without_stream = true};
  // A pipe address is a path and not a host name, so a fixed authority stands in for it.
  copts.authority = IsPipeAddress(address) ? "localhost" : address;

  {
    // The wire layer never reconnects on its own; the dial loop does.
    auto [connectCtx, cancelConnect] = sync::WithTimeout(dial_ctx, connectionTimeout);
    auto stream = openTransport(connectCtx, address, tls, opts);
    cancelConnect();
    if (!stream) return failed(stream.error());
    cc = grpc::ClientConn::New(std::make_unique<refusalWatch>(std::move(*stream), refusal), std::move(copts));
  }

  std::shared_ptr<RealConn> conn;
  // Runs on every return until it is dismissed. It must come after cc has been set, because it
  // uses cc without a check; conn may still be null when the first stream fails to open.
  sync::Defer closeOnFailure([&] {
    dialLog.Debug("Connection failed, closing gRPC connection");
    if (conn) conn->Close();
    cc->Close();
  });
  // A usage given for this dial wins over the configured one, even if it is an empty string.
  const std::string usage = opts.Usage.value_or(config_.Usage);
  // The header wait is the wire's own time-out and runs on the system clock,
  // like the connect time-out.
  StreamOpenOptions sopts{.clock = &util::SystemTime()};
  bool first = true;
  // Opens Count streams for each request, in order. Counts of 1 and 2 make three calls, with first
  // true only for the first of them; a Count of 0 opens nothing.
  for (const auto& req : opts.Streams) {
    for (uint32_t i = 0; i < req.Count; ++i) {
      auto opened = OpenClientStream(dial_ctx, *cc, config_, mode_, usage, opts.Metadata, req.Purpose, first, sopts);
      if (!opened) {
        // The peer's alert about our certificate may be what made a write
        // fail first: the connection's reader has taken it once the
        // connection is closed.
        cc->Close();
        return failed(opened.error());
      }
      // The answer to the first stream supplies the connection's ID, the peer's ID, address,
      // capabilities and version. Later streams only join the connection.
      if (first) {
        // The connection ends with the dial context too, so nothing made
        // under a cancelled dial outlives it.
        conn = NewConn(dial_ctx, nullptr, opened->conn_id, clientID_, opened->remote_endpoint_id,
                       opened->remote_address, opened->capabilities, opened->version, std::nullopt, router_);
        first = false;
      }
      conn->AddStream(std::move(opened->stream), req.Purpose, req.Limiter);
    }
  }

  // Stream requests that all ask for no stream open nothing.
  if (!conn) return failed(errs::New("no streams provided"));

  auto receiverDone = std::make_shared<sync::Event>();
  // Ties the gRPC connection to the connection's context: when that ends, for whatever reason, cc
  // is closed. The captured shared pointers keep both alive until then.
  dialWg_.Go([conn, cc, dialLog] {
    conn->Context().Wait();
    cc->Close();
    dialLog.Debug("Underlying gRPC connection closed");
  });
  dialWg_.Go([this, conn, receiverDone, endpoint_id, address, dialLog] {
    auto st = conn->StartAndWaitRecv();
    if (!st) {
      // A cancelled connection is the normal outcome of a reset or a stop, so it is not logged as
      // a warning.
      if (IsCanceled(st.error())) {
        dialLog.Debug("Connection canceled", st.error());
      } else {
        dialLog.Warn("Connection failed", st.error());
      }
    }
    {
      // After a reset the live connection is another one (or none) and
      // nothing is left to do; otherwise this one is over, however its
      // streams ended.
      std::unique_lock lock(mu_);
      if (conn_ == conn) {
        conn->Close();
        conn_.reset();
        state_ = std::string(ConnStateDisconnected);
        notifyStateListeners(ConnStateDisconnected, endpoint_id, {address});
      }
    }
    // Fired after mu_ is released and on both outcomes of the check above, so dialLoop() never
    // goes on to its next step before this connection's state has been settled.
    receiverDone->Fire();
  });

  {
    std::unique_lock lock(mu_);
    if (dial_ctx.Done()) return failed(dial_ctx.Err());
    // The receiver was started above and may already be finished. It then found that conn_ was not
    // yet this connection and cleared nothing, so publishing a closed connection here would leave
    // it in conn_ with no task left to remove it.
    if (conn->IsClosed()) return failed(errs::WrapMessage("connection closed while dialing", ErrConnectionClosed()));
    conn_ = conn;
    state_ = std::string(ConnStateConnected);
    notifyStateListeners(ConnStateConnected, endpoint_id, {address});
    for (auto& w : connWaiters_) w->Fire();
    connWaiters_.clear();
  }
  // From here on the connection belongs to conn_ and its tasks, and returning must no longer close
  // it.
  closeOnFailure.Dismiss();
  return dialed{conn, receiverDone};
}

// Keeps one target connected until dial_ctx ends. Each pass tries the addresses in order until one
// connects, stays with that connection until it breaks, then waits and begins again with the first
// address.
void realClient::dialLoop(const sync::Context& dial_ctx, const EndpointID& endpoint_id, const DialOptions& opts) {
  logger_.Debug("Entering dial loop", "remote_endpoint_id", endpoint_id, "remote_endpoint_addresses", opts.Addresses);
  sync::Defer exit([this] { logger_.Debug("Exiting dial loop"); });
  // A missing list and an empty one both select the default back-off table.
  const std::vector<int>& table = config_.ReconnectBackoffSeconds && !config_.ReconnectBackoffSeconds->empty()
                                      ? *config_.ReconnectBackoffSeconds
                                      : DefaultReconnectBackoffSeconds();
  size_t attempt = 0;
  for (;;) {
    const auto passStart = clock_->Now();
    errs::Err lastFailure;
    for (const auto& address : opts.Addresses) {
      if (dial_ctx.Done()) return;
      logger_.Debug("Connecting to server", "address", address);
      auto d = dialOnce(dial_ctx, endpoint_id, address, opts);
      if (!d) {
        logger_.Info("Connecting to server failed", d.error(), "address", address);
        lastFailure = d.error();
        continue;
      }
      // Forgets failures of earlier addresses in this pass, so the waiting event after a broken
      // connection carries no cause. It carries one only if no address could be reached.
      lastFailure = nullptr;
      logger_.Debug("Connection established", "address", address);
      // The receiver has published "disconnected" by the time this fires.
      const sync::Event* events[] = {&dial_ctx.DoneEvent(), d->receiverDone.get()};
      sync::WaitAny(events);
      if (dial_ctx.Done()) return;
      logger_.Debug("Connection broken");
      break;
    }
    if (dial_ctx.Done()) return;
    setConnAndNotifyStateListeners(dial_ctx, nullptr, ConnStateWaitingToReconnect, endpoint_id, opts.Addresses,
                                   lastFailure);
    Duration wait;
    // The time is taken over the whole pass, including addresses that failed first. Short passes
    // use attempt 0, then 1, then 2 in the back-off table. A long pass sets attempt back to 0 and
    // waits a randomized base time; the increment below then makes the next short pass use attempt
    // 1.
    if (clock_->Since(passStart) > connectionSucceededIfConnectedLongerThan) {
      attempt = 0;
      wait = util::RandomizeDuration(std::chrono::seconds(connectionResetReconnectBaseSeconds), 1.0);
    } else {
      wait = util::NextBackoffWaitTime(table, 0.3, attempt);
    }
    logger_.Warn("Waiting to reconnect", "wait_seconds", seconds(wait));
    // Returns early with false when dial_ctx ends, so a reset or stop does not sit out the
    // back-off.
    if (!util::SleepCtx(*clock_, dial_ctx, wait)) return;
    ++attempt;
  }
}

// Set-up is split from the constructor so that its errors can be returned. If init() fails, the
// half-built client is destroyed here without a call to Stop().
errs::Result<std::unique_ptr<Client>> newClient(const Config& config, Mode mode, const ClientOptions& options) {
  auto c = std::make_unique<realClient>(config, mode, options.clock);
  if (auto st = c->init(); !st) return std::unexpected(st.error());
  return std::unique_ptr<Client>(std::move(c));
}

}  // namespace

// Needs CertFile and KeyFile in the configuration, and fails if they cannot be read, do not match
// or yield no common name.
errs::Result<std::unique_ptr<Client>> NewClient(const Config& config, ClientOptions options) {
  return newClient(config, modeAuthenticatedTLS, options);
}
// Loads the trust pool but presents no certificate, so ID() is empty.
errs::Result<std::unique_ptr<Client>> NewUnauthenticatedClient(const Config& config, ClientOptions options) {
  return newClient(config, modeUnauthenticatedTLS, options);
}
// Reads no certificate files at all, and ID() is empty here too.
errs::Result<std::unique_ptr<Client>> NewPlaintextClient(const Config& config, ClientOptions options) {
  return newClient(config, modeUnauthenticatedPlaintext, options);
}

}  // namespace kelvo::common::api
