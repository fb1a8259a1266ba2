#include "common/transfer/receiver_impl.h"

namespace kelvo::common::transfer {

namespace pb = commonpb::v1;
using errs::Err;

Err receiverDataWindow::Handle(dataWriteRequest req) {
  const std::uint64_t seq = req.data->sequence();
  if (seq == 0) return writeAndRespond(req);
  if (receiver.allowsReordering()) {
    Err e = errs::New("received sequenced data for a transfer that allows reordering", "sequence", seq);
    req.result->TrySend(e);
    return e;
  }
  ErrReply reply = req.result;
  auto [accepted, err] =
      pending.AddAndDrain(seq, std::move(req), [this](dataWriteRequest& r) { return writeAndRespond(r); });
  if (!accepted) {
    reply->TrySend(err);
    return nullptr;
  }
  return err;
}

void receiverDataWindow::Fail(const Err& err) {
  pending.FailPending([&](dataWriteRequest& r) { r.result->TrySend(err); });
}

Err receiverDataWindow::writeAndRespond(dataWriteRequest& req) {
  if (Err e = write(*req.data, req.data)) {
    const auto& cfg = receiver.cfg();
    Err w = errs::WrapCodeMessage("e_common_transfer_data_write", "error writing transfer data", e, "transfer_id",
                                  cfg.TransferID, cfg.AgentID, cfg.SnapshotID);
    req.result->TrySend(w);
    return w;
  }
  req.result->TrySend(nullptr);
  return nullptr;
}

Err receiverDataWindow::write(const pb::TransferDataRequest& req, std::shared_ptr<pb::TransferDataRequest> own) {
  receiver.log().Trace("Handling incoming transfer data write request", "disk_id", req.disk_id(), "sequence",
                       req.sequence());
  receiver.markActive();
  if (req.sequence() != 0 && req.ranges_size() == 0) return nullptr;
  TransferData data;
  data.DiskID = req.disk_id();
  data.VolumeID = req.volume_id();
  data.DataType = req.data_type();
  data.Ranges = dataFromProto(std::move(*own->mutable_ranges()));
  auto n = receiver.receiverClient()->Write(ctx, data);
  if (!n) return n.error();
  bytesReceived += *n;
  if (auto st = receiver.setBytesReceivedAndUpdateClient(ctx, bytesReceived); !st) return st.error();
  return nullptr;
}

}  // namespace kelvo::common::transfer
