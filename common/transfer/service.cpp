#include "common/api/messages.h"
#include "common/transfer/service.h"

#include <google/protobuf/any.pb.h>

#include <set>

#include "apipb/v1/api.pb.h"
#include "commonpb/v1/transfer.pb.h"

namespace kelvo::common::transfer {

namespace pb = commonpb::v1;
using errs::Err;
using errs::Status;

const errs::Err& ErrSenderNotFound() {
  static const Err& e = *new Err(errs::Plain("sender not found"));
  return e;
}
const errs::Err& ErrReceiverNotFound() {
  static const Err& e = *new Err(errs::Plain("receiver not found"));
  return e;
}

namespace {

// The handler's connection as a shared handle for the configurations built
// from it.
std::shared_ptr<api::Conn> shared(api::Conn& conn) {
  if (auto* real = dynamic_cast<api::RealConn*>(&conn)) return real->shared_from_this();
  return std::shared_ptr<api::Conn>(std::shared_ptr<api::Conn>(), &conn);
}

class realService final : public Service, public std::enable_shared_from_this<realService> {
 public:
  realService(task::ServicePtr t, util::TimeProvider& clk)
      : tasks(std::move(t)), clock(clk), logger(slog::Default().With("tag", "transfer_service")) {}

  void RegisterSenderClientFactory(const TransferType& type, SenderClientFactory factory) override {
    std::unique_lock lock(mu);
    senderClientFactory[type] = std::move(factory);
    receiverIsInitiator[type] = true;
    if (senderIsInitiator[type]) logger.Warn("Both sender and receiver are marked as initiators", type);
    logger.Info("Registered sender client factory", type);
  }

  void RegisterReceiverClientFactory(const TransferType& type, ReceiverClientFactory factory) override {
    std::unique_lock lock(mu);
    receiverClientFactory[type] = std::move(factory);
    senderIsInitiator[type] = true;
    if (receiverIsInitiator[type]) logger.Warn("Both sender and receiver are marked as initiators", type);
    logger.Info("Registered receiver client factory", type);
  }

  Status SetSenderClient(const std::string& id, SenderClientPtr client) override {
    std::unique_lock lock(mu);
    senderClient[id] = std::move(client);
    return {};
  }

  Status SetReceiverClient(const std::string& id, ReceiverClientPtr client) override {
    std::unique_lock lock(mu);
    receiverClient[id] = std::move(client);
    return {};
  }

  // A live transfer is never replaced: the live one's end would remove the
  // new one, and the peer's requests for the ID would reach the new one.
  errs::Result<SenderPtr> NewSender(const SenderConfig& config) override {
    std::unique_lock lock(mu);
    auto it = senderClient.find(config.TransferID);
    if (it == senderClient.end()) return std::unexpected(errs::New("sender client not set"));
    if (transferSender.contains(config.TransferID)) return std::unexpected(inProgress(config.TransferID));
    auto s = newSender(config, it->second, tasks, cleanupFor(config.TransferID), clock);
    if (s) transferSender[config.TransferID] = *s;
    return s;
  }

  errs::Result<ReceiverPtr> NewReceiver(const ReceiverConfig& config) override {
    std::unique_lock lock(mu);
    auto it = receiverClient.find(config.TransferID);
    if (it == receiverClient.end()) return std::unexpected(errs::New("receiver client not set"));
    if (transferReceiver.contains(config.TransferID)) return std::unexpected(inProgress(config.TransferID));
    auto r = newReceiver(config, it->second, tasks, cleanupFor(config.TransferID), clock);
    if (r) transferReceiver[config.TransferID] = *r;
    return r;
  }

  errs::Result<SenderPtr> Sender(const std::string& id) override {
    return find(transferSender, id, ErrSenderNotFound());
  }

  errs::Result<ReceiverPtr> Receiver(const std::string& id) override {
    return find(transferReceiver, id, ErrReceiverNotFound());
  }

  void AddMessageHandlersForSender(MessageHandler& h, api::AuthFunc auth) override {
    std::unique_lock lock(mu);
    h.HandleCtx(pb::TransferReceiverStartRequest(), bind(&realService::handleReceiverStart), auth);
    h.HandleCtx(pb::TransferStartSendDataRequest(), bind(&realService::handleStartSendData), auth);
    h.HandleCtx(pb::TransferReceiveCompleteRequest(), bind(&realService::handleReceiveComplete), auth);
    h.HandleCtx(pb::TransferCancelRequest(), bind(&realService::handleCancel), auth);
  }

  void AddMessageHandlersForReceiver(MessageHandler& h, api::AuthFunc auth) override {
    std::unique_lock lock(mu);
    h.HandleCtx(pb::TransferSenderStartRequest(), bind(&realService::handleSenderStart), auth);
    h.HandleCtx(pb::TransferDataRequest(), bind(&realService::handleData), auth);
    h.HandleCtx(pb::TransferDataHashRequest(), bind(&realService::handleDataHash), auth);
    h.HandleCtx(pb::TransferCompleteRequest(), bind(&realService::handleComplete), auth);
    h.HandleCtx(pb::TransferCancelRequest(), bind(&realService::handleCancel), auth);
  }

 private:
  static Err inProgress(const std::string& id) { return errs::New("transfer already in progress", "transfer_id", id); }

  // Reserves id for the factory about to build its local end: refused while
  // a transfer of the ID lives (in the given map) or another start request
  // for it is being served. The reservation ends with the returned guard.
  template <typename P>
  errs::Result<std::shared_ptr<void>> reserve(const std::map<std::string, P>& live, std::set<std::string>& starting,
                                              const std::string& id) {
    std::unique_lock lock(mu);
    if (live.contains(id) || !starting.insert(id).second) return std::unexpected(inProgress(id));
    std::weak_ptr<realService> weak = weak_from_this();
    return std::shared_ptr<void>(nullptr, [weak, &starting, id](void*) {
      if (auto s = weak.lock()) {
        std::unique_lock lock(s->mu);
        starting.erase(id);
      }
    });
  }

  std::function<void()> cleanupFor(const std::string& id) {
    std::weak_ptr<realService> weak = weak_from_this();
    return [weak, id] {
      if (auto s = weak.lock()) s->removeTransfer(id);
    };
  }

  void removeTransfer(const std::string& id) {
    std::unique_lock lock(mu);
    senderClient.erase(id);
    receiverClient.erase(id);
    transferSender.erase(id);
    transferReceiver.erase(id);
  }

  // The handler of fn: the service may be gone by the time a request comes.
  api::HandlerFunc bind(Status (realService::*fn)(const sync::Context&, api::Conn&, const apipb::v1::Message&)) {
    std::weak_ptr<realService> weak = shared_from_this();
    return [weak, fn](const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg) -> Status {
      auto s = weak.lock();
      if (!s) return std::unexpected(errs::New("transfer service stopped"));
      return ((*s).*fn)(ctx, conn, msg);
    };
  }

  template <typename P>
  errs::Result<P> find(const std::map<std::string, P>& m, const std::string& id, const Err& notFound) {
    std::shared_lock lock(mu);
    auto it = m.find(id);
    if (it == m.end()) return std::unexpected(notFound);
    return it->second;
  }

  // The factory of type, when the peer may start transfers of that type.
  template <typename F>
  errs::Result<F> initiatedFactory(const std::map<TransferType, bool>& peerInitiates,
                                   const std::map<TransferType, F>& factories, const TransferType& type,
                                   const char* notInitiator, const char* notFound) {
    std::shared_lock lock(mu);
    auto init = peerInitiates.find(type);
    if (init == peerInitiates.end() || !init->second) return std::unexpected(errs::New(notInitiator, type));
    auto f = factories.find(type);
    if (f == factories.end()) return std::unexpected(errs::New(notFound, type));
    return f->second;
  }

  // The live transfer of the ID, when it runs on this connection.
  template <typename P>
  errs::Result<P> on(errs::Result<P> t, api::Conn& conn, const Err& notFound) {
    if (t && (*t)->Connection().get() != &conn) return std::unexpected(notFound);
    return t;
  }
  errs::Result<SenderPtr> senderOn(const std::string& id, api::Conn& conn) {
    return on(Sender(id), conn, ErrSenderNotFound());
  }
  errs::Result<ReceiverPtr> receiverOn(const std::string& id, api::Conn& conn) {
    return on(Receiver(id), conn, ErrReceiverNotFound());
  }

  Status handleReceiverStart(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
    pb::TransferReceiverStartRequest req;
    if (auto st = api::UnpackPayload(msg, req); !st) return st;
    auto agent = id::ParseAgentID(req.agent_id());
    if (!agent) return std::unexpected(agent.error());
    auto snapshot = id::ParseSnapshotID(req.snapshot_id());
    if (!snapshot) return std::unexpected(snapshot.error());
    TransferType type(req.transfer_type());
    auto factory = initiatedFactory(receiverIsInitiator, senderClientFactory, type,
                                    "received transfer receiver start request for non-initiator transfer type",
                                    "sender client factory not found");
    if (!factory) return std::unexpected(factory.error());
    auto reserved = reserve(transferSender, startingSenders, req.transfer_id());
    if (!reserved) return std::unexpected(reserved.error());
    auto params =
        (*factory)(req.transfer_id(), *agent, *snapshot, req.has_params() ? &req.params() : nullptr, shared(conn));
    if (!params) return std::unexpected(errs::WrapMessage("failed to create sender client", params.error()));
    pb::TransferReceiverStartResponse resp;
    resp.set_transfer_id(req.transfer_id());
    if (*params) *resp.mutable_params() = **params;
    return conn.Respond(msg, resp);
  }

  Status handleStartSendData(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg) {
    pb::TransferStartSendDataRequest req;
    if (auto st = api::UnpackPayload(msg, req); !st) return st;
    logger.Debug("Received transfer start send data", "transfer_id", req.transfer_id());
    auto s = senderOn(req.transfer_id(), conn);
    if (!s) return std::unexpected(errs::WrapMessage("failed to get sender", s.error()));
    auto allow = (*s)->HandleStartTransferData(ctx, req.max_in_flight(), req.allow_reordering());
    if (!allow) return std::unexpected(errs::WrapMessage("failed to handle start transfer data", allow.error()));
    pb::TransferStartSendDataResponse resp;
    resp.set_transfer_id(req.transfer_id());
    resp.set_allow_reordering(*allow);
    return conn.Respond(msg, resp);
  }

  Status handleReceiveComplete(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg) {
    pb::TransferReceiveCompleteRequest req;
    if (auto st = api::UnpackPayload(msg, req); !st) return st;
    logger.Debug("Received complete", "transfer_id", req.transfer_id());
    auto s = senderOn(req.transfer_id(), conn);
    if (!s) return std::unexpected(errs::WrapMessage("failed to get sender", s.error()));
    if (auto st = (*s)->HandleReceiveComplete(ctx); !st) {
      return std::unexpected(errs::WrapMessage("failed to handle receive complete", st.error()));
    }
    pb::TransferReceiveCompleteResponse resp;
    resp.set_transfer_id(req.transfer_id());
    return conn.Respond(msg, resp);
  }

  Status handleSenderStart(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
    pb::TransferSenderStartRequest req;
    if (auto st = api::UnpackPayload(msg, req); !st) return st;
    logger.Info("Received transfer sender start request", "transfer_id", req.transfer_id());
    auto agent = id::ParseAgentID(req.agent_id());
    if (!agent) return std::unexpected(agent.error());
    auto snapshot = id::ParseSnapshotID(req.snapshot_id());
    if (!snapshot) return std::unexpected(snapshot.error());
    TransferType type(req.transfer_type());
    auto factory = initiatedFactory(senderIsInitiator, receiverClientFactory, type,
                                    "received transfer sender start request for non-initiator transfer type",
                                    "receiver client factory not found");
    if (!factory) return std::unexpected(factory.error());
    errs::Duration timeout = defaultTransferTimeout;
    if (req.has_transfer_timeout()) {
      auto d = std::chrono::seconds(req.transfer_timeout().seconds()) +
               std::chrono::nanoseconds(req.transfer_timeout().nanos());
      if (d > errs::Duration::zero()) timeout = d;
    }
    auto reserved = reserve(transferReceiver, startingReceivers, req.transfer_id());
    if (!reserved) return std::unexpected(reserved.error());
    auto params = (*factory)(req.transfer_id(), timeout, *agent, *snapshot, req.has_params() ? &req.params() : nullptr,
                          shared(conn));
    if (!params) return std::unexpected(errs::WrapMessage("failed to create receiver client", params.error()));
    pb::TransferSenderStartResponse resp;
    resp.set_transfer_id(req.transfer_id());
    if (*params) *resp.mutable_params() = **params;
    return conn.Respond(msg, resp);
  }

  Status handleData(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
    auto req = std::make_shared<pb::TransferDataRequest>();
    if (auto st = api::UnpackPayload(msg, *req); !st) return st;
    const std::string id = req->transfer_id();
    auto r = receiverOn(id, conn);
    if (!r) return std::unexpected(errs::WrapMessage("failed to get receiver", r.error()));
    if (auto st = (*r)->HandleData(std::move(req)); !st) {
      return std::unexpected(errs::WrapMessage("failed to handle transfer data", st.error()));
    }
    pb::TransferDataResponse resp;
    resp.set_transfer_id(id);
    return conn.Respond(msg, resp);
  }

  Status handleDataHash(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
    auto req = std::make_shared<pb::TransferDataHashRequest>();
    if (auto st = api::UnpackPayload(msg, *req); !st) return st;
    const std::string id = req->transfer_id();
    auto r = receiverOn(id, conn);
    if (!r) return std::unexpected(errs::WrapMessage("failed to get receiver", r.error()));
    auto results = (*r)->HandleDataHash(std::move(req));
    if (!results) return std::unexpected(errs::WrapMessage("failed to handle data hash", results.error()));
    pb::TransferDataHashResponse resp;
    resp.set_transfer_id(id);
    for (auto& x : *results) *resp.add_ranges() = std::move(x);
    return conn.Respond(msg, resp);
  }

  Status handleComplete(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
    pb::TransferCompleteRequest req;
    if (auto st = api::UnpackPayload(msg, req); !st) return st;
    auto r = receiverOn(req.transfer_id(), conn);
    if (!r) return std::unexpected(errs::WrapMessage("failed to get receiver", r.error()));
    if (auto st = (*r)->HandleComplete(); !st) {
      return std::unexpected(errs::WrapMessage("failed to handle transfer complete", st.error()));
    }
    pb::TransferCompleteResponse resp;
    resp.set_transfer_id(req.transfer_id());
    return conn.Respond(msg, resp);
  }

  Status handleCancel(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
    pb::TransferCancelRequest req;
    if (auto st = api::UnpackPayload(msg, req); !st) return st;
    const std::string& id = req.transfer_id();
    logger.Debug("Received transfer cancel", "transfer_id", id);
    auto s = senderOn(id, conn);
    auto r = receiverOn(id, conn);
    if (s && r) {
      logger.Warn("Transfer id owned by both sender and receiver on one node, canceling both", "transfer_id", id);
    } else if (!s && !r) {
      logger.Debug("Cancel for unknown transfer, already gone", "transfer_id", id);
    }
    std::vector<std::string> codes(req.codes().begin(), req.codes().end());
    if (s) {
      if (auto st = (*s)->HandleCancel(codes, req.message()); !st) {
        return std::unexpected(errs::WrapMessage("failed to handle cancel", st.error()));
      }
    }
    if (r) {
      if (auto st = (*r)->HandleCancel(codes, req.message()); !st) {
        return std::unexpected(errs::WrapMessage("failed to handle cancel", st.error()));
      }
    }
    pb::TransferCancelResponse resp;
    resp.set_transfer_id(id);
    return conn.Respond(msg, resp);
  }

  const task::ServicePtr tasks;
  util::TimeProvider& clock;
  std::map<TransferType, SenderClientFactory> senderClientFactory;
  std::map<TransferType, ReceiverClientFactory> receiverClientFactory;
  std::map<TransferType, bool> senderIsInitiator;
  std::map<TransferType, bool> receiverIsInitiator;
  std::map<std::string, SenderClientPtr> senderClient;
  std::map<std::string, ReceiverClientPtr> receiverClient;
  std::map<std::string, SenderPtr> transferSender;
  std::map<std::string, ReceiverPtr> transferReceiver;
  // Transfer IDs whose start request is being served (see reserve).
  std::set<std::string> startingSenders, startingReceivers;
  slog::Logger logger;
  std::shared_mutex mu;
};

}  // namespace

ServicePtr NewService(task::ServicePtr tasks, util::TimeProvider& clock) {
  return std::make_shared<realService>(std::move(tasks), clock);
}

}  // namespace kelvo::common::transfer
