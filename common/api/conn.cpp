#include "common/api/conn.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "apipb/v1/api.pb.h"
#include "common/api/messages.h"
#include "common/sync/event.h"

namespace kelvo::common::api {

namespace {

constexpr std::string_view kErrorType = "apipb.v1.Error";
constexpr std::string_view kCancelRequestType = "apipb.v1.CancelRequest";
constexpr std::string_view kDisconnectType = "apipb.v1.Disconnect";

// A frozen set of fields, so that errors and log records can carry a
// connection's fields without keeping the connection alive.
class fieldsSnapshot final : public errs::Fielder {
 public:
  explicit fieldsSnapshot(errs::FieldMap f) : f_(std::move(f)) {}
  errs::FieldMap Fields() const override { return f_; }

 private:
  errs::FieldMap f_;
};

errs::Value snapshot(errs::FieldMap f) {
  return errs::Value(errs::Value::FielderRef(std::make_shared<const fieldsSnapshot>(std::move(f))));
}

std::string messageType(const apipb::v1::Message& msg) {
  return msg.has_payload() ? std::string(MessageName(msg.payload().type_url())) : std::string();
}

}  // namespace

// The response channel of one waiting request (capacity 1): the answer, the
// close by Close, or the failure of the request's own send.
struct RealConn::Pending {
  std::mutex mu;
  sync::Event ready;
  std::optional<apipb::v1::Message> answer;
  bool closed = false;
  errs::Err sendFailure;

  // Never blocks; false when the slot is taken or closed.
  bool TryPut(apipb::v1::Message msg) {
    {
      std::lock_guard lock(mu);
      if (answer || closed || sendFailure) return false;
      answer = std::move(msg);
    }
    ready.Fire();
    return true;
  }
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    ready.Fire();
  }
  void Fail(errs::Err err) {
    {
      std::lock_guard lock(mu);
      if (answer || closed || sendFailure) return;
      sendFailure = std::move(err);
    }
    ready.Fire();
  }
};

std::shared_ptr<RealConn> NewConn(const sync::Context& parent, const void* server, ConnID conn_id,
                                  api::EndpointID endpoint_id, api::EndpointID remote_endpoint_id,
                                  std::string remote_address, capability::Capabilities remote_capabilities,
                                  std::string remote_version, api::Metadata metadata, std::shared_ptr<Router> router) {
  std::shared_ptr<RealConn> c(new RealConn());
  c->connID_ = std::move(conn_id);
  c->endpointID_ = std::move(endpoint_id);
  c->remoteEndpointID_ = std::move(remote_endpoint_id);
  c->remoteEndpointAddress_ = std::move(remote_address);
  c->remoteEndpointCapabilities_ = std::move(remote_capabilities);
  c->remoteEndpointVersion_ = std::move(remote_version);
  c->metadata_ = std::move(metadata);
  c->router_ = router ? std::move(router) : NewRouter();
  c->srv_ = server;
  auto [ctx, cancel] = sync::WithCancel(parent);
  c->ctx_ = std::move(ctx);
  c->cancel_ = std::move(cancel);
  c->logger_ = slog::With("tag", "api", "conn_id", c->connID_, "endpoint_id", c->endpointID_, "remote_endpoint_id",
                          c->remoteEndpointID_, "remote_endpoint_address", c->remoteEndpointAddress_,
                          "remote_endpoint_capabilities", c->remoteEndpointCapabilities_.Strings(),
                          "remote_endpoint_version", c->remoteEndpointVersion_);
  // The pool closes the connection when its first receive loop ends; it
  // must not keep the connection alive.
  std::weak_ptr<RealConn> weak = c;
  c->streams_ = std::make_unique<StreamPool>([weak] {
    if (auto conn = weak.lock()) conn->Close();
  });
  // A request that no thread could be had for is answered with the error at
  // once instead of leaving its requester to its time limit.
  c->streams_->SetRefuse([weak](const apipb::v1::Message& msg, const errs::Err& err) {
    auto conn = weak.lock();
    if (!conn || !msg.request_id().empty()) return;
    const std::string type = messageType(msg);
    if (type == kCancelRequestType || type == kDisconnectType) return;
    conn->sendError(msg, errs::WrapMessage("cannot handle message", err));
  });
  return c;
}

RealConn::~RealConn() {
  if (cancel_) cancel_();
}

errs::FieldMap RealConn::Fields() const { return logger_.Fields(); }

// ---------------------------------------------------------------------------
// Building and sending

apipb::v1::Message RealConn::envelope(const std::string& request_id) {
  apipb::v1::Message env;
  env.set_message_id(NewMessageID());
  env.set_request_id(request_id);
  env.mutable_auth_context();
  return env;
}

errs::Result<RealConn::outgoing> RealConn::encode(apipb::v1::Message env, const google::protobuf::Message& msg,
                                                  std::span<const std::string_view> data,
                                                  std::shared_ptr<const void> owner) {
  outgoing out{.id = env.message_id(),
               .requestID = env.request_id(),
               .purpose = env.purpose(),
               .type = msg.GetDescriptor()->full_name(),
               .bytes = {}};
  const bool ok = owner ? EncodeEnvelope(std::move(env), msg, out.bytes, data)
                        : EncodeEnvelope(std::move(env), msg, out.bytes.bytes, data);
  if (!ok) return std::unexpected(errs::New("failed to pack message", "message_type", out.type));
  out.bytes.keep = std::move(owner);
  return out;
}

errs::Result<RealConn::outgoing> RealConn::wrapMessage(const google::protobuf::Message& msg,
                                                       const std::string& request_id) {
  return encode(envelope(request_id), msg);
}

errs::Status RealConn::acquireSend(const sync::Context& wait) {
  if (auto got = sends_->Acquire(wait); !got) {
    if (IsClosed() || errs::Is(got.error(), sync::SemaphoreClosed())) {
      return std::unexpected(errs::Wrap(ErrConnectionClosed(), snapshot(Fields())));
    }
    return std::unexpected(errs::WrapMessage("request context done", got.error(), snapshot(Fields())));
  }
  return {};
}

errs::Status RealConn::sendAsync(outgoing msg, std::shared_ptr<Pending> failure_sink, const sync::Context* wait) {
  if (IsClosed()) return std::unexpected(errs::Wrap(ErrConnectionClosed(), snapshot(Fields())));
  const Purpose purpose(msg.purpose);
  // The stream of the purpose may not have joined yet: a peer asks on its
  // connection's first stream as soon as that is up, and the stream of the
  // answer's purpose follows a moment later. Such a send waits for it on its
  // thread without a place among the sends, so that answers for a stream
  // that is late never hold back what goes on the streams that are there.
  // An answer or one-way message for a purpose with no stream on its way
  // fails at once; a request learns so at its own limit, as of any send it
  // had no answer to.
  const bool placed = streams_->Has(purpose);
  if (!placed && !wait && !streams_->OnItsWay(purpose)) {
    return std::unexpected(errs::Wrap(errs::New("no streams for purpose", purpose), snapshot(Fields())));
  }
  // A peer that does not read holds its sends back, and with them whoever
  // sends: the handlers, and through their places the reading.
  if (placed) {
    if (auto got = acquireSend(wait ? *wait : ctx_); !got) return got;
  }
  auto self = shared_from_this();
  std::optional<sync::Context> until;
  if (wait) until = *wait;
  auto started = sync::TryGo([self, msg = std::move(msg), sink = std::move(failure_sink), until, placed,
                              purpose]() mutable {
    const std::string& type = msg.type;
    self->logger_.Trace("Sending message", "message_id", msg.id, "message_type", type, "request_id", msg.requestID,
                        "purpose", msg.purpose);
    // The wait for the stream lasts as long as a request waits for its
    // answer: the request's own limit; the connection's for answers and
    // one-way messages.
    std::vector<const sync::Context*> ends{&self->ctx_};
    if (until) ends.push_back(&*until);
    const Duration most = until ? Duration::max() : self->requestTimeout_;
    auto waiting = [&] {
      self->logger_.Debug("Waiting for a stream of the message's purpose", "message_id", msg.id, "message_type", type,
                          "request_id", msg.requestID, "purpose", msg.purpose);
    };
    errs::Status st;
    if (placed) {
      st = self->streams_->SendEncoded(purpose, std::move(msg.bytes), ends, most, waiting);
      self->sends_->Release();
    } else if (auto s = self->streams_->PickOrWait(purpose, ends, most, waiting); !s) {
      st = std::unexpected(errs::New("no streams for purpose", purpose));
    } else if (st = self->acquireSend(until ? *until : self->ctx_); st) {
      st = s->SendEncoded(std::move(msg.bytes));
      self->sends_->Release();
    }
    if (st) return;
    const errs::Err& err = st.error();
    if (errs::HasCode(err, ErrCodeMessageTooLarge)) {
      self->logger_.Error("Refusing to send oversized message", err, "message_id", msg.id, "message_type",
                          type, "request_id", msg.requestID, "purpose", msg.purpose);
      if (!msg.requestID.empty()) {
        // An oversized response: the peer's requester learns at once, with
        // the same code, instead of waiting for its time limit.
        apipb::v1::Error reply;
        if (auto nearest = errs::Nearest(err)) {
          for (const auto& code : nearest->Codes()) reply.add_codes(code);
        }
        reply.set_message(err->Text());
        auto env = wrapMessage(reply, msg.requestID);
        errs::Status sent = env ? self->sendAsync(std::move(*env)) : errs::Status(std::unexpected(env.error()));
        if (!sent) {
          self->logger_.Error("Failed to send error response for oversized message", sent.error(), "message_id",
                              msg.id, "purpose", msg.purpose);
        }
      }
      // An oversized request: its requester fails at once with the code
      // rather than waiting for a time limit that may be long or absent.
      if (sink) sink->Fail(err);
      return;
    }
    self->logger_.Error("Failed to send message", err, "message_id", msg.id, "message_type", type,
                        "request_id", msg.requestID, "purpose", msg.purpose);
  });
  if (!started) {
    if (placed) sends_->Release();
    return std::unexpected(errs::WrapMessage("failed to send message", started.error(), snapshot(Fields())));
  }
  return {};
}

errs::Status RealConn::Send(const google::protobuf::Message& msg) {
  auto env = wrapMessage(msg, "");
  if (!env) return std::unexpected(env.error());
  return sendAsync(std::move(*env));
}

errs::Status RealConn::Respond(const apipb::v1::Message& request, const google::protobuf::Message& response) {
  auto env = envelope(request.message_id());
  env.set_purpose(request.purpose());
  auto out = encode(std::move(env), response);
  if (!out) return std::unexpected(out.error());
  return sendAsync(std::move(*out));
}

// ---------------------------------------------------------------------------
// Requests

errs::Status RealConn::Request(const google::protobuf::Message& request, google::protobuf::Message& response,
                               const std::vector<RequestOption>& opts) {
  auto st = doRequest(request, response, opts);
  if (!st) return std::unexpected(errs::Wrap(st.error(), "message_type", request.GetDescriptor()->full_name()));
  return st;
}

errs::Status RealConn::RequestCtx(const sync::Context& ctx, const google::protobuf::Message& request,
                                  google::protobuf::Message& response, const std::vector<RequestOption>& opts) {
  std::vector<RequestOption> all;
  all.reserve(opts.size() + 1);
  all.push_back(WithContext(ctx));
  all.insert(all.end(), opts.begin(), opts.end());
  return Request(request, response, all);
}

errs::Status RealConn::doRequest(const google::protobuf::Message& request, google::protobuf::Message& response,
                                 const std::vector<RequestOption>& opts) {
  auto env = envelope("");
  RequestOptions o;
  o.Timeout = requestTimeout_;
  o.Message = &env;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  o.Message = nullptr;
  // Encoded here, by the requester: requests of several MiB are then
  // encoded side by side by their requesters.
  auto out = encode(std::move(env), request, o.DataViews, std::move(o.DataOwner));
  if (!out) return std::unexpected(out.error());
  const std::string id = out->id;

  auto pending = std::make_shared<Pending>();
  {
    std::unique_lock lock(mu_);
    requestIDs_[id] = pending;
  }
  sync::Defer unregister([&] {
    std::unique_lock lock(mu_);
    requestIDs_.erase(id);
  });

  sync::Context wait = o.Context ? *o.Context : ctx_;
  sync::CancelFunc waitCancel;
  // On a caller's clock the limit is an event of that clock that ends the
  // waiting context; it counts as the limit's expiry like a deadline does.
  // The system clock keeps the context's own deadline, which leaves no
  // timer behind once the answer has come.
  sync::EventRef due;
  std::uint64_t dueCallback = 0;
  if (o.Timeout > Duration::zero() && o.Clock && o.Clock != &util::SystemTime()) {
    sync::CancelCauseFunc cancelCause;
    std::tie(wait, cancelCause) = sync::WithCancelCause(wait);
    waitCancel = [cancelCause] { cancelCause(nullptr); };
    due = o.Clock->At(o.Clock->Now() + o.Timeout);
    dueCallback = due->OnFire([cancelCause] { cancelCause(sync::DeadlineExceeded()); });
  } else if (o.Timeout > Duration::zero()) {
    std::tie(wait, waitCancel) = sync::WithTimeout(wait, o.Timeout);
  }
  sync::Defer stopTimer([&] {
    if (due) due->RemoveCallback(dueCallback);
    if (waitCancel) waitCancel();
  });

  if (auto st = sendAsync(std::move(*out), pending, &wait); !st) {
    // No place for the send before the time limit: that is the limit's
    // failure, reported as below.
    if (!wait.Done() || ctx_.Done()) return st;
  }

  const sync::Event* events[] = {&pending->ready, &ctx_.DoneEvent(), &wait.DoneEvent()};
  sync::WaitAny(events);

  std::optional<apipb::v1::Message> answer;
  bool closed = false;
  errs::Err sendFailure;
  {
    std::lock_guard lock(pending->mu);
    answer = std::move(pending->answer);
    closed = pending->closed;
    sendFailure = pending->sendFailure;
  }
  if (!answer) {
    if (sendFailure) return std::unexpected(sendFailure);
    if (closed || ctx_.Done()) return std::unexpected(errs::Wrap(ErrConnectionClosed(), snapshot(Fields())));
    // The waiting context ended: tell the peer to stop the handler.
    // Briefly: with every send of the connection held up by the peer, the
    // cancel is not worth waiting for.
    auto [cancelWait, cancelWaitEnd] = sync::WithTimeout(ctx_, std::chrono::seconds(1));
    sync::Defer endCancelWait([end = cancelWaitEnd] { end(); });
    apipb::v1::CancelRequest cancel;
    cancel.set_request_id(id);
    if (auto cenv = wrapMessage(cancel, ""); !cenv) {
      logger_.Debug("Failed to wrap message", cenv.error());
    } else if (auto st = sendAsync(std::move(*cenv), nullptr, &cancelWait); !st) {
      logger_.Debug("Failed to send cancel request", st.error());
    }
    errs::Err why = wait.Err();
    if (o.Timeout > Duration::zero() && (errs::Is(why, sync::DeadlineExceeded()) || (due && due->Fired()))) {
      return std::unexpected(NewRequestTimeout("timeout", o.Timeout));
    }
    return std::unexpected(errs::WrapMessage("request context done", why, snapshot(Fields())));
  }

  if (messageType(*answer) == kErrorType) {
    apipb::v1::Error reply;
    if (!answer->payload().UnpackTo(&reply)) {
      return std::unexpected(errs::New("failed to unmarshal error response", "request_message_id", id,
                                       "response_message_id", answer->message_id()));
    }
    errs::Codes codes(reply.codes().begin(), reply.codes().end());
    return std::unexpected(errs::NewCodes(std::move(codes), reply.message()));
  }
  const std::string got = messageType(*answer);
  const std::string& want = response.GetDescriptor()->full_name();
  if (got != want) {
    return std::unexpected(errs::Plain("mismatched message type: got \"" + got + "\", want \"" + want + "\""));
  }
  return UnpackPayload(*answer, response);
}

// ---------------------------------------------------------------------------
// Receiving

void RealConn::ProcessRecv(apipb::v1::Message msg) {
  const std::string type = messageType(msg);
  slog::Logger log = logger_.With("message_id", msg.message_id(), "message_from", remoteEndpointID_, "message_type",
                                  type, "message_request_id", msg.request_id());
  if (msg.has_auth_context()) {
    log = log.With("message_auth_context_external_user_id", msg.auth_context().external_user_id(),
                   "message_auth_context_account_id", msg.auth_context().account_id());
  }
  if (!msg.request_id().empty()) {
    handleResponseOrError(std::move(msg), log);
  } else if (type == kCancelRequestType) {
    handleCancelRequest(msg);
  } else if (type == kDisconnectType) {
    handleDisconnect(msg, log);
  } else {
    handleMessage(msg, log);
  }
}

void RealConn::handleResponseOrError(apipb::v1::Message msg, const slog::Logger& log) {
  std::shared_ptr<Pending> pending;
  {
    std::shared_lock lock(mu_);
    if (closed_) {
      log.Warn("Incoming message is response, but connection is closed");
      return;
    }
    if (auto it = requestIDs_.find(msg.request_id()); it != requestIDs_.end()) pending = it->second;
  }
  if (!pending) {
    log.Warn("Incoming message is response, but no request with matching ID found");
    return;
  }
  log.Trace("Incoming message is response, forwarding to response channel");
  if (!pending->TryPut(std::move(msg))) log.Warn("Dropping duplicate or late response for request");
}

void RealConn::handleCancelRequest(const apipb::v1::Message& msg) {
  apipb::v1::CancelRequest req;
  if (!msg.payload().UnpackTo(&req)) return;
  sync::CancelFunc cancel;
  {
    std::shared_lock lock(mu_);
    if (auto it = pendingHandlers_.find(req.request_id()); it != pendingHandlers_.end()) cancel = it->second;
  }
  if (cancel) cancel();
}

void RealConn::handleDisconnect(const apipb::v1::Message& msg, const slog::Logger& log) {
  apipb::v1::Disconnect req;
  if (!msg.payload().UnpackTo(&req)) {
    log.Warn("Received malformed disconnect message", errs::New("failed to unmarshal disconnect message"));
    return;
  }
  log.Info("Remote endpoint requested disconnect; closing connection", "reason", req.reason());
  Close();
}

void RealConn::handleMessage(const apipb::v1::Message& msg, const slog::Logger& log) {
  auto [hctx, hcancel] = NewRequestContext(ctx_, msg);
  {
    std::unique_lock lock(mu_);
    pendingHandlers_[msg.message_id()] = hcancel;
  }

  errs::Err failure;
  auto recovered = [&](const std::string& what) {
    auto err = errs::WrapMessage("panic in handler", errs::Plain(what), snapshot(Fields()));
    log.Error("Panic in API handler was recovered", err);
    failure = err;
  };
  // A handler that throws must not take the connection (or the process)
  // down: the exception is the C++ form of a panic and is answered like a
  // handler error.
  try {
    if (auto st = router_->Handle(hctx, *this, msg); !st) failure = st.error();
  } catch (const std::exception& e) {
    recovered(e.what());
  } catch (...) {
    recovered("unknown exception");
  }
  if (failure) sendError(msg, failure);

  {
    std::unique_lock lock(mu_);
    pendingHandlers_.erase(msg.message_id());
  }
  hcancel();
}

void RealConn::sendError(const apipb::v1::Message& msg, const errs::Err& err) {
  logger_.Debug("Failed to handle message, sending error response", err);
  apipb::v1::Error reply;
  if (auto nearest = errs::Nearest(err)) {
    for (const auto& code : nearest->Codes()) reply.add_codes(code);
  }
  reply.set_message(err->Text());
  auto env = wrapMessage(reply, msg.message_id());
  errs::Status st = env ? sendAsync(std::move(*env)) : errs::Status(std::unexpected(env.error()));
  if (!st) logger_.Warn("Failed to send error response", st.error());
}

// ---------------------------------------------------------------------------
// Lifecycle

void RealConn::Close() {
  std::call_once(closeOnce_, [this] {
    logger_.Debug("Closing connection");
    cancel_();
    sends_->Close();
    std::unique_lock lock(mu_);
    for (auto& [id, pending] : requestIDs_) pending->Close();
    closed_ = true;
  });
}

void RealConn::WaitClose() {
  ctx_.Wait();
  Close();
}

bool RealConn::IsClosed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

void RealConn::SetHandlerHooks(Hook before, Hook after) {
  std::unique_lock lock(mu_);
  before_ = std::move(before);
  after_ = std::move(after);
}

std::string RealConn::AddStream(std::unique_ptr<RPCStream> stream, Purpose purpose, std::shared_ptr<Limiter> limiter) {
  Hook before, after;
  {
    std::shared_lock lock(mu_);
    before = before_;
    after = after_;
  }
  std::weak_ptr<RealConn> weak = weak_from_this();
  ReceiveFunc receive = [weak](apipb::v1::Message msg) {
    if (auto conn = weak.lock()) conn->ProcessRecv(std::move(msg));
  };
  return streams_->AddFromGRPCStream(std::move(stream), std::move(purpose), std::move(limiter), std::move(receive),
                                     std::move(before), std::move(after));
}

errs::Status RealConn::StartAndWaitRecv() {
  logger_.Debug("Entering start and wait recv handler for all streams");
  sync::Defer exit([this] { logger_.Debug("Exiting start and wait recv handler for all streams"); });
  sync::ErrGroup eg;
  eg.Go([this] {
    // A pool without streams fails without ending any loop, so nothing else
    // would close the connection and the wait below would never end.
    auto st = streams_->StartAndWaitRecvLoop();
    if (!st) Close();
    return st;
  });
  eg.Go([this] {
    WaitClose();
    return errs::Ok();
  });
  return eg.Wait();
}

errs::Status RealConn::StartAndWaitStreamRecv(const std::string& stream_id) {
  logger_.Debug("Entering start and wait recv handler for a stream", "stream_id", stream_id);
  sync::Defer exit([&] { logger_.Debug("Exiting start and wait recv handler for a stream", "stream_id", stream_id); });
  struct loopResult {
    sync::Event done;
    std::mutex mu;
    errs::Status status;
  };
  auto result = std::make_shared<loopResult>();
  auto self = shared_from_this();
  sync::Go([self, result, stream_id] {
    auto st = self->streams_->StartAndWaitStreamRecvLoopByID(stream_id);
    {
      std::lock_guard lock(result->mu);
      result->status = std::move(st);
    }
    result->done.Fire();
  });
  const sync::Event* events[] = {&result->done, &ctx_.DoneEvent()};
  sync::WaitAny(events);
  if (!result->done.Fired()) return {};
  std::lock_guard lock(result->mu);
  return result->status;
}

// ---------------------------------------------------------------------------
// Retries

errs::Status RequestWithRetry(const ConnGetter& getter, const slog::Logger& logger,
                              const google::protobuf::Message& request, google::protobuf::Message& response,
                              const std::vector<RequestOption>& opts) {
  RequestOptions scratch;
  for (const auto& opt : opts) {
    if (opt) opt(scratch);
  }
  const size_t maxRetries = scratch.RetryBackOffs.size();
  for (size_t attempt = 0;; ++attempt) {
    errs::Err err;
    std::shared_ptr<Conn> conn;
    if (auto got = getter(); !got) {
      err = got.error();
    } else {
      conn = *got;
      auto st = conn->Request(request, response, opts);
      if (st) return {};
      err = st.error();
    }
    if (attempt >= maxRetries) {
      return std::unexpected(errs::Wrap(err, "retries", attempt, "max_retries", maxRetries));
    }
    const Duration delay = scratch.RetryBackOffs[attempt];
    errs::KV kv{errs::Value(err),
                "retries",
                attempt,
                "max_retries",
                maxRetries,
                "retry_delay_seconds",
                std::chrono::duration<double>(delay).count()};
    if (const auto* f = dynamic_cast<const errs::Fielder*>(conn.get())) kv.push_back(snapshot(f->Fields()));
    kv.insert(kv.end(), scratch.LogFields.begin(), scratch.LogFields.end());
    logger.LogContextKV(slog::EmptyContext(), slog::LevelDebug, "Request failed, retrying after delay", kv);
    // The wait runs on the request's clock, as its time limit does: a
    // caller driven by a replaceable clock must not sleep in real time.
    util::TimeProvider& clock = scratch.Clock ? *scratch.Clock : util::SystemTime();
    if (scratch.Context) {
      if (auto st = util::SleepCtx(clock, *scratch.Context, delay); !st) {
        return std::unexpected(
            errs::WrapMessage("request context done", st.error(), "retries", attempt, "max_retries", maxRetries));
      }
    } else {
      clock.Sleep(delay);
    }
  }
}

}  // namespace kelvo::common::api
