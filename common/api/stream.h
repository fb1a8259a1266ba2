// The streams of a connection: one stream (sending with the size check and
// the optional byte-rate limiter, and the receive loop that hands every
// envelope to the connection on a thread of its own), the pool that holds a
// connection's streams by purpose and rotates over them, and the two halves
// of the metadata exchange with which a stream opens.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "common/api/api.h"
#include "common/api/grpc/grpc.h"
#include "common/api/rpc_stream.h"
#include "common/capability/capability.h"
#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/sync/event.h"
#include "common/sync/sync.h"
#include "common/util/clock.h"

namespace kelvo::common::api {

// Gets every received envelope (the connection's dispatcher).
using ReceiveFunc = std::function<void(apipb::v1::Message)>;
using Hook = std::function<void()>;
// Told of an envelope that no thread could be had for (err says why).
using RefuseFunc = std::function<void(const apipb::v1::Message&, const errs::Err&)>;

// Envelopes of one connection in handling at once; at the limit the
// connection's streams stop reading until one ends, so flow control holds
// the peer back (see docs/decisions.md).
inline constexpr std::int64_t envelopeHandlingLimit = 100;

// One RPC stream of a connection.
class Stream {
 public:
  // handling: the connection's places for envelopes in handling (none:
  // unbounded); refuse: told of envelopes no thread could be had for.
  Stream(std::string id, Purpose purpose, std::shared_ptr<Limiter> limiter, std::unique_ptr<RPCStream> stream,
         ReceiveFunc receive, Hook before, Hook after, std::shared_ptr<sync::Semaphore> handling = nullptr,
         RefuseFunc refuse = nullptr);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const std::string& ID() const { return id_; }
  const Purpose& GetPurpose() const { return purpose_; }
  RPCStream& Raw() { return *stream_; }

  // Sends an envelope its caller encoded (outside the send lock, so that
  // large ones are encoded side by side). Under the send lock: the size
  // check ("message too large", code ErrCodeMessageTooLarge, fields
  // "message_size_bytes" and "max_message_size_bytes") and the limiter, both
  // failures wrapped as "failed to throttle stream"; then the RPC send,
  // whose error is returned unchanged.
  errs::Status SendEncoded(grpc::Gathered bytes);
  // Receives until the stream ends or its context is cancelled (success);
  // a receive failure is returned wrapped as "failed to receive message".
  errs::Status RecvLoop();
  // Cancels the stream's context; a receive already waiting is not
  // interrupted.
  void Close();

 private:
  std::string id_;
  Purpose purpose_;
  std::shared_ptr<Limiter> limiter_;
  std::unique_ptr<RPCStream> stream_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  ReceiveFunc receive_;
  Hook before_, after_;
  std::shared_ptr<sync::Semaphore> handling_;
  RefuseFunc refuse_;
  std::mutex sendMu_, recvMu_;
  slog::Logger logger_;
};

// The streams of one connection by purpose.
class StreamPool {
 public:
  // parent_cancel: the connection's close, called once when the first
  // receive loop of the pool ends.
  explicit StreamPool(std::function<void()> parent_cancel);
  ~StreamPool();
  StreamPool(const StreamPool&) = delete;
  StreamPool& operator=(const StreamPool&) = delete;

  // Makes the stream (with a fresh stream ID, which is returned) and appends
  // it to the list of its purpose.
  std::string AddFromGRPCStream(std::unique_ptr<RPCStream> stream, Purpose purpose, std::shared_ptr<Limiter> limiter,
                                ReceiveFunc receive, Hook before, Hook after);
  // Sends on the next stream of the purpose; "no streams for purpose" when
  // it has none.
  errs::Status SendEncoded(const Purpose& purpose, grpc::Gathered bytes);
  // The same, but a purpose without a stream yet is waited for (see
  // PickOrWait) before "no streams for purpose"; waiting is called first.
  errs::Status SendEncoded(const Purpose& purpose, grpc::Gathered bytes, std::span<const sync::Context* const> until,
                           Duration most, const Hook& waiting = nullptr);
  // The first stream of the purpose, moved to the end of its list (so
  // successive picks rotate); null when none.
  std::shared_ptr<Stream> Pick(const Purpose& purpose);
  // Pick, waiting while the purpose's stream is on its way (see OnItsWay):
  // a connection's streams join one by one, and its peer may already ask on
  // the first before the stream its answer goes on has joined. Null at once
  // when no stream of the purpose is on its way, and once any context of
  // until ends, most has passed or the pool is closed, without a stream.
  std::shared_ptr<Stream> PickOrWait(const Purpose& purpose, std::span<const sync::Context* const> until, Duration most,
                                     const Hook& waiting = nullptr);
  // Whether the purpose has a stream in the pool.
  bool Has(const Purpose& purpose) const;
  // Whether a stream of the purpose is open on the transport of a stream of
  // the pool: it has joined, or it is on its way (opened, not yet added).
  bool OnItsWay(const Purpose& purpose) const;
  // Runs every stream's receive loop and returns when all have ended, with
  // the first error.
  errs::Status StartAndWaitRecvLoop();
  // The same for one stream; "could not retrieve stream" (wrapping
  // ErrStreamNotFound) for an unknown ID.
  errs::Status StartAndWaitStreamRecvLoopByID(const std::string& stream_id);
  // Cancels and forgets every stream, then cancels the pool's context.
  void CloseAndRemoveAll();
  std::vector<std::shared_ptr<Stream>> AllStreams() const;
  // Calls parent_cancel once for the life of the pool.
  void CancelParent();
  // Streams added later tell refuse of envelopes no thread could be had for.
  void SetRefuse(RefuseFunc refuse);

 private:
  // One stream's loop as the pool runs it: a failure clears the pool (once),
  // and every way out cancels the parent (once).
  errs::Status runLoop(const std::shared_ptr<Stream>& s);

  std::shared_ptr<Stream> pickLocked(const Purpose& purpose);
  bool onItsWayLocked(const Purpose& purpose) const;

  std::map<Purpose, std::vector<std::shared_ptr<Stream>>> streams_;
  // Fired (and replaced) when a stream joins; under mu_.
  std::shared_ptr<sync::Event> joined_ = std::make_shared<sync::Event>();
  std::function<void()> parentCancel_;
  std::shared_ptr<sync::Semaphore> handling_ = std::make_shared<sync::Semaphore>(envelopeHandlingLimit);
  RefuseFunc refuse_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  std::once_flag errOnce_, parentOnce_;
  mutable std::shared_mutex mu_;
};

// ---------------------------------------------------------------------------
// Stream opening

// Knobs of stream opening that tests and the trust layer replace.
struct StreamOpenOptions {
  // The clock of the header timer; the system clock when null.
  util::TimeProvider* clock = nullptr;
  Duration header_timeout = readStreamHeaderTimeout;
  // Reads the peer's endpoint ID and address; ReadEndpointFromPeer when empty.
  PeerEndpointReader read_peer;
};

// What the client learns when it opens a stream. The peer fields are filled
// for the first stream of a dial only.
struct OpenedClientStream {
  std::unique_ptr<RPCStream> stream;
  api::EndpointID remote_endpoint_id;
  std::string remote_address;
  capability::Capabilities capabilities;
  std::string version;
  // MakeConnID of the peer's ID (or address) and Config::Usage.
  ConnID conn_id;
};

// The outgoing stream-open metadata: "usage", "purpose", "version", then
// "capabilities" and "features" (only when the list is not empty), then the
// connection metadata with the reserved keys skipped and keys lower-cased.
grpc::Metadata BuildStreamOpenMetadata(const Config& cfg, const std::string& usage, const Metadata& conn_md,
                                       const Purpose& purpose);

// Client side of stream opening: opens CreateStream on cc under dial_ctx
// with the metadata above (usage: the dial's usage). For the first stream of
// a dial it also reads the peer (without a certificate, mode 0 fails) and
// waits for the server's response header at most opts.header_timeout:
// "timed out reading stream header", "error reading stream header",
// "stream closed without header".
errs::Result<OpenedClientStream> OpenClientStream(const sync::Context& dial_ctx, grpc::ClientConn& cc,
                                                  const Config& cfg, Mode mode, const std::string& usage,
                                                  const Metadata& conn_md, const Purpose& purpose, bool first,
                                                  const StreamOpenOptions& opts = {});

// What the server learns of an incoming stream, for grouping it into a
// connection.
struct AcceptedServerStream {
  ConnID conn_id;
  api::EndpointID remote_endpoint_id;  // empty without a certificate
  std::string remote_address;
  std::string usage;
  Purpose purpose;
  std::string version;
  capability::Capabilities capabilities;
  Metadata metadata;  // absent when the client sent no extra key
  std::optional<grpc::PeerCredentials> credentials;
  std::unique_ptr<RPCStream> stream;  // over the handler's ServerStream
  // Keep in the handler's scope; it must end before the handler returns
  // (see ServerStreamLease).
  std::unique_ptr<ServerStreamLease> lease;
};

// Server side of stream opening: reads the peer and the incoming metadata,
// sends the response header ("version", and "capabilities"/"features" when
// the server has any) and logs "Server: New stream".
errs::Result<AcceptedServerStream> AcceptServerStream(grpc::ServerStream& ss, const Config& cfg,
                                                      const std::string& own_endpoint_id,
                                                      const PeerEndpointReader& read_peer = {});

}  // namespace kelvo::common::api
