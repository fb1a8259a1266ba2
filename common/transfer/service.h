// The transfer service ties block transfers to RPC connections: per transfer
// type it knows which side opens transfers and holds the factory that builds
// the local end when the peer opens one; per transfer ID it holds the client
// and the live sender or receiver; and it routes the protocol's requests to
// them. A transfer belongs to the connection it runs on: requests for its ID
// that arrive on another connection find nothing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/api/api.h"
#include "common/api/conn.h"
#include "common/api/router.h"
#include "common/errs/errors.h"
#include "common/id/id.h"
#include "common/slog/slog.h"
#include "common/task/service.h"
#include "common/transfer/receiver.h"
#include "common/transfer/sender.h"
#include "common/transfer/types.h"
#include "common/util/clock.h"

namespace kelvo::common::transfer {

// "sender not found", "receiver not found"
const errs::Err& ErrSenderNotFound();
const errs::Err& ErrReceiverNotFound();

// Where request handlers are registered (a client's or a server's handler
// registry).
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual void HandleCtx(const google::protobuf::Message& prototype, api::HandlerFunc handler, api::AuthFunc auth) = 0;
};

// A router as a handler registry.
class RouterHandlers final : public MessageHandler {
 public:
  explicit RouterHandlers(api::Router& router) : router_(router) {}
  void HandleCtx(const google::protobuf::Message& prototype, api::HandlerFunc handler, api::AuthFunc auth) override {
    router_.Add(prototype, std::move(handler), std::move(auth));
  }

 private:
  api::Router& router_;
};

using SenderClientFactory = std::function<errs::Result<std::shared_ptr<google::protobuf::Any>>(
    const std::string& transferID, const id::AgentID& agentID, const id::SnapshotID& snapshotID,
    const google::protobuf::Any* params, const std::shared_ptr<api::Conn>& conn)>;
using ReceiverClientFactory = std::function<errs::Result<std::shared_ptr<google::protobuf::Any>>(
    const std::string& transferID, errs::Duration timeout, const id::AgentID& agentID, const id::SnapshotID& snapshotID,
    const google::protobuf::Any* params, const std::shared_ptr<api::Conn>& conn)>;

class Service {
 public:
  virtual ~Service() = default;
  virtual void AddMessageHandlersForReceiver(MessageHandler& handlers, api::AuthFunc auth) = 0;
  virtual void AddMessageHandlersForSender(MessageHandler& handlers, api::AuthFunc auth) = 0;
  virtual errs::Result<ReceiverPtr> NewReceiver(const ReceiverConfig& config) = 0;
  virtual errs::Result<SenderPtr> NewSender(const SenderConfig& config) = 0;
  virtual void RegisterReceiverClientFactory(const TransferType& type, ReceiverClientFactory factory) = 0;
  virtual void RegisterSenderClientFactory(const TransferType& type, SenderClientFactory factory) = 0;
  virtual errs::Status SetReceiverClient(const std::string& transferID, ReceiverClientPtr client) = 0;
  virtual errs::Status SetSenderClient(const std::string& transferID, SenderClientPtr client) = 0;
  virtual errs::Result<SenderPtr> Sender(const std::string& transferID) = 0;
  virtual errs::Result<ReceiverPtr> Receiver(const std::string& transferID) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// clock drives the waits of senders and receivers (start, completion and
// inactivity limits).
ServicePtr NewService(task::ServicePtr tasks, util::TimeProvider& clock = util::SystemTime());

}  // namespace kelvo::common::transfer
