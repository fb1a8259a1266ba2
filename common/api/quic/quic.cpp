/*
 * Joins the QUIC endpoint to the interfaces of quic.h. On the listening side one thread takes
 * connections from the endpoint and starts a further thread for each, and those threads feed their
 * streams into a single slot that Accept empties. One cancellable context ends all of these waits;
 * Shutdown cancels it first, then closes the connections, stops the endpoint, closes the socket
 * and joins the threads. On the dialling side a connection is paired with the endpoint made for
 * it, and both go down together.
 */
#include "common/api/quic/quic.h"

#include <atomic>
#include <mutex>
#include <set>

#include "common/api/quic/endpoint.h"
#include "common/api/quic/udp.h"
#include "common/slog/slog.h"
#include "common/sync/sync.h"
#include "common/util/tx.h"

namespace kelvo::common::api::quic {
namespace {

using detail::Conn;
using detail::Endpoint;

// Allocated once and never freed, so the reference stays valid even while static objects are
// destroyed at exit.
const errs::Err& ErrListenerClosed() {
  static const errs::Err& e = *new errs::Err(errs::Plain("use of closed network connection"));
  return e;
}

// An empty list, or one of empty errors only, gives an empty error, which the callers read as
// success. A lone entry comes back as it is, without a Join.
errs::Err JoinAll(const std::vector<errs::Err>& list) {
  errs::Err out;
  for (const auto& e : list) out = out ? errs::Join({out, e}) : e;
  return out;
}

class ListenerImpl final : public Listener {
 public:
  // Members are initialised in declaration order, so ep_ must stay declared before address_: by
  // then ep has been moved from and only ep_ can be asked.
  explicit ListenerImpl(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)), address_(ep_->LocalAddress()) {
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    logger_ = slog::With("tag", "api", "listen_quic", address_);
  }
  ~ListenerImpl() override { (void)Shutdown(); }

  void Start() {
    wg_.Go([this] { AcceptConns(); });
  }

  // The wait fails once ctx_ has ended, be it through Shutdown or because AcceptConns gave up on
  // an endpoint error; callers get the same error for both.
  errs::Result<std::unique_ptr<grpc::ByteStream>> Accept() override {
    auto s = conn_queue_.Receive(ctx_);
    if (!s) return std::unexpected(ErrListenerClosed());
    return std::move(*s);
  }

  void Close() override { (void)Shutdown(); }

  std::string Address() const override { return address_; }

  errs::Status Shutdown() override {
    // Lets exactly one caller through. A later or simultaneous call returns success at once,
    // without waiting for the teardown.
    if (closed_.exchange(true)) return {};
    std::set<std::shared_ptr<Conn>> conns;
    {
      // AcceptConns tests closing_ and inserts under this same lock, so a connection is either in
      // the set taken here or closed by AcceptConns itself. Taking the set out also lets the
      // closing run without mu_, which Untrack needs.
      std::lock_guard l(mu_);
      closing_ = true;
      conns.swap(conns_);
    }
    // Cancelled before the endpoint stops accepting, so that AcceptConns finds the context done
    // when its call fails and ends without a warning.
    cancel_();
    ep_->StopAccepting();
    // Failures are collected rather than returned early, so one bad connection does not keep the
    // socket open.
    std::vector<errs::Err> failures;
    for (const auto& c : conns) {
      if (auto st = c->Close(NoError); !st) failures.push_back(st.error());
    }
    ep_->Stop();
    if (auto st = ep_->CloseSocket(); !st) failures.push_back(st.error());
    // The accepting threads wait only on the listener's context, which has
    // ended, so this wait is short.
    wg_.Wait();
    if (auto err = JoinAll(failures)) return std::unexpected(err);
    return {};
  }

 private:
  void AcceptConns() {
    for (;;) {
      auto c = ep_->AcceptConn(ctx_);
      if (!c) {
        if (ctx_.Done()) return;
        logger_.Warn("QUIC listener stopped accepting connections", c.error());
        // Ends the shared context so that a blocked Accept and the stream threads return too,
        // instead of waiting on a listener that takes no new connections.
        cancel_();
        return;
      }
      std::shared_ptr<Conn> conn = std::move(*c);
      logger_.Debug("Accepted QUIC connection", "remote_endpoint_address", conn->RemoteAddress());
      bool closing;
      {
        std::lock_guard l(mu_);
        closing = closing_;
        if (!closing) conns_.insert(conn);
      }
      if (closing) {
        if (auto st = conn->Close(NoError); !st) logger_.Warn("Unable to close QUIC connection", st.error());
        return;
      }
      // This thread is itself counted in wg_, so the count cannot drop to zero before the new one
      // is added. The lambda's copy of conn keeps the connection alive while AcceptStreams uses it
      // by reference.
      wg_.Go([this, conn] { AcceptStreams(conn); });
    }
  }

  void AcceptStreams(const std::shared_ptr<Conn>& conn) {
    auto logger = logger_.With("remote_endpoint_address", conn->RemoteAddress());
    for (;;) {
      auto s = conn->AcceptStream(ctx_);
      if (!s) {
        logger.Debug("QUIC connection closed", s.error());
        Untrack(conn);
        return;
      }
      // No buffer: the stream waits here until Accept takes it. A stream
      // still waiting when the listener closes is dropped (closed).
      if (!conn_queue_.Send(ctx_, std::move(*s))) {
        Untrack(conn);
        return;
      }
    }
  }

  // Keeps ended connections from piling up in the set. Erasing one that Shutdown has already taken
  // does nothing.
  void Untrack(const std::shared_ptr<Conn>& conn) {
    std::lock_guard l(mu_);
    conns_.erase(conn);
  }

  std::shared_ptr<Endpoint> ep_;
  const std::string address_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  // Carries streams, not connections, from the AcceptStreams threads to Accept.
  sync::Slot<std::unique_ptr<grpc::ByteStream>> conn_queue_;
  slog::Logger logger_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::set<std::shared_ptr<Conn>> conns_;
  bool closing_ = false;
  sync::WaitGroup wg_;
};

class ConnectionImpl final : public Connection {
 public:
  ConnectionImpl(std::shared_ptr<Endpoint> ep, std::shared_ptr<Conn> conn)
      : ep_(std::move(ep)), conn_(std::move(conn)) {}
  ~ConnectionImpl() override { (void)Close(); }

  errs::Result<std::unique_ptr<grpc::ByteStream>> OpenStream(const sync::Context& ctx) override {
    return conn_->OpenStream(ctx);
  }
  errs::Status Close() override {
    if (closed_.exchange(true)) return {};
    // The result is looked at only after the socket is closed, so a failure here skips no step.
    auto st = conn_->Close(NoError);
    ep_->Stop();
    auto sock = ep_->CloseSocket();
    errs::Err err = JoinAll({st ? errs::Err{} : st.error(), sock ? errs::Err{} : sock.error()});
    if (err) return std::unexpected(err);
    return {};
  }
  std::string LocalAddress() const override { return conn_->LocalAddress(); }
  std::string RemoteAddress() const override { return conn_->RemoteAddress(); }

 private:
  std::shared_ptr<Endpoint> ep_;
  std::shared_ptr<Conn> conn_;
  std::atomic<bool> closed_{false};
};

}  // namespace

errs::Result<std::unique_ptr<Listener>> Listen(const std::string& address, const TLSConfig& tls,
                                               const Settings& settings) {
  auto addr = detail::ResolveUDP(address);
  if (!addr)
    return std::unexpected(errs::WrapMessage("unable to resolve UDP address", addr.error(), "address", address));

  util::Tx tx = util::NewTx();
  // Covers each early return below: the OnFail steps undo what was opened unless Success was
  // reached.
  sync::Defer rollback([&] { (void)tx.Done(); });

  auto opened = detail::UDPSocket::Bind(*addr);
  if (!opened) {
    return std::unexpected(errs::WrapMessage("unable to listen for UDP", opened.error(), "address", addr->Text()));
  }
  std::shared_ptr<detail::UDPSocket> socket = std::move(*opened);
  // Once the endpoint runs, its own undo step may close this socket as well. That works because a
  // second Close finds the descriptors at -1 and does nothing.
  tx.OnFail([socket] { return socket->Close(); });

  // The listener offers exactly our protocol, whatever the caller's copy
  // says; the caller's configuration is not changed.
  TLSConfig own = tls;
  own.alpn = std::string(kALPN);
  auto ep = Endpoint::Start(socket, true, own, settings);
  if (!ep) return std::unexpected(errs::WrapMessage("unable to listen for QUIC", ep.error(), "address", address));
  tx.OnFail([ep = *ep] {
    ep->Stop();
    return ep->CloseSocket();
  });

  auto l = std::make_unique<ListenerImpl>(*ep);
  l->Start();
  // From here the listener owns the endpoint, and its destructor does the teardown.
  tx.Success();
  return l;
}

errs::Result<std::unique_ptr<Connection>> Dial(const sync::Context& ctx, const std::string& address,
                                               const TLSConfig& tls, const Settings& settings) {
  auto addr = detail::ResolveUDP(address);
  if (!addr)
    return std::unexpected(errs::WrapMessage("unable to resolve UDP address", addr.error(), "address", address));
  auto opened = detail::UDPSocket::BindFor(*addr);
  if (!opened)
    return std::unexpected(errs::WrapMessage("unable to open UDP socket", opened.error(), "address", address));
  std::shared_ptr<detail::UDPSocket> socket = std::move(*opened);
  // Unlike in Listen, the caller's alpn is passed on unchanged.
  auto ep = Endpoint::Start(socket, false, tls, settings);
  if (!ep) {
    (void)socket->Close();
    return std::unexpected(errs::WrapMessage("unable to dial QUIC", ep.error(), "address", address));
  }
  auto conn = (*ep)->Connect(ctx, *addr);
  if (!conn) {
    (*ep)->Stop();
    (void)(*ep)->CloseSocket();
    return std::unexpected(errs::WrapMessage("unable to dial QUIC", conn.error(), "address", address));
  }
  return std::make_unique<ConnectionImpl>(*ep, std::move(*conn));
}

}  // namespace kelvo::common::api::quic
