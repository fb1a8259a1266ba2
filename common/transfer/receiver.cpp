#include <google/protobuf/any.pb.h>

#include <algorithm>
#include <vector>

#include "common/transfer/receiver_impl.h"

namespace kelvo::common::transfer {

namespace pb = commonpb::v1;
using errs::Err;

namespace {
ReceiverConfig withDefaults(ReceiverConfig c) {
  if (c.ActivityTimeout == errs::Duration::zero()) c.ActivityTimeout = DefaultActivityTimeout;
  if (c.StartRequestTimeout <= errs::Duration::zero()) c.StartRequestTimeout = startRequestTimeout;
  return c;
}
double seconds(errs::Duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

realReceiver::realReceiver(ReceiverConfig c, ReceiverClientPtr cl, task::ServicePtr t, std::function<void()> cleanup,
                           util::TimeProvider& clk)
    : transferState(std::move(cl), std::move(cleanup)),
      config(withDefaults(std::move(c))),
      tasks(std::move(t)),
      clock(clk),
      logger(slog::Default().With("tag", "transfer_receive", "transfer_id", config.TransferID, config.AgentID,
                                  config.SnapshotID, "remote_sender_id",
                                  config.Sender ? config.Sender->RemoteEndpointID() : std::string())) {
  auto [d, close] = sync::WithCancel(sync::Context::Background());
  dataDone = d;
  closeData = close;
}

errs::ErrorPtr realReceiver::coded(std::string msg) const { return transferError(config, std::move(msg)); }

errs::ErrorPtr realReceiver::canceledError() const {
  std::shared_lock lock(mu);
  errs::Codes codes(cancelCodes.begin(), cancelCodes.end());
  if (cancelMessage.empty()) {
    return errs::NewCodes(codes, "transfer receive was canceled", "transfer_id", config.TransferID, config.AgentID,
                          config.SnapshotID);
  }
  return errs::NewCodes(codes, "transfer receive was canceled", "transfer_id", config.TransferID, config.AgentID,
                        config.SnapshotID, "sender_error", cancelMessage);
}

void realReceiver::markActive() {
  auto now = clock.Now();
  std::unique_lock lock(mu);
  lastActive = now;
}

errs::Status realReceiver::setStatusAndUpdateClient(const sync::Context& ctx, const TransferStatus& s, Err err) {
  if (!ValidReceiverStatus(s)) return std::unexpected(errs::New("invalid receiver status", s));
  return updateClient(ctx, "error updating client receiver", [&] {
    setStatusLocked(s, err);
    return true;
  });
}

errs::Status realReceiver::setBytesReceivedAndUpdateClient(const sync::Context& ctx, std::int64_t bytes) {
  return updateClient(ctx, "error updating client receiver", [&] {
    status.TransferBytesReceived = bytes;
    return true;
  });
}

errs::Status realReceiver::Receive(std::function<void()> parentShutdown, bool synchronous) {
  auto self = std::make_shared<std::shared_ptr<realReceiver>>(shared_from_this());
  auto stage = [&self](std::string name, errs::Status (realReceiver::*fn)(const sync::Context&),
                       errs::Status (realReceiver::*rb)(const sync::Context&) = nullptr) {
    return memberStage(self, std::move(name), fn, rb);
  };
  std::vector<task::StagePtr> stages;
  stages.push_back(stage("Prepare receiver", &realReceiver::prepare, &realReceiver::cleanupAndCancelSender));
  if (config.Initiator) stages.push_back(stage("Start transfer", &realReceiver::startTransfer));
  stages.push_back(stage("Start data transfer", &realReceiver::startDataTransfer));
  stages.push_back(stage("Receive data", &realReceiver::monitorDataTransfer));
  stages.push_back(stage("Finalize", &realReceiver::finalize));
  stages.push_back(stage("Cleanup", &realReceiver::cleanup));
  stages.push_back(stage("Complete transfer", &realReceiver::completeTransfer));

  // Last, no handler may wait for a loop that will never run.
  auto shutdown = endHook(self, std::move(parentShutdown), [](realReceiver& s) { s.closeDataPhase(nullptr); });
  task::TaskPtr t;
  {
    std::unique_lock lock(mu);
    task = task::New(
        "Transfer receiving agent " + config.AgentID.Text() + " and snapshot " + config.SnapshotID.Text() + " for " +
            config.TransferType.String(),
        {task::WithShutdown(shutdown), task::WithStages(std::move(stages)), task::WithType(client->TaskType())});
    t = task;
  }
  if (synchronous) return tasks->Run(t);
  return tasks->StartWithShutdown(t);
}

errs::Status realReceiver::prepare(const sync::Context& ctx) {
  logger.Info("Prepare the client");
  cleanedUp = false;
  completeSent = false;
  if (currentStatus() != StatusCreated) {
    auto e = coded("receive already in progress");
    (void)setStatusAndUpdateClient(ctx, StatusFailed, e);
    return std::unexpected(e);
  }
  if (auto st = setStatusAndUpdateClient(ctx, StatusStarted); !st) return st;
  auto [pctx, pcancel] = sync::WithCancel(ctx);
  {
    std::unique_lock lock(mu);
    cancel = pcancel;
  }
  if (auto st = client->Prepare(pctx, config.AgentID, config.SnapshotID); !st) {
    // Failed, not left "started": the client and the sender (through the
    // rollback's cancel) learn the final status.
    return failStage(ctx, errs::WrapMessage("error preparing client", st.error()));
  }
  return {};
}

errs::Status realReceiver::startTransfer(const sync::Context& ctx) {
  logger.Info("Tell sender to start the transfer process", "start_request_timeout_sec",
              seconds(config.StartRequestTimeout));
  pb::TransferReceiverStartRequest req;
  req.set_transfer_id(config.TransferID);
  req.set_transfer_type(config.TransferType.String());
  req.set_agent_id(config.AgentID.Text());
  req.set_snapshot_id(config.SnapshotID.Text());
  if (config.Params) *req.mutable_params() = *config.Params;
  pb::TransferReceiverStartResponse resp;
  auto start = clock.Now();
  if (auto st = config.Sender->RequestCtx(ctx, req, resp,
                                         {api::WithTimeout(config.StartRequestTimeout), api::WithClock(clock)}); !st) {
    return failStage(ctx, errs::WrapMessage("failed to start the transfer to sender", st.error()));
  }
  logger.Info("Sender answered the start request", "duration_sec", seconds(clock.Since(start)));
  if (auto st = client->TransferDetails(ctx, resp.has_params() ? &resp.params() : nullptr); !st) {
    return failStage(ctx, errs::WrapMessage("error delivering transfer details to client", st.error()));
  }
  return {};
}

errs::Status realReceiver::startDataTransfer(const sync::Context& ctx) {
  logger.Debug("Starting data transfer");
  const std::uint32_t cap =
      config.MaxInFlight <= 0 ? 0 : std::min<std::uint32_t>(config.MaxInFlight, maxTransferInFlight);
  pb::TransferStartSendDataRequest req;
  req.set_transfer_id(config.TransferID);
  req.set_max_in_flight(cap);
  req.set_allow_reordering(config.AllowReordering);
  pb::TransferStartSendDataResponse resp;
  if (auto st = config.Sender->RequestCtx(ctx, req, resp, {api::WithClock(clock)}); !st) {
    return failStage(ctx, errs::WrapMessage("error requesting transfer start send data from sender", st.error()));
  }
  if (resp.transfer_id() != config.TransferID) {
    return failStage(
        ctx, errs::WrapMessage("transferID mismatch from transfer start send data", errs::New("transfer ID mismatch")));
  }
  if (resp.allow_reordering() && !config.AllowReordering) {
    return failStage(
        ctx, errs::New("sender selected unsupported transfer data reordering", "transfer_id", config.TransferID));
  }
  allowReordering = resp.allow_reordering();
  logger.Info("Transfer receiver negotiated pipelining", "advertised_cap", cap, "allow_reordering", allowReordering);
  return {};
}

errs::Status realReceiver::monitorDataTransfer(const sync::Context& ctx) {
  logger.Debug("Monitoring data transfer", "activity_timeout_sec", seconds(config.ActivityTimeout));
  Err ended;
  // Comparisons read on the transfer's behalf: they stop with the loop.
  auto [hashCtx, stopHashes] = sync::WithCancel(ctx);
  sync::Defer close([&, stop = stopHashes] {
    stop();
    hashWorkers.Wait();
    closeDataPhase(ended);
  });
  if (auto st = setStatusAndUpdateClient(ctx, StatusTransferring); !st) {
    ended = st.error();
    return st;
  }
  markActive();
  const std::uint64_t limit = std::clamp<std::int64_t>(config.MaxInFlight, 1, maxTransferInFlight);
  receiverDataWindow window(ctx, *this, limit);
  auto self = shared_from_this();
  for (;;) {
    auto [wctx, wcancel] = sync::WithCancel(ctx);
    auto tick = clock.At(clock.Now() + activityCheckInterval);
    auto id = tick->OnFire([c = wcancel] { c(); });
    auto got = loopChan.Receive(wctx);
    tick->RemoveCallback(id);
    wcancel();
    if (got) {
      if (auto* h = std::get_if<dataHashReadRequest>(&*got)) {
        logger.Trace("Handling incoming data hash read request", "transfer_ranges", h->data->ranges_size());
        markActive();
        hashWorkers.Go([self, hctx = hashCtx, req = std::move(*h)] {
          req.result->TrySend(self->compareHashes(hctx, *req.data));
        });
        continue;
      }
      if (auto* d = std::get_if<dataWriteRequest>(&*got)) {
        if (Err e = window.Handle(std::move(*d))) {
          window.Fail(e);
          ended = e;
          return failStage(ctx, e);
        }
        continue;
      }
      auto& c = std::get<completeRequest>(*got);
      logger.Info("Received transfer complete from sender");
      if (Err e = window.CheckComplete()) {
        c.result->TrySend(e);
        window.Fail(e);
        ended = e;
        return failStage(ctx, e);
      }
      c.result->TrySend(nullptr);
      auto st = setStatusAndUpdateClient(ctx, StatusFinalizing);
      if (!st) ended = st.error();
      window.Fail(errs::New("transfer is no longer receiving data", "transfer_id", config.TransferID));
      return st;
    }
    if (ctx.Done()) {
      logger.Info("Transfer receiver task has been canceled by the sender");
      Err e = canceledError();
      window.Fail(e);
      (void)setStatusAndUpdateClient(sync::WithoutCancel(ctx), StatusCanceled, e);
      ended = e;
      return std::unexpected(e);
    }
    errs::TimePoint last;
    {
      std::shared_lock lock(mu);
      last = lastActive;
    }
    if (currentStatus() == StatusTransferring && clock.Now() - last < config.ActivityTimeout) continue;
    Err e = coded("transfer receive has timed out");
    window.Fail(e);
    (void)setStatusAndUpdateClient(ctx, StatusFailed, e);
    {
      std::shared_lock lock(mu);
      if (cancel) cancel();
    }
    ended = e;
    return std::unexpected(e);
  }
}

dataHashReadResult realReceiver::compareHashes(const sync::Context& ctx, const pb::TransferDataHashRequest& req) {
  dataHashReadResult out;
  // Bounded before anything is read: the bytes to compare, then every range
  // to read against the target (see ReceiverClient).
  std::int64_t total = 0;
  for (const auto& h : req.ranges()) {
    if (h.length() < 1 || h.length() > MaxDifferentialRangeSize) continue;
    total += h.length();
    if (total > MaxDataHashRequestBytes) {
      out.err = errs::New("data hash request exceeds maximum size", "transfer_id", config.TransferID,
                          "max_size_bytes", MaxDataHashRequestBytes);
      return out;
    }
  }
  if (total > 0) {
    auto size = client->TargetSize(ctx, req.disk_id(), req.volume_id(), req.data_type());
    if (!size) {
      out.err = size.error();
      return out;
    }
    for (const auto& h : req.ranges()) {
      if (h.length() < 1 || h.length() > MaxDifferentialRangeSize) continue;
      if (h.offset() < 0 || h.length() > *size || h.offset() > *size - h.length()) {
        out.err = errs::New("transfer data range outside the target", "offset", h.offset(), "length", h.length(),
                            "target_size_bytes", *size);
        return out;
      }
    }
  }
  // One buffer per request, left uninitialised: the reads fill what is
  // hashed. Taken from the spares when one is left, and given back after.
  std::unique_ptr<char[]> buf;
  sync::Defer giveBack([&] {
    if (!buf) return;
    std::lock_guard lock(spareMu);
    if (spareBuffers.size() < keptCompareBuffers) spareBuffers.push_back(std::move(buf));
  });
  RangeHasher hasher;
  for (const auto& h : req.ranges()) {
    pb::DataHashResult r;
    r.set_offset(h.offset());
    r.set_length(h.length());
    bool changed = true;
    if (h.length() >= 1 && h.length() <= MaxDifferentialRangeSize) {
      if (!buf) {
        std::lock_guard lock(spareMu);
        if (!spareBuffers.empty()) {
          buf = std::move(spareBuffers.back());
          spareBuffers.pop_back();
        }
      }
      if (!buf) buf.reset(new char[compareSlice]);
      hasher.Reset();
      errs::Status st;
      for (std::int64_t at = 0; at < h.length() && st;) {
        if (ctx.Done()) {
          out.results.clear();
          out.err = errs::New("transfer is no longer receiving data", "transfer_id", config.TransferID);
          return out;
        }
        const auto n = static_cast<size_t>(std::min<std::int64_t>(h.length() - at, compareSlice));
        std::span<std::byte> span(reinterpret_cast<std::byte*>(buf.get()), n);
        st = client->ReadRange(ctx, req.disk_id(), req.volume_id(), req.data_type(),
                               h.offset() + at, span);
        if (st) hasher.Update(std::string_view(buf.get(), n));
        at += static_cast<std::int64_t>(n);
      }
      if (!st) {
        logger.Debug("Range read failed during hash compare, reporting changed", st.error(), "disk_id", req.disk_id(),
                     "offset", h.offset());
      } else {
        changed = hasher.Digest() != h.hash();
      }
    }
    r.set_changed(changed);
    out.results.push_back(std::move(r));
  }
  return out;
}

void realReceiver::closeDataPhase(Err err) {
  std::call_once(dataDoneOnce, [&] {
    {
      std::unique_lock lock(mu);
      dataErr = err;
    }
    closeData();
  });
}

Err realReceiver::giveUpError() const {
  std::shared_lock lock(mu);
  if (dataErr) return dataErr;
  return errs::New("transfer is no longer receiving data", "transfer_id", config.TransferID);
}

errs::Status realReceiver::HandleData(std::shared_ptr<pb::TransferDataRequest> req) {
  auto s = Status();
  if (s.Status.Completed()) {
    if (s.Status == StatusCanceled) return {};
    if (s.Status == StatusFailed && s.TransferError) return std::unexpected(s.TransferError);
    return std::unexpected(coded("transfer has already completed"));
  }
  auto reply = std::make_shared<sync::Slot<Err>>();
  if (!loopChan.Send(dataDone, dataWriteRequest{std::move(req), reply})) return std::unexpected(giveUpError());
  auto r = reply->Receive(dataDone);
  if (!r) return std::unexpected(giveUpError());
  if (*r) return std::unexpected(*r);
  return {};
}

errs::Result<std::vector<pb::DataHashResult>> realReceiver::HandleDataHash(
    std::shared_ptr<pb::TransferDataHashRequest> req) {
  auto s = Status();
  if (s.Status.Completed()) {
    if (s.Status == StatusCanceled) return std::vector<pb::DataHashResult>{};
    if (s.Status == StatusFailed && s.TransferError) return std::unexpected(s.TransferError);
    return std::unexpected(coded("transfer has already completed"));
  }
  auto reply = std::make_shared<sync::Slot<dataHashReadResult>>();
  if (!loopChan.Send(dataDone, dataHashReadRequest{std::move(req), reply})) return std::unexpected(giveUpError());
  auto r = reply->Receive(dataDone);
  if (!r) return std::unexpected(giveUpError());
  if (r->err) return std::unexpected(r->err);
  return std::move(r->results);
}

errs::Status realReceiver::HandleComplete() {
  if (currentStatus().Completed()) return {};
  auto reply = std::make_shared<sync::Slot<Err>>();
  if (!loopChan.Send(dataDone, completeRequest{reply})) return std::unexpected(giveUpError());
  auto r = reply->Receive(dataDone);
  if (!r) return std::unexpected(giveUpError());
  if (*r) return std::unexpected(*r);
  return {};
}

errs::Status realReceiver::finalize(const sync::Context& ctx) {
  logger.Debug("Finalizing transfer receiver");
  if (auto st = client->Finalize(ctx); !st) {
    return failStage(ctx, errs::WrapMessage("error finalizing client", st.error()));
  }
  // A cancel that came while the client finalized has told the sender (or
  // came from it): the transfer ends "canceled" on both ends.
  if (currentStatus() == StatusCanceled) return failStage(ctx, nullptr);
  if (auto st = setStatusAndUpdateClient(ctx, StatusSucceeded); !st)
    logger.Warn("Error updating client status", st.error());
  return {};
}

errs::Status realReceiver::cleanup(const sync::Context& ctx) {
  cleanedUp = true;
  if (auto st = client->Cleanup(ctx); !st) logger.Warn("Error cleaning up client", st.error());
  return {};
}

errs::Status realReceiver::completeTransfer(const sync::Context& ctx) {
  completeSent = true;
  pb::TransferReceiveCompleteRequest req;
  req.set_transfer_id(config.TransferID);
  pb::TransferReceiveCompleteResponse resp;
  // The data is final by now: a cancel that arrives while this request is on
  // its way must not cut it off (the sender would wait for it until its time
  // limit and end "failed"); the request keeps its own time limit.
  auto st = config.Sender->RequestCtx(sync::WithoutCancel(ctx), req, resp, {api::WithClock(clock)});
  if (st && resp.transfer_id() != config.TransferID) st = std::unexpected(errs::New("transfer ID mismatch"));
  if (!st) {
    logger.Warn("Error sending receive complete", st.error());
  } else {
    logger.Debug("Sender confirmed transfer complete request");
  }
  return {};
}

errs::Status realReceiver::failStage(const sync::Context& ctx, Err err) {
  auto bg = sync::WithoutCancel(ctx);
  if (currentStatus() == StatusCanceled) {
    Err e = canceledError();
    if (auto st = setStatusAndUpdateClient(bg, StatusCanceled, e); !st)
      logger.Warn("Error updating client status", st.error());
    return std::unexpected(e);
  }
  if (auto st = setStatusAndUpdateClient(bg, StatusFailed, err); !st)
    logger.Warn("Error updating client status", st.error());
  return std::unexpected(err);
}

errs::Status realReceiver::cleanupAndCancelSender(const sync::Context& ctx) {
  closeDataPhase(Status().TransferError);
  if (!cleanedUp.exchange(true)) {
    if (auto st = client->Cleanup(ctx); !st) return st;
  }
  auto s = currentStatus();
  if (s == StatusSucceeded) {
    // Finalized before a cancel stopped the last stages: the data is the
    // sender's success too, so it learns the end, never a cancel.
    if (!completeSent) (void)completeTransfer(sync::WithoutCancel(ctx));
    return {};
  }
  if (s != StatusCanceled) {
    if (auto st = sendCancel(ctx); !st) return st;
  }
  if (s != StatusCanceled && s != StatusFailed) {
    return std::unexpected(errs::New("receiver rolled back, but status is not canceled or failed", Status()));
  }
  return {};
}

errs::Status realReceiver::sendCancel(const sync::Context& ctx) {
  if (auto st = requestCancel(ctx, config, *config.Sender, Status().TransferError, clock); !st) return st;
  logger.Debug("Sender confirmed transfer cancel request");
  return {};
}

errs::Status realReceiver::HandleCancel(const std::vector<std::string>& codes, const std::string& message) {
  logger.Debug("Canceling transfer on receiver", "codes", codes, "message", message);
  {
    std::unique_lock lock(mu);
    cancelCodes.insert(cancelCodes.end(), codes.begin(), codes.end());
    cancelMessage = message;
  }
  Cancel(false);
  return {};
}

void realReceiver::Cancel(bool sendCancelRequest) {
  Err e = canceledError();
  ReceiverStatusInfo copy;
  task::TaskPtr t;
  bool canceledNow = false;
  {
    std::unique_lock lock(mu);
    if (!status.Status.Completed()) {
      status.Status = StatusCanceled;
      if (!status.TransferError) status.TransferError = e;
      canceledNow = true;
    }
    copy = status;
    t = task;
  }
  copy.TransferID.clear();
  auto bg = sync::Context::Background();
  if (auto st = client->StatusUpdate(bg, copy); !st) logger.Warn("Error updating client status on cancel", st.error());
  if (t) {
    if (auto st = tasks->CancelWithCause(t->TaskID(), e); !st) {
      logger.Debug("Could not cancel receive task", st.error());
      t->cancelInternal(e);  // a task run on the caller's thread is on no queue
    }
  }
  // A receiver whose status was final already has told the sender what it
  // had to (a success by its end, a failure by the rollback's cancel).
  if (sendCancelRequest && canceledNow) {
    if (auto st = sendCancel(bg); !st) logger.Warn("Error sending cancel request", st.error());
  }
}

errs::Result<ReceiverPtr> newReceiver(ReceiverConfig config, ReceiverClientPtr client, task::ServicePtr tasks,
                                      std::function<void()> serviceCleanup, util::TimeProvider& clock) {
  if (!config.Sender) {
    return std::unexpected(errs::New("receiver has no connection to the sender", "transfer_id", config.TransferID));
  }
  if (!client) return std::unexpected(errs::New("receiver client not set"));
  return std::make_shared<realReceiver>(std::move(config), std::move(client), std::move(tasks),
                                        std::move(serviceCleanup), clock);
}

}  // namespace kelvo::common::transfer
