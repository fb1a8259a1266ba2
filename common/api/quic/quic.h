// The RPC server's QUIC listener: every bidirectional stream that a client
// opens on a QUIC connection becomes one byte stream for the gRPC wire layer,
// which runs its usual HTTP/2 over it. TLS is QUIC's own, so the streams come
// out already authenticated: their Peer() carries the QUIC connection's
// remote address, TLS version and the client's certificate chain.
//
// Also the dialling side (Dial, Connection::OpenStream), which tests and
// clients use to reach such a listener.
//
// Threads: each listener or dialled connection owns one event-loop thread
// that owns its UDP socket and every QUIC connection on it (the QUIC library
// is not thread safe); other threads talk to it through a queue and a
// wake-up. A listener adds an accepting thread and one stream-accepting
// thread per live QUIC connection. Every call below may come from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/api/grpc/net.h"
#include "common/errs/errors.h"
#include "common/sync/context.h"

namespace kelvo::common::api::quic {

// The only application protocol offered and accepted.
inline constexpr std::string_view kALPN = "kelvo-api-v1";
// Application error code for every connection close and stream abort of
// this package.
inline constexpr uint64_t NoError = 0;

// The network name in the PeerInfo of a QUIC stream.
inline constexpr std::string_view kNetwork = "quic";

struct TLSConfig {
  // Own certificate chain and key (PEM). Required for a listener; optional
  // for a dialler (no client certificate without it).
  std::string cert_pem;
  std::string key_pem;
  // Listener: ask the client for a certificate. A client may send none; the
  // verify callback decides whether that is acceptable.
  bool request_client_cert = false;
  // Runs during the handshake with the peer's chain (DER, leaf first; empty
  // when the peer sent none). A failure fails the handshake. Required: the
  // library itself checks nothing. It runs on the event loop, so it must not
  // block.
  std::function<errs::Status(const std::vector<std::string>& chain_der)> verify;
  // The application protocol a dialler offers. Only tests change it.
  std::string alpn = std::string(kALPN);
};

struct Settings {
  // A connection without any packet for this long is closed.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(180);
  // A PING after this long without sending, so an idle peer keeps the
  // connection open; 0 = never.
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(15);
  // Bytes the peer may send on one stream ahead of our reader. A reader that
  // does not read holds at most this much.
  uint64_t stream_receive_window = 1 << 20;
  // Bytes a stream buffers for sending (until the peer acknowledges them);
  // Write blocks while it is full.
  size_t stream_send_buffer = 1 << 20;
  // Streams a peer may have open on one connection at a time.
  uint64_t max_incoming_streams = 100;
};

// A listener whose Accept yields the streams of every QUIC connection.
class Listener : public grpc::Listener {
 public:
  // Closes the listener (Close does the same and drops the result): the
  // accepting threads end, Accept fails with "use of closed network
  // connection", every connection is closed with NoError, then the event
  // loop and the socket. Returns the failures of closing the connections,
  // the transport and the socket joined. Effective once; later calls
  // return success.
  virtual errs::Status Shutdown() = 0;
};

// Opens a UDP socket on address ("host:port"; port 0 picks a free one,
// which Address() then reports) and serves QUIC on it.
errs::Result<std::unique_ptr<Listener>> Listen(const std::string& address, const TLSConfig& tls,
                                               const Settings& settings = {});

// A dialled QUIC connection; it owns its socket and event loop.
class Connection {
 public:
  virtual ~Connection() = default;
  // Opens a bidirectional stream. Nothing reaches the peer until the first
  // byte is written; waits (bounded by ctx) while the peer's stream limit is
  // reached.
  virtual errs::Result<std::unique_ptr<grpc::ByteStream>> OpenStream(const sync::Context& ctx) = 0;
  // Closes the connection with NoError, then its event loop and socket.
  // Open streams fail. Effective once; later calls return success.
  virtual errs::Status Close() = 0;
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

// Dials address and completes the handshake (the peer confirmed it), bounded
// by ctx.
errs::Result<std::unique_ptr<Connection>> Dial(const sync::Context& ctx, const std::string& address,
                                               const TLSConfig& tls, const Settings& settings = {});

}  // namespace kelvo::common::api::quic
