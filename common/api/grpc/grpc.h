// The gRPC wire protocol over HTTP/2 (nghttp2): client connections and
// streams, a server that dispatches streams by method path, metadata,
// deadlines, status trailers, message compression and keepalive.
//
// Threads: every connection runs one reader thread (the only one that feeds
// the HTTP/2 session with incoming bytes) and one writer thread. Writing is a
// role that one thread holds at a time: a caller that queued frames writes
// them itself when the socket takes them at once, and whatever would block
// is left to the writer thread, the only one that ever waits on the network.
// So a peer that stops reading can never stall our reading or a caller past
// its context. Every other call may come from any thread; blocking calls
// take a sync::Context. Server handlers run on a thread per stream, at most
// max_concurrent_streams per connection; threads come from sync::TryGo, so a
// thread that cannot be had refuses a connection or a stream, never the
// process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/api/grpc/frame.h"
#include "common/api/grpc/gathered.h"
#include "common/api/grpc/net.h"
#include "common/api/grpc/status.h"
#include "common/api/grpc/tls.h"
#include "common/errs/errors.h"
#include "common/sync/context.h"
#include "common/sync/event.h"
#include "common/util/clock.h"

namespace kelvo::common::api::grpc {

// Keys in lower case; a key may repeat (multi-valued). Values of keys ending
// in "-bin" are raw bytes (base64 only on the wire).
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct ConnOptions {
  size_t max_recv_message = kMaxMessageBytes;
  size_t max_send_message = kMaxMessageBytes;
  // Receive windows we announce. Large so one stream fills a fast link; a
  // slow reader still holds at most about one window plus one message.
  int32_t stream_window = 8 << 20;
  int32_t conn_window = 256 << 20;
  // Bytes of framed messages a stream may hold before Send blocks.
  size_t send_buffer = 1 << 20;
  // Bytes of all streams of the connection that may wait unsent; a Send
  // beyond it blocks until the peer has taken some (one message always
  // passes, so a message of the largest size never waits for ever).
  size_t send_budget = 32 << 20;
  // Received bytes whose window was returned before the application took
  // them (a message still arriving while its reader waits), over all
  // streams of the connection. Beyond it, bytes wait on flow control.
  size_t recv_budget = 32 << 20;
  // Clock for keepalive; the system clock when null.
  util::TimeProvider* clock = nullptr;
};

struct ClientKeepalive {
  std::chrono::nanoseconds time{0};  // a ping after this long without reads; 0 = off
  std::chrono::nanoseconds timeout{std::chrono::seconds(20)};
  bool permit_without_stream = false;
};

struct ClientOptions : ConnOptions {
  std::string authority;   // :authority; the dialled address by default
  std::string compressor;  // registered name; empty = identity
  std::string user_agent = "kelvo-grpc";
  ClientKeepalive keepalive;
};

struct ServerKeepalivePolicy {
  std::chrono::nanoseconds min_time{std::chrono::minutes(5)};
  bool permit_without_stream = false;
  // Pings beyond this many too-early ones end the connection with GOAWAY
  // ENHANCE_YOUR_CALM "too_many_pings".
  int max_ping_strikes = 2;
};

struct ServerOptions : ConnOptions {
  ServerKeepalivePolicy keepalive;
  // Announced to the client and enforced: a stream beyond it is refused
  // (REFUSED_STREAM), and a stream's handler keeps its place until it
  // returns, even when the client reset the stream long before.
  uint32_t max_concurrent_streams = 100;
  // A connection (TLS handshake included) must send its first HTTP/2 frame
  // within this; 0 = no limit.
  std::chrono::nanoseconds preface_timeout{std::chrono::seconds(10)};
  // A connection without streams and handlers for this long is closed
  // (GOAWAY); 0 = never.
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(120)};
  // Connections served at once (handshakes included); one more is closed
  // at once after accept.
  size_t max_connections = 256;
  // TLS handshakes in progress at once; one more is closed at once.
  size_t max_handshakes = 64;
};

namespace detail {
class Core;
struct Stream;
}  // namespace detail

class ClientStream {
 public:
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // The server's response header. Fails with the call's status when the call
  // ended without one (EndOfStream when that status was OK).
  errs::Result<Metadata> Header(const sync::Context& ctx);
  // Sends one message; blocks while the stream's send buffer is full.
  errs::Status Send(const sync::Context& ctx, std::string_view msg);
  // The same, taking over the message's buffers: they are queued as they
  // are instead of being copied (see Gathered).
  errs::Status SendOwned(const sync::Context& ctx, Gathered msg);
  // The next message; EndOfStream after an OK status, else the status as an
  // RPCError.
  errs::Result<std::string> Recv(const sync::Context& ctx);
  // Half-close: no more messages from us.
  errs::Status CloseSend();
  // Ends the call (RST_STREAM CANCEL); later calls report Canceled.
  void Cancel();
  // The trailers, once Recv has reported the end.
  Metadata Trailer() const;
  PeerInfo Peer() const;
  // Whether the connection this call travels on has a call open (this one
  // included) whose request metadata holds key = value.
  bool ConnHasCall(std::string_view key, std::string_view value) const;

 private:
  friend class ClientConn;
  ClientStream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Stream> st, sync::Context ctx);
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::Stream> st_;
  sync::Context ctx_;
  uint64_t on_done_ = 0;
};

class ClientConn {
 public:
  // Runs HTTP/2 over an established (and, where wanted, TLS-protected) stream.
  static std::shared_ptr<ClientConn> New(std::unique_ptr<ByteStream> stream, ClientOptions options);
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Opens a call on the method path ("/pkg.Service/Method"). The context's
  // deadline becomes grpc-timeout; its end cancels the call.
  errs::Result<std::unique_ptr<ClientStream>> NewStream(const sync::Context& ctx, const std::string& method,
                                                        const Metadata& metadata = {});
  PeerInfo Peer() const;
  // Closes the transport; open calls fail with Unavailable.
  void Close();
  bool Done() const;
  // Why the connection ended (none while open).
  errs::Err Err() const;
  const sync::Event& DoneEvent() const;

 private:
  explicit ClientConn(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

// network: "tcp" (host:port), "unix" (socket path) or "pipe" (Windows pipe
// path). tls may be null for plaintext.
errs::Result<std::shared_ptr<ClientConn>> Dial(const sync::Context& ctx, const std::string& network,
                                               const std::string& address, const std::shared_ptr<TLSContext>& tls,
                                               ClientOptions options = {});

class ServerStream {
 public:
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;
  ~ServerStream();

  // Ends when the call ends (client cancel, deadline, connection loss).
  const sync::Context& Context() const { return ctx_; }
  const std::string& Method() const;
  // The request metadata (":authority" and "user-agent" included).
  const Metadata& ClientMetadata() const;
  PeerInfo Peer() const;
  // As ClientStream::ConnHasCall.
  bool ConnHasCall(std::string_view key, std::string_view value) const;

  // Sends the response header now (else the first Send or the end sends it).
  errs::Status SendHeader(const Metadata& md = {});
  void SetTrailer(Metadata md);
  errs::Status Send(const sync::Context& ctx, std::string_view msg);
  // Send taking over the message's buffer (see ClientStream::SendOwned).
  errs::Status SendOwned(const sync::Context& ctx, Gathered msg);
  // The next message; EndOfStream after the client's half-close.
  errs::Result<std::string> Recv(const sync::Context& ctx);

 private:
  friend class Server;
  ServerStream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Stream> st);
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::Stream> st_;
  sync::Context ctx_;
};

// A handler's failure becomes the call's status: an RPCError keeps its code
// and message, anything else is Unknown with the error's text.
using Handler = std::function<errs::Status(ServerStream&)>;

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers the handler for a method path; before serving.
  void Handle(const std::string& method, Handler handler);
  // Accepts connections until Stop or a listener failure; tls may be null.
  errs::Status Serve(Listener& listener, std::shared_ptr<TLSContext> tls);
  // Serves one already accepted (and authenticated) stream; returns at once.
  void ServeConn(std::unique_ptr<ByteStream> stream);
  // Closes listeners and connections and waits for handlers to return.
  void Stop();

  struct State;  // internal

 private:
  static void ServeAdmitted(const std::shared_ptr<State>& state, std::unique_ptr<ByteStream> stream);
  std::shared_ptr<State> s_;
};

}  // namespace kelvo::common::api::grpc
