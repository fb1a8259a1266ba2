// One RPC stream of envelopes, as the transport sees it: send an envelope,
// receive the next one, the stream's context and the peer. Two adapters put
// it over the gRPC layer's client and server streams.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/api/grpc/grpc.h"
#include "common/errs/errors.h"
#include "common/sync/context.h"

namespace apipb::v1 {
class Message;
}

namespace kelvo::common::api {

inline constexpr std::string_view CreateStreamMethod = "/apipb.v1.StreamService/CreateStream";

class RPCStream {
 public:
  virtual ~RPCStream() = default;
  // Encodes and sends one envelope; may block while the stream's send buffer
  // is full (until the stream's context ends).
  virtual errs::Status Send(const apipb::v1::Message& msg) = 0;
  // Sends an envelope its caller encoded already (the bytes Send would make
  // of it, possibly with parts borrowed, see grpc::Gathered). The default
  // decodes the bytes and hands the envelope to Send.
  virtual errs::Status SendEncoded(grpc::Gathered bytes);
  // The next envelope. The end of the stream in good order fails with
  // grpc::EndOfStream() (see IsEndOfStream), a cancelled stream with an RPC
  // status of Canceled (see IsCanceled); a payload that does not decode is
  // an error too.
  virtual errs::Result<apipb::v1::Message> Recv() = 0;
  // Done when the stream is over.
  virtual const sync::Context& Context() const = 0;
  virtual grpc::PeerInfo Peer() const = 0;
  // Whether the transport this stream travels on has a stream open (this one
  // included) whose opening metadata holds key = value; a stream on a
  // transport of its own has none but itself.
  virtual bool TransportHasStream(std::string_view key, std::string_view value) const;
};

bool IsEndOfStream(const errs::Err& err);
bool IsCanceled(const errs::Err& err);

// Client side. Owns the call (shared so that a reader of the response header
// may outlive the adapter); ctx is the context the call was opened under.
// Destroying the adapter cancels the call.
std::unique_ptr<RPCStream> NewClientRPCStream(std::shared_ptr<grpc::ClientStream> stream, const sync::Context& ctx);

// The handler's hold on a server-side adapter. The gRPC layer's
// ServerStream lives only until its handler returns, while the adapter sits
// in a connection's pool and may be called from any thread: releasing the
// lease ends the adapter's context (a waiting Recv or Send returns), waits
// until no call is inside the ServerStream and makes later calls fail with
// "stream closed". Destroying the lease releases it; a handler keeps it in
// its own scope so that it ends before the handler returns.
class ServerStreamLease {
 public:
  virtual ~ServerStreamLease() = default;
  virtual void Release() = 0;
};

struct ServerRPCStream {
  std::unique_ptr<RPCStream> stream;
  std::unique_ptr<ServerStreamLease> lease;
};

// Server side, over the stream a gRPC handler was given.
ServerRPCStream NewServerRPCStream(grpc::ServerStream& stream);

}  // namespace kelvo::common::api
