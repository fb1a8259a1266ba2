#include <google/protobuf/any.pb.h>

#include <algorithm>
#include <tuple>

#include "common/transfer/sender_impl.h"
#include "commonpb/v1/transfer.pb.h"

namespace kelvo::common::transfer {

namespace pb = commonpb::v1;
using errs::Err;

namespace {
constexpr std::string_view codeDataWrite = "e_common_transfer_data_write";

template <typename T>
T orDefault(T v, T def) {
  return v <= T{} ? def : v;
}

SenderConfig withDefaults(SenderConfig c) {
  c.TransferTimeout = orDefault(c.TransferTimeout, defaultTransferTimeout);
  if (c.MaxInFlight <= 0) c.MaxInFlight = 1;
  c.ChunkSize = orDefault(c.ChunkSize, transferChunkSize);
  c.ChunkTimeout = orDefault(c.ChunkTimeout, transferChunkTimeout);
  c.WaitForTransferStartTimeout = orDefault(c.WaitForTransferStartTimeout, waitForTransferStartTimeout);
  c.WaitForCompleteTimeout = orDefault(c.WaitForCompleteTimeout, waitForCompleteTimeout);
  return c;
}

enum class waited { value, canceled, timedOut };

// Takes one value from ch, giving up when ctx ends or after timeout on the
// clock.
template <typename T>
waited receiveWithin(const sync::Context& ctx, sync::Rendezvous<T>& ch, util::TimeProvider& clock,
                     errs::Duration timeout, T* out) {
  auto [wctx, cancel] = sync::WithCancel(ctx);
  auto due = clock.At(clock.Now() + timeout);
  auto id = due->OnFire([c = cancel] { c(); });
  auto r = ch.Receive(wctx);
  due->RemoveCallback(id);
  cancel();
  if (r) {
    *out = std::move(*r);
    return waited::value;
  }
  return ctx.Done() ? waited::canceled : waited::timedOut;
}
}  // namespace

std::uint32_t NegotiateMaxInFlight(int configured, std::uint32_t receiverCap) {
  if (configured <= 0 || receiverCap == 0) return 1;
  return std::min({static_cast<std::uint32_t>(configured), receiverCap, maxTransferInFlight});
}

realSender::realSender(SenderConfig c, SenderClientPtr cl, task::ServicePtr t, std::function<void()> cleanup,
                       util::TimeProvider& clk)
    : transferState(std::move(cl), std::move(cleanup)),
      config(withDefaults(std::move(c))),
      tasks(std::move(t)),
      clock(clk),
      logger(slog::Default().With("tag", "transfer_send", "transfer_id", config.TransferID, config.AgentID,
                                  config.SnapshotID)) {
  auto [e, cancel] = sync::WithCancel(sync::Context::Background());
  ended = e;
  endTask = cancel;
}

errs::ErrorPtr realSender::coded(std::string msg) const { return transferError(config, std::move(msg)); }

errs::Status realSender::setStatusAndUpdateClient(const sync::Context& ctx, const TransferStatus& s, Err err) {
  if (!ValidSenderStatus(s)) return std::unexpected(errs::New("invalid sender status", s));
  return updateClient(ctx, "error updating client sender", [&] {
    if (status.Status == StatusCanceled && s != StatusCanceled) return false;
    setStatusLocked(s, err);
    return true;
  });
}

errs::Status realSender::setSendFailedAndUpdateClient(const sync::Context& ctx, Err err) {
  {
    std::unique_lock lock(mu);
    if (status.Status == StatusCanceled) status.Status = StatusFailed;
  }
  return setStatusAndUpdateClient(ctx, StatusFailed, std::move(err));
}

errs::Status realSender::setBytesSentAndUpdateClient(const sync::Context& ctx, std::int64_t bytes) {
  return updateClient(ctx, "error updating client sender", [&] {
    status.TransferBytesSent = bytes;
    return true;
  });
}

errs::Status realSender::Send(const sync::Context& ctx, std::function<void()> parentShutdown, bool synchronous) {
  auto self = std::make_shared<std::shared_ptr<realSender>>(shared_from_this());
  std::vector<task::StagePtr> stages;
  stages.push_back(task::NewStage(
      "Prepare transfer",
      [self](const sync::Context& c) -> errs::Status {
        // A client that cannot prepare ends the transfer "failed", so that
        // the client and the receiver learn a final status.
        auto& s = **self;
        if (auto st = s.client->Prepare(c); !st) {
          (void)s.setStatusAndUpdateClient(sync::WithoutCancel(c), StatusFailed, st.error());
          return st;
        }
        return {};
      },
      [self](const sync::Context& c) -> errs::Status {
        if (!(*self)->config.Initiator) (void)(*self)->cancelReceiverOnFailure(c);
        return (*self)->failTransfer(c);
      }));
  if (config.Initiator) {
    stages.push_back(
        memberStage(self, "Start transfer", &realSender::startTransfer, &realSender::cancelReceiverOnFailure));
  }
  stages.push_back(memberStage(self, "Wait for send data signal", &realSender::wait));
  stages.push_back(memberStage(self, "Send data", &realSender::send));
  stages.push_back(memberStage(self, "Wait for receive complete signal", &realSender::waitForComplete));

  // Last, handlers still waiting for a stage learn that none will come.
  auto shutdown = endHook(self, std::move(parentShutdown), [](realSender& s) { s.endTask(); });
  task::TaskPtr t;
  {
    std::unique_lock lock(mu);
    task = task::New("Transfer sending agent " + config.AgentID.Text() + " and snapshot " + config.SnapshotID.Text() +
                         " for " + config.TransferType.String(),
                     {task::WithShutdown(shutdown), task::WithStages(std::move(stages)),
                      task::WithType(client->TaskType()), task::WithContext(ctx)});
    t = task;
  }
  if (synchronous) return tasks->Run(t);
  return tasks->StartWithShutdown(t);
}

errs::Status realSender::startTransfer(const sync::Context& ctx) {
  logger.Info("Tell receiver that sender is ready to send data");
  pb::TransferSenderStartRequest req;
  req.set_transfer_id(config.TransferID);
  req.set_transfer_type(config.TransferType.String());
  req.set_agent_id(config.AgentID.Text());
  req.set_snapshot_id(config.SnapshotID.Text());
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(config.TransferTimeout);
  req.mutable_transfer_timeout()->set_seconds(secs.count());
  req.mutable_transfer_timeout()->set_nanos(static_cast<int>((config.TransferTimeout - secs).count()));
  if (config.Params) *req.mutable_params() = *config.Params;
  pb::TransferSenderStartResponse resp;
  if (auto st = config.Receiver->RequestCtx(ctx, req, resp, {api::WithClock(clock)}); !st) {
    (void)setStatusAndUpdateClient(ctx, StatusFailed, st.error());
    return std::unexpected(errs::WrapMessage("failed to start the transfer to receiver", st.error()));
  }
  if (auto st = client->TransferDetails(ctx, resp.has_params() ? &resp.params() : nullptr); !st) {
    (void)setStatusAndUpdateClient(ctx, StatusFailed, st.error());
    return std::unexpected(errs::WrapMessage("error delivering transfer details to client", st.error()));
  }
  return setStatusAndUpdateClient(ctx, StatusStarted);
}

errs::Status realSender::wait(const sync::Context& ctx) {
  logger.Info("Waiting for start transfer data signal");
  if (auto st = setStatusAndUpdateClient(ctx, StatusWaiting); !st) return st;
  startSendDataSignal sig;
  switch (receiveWithin(ctx, transferChan, clock, config.WaitForTransferStartTimeout, &sig)) {
    case waited::value:
      break;
    case waited::canceled: {
      logger.Info("Transfer sender task has been canceled by the receiver");
      auto e = coded("transfer send was canceled");
      (void)setStatusAndUpdateClient(sync::WithoutCancel(ctx), StatusCanceled, e);
      return std::unexpected(e);
    }
    case waited::timedOut: {
      auto e = coded("timed out waiting for receiver to send start send data");
      (void)setStatusAndUpdateClient(ctx, StatusFailed, e);
      return std::unexpected(e);
    }
  }
  maxInFlight = NegotiateMaxInFlight(config.MaxInFlight, sig.maxInFlight);
  allowReordering = sig.allowReordering;
  logger.Info("Transfer sender negotiated pipelining", "max_in_flight", maxInFlight, "configured_max_in_flight",
              config.MaxInFlight, "receiver_cap", sig.maxInFlight, "allow_reordering", allowReordering);
  return setStatusAndUpdateClient(ctx, StatusProceeding);
}

namespace {
// The context of a handler's wait: it ends with the handler's request or
// when the sender's task has ended, whichever comes first.
struct handlerWait {
  handlerWait(const sync::Context& request, const sync::Context& ended) : ended(ended) {
    std::tie(ctx, cancel) = sync::WithCancel(request);
    id = ended.OnDone(cancel);
  }
  ~handlerWait() {
    ended.RemoveOnDone(id);
    cancel();
  }
  handlerWait(const handlerWait&) = delete;
  handlerWait& operator=(const handlerWait&) = delete;
  const sync::Context& ended;
  sync::Context ctx;
  sync::CancelFunc cancel;
  std::uint64_t id = 0;
};
}  // namespace

errs::Result<bool> realSender::HandleStartTransferData(const sync::Context& ctx, std::uint32_t cap,
                                                       bool receiverAllowsReordering) {
  auto finalAnswer = [this]() -> errs::Result<bool> {
    if (currentStatus() == StatusCanceled) return false;
    return std::unexpected(coded("transfer has already completed"));
  };
  if (currentStatus().Completed()) return finalAnswer();
  logger.Debug("Triggering transfer to start data transfer");
  bool allow = receiverAllowsReordering && config.AllowReordering;
  handlerWait w(ctx, ended);
  if (!transferChan.Send(w.ctx, startSendDataSignal{cap, allow})) {
    // A repeated request finds no stage to take it; it waits no longer than
    // its requester does.
    if (!ended.Done() && ctx.Done()) return std::unexpected(ctx.Err());
    return finalAnswer();
  }
  return allow;
}

errs::Status realSender::send(const sync::Context& stageCtx) {
  logger.Info("Sending data");
  auto [ctx, cancel] = sync::WithCancel(stageCtx);
  sync::Defer cancelOnExit([c = cancel] { c(); });
  if (auto st = client->PrepareRead(ctx); !st) {
    (void)setStatusAndUpdateClient(ctx, StatusFailed, st.error());
    return std::unexpected(errs::WrapMessage("failed to prepare read for sender", st.error()));
  }
  if (auto st = setStatusAndUpdateClient(ctx, StatusTransferring); !st) {
    (void)setStatusAndUpdateClient(ctx, StatusFailed, st.error());
    if (auto c = client->Cleanup(ctx); !c) logger.Warn("Error cleaning up client on send failure", c.error());
    return std::unexpected(errs::WrapMessage("failed to update client status", st.error()));
  }
  sendOutcome out = sendBatches(*this, ctx, cancel);
  auto cleanupErr = client->Cleanup(sync::WithoutCancel(ctx));
  if (out.err && out.status == StatusCanceled) {
    if (!cleanupErr) return std::unexpected(errs::WrapMessage("transfer send was canceled", cleanupErr.error()));
    return std::unexpected(out.err);
  }
  auto notFinalFailure = [this] {
    auto s = currentStatus();
    return s != StatusCanceled && s != StatusFailed;
  };
  if (out.err) {
    if (notFinalFailure()) (void)setStatusAndUpdateClient(ctx, StatusFailed, out.err);
    if (!cleanupErr) return std::unexpected(errs::Wrap(out.err, "wait_error", cleanupErr.error()->Text()));
    return std::unexpected(out.err);
  }
  if (!cleanupErr) {
    if (notFinalFailure()) (void)setStatusAndUpdateClient(ctx, StatusFailed, cleanupErr.error());
    return std::unexpected(errs::WrapMessage("failed to wait for client command", cleanupErr.error()));
  }
  if (auto st = setStatusAndUpdateClient(ctx, StatusFinalizing); !st) return st;
  pb::TransferCompleteRequest req;
  req.set_transfer_id(config.TransferID);
  req.set_agent_id(config.AgentID.Text());
  req.set_snapshot_id(config.SnapshotID.Text());
  pb::TransferCompleteResponse resp;
  if (auto st = config.Receiver->RequestCtx(ctx, req, resp,
                                           {api::WithPurpose(config.TransferPurpose), api::WithClock(clock)}); !st) {
    (void)setStatusAndUpdateClient(ctx, StatusFailed, st.error());
    return std::unexpected(errs::WrapMessage("failed to send transfer complete message to receiver", st.error()));
  }
  return {};
}

errs::Status realSender::waitForComplete(const sync::Context& ctx) {
  logger.Info("Waiting for receive complete signal");
  if (auto st = setStatusAndUpdateClient(ctx, StatusWaiting); !st) return st;
  bool sig = false;
  switch (receiveWithin(ctx, completeChan, clock, config.WaitForCompleteTimeout, &sig)) {
    case waited::value:
      logger.Debug("Received signal that the receiver has finished");
      if (auto st = setStatusAndUpdateClient(ctx, StatusSucceeded); !st)
        logger.Warn("Error updating client status", st.error());
      logger.Debug("Transfer finished");
      return {};
    case waited::canceled: {
      logger.Info("Transfer sender task has been canceled by the receiver");
      auto e = coded("transfer send was canceled");
      (void)setStatusAndUpdateClient(sync::WithoutCancel(ctx), StatusCanceled, e);
      return std::unexpected(e);
    }
    case waited::timedOut:
      break;
  }
  auto e = coded("timed out waiting for receiver to send completed message");
  (void)setStatusAndUpdateClient(ctx, StatusFailed, e);
  return std::unexpected(e);
}

errs::Status realSender::HandleReceiveComplete(const sync::Context& ctx) {
  if (currentStatus().Completed()) return {};
  logger.Debug("Triggering complete");
  handlerWait w(ctx, ended);
  if (!completeChan.Send(w.ctx, true) && !ended.Done() && ctx.Done()) return std::unexpected(ctx.Err());
  return {};
}

void realSender::cancelTask(Err cause) {
  task::TaskPtr t;
  {
    std::shared_lock lock(mu);
    t = task;
  }
  if (!t) return;
  // A task run on the caller's thread is on no queue: cancel it directly.
  if (!tasks->CancelWithCause(t->TaskID(), cause)) t->cancelInternal(cause);
}

errs::Status realSender::HandleCancel(const std::vector<std::string>& codes, const std::string& message) {
  logger.Debug("Canceling transfer on sender");
  if (std::find(codes.begin(), codes.end(), codeDataWrite) != codes.end()) {
    auto e =
        errs::NewCodes(errs::Codes(codes.begin(), codes.end()), "transfer receiver failed", "receiver_error", message);
    {
      std::unique_lock lock(mu);
      remoteCancel = e;
    }
    cancelTask(e);
    return {};
  }
  Cancel(false);
  return {};
}

void realSender::Cancel(bool sendCancelRequest) {
  SenderStatusInfo copy;
  {
    std::unique_lock lock(mu);
    if (!status.Status.Completed()) status.Status = StatusCanceled;
    copy = status;
  }
  cancelTask(nullptr);
  copy.TransferID.clear();
  auto bg = sync::Context::Background();
  if (auto st = client->StatusUpdate(bg, copy); !st) logger.Warn("Error updating client status on cancel", st.error());
  if (sendCancelRequest) {
    if (auto st = sendCancel(bg, nullptr); !st) logger.Warn("Error sending cancel request", st.error());
  }
}

errs::Status realSender::sendCancel(const sync::Context& ctx, Err cause) {
  if (auto st = requestCancel(ctx, config, *config.Receiver, cause, clock); !st) return st;
  logger.Debug("Receiver confirmed transfer cancel request");
  return {};
}

errs::Status realSender::cancelReceiverOnFailure(const sync::Context& ctx) {
  if (currentStatus() == StatusCanceled) return {};
  Err cause = Error();
  if (auto st = sendCancel(ctx, cause); !st) logger.Warn("Error canceling receiver", st.error());
  return {};
}

errs::Status realSender::failTransfer(const sync::Context& ctx) {
  if (auto e = Error()) {
    if (auto st = client->TransferFailed(ctx, e->MarshalJSON()); !st) {
      return std::unexpected(errs::WrapMessage("failed to update client with failure status", st.error()));
    }
  }
  auto s = Status();
  if (s.Status != StatusCanceled && s.Status != StatusFailed) {
    return std::unexpected(errs::New("sender rolled back, but status is not canceled or failed", s));
  }
  return {};
}

errs::Result<SenderPtr> newSender(SenderConfig config, SenderClientPtr client, task::ServicePtr tasks,
                                  std::function<void()> serviceCleanup, util::TimeProvider& clock) {
  if (!config.Receiver) {
    return std::unexpected(errs::New("sender has no connection to the receiver", "transfer_id", config.TransferID));
  }
  if (!client) return std::unexpected(errs::New("sender client not set"));
  return std::make_shared<realSender>(std::move(config), std::move(client), std::move(tasks), std::move(serviceCleanup),
                                      clock);
}

}  // namespace kelvo::common::transfer
