#include <algorithm>
#include <utility>
#include <vector>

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

Err receiverDataWindow::CheckComplete() const {
  if (pending.Gapless()) return nullptr;
  const auto& cfg = receiver.cfg();
  // Batches the sender numbered were never written: as good as a failed
  // write, and the sender learns it so.
  return errs::NewCodes({"e_common_transfer_data_write"}, "transfer data ended with sequences missing", "transfer_id",
                        cfg.TransferID, cfg.AgentID, cfg.SnapshotID, "next_sequence", pending.Next(), "held",
                        static_cast<std::uint64_t>(pending.Held()));
}

namespace {
Err rangeOutside(std::int64_t offset, std::int64_t length, std::int64_t size) {
  return errs::New("transfer data range outside the target", "offset", offset, "length", length, "target_size_bytes",
                   size);
}

// Every range of a batch lies inside a target of size bytes and no two
// overlap (see ReceiverClient). One pass for ranges in ascending order, the
// usual case; a sort only for others.
Err checkRanges(const google::protobuf::RepeatedPtrField<pb::Data>& ranges, std::int64_t size) {
  std::int64_t prevEnd = 0;
  bool ascending = true;
  for (const auto& r : ranges) {
    const std::int64_t extent = r.data().empty() ? r.length() : static_cast<std::int64_t>(r.data().size());
    if (r.length() < 0 || r.offset() < 0 || extent > size || r.offset() > size - extent) {
      return rangeOutside(r.offset(), extent, size);
    }
    if (extent == 0) continue;
    if (r.offset() < prevEnd) ascending = false;
    prevEnd = r.offset() + extent;
  }
  if (ascending) return nullptr;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  spans.reserve(static_cast<size_t>(ranges.size()));
  for (const auto& r : ranges) {
    const std::int64_t extent = r.data().empty() ? r.length() : static_cast<std::int64_t>(r.data().size());
    if (extent > 0) spans.emplace_back(r.offset(), r.offset() + extent);
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) {
      return errs::New("overlapping transfer data ranges", "offset", spans[i].first, "previous_end", spans[i - 1].second);
    }
  }
  return nullptr;
}
}  // namespace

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
  if (req.ranges_size() > 0) {
    auto size = receiver.receiverClient()->TargetSize(ctx, req.disk_id(), req.volume_id(), req.data_type());
    if (!size) return size.error();
    if (Err e = checkRanges(req.ranges(), *size)) return e;
  }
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
