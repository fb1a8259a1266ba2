// The QUIC engine under the listener and the dialler: one UDP socket, one
// event-loop thread that owns it and every QUIC connection on it, and the
// thread-safe faces (connections, streams) that other threads use.
//
// The QUIC library is not thread safe, so every call into it runs on the
// loop thread. Other threads post commands to a queue and wake the loop;
// they only ever touch the state behind each object's own lock (stream
// buffers, the queues of accepted connections and streams).
#pragma once

#include <memory>
#include <string>

#include "common/api/grpc/net.h"
#include "common/api/quic/quic.h"
#include "common/api/quic/udp.h"
#include "common/errs/errors.h"
#include "common/sync/context.h"

namespace kelvo::common::api::quic::detail {

class Endpoint;
class QConn;
class QStream;

// One QUIC connection as other threads see it.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
  // network "quic", the remote address, TLS version and the peer's chain.
  virtual grpc::PeerInfo Peer() const = 0;
  // The next bidirectional stream the peer opened; fails with the reason
  // once the connection is closed, or with ctx's error.
  virtual errs::Result<std::unique_ptr<grpc::ByteStream>> AcceptStream(const sync::Context& ctx) = 0;
  virtual errs::Result<std::unique_ptr<grpc::ByteStream>> OpenStream(const sync::Context& ctx) = 0;
  // Closes the connection with the application error code (CONNECTION_CLOSE
  // to the peer). Success when it was closed already.
  virtual errs::Status Close(uint64_t code) = 0;
};

class Endpoint {
 public:
  // Starts the event loop on socket, which the endpoint then uses until
  // CloseSocket (a failed start leaves it open). server: accept connections
  // (tls must hold a certificate); else dial with Connect.
  static errs::Result<std::shared_ptr<Endpoint>> Start(std::shared_ptr<UDPSocket> socket, bool server,
                                                       const TLSConfig& tls, const Settings& settings);
  virtual ~Endpoint() = default;

  virtual std::string LocalAddress() const = 0;
  // Server: the next connection whose handshake completed. Fails once
  // StopAccepting or Stop ran, or with ctx's error.
  virtual errs::Result<std::shared_ptr<Conn>> AcceptConn(const sync::Context& ctx) = 0;
  // Server: no new connections; AcceptConn fails.
  virtual void StopAccepting() = 0;
  // Client: dials remote and waits until the handshake is confirmed.
  virtual errs::Result<std::shared_ptr<Conn>> Connect(const sync::Context& ctx, const SockAddr& remote) = 0;
  // Ends the loop thread: connections still open are closed with NoError.
  // Effective once.
  virtual void Stop() = 0;
  // Releases the socket (after Stop); the socket's own close failure.
  virtual errs::Status CloseSocket() = 0;
};

}  // namespace kelvo::common::api::quic::detail
