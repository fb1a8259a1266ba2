// The listening side of the transport: serves CreateStream on TCP, the local
// named pipe and QUIC, groups the
// streams of one peer into one connection, keeps the registry of live
// connections by connection ID, publishes their arrival and departure on the
// event bus, and lets its owner send, request, broadcast and disconnect by
// connection ID.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/api/api.h"
#include "common/api/conn.h"
#include "common/api/grpc/net.h"
#include "common/api/trust.h"
#include "common/errs/errors.h"
#include "common/event/event.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace google::protobuf {
class Message;
}

namespace kelvo::common::api {

class Server {
 public:
  virtual ~Server() = default;

  // One-way message to every connection registered under exactly id.
  virtual errs::Status Broadcast(const ConnID& id, const google::protobuf::Message& msg) = 0;
  // One-way message to every local command-line and tray client of
  // endpoint_id (IDs beginning with endpoint_id + "/cli_").
  virtual errs::Status BroadcastCLI(const EndpointID& endpoint_id, const google::protobuf::Message& msg) = 0;
  // The most recently registered connection of id.
  virtual errs::Result<std::shared_ptr<api::Conn>> Conn(const ConnID& id) = 0;
  virtual bool Connected(const ConnID& id) = 0;
  virtual bool ConnectedCLI(const EndpointID& endpoint_id) = 0;
  // Evicts every connection of id, each on a thread of its own, and returns
  // how many there were without waiting.
  virtual size_t Disconnect(const ConnID& id, const std::string& reason) = 0;
  virtual std::vector<ConnID> Endpoints() = 0;
  virtual void Handle(const google::protobuf::Message& prototype, LegacyHandlerFunc handler,
                      LegacyAuthFunc auth = nullptr) = 0;
  virtual void HandleCtx(const google::protobuf::Message& prototype, HandlerFunc handler, AuthFunc auth = nullptr) = 0;
  virtual EndpointID ID() const = 0;
  // Listens and serves until Stop; then drains the running handlers (at most
  // HandlerDrainTimeout).
  virtual errs::Status ListenAndServe() = 0;
  virtual void Observe(const event::Event& prototype, event::Notifier observer) = 0;
  virtual errs::Status Request(const ConnID& id, const google::protobuf::Message& request,
                               google::protobuf::Message& response, const std::vector<RequestOption>& opts = {}) = 0;
  virtual errs::Status RequestCtx(const sync::Context& ctx, const ConnID& id, const google::protobuf::Message& request,
                                  google::protobuf::Message& response, const std::vector<RequestOption>& opts = {}) = 0;
  virtual errs::Status Send(const ConnID& id, const google::protobuf::Message& msg) = 0;
  // Closes every connection and stops serving; later calls do nothing. A
  // stopped server cannot serve again.
  virtual void Stop() = 0;
  // Waits until every running ListenAndServe has returned.
  virtual errs::Status WaitListen(const sync::Context& ctx) = 0;
  // Waits until ListenAndServe has opened all its listeners, so that dials
  // reach the server from then on; fails with ctx's error, or when
  // ListenAndServe ended without listening.
  virtual errs::Status WaitListening(const sync::Context& ctx) = 0;
  // The address the QUIC listener of the running ListenAndServe is bound to
  // (the port picked for ":0"); empty while none listens.
  virtual std::string QUICAddress() = 0;
  // The same for the TCP listener.
  virtual std::string TCPAddress() = 0;

  // The operating-system identity of the client of a local-pipe connection
  // of this server (none for other transports or unknown connections), for
  // guards that decide by who runs the client.
  virtual std::optional<grpc::PeerCredentials> PeerCredentialsOf(const api::Conn& conn) = 0;
};

// A QUIC connection without any packet for this long is closed; a PING goes
// out after quicKeepAlivePeriod without sending, so an idle client that is
// still there keeps its connection.
inline constexpr Duration quicIdleTimeout = std::chrono::seconds(180);
inline constexpr Duration quicKeepAlivePeriod = std::chrono::seconds(15);

// Opens a QUIC listener on address whose streams come out authenticated
// (their Peer() carries the client's chain). cert_pem/key_pem are the
// server's own; verify is the listening side's certificate check.
using QUICListenFunc = std::function<errs::Result<std::unique_ptr<grpc::Listener>>(
    const std::string& address, const std::string& cert_pem, const std::string& key_pem, PeerCertVerifier verify)>;

// The server's own QUIC listener: a client certificate is asked for and
// decided by verify (a client may send none), with quicIdleTimeout and
// quicKeepAlivePeriod. Not available on Windows, where it fails.
errs::Result<std::unique_ptr<grpc::Listener>> ListenQUIC(const std::string& address, const std::string& cert_pem,
                                                         const std::string& key_pem, PeerCertVerifier verify);

// What a server takes beyond its Config.
struct ServerOptions {
  // The clock of the graceful-disconnect wait and of the handler drain; the
  // system clock when null. Must outlive the server.
  util::TimeProvider* clock = nullptr;
  // The QUIC listener behind Config::ListenQUIC; ListenQUIC when unset.
  // Tests set it to put something else behind the address.
  QUICListenFunc listen_quic;
};

// With the own certificate (CertFile, KeyFile) and the trust pool of CASet
// and CADirectory; failures are returned unchanged.
errs::Result<std::unique_ptr<Server>> NewServer(const Config& config, ServerOptions options = {});
// Without TLS; for tests.
errs::Result<std::unique_ptr<Server>> NewPlaintextServer(const Config& config, EndpointID server_id,
                                                         ServerOptions options = {});

}  // namespace kelvo::common::api
