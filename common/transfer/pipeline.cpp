#include <set>

#include "common/errs/eof.h"
#include "common/transfer/sender_impl.h"
#include "commonpb/v1/transfer.pb.h"

namespace kelvo::common::transfer {

namespace pb = commonpb::v1;
using errs::Err;

sendOutcome sendBatches(realSender& sender, const sync::Context& ctx, const sync::CancelFunc& cancelSend) {
  sendPipeline p(sender, ctx, cancelSend);
  sendOutcome out = p.run();
  auto bg = sync::WithoutCancel(ctx);
  if (out.err && out.status == StatusFailed) {
    if (auto st = sender.setSendFailedAndUpdateClient(bg, out.err); !st) {
      sender.logger.Warn("Error updating client status", st.error());
    }
  } else if (out.err && out.status == StatusCanceled) {
    if (auto st = sender.setStatusAndUpdateClient(bg, StatusCanceled, out.err); !st) {
      sender.logger.Warn("Error updating client status", st.error());
    }
  }
  return out;
}

sendPipeline::sendPipeline(realSender& s, sync::Context c, sync::CancelFunc cancel)
    : sender(s),
      ctx(std::move(c)),
      cancelSend(std::move(cancel)),
      maxInFlight(std::max<std::uint32_t>(s.maxInFlight, 1)) {
  auto t = [&] {
    std::shared_lock lock(s.mu);
    return s.task;
  }();
  taskCanceled = t ? t->Canceled() : sync::Context::Background();
}

sendOutcome sendPipeline::run() {
  while (active > 0 || !sourceDone) {
    fillWindow();
    if (active == 0) break;
    waitForResult();
  }
  workers.Wait();  // every worker has posted; let their threads end too
  std::lock_guard lock(outcomeMu);
  return outcome.value_or(sendOutcome{});
}

void sendPipeline::fillWindow() {
  while (active < static_cast<int>(maxInFlight) && !sourceDone && !ctx.Done()) {
    if (watchTask && taskCanceled.Done()) {
      recordCancellation();
      return;
    }
    auto r = sender.client->Read(ctx, sender.config.ChunkSize);
    const bool end = r.err && (errs::Is(r.err, errs::EndOfFile()) || errs::Is(r.err, UnexpectedEndOfFile()));
    if (r.err && !end) {
      // A client that gives up its read because the transfer was cancelled
      // ends the data like the cancel itself, not as a failure of its own.
      if (watchTask && taskCanceled.Done()) {
        recordCancellation();
        return;
      }
      sourceDone = true;
      recordOutcome({errs::WrapMessage("error reading from client", r.err), StatusFailed});
      return;
    }
    if (!r.batch && r.err && errs::Is(r.err, errs::EndOfFile())) {
      sourceDone = true;
      return;
    }
    if (auto st = validateSenderClientRead(r.batch.get(), sender.config.ChunkSize); !st) {
      sourceDone = true;
      recordOutcome({errs::WrapMessage("invalid data returned by client", st.error()), StatusFailed});
      return;
    }
    std::uint64_t seq = 0;
    if (maxInFlight >= 2 && !sender.allowReordering) seq = nextSequence++;
    ++active;
    workers.Go([this, batch = std::move(r.batch), bytes = r.bytes, seq]() mutable {
      auto res = sendBatch(std::move(batch), bytes, seq);
      if (!res) {
        auto c = cancellationOutcome();
        recordOutcome(c ? *c : sendOutcome{res.error(), StatusFailed});
      }
      std::lock_guard lock(resultsMu);
      results.push_back(res ? sendResult{*res, nullptr} : sendResult{0, res.error()});
      resultsCv.notify_all();
    });
    if (end) sourceDone = true;
  }
}

void sendPipeline::waitForResult() {
  std::unique_lock lock(resultsMu);
  const sync::Context& watch = watchTask ? taskCanceled : sync::Context::Background();
  if (!sync::WaitCond(lock, resultsCv, watch, [&] { return !results.empty(); })) {
    lock.unlock();
    recordCancellation();
    return;
  }
  sendResult r = std::move(results.front());
  results.pop_front();
  lock.unlock();
  --active;
  if (r.err) return;
  bytesSent += r.bytes;
  if (auto st = sender.setBytesSentAndUpdateClient(ctx, bytesSent); !st) {
    sourceDone = true;
    recordOutcome({errs::WrapMessage("failed to update client bytes sent", st.error()), StatusFailed});
  }
}

void sendPipeline::recordCancellation() {
  sender.logger.Info("Transfer sender task has been canceled by the receiver");
  sourceDone = true;
  watchTask = false;
  auto c = cancellationOutcome();
  recordOutcome(c ? *c
                  : sendOutcome{errs::New("transfer send was canceled", "transfer_id", sender.config.TransferID,
                                          sender.config.AgentID),
                                StatusCanceled});
}

std::optional<sendOutcome> sendPipeline::cancellationOutcome() const {
  std::shared_lock lock(sender.mu);
  if (sender.remoteCancel) return sendOutcome{sender.remoteCancel, StatusFailed};
  if (sender.status.Status == StatusCanceled) {
    return sendOutcome{
        errs::New("transfer send was canceled", "transfer_id", sender.config.TransferID, sender.config.AgentID),
        StatusCanceled};
  }
  return std::nullopt;
}

void sendPipeline::recordOutcome(sendOutcome o) {
  {
    std::lock_guard lock(outcomeMu);
    if (outcome) return;
    outcome = std::move(o);
  }
  cancelSend();
}

errs::Status validateSenderClientRead(const TransferData* batch, std::int64_t maxBytes) {
  if (!batch) return {};
  std::int64_t total = 0;
  for (const auto& r : batch->Ranges) {
    const auto n = static_cast<std::int64_t>(r.Bytes.size());
    total += n;
    if (total > maxBytes) {
      return std::unexpected(
          errs::New("sender client read exceeds maximum size", "batch_size_bytes", total, "max_size_bytes", maxBytes));
    }
    if (batch->Differential && !r.IsHole() && n > MaxDifferentialRangeSize) {
      return std::unexpected(errs::New("differential range exceeds maximum size", "offset", r.Offset,
                                       "range_size_bytes", n, "max_range_size_bytes", MaxDifferentialRangeSize));
    }
  }
  return {};
}

errs::Result<std::int64_t> sendPipeline::sendBatch(TransferDataPtr batch, std::int64_t bytes, std::uint64_t sequence) {
  const auto& cfg = sender.config;
  if (batch && batch->Differential && !batch->Ranges.empty()) {
    auto f = filterDifferential(*batch);
    if (!f) return std::unexpected(errs::WrapMessage("failed to exchange range hashes with receiver", f.error()));
    batch->Ranges = std::move(f->ranges);
    bytes = f->bytes;
    if (batch->Ranges.empty() && sequence == 0) return 0;
  }
  pb::TransferDataRequest req;
  req.set_transfer_id(cfg.TransferID);
  req.set_agent_id(cfg.AgentID.Text());
  req.set_snapshot_id(cfg.SnapshotID.Text());
  req.set_sequence(sequence);
  if (batch) {
    req.set_data_type(batch->DataType);
    req.set_disk_id(batch->DiskID);
    req.set_volume_id(batch->VolumeID);
    dataToProto(std::move(batch->Ranges), req.mutable_ranges());
  }
  pb::TransferDataResponse resp;
  if (auto st = cfg.Receiver->RequestCtx(ctx, req, resp,
                                         {api::WithTimeout(cfg.ChunkTimeout), api::WithPurpose(cfg.TransferPurpose),
                                          api::WithClock(sender.clock)});
      !st) {
    return std::unexpected(errs::WrapMessage("failed to send transfer to receiver", st.error()));
  }
  return bytes;
}

errs::Result<sendPipeline::filtered> sendPipeline::filterDifferential(TransferData& batch) {
  const auto& cfg = sender.config;
  pb::TransferDataHashRequest req;
  for (const auto& r : batch.Ranges) {
    if (r.IsHole()) continue;
    auto* h = req.add_ranges();
    h->set_offset(r.Offset);
    h->set_length(static_cast<std::int64_t>(r.Bytes.size()));
    h->set_hash(Hash(r.Bytes));
  }
  std::set<std::pair<std::int64_t, std::int64_t>> unchanged;
  if (req.ranges_size() > 0) {
    req.set_transfer_id(cfg.TransferID);
    req.set_agent_id(cfg.AgentID.Text());
    req.set_snapshot_id(cfg.SnapshotID.Text());
    req.set_data_type(batch.DataType);
    req.set_disk_id(batch.DiskID);
    req.set_volume_id(batch.VolumeID);
    pb::TransferDataHashResponse resp;
    if (auto st = cfg.Receiver->RequestCtx(ctx, req, resp,
                                           {api::WithTimeout(cfg.ChunkTimeout), api::WithPurpose(cfg.TransferPurpose),
                                            api::WithClock(sender.clock)});
        !st) {
      return std::unexpected(st.error());
    }
    for (const auto& r : resp.ranges()) {
      if (!r.changed()) unchanged.emplace(r.offset(), r.length());
    }
  }
  filtered out;
  for (auto& r : batch.Ranges) {
    const auto n = static_cast<std::int64_t>(r.Bytes.size());
    if (!r.IsHole() && unchanged.contains({r.Offset, n})) continue;
    out.bytes += n;
    out.ranges.push_back(std::move(r));
  }
  return out;
}

}  // namespace kelvo::common::transfer
