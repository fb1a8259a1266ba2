// One logical connection to a peer, the same on both ends: requests paired
// with responses and a time limit, one-way messages, responses, error
// replies carrying codes, cancellation of the peer's handler, graceful
// disconnect, and every received envelope dispatched to the router on a
// thread of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/api/api.h"
#include "common/api/router.h"
#include "common/api/rpc_stream.h"
#include "common/api/stream.h"
#include "common/capability/capability.h"
#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/sync/sync.h"

namespace google::protobuf {
class Message;
}

namespace kelvo::common::api {

class Conn : public ConnInfo {
 public:
  // Closes the connection (idempotent): waiting requests fail with
  // ErrConnectionClosed, running handlers see their contexts cancelled.
  virtual void Close() = 0;
  virtual ConnID ConnectionID() const = 0;
  // Done exactly when the connection is closed.
  virtual const sync::Context& Context() const = 0;
  // The own endpoint's ID.
  virtual api::EndpointID EndpointID() const = 0;
  api::Metadata Metadata() const override = 0;
  std::string RemoteEndpointAddress() const override = 0;
  capability::Capabilities RemoteEndpointCapabilities() const override = 0;
  api::EndpointID RemoteEndpointID() const override = 0;
  std::string RemoteEndpointVersion() const override = 0;
  // Sends the request and decodes the answer into response; 30 s unless an
  // option says otherwise. Failures carry "message_type".
  virtual errs::Status Request(const google::protobuf::Message& request, google::protobuf::Message& response,
                               const std::vector<RequestOption>& opts = {}) = 0;
  // Request with WithContext(ctx) in front of opts.
  virtual errs::Status RequestCtx(const sync::Context& ctx, const google::protobuf::Message& request,
                                  google::protobuf::Message& response, const std::vector<RequestOption>& opts = {}) = 0;
  // Answers a received request (asynchronously).
  virtual errs::Status Respond(const apipb::v1::Message& request, const google::protobuf::Message& response) = 0;
  // A one-way message (asynchronously).
  virtual errs::Status Send(const google::protobuf::Message& msg) = 0;
};

class RealConn;

// Sends of one connection in flight at once; beyond it Send, Respond and
// Request wait for one to end (see docs/decisions.md).
inline constexpr std::int64_t sendsInFlightLimit = 100;

// Creates a connection. server: the owning server, or null for a client
// connection (only whether it is set matters here). The connection's context
// is a cancellable child of parent.
std::shared_ptr<RealConn> NewConn(const sync::Context& parent, const void* server, ConnID conn_id,
                                  api::EndpointID endpoint_id, api::EndpointID remote_endpoint_id,
                                  std::string remote_address, capability::Capabilities remote_capabilities,
                                  std::string remote_version, api::Metadata metadata, std::shared_ptr<Router> router);

class RealConn final : public Conn, public errs::Fielder, public std::enable_shared_from_this<RealConn> {
 public:
  ~RealConn() override;
  RealConn(const RealConn&) = delete;
  RealConn& operator=(const RealConn&) = delete;

  void Close() override;
  ConnID ConnectionID() const override { return connID_; }
  const sync::Context& Context() const override { return ctx_; }
  api::EndpointID EndpointID() const override { return endpointID_; }
  api::Metadata Metadata() const override { return metadata_; }
  std::string RemoteEndpointAddress() const override { return remoteEndpointAddress_; }
  capability::Capabilities RemoteEndpointCapabilities() const override { return remoteEndpointCapabilities_; }
  api::EndpointID RemoteEndpointID() const override { return remoteEndpointID_; }
  std::string RemoteEndpointVersion() const override { return remoteEndpointVersion_; }
  errs::Status Request(const google::protobuf::Message& request, google::protobuf::Message& response,
                       const std::vector<RequestOption>& opts = {}) override;
  errs::Status RequestCtx(const sync::Context& ctx, const google::protobuf::Message& request,
                          google::protobuf::Message& response, const std::vector<RequestOption>& opts = {}) override;
  errs::Status Respond(const apipb::v1::Message& request, const google::protobuf::Message& response) override;
  errs::Status Send(const google::protobuf::Message& msg) override;

  // The logger's fields: "tag", "conn_id", "endpoint_id", "remote_endpoint_*".
  errs::FieldMap Fields() const override;
  const slog::Logger& Logger() const { return logger_; }

  // Server connections: hooks run around the handling of every envelope
  // received on streams added after this call (in-flight counting).
  void SetHandlerHooks(Hook before, Hook after);
  // Adds an RPC stream to the pool with this connection as receiver; returns
  // the stream's ID.
  std::string AddStream(std::unique_ptr<RPCStream> stream, Purpose purpose, std::shared_ptr<Limiter> limiter);
  // Client connections: runs every stream's receive loop and a wait for the
  // connection's end (which then closes it); returns when both have ended.
  errs::Status StartAndWaitRecv();
  // Server connections, once per incoming stream: the stream's loop on its
  // own thread; returns its result, or success once the connection is done.
  errs::Status StartAndWaitStreamRecv(const std::string& stream_id);
  // Waits until the connection's context is done, then closes it.
  void WaitClose();
  bool IsClosed() const;
  bool IsServer() const { return srv_ != nullptr; }
  StreamPool& Streams() { return *streams_; }
  // The limit of requests without their own, and of the wait of answers and
  // one-way messages for a stream on its way (DefaultRequestTimeout); set
  // before the connection is used.
  void SetRequestTimeout(Duration d) { requestTimeout_ = d; }

  // The receive function of every stream: classifies and dispatches one
  // envelope (runs on its own thread).
  void ProcessRecv(apipb::v1::Message msg);

 private:
  friend std::shared_ptr<RealConn> NewConn(const sync::Context&, const void*, ConnID, api::EndpointID,
                                           api::EndpointID, std::string, capability::Capabilities, std::string,
                                           api::Metadata, std::shared_ptr<Router>);
  RealConn() = default;

  struct Pending;  // a waiting request's response channel

  // An envelope encoded for the wire, with what is logged of it.
  struct outgoing {
    std::string id, requestID, purpose, type;
    grpc::Gathered bytes;
  };
  // A fresh envelope (answering request_id unless empty) without payload.
  static apipb::v1::Message envelope(const std::string& request_id);
  // env with msg as its payload, encoded by the calling thread; data's
  // entries borrowed (see WithDataViews) when owner is set.
  static errs::Result<outgoing> encode(apipb::v1::Message env, const google::protobuf::Message& msg,
                                       std::span<const std::string_view> data = {},
                                       std::shared_ptr<const void> owner = nullptr);
  // envelope(request_id) with msg, encoded.
  static errs::Result<outgoing> wrapMessage(const google::protobuf::Message& msg, const std::string& request_id);
  // Waits for a place among the sends in flight (until wait ends, or the
  // connection when wait is null), then sends on a thread of its own. A
  // purpose whose stream is on its way is waited for on that thread first,
  // without a place; one with no stream on its way fails at once.
  errs::Status sendAsync(outgoing msg, std::shared_ptr<Pending> failure_sink = nullptr,
                         const sync::Context* wait = nullptr);
  // Takes a place among the sends in flight, waiting until wait ends.
  errs::Status acquireSend(const sync::Context& wait);
  errs::Status doRequest(const google::protobuf::Message& request, google::protobuf::Message& response,
                         const std::vector<RequestOption>& opts);
  void sendError(const apipb::v1::Message& msg, const errs::Err& err);
  void handleResponseOrError(apipb::v1::Message msg, const slog::Logger& log);
  void handleCancelRequest(const apipb::v1::Message& msg);
  void handleDisconnect(const apipb::v1::Message& msg, const slog::Logger& log);
  void handleMessage(const apipb::v1::Message& msg, const slog::Logger& log);

  ConnID connID_;
  api::EndpointID endpointID_;
  api::EndpointID remoteEndpointID_;
  std::string remoteEndpointAddress_;
  capability::Capabilities remoteEndpointCapabilities_;
  std::string remoteEndpointVersion_;
  api::Metadata metadata_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<StreamPool> streams_;
  std::map<std::string, std::shared_ptr<Pending>> requestIDs_;
  std::map<std::string, sync::CancelFunc> pendingHandlers_;
  std::shared_ptr<sync::Semaphore> sends_ = std::make_shared<sync::Semaphore>(sendsInFlightLimit);
  Duration requestTimeout_ = DefaultRequestTimeout;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  bool closed_ = false;
  std::once_flag closeOnce_;
  slog::Logger logger_;
  mutable std::shared_mutex mu_;
  const void* srv_ = nullptr;
  Hook before_, after_;  // guarded by mu_
};

// Gets the connection for one attempt of RequestWithRetry.
using ConnGetter = std::function<errs::Result<std::shared_ptr<Conn>>()>;

// The retry wrapper of clients and servers: at most 1 + len(RetryBackOffs)
// attempts, each through a connection from getter with a fresh envelope;
// every error is retried. The last error carries "retries" and
// "max_retries"; logs "Request failed, retrying after delay" (debug) before
// each wait.
errs::Status RequestWithRetry(const ConnGetter& getter, const slog::Logger& logger,
                              const google::protobuf::Message& request, google::protobuf::Message& response,
                              const std::vector<RequestOption>& opts = {});

}  // namespace kelvo::common::api
