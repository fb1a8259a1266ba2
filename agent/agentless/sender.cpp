/*
 * Streams the disks of a Hyper-V recovery snapshot into a block transfer. A factory registered
 * with the transfer service decodes the device's request and calls Start, which opens each disk,
 * turns it into a list of work ranges and hands the plans to a sender client. The transfer then
 * pulls batches from that client's Read until it reports end of file, and Cleanup closes the
 * disks. Plans hold their readers by shared pointer, so until the send has started the error paths
 * of Start close them, and afterwards the shutdown callback does. Planning must be finished before
 * the client is built, since Read only walks what was planned.
 */
#include "agent/agentless/sender.h"

#include <algorithm>
#include <mutex>

#include <google/protobuf/any.pb.h>

#include "agent/blk/range.h"
#include "agent/blk/sources.h"
#include "agent/platform/windows/hyperv/snapshot.h"
#include "agentpb/device/v1/agent_device.pb.h"
#include "common/errs/eof.h"

namespace kelvo::agent::agentless {

namespace {

namespace transfer = common::transfer;
namespace device = common::disk::device;
namespace slog = common::slog;

// One opened snapshot disk. It owns two things that Close has to give back, the attached image and
// the handle on its physical device; the device path is kept for opening the allocation map later.
class hypervDiskReader final : public DiskReader {
 public:
  // path_ is read from img_, not from the parameter, which has been moved from by then. This
  // relies on img_ being declared before path_, because members are initialized in declaration
  // order.
  hypervDiskReader(std::shared_ptr<hyperv::Image> img, std::shared_ptr<device::Devices> devices, device::Handle h)
      : img_(std::move(img)), devices_(std::move(devices)), handle_(h), path_(img_->PhysicalDevicePath()) {}

  // An error here does not end the transfer: Start logs it and plans the disk from FullRanges
  // instead.
  errs::Result<std::vector<ByteRange>> ChangedRanges(const sync::Context& ctx, const VMDiskCBTID& base) override {
    auto r = img_->QueryChangedRanges(ctx, base);
    if (!r) return std::unexpected(r.error());
    std::vector<ByteRange> out;
    for (const auto& c : *r) {
      out.push_back({static_cast<std::int64_t>(c.Offset), static_cast<std::int64_t>(c.Length)});
    }
    return out;
  }

  // The handle goes before the image whose device it refers to. Both closes are attempted even if
  // the first fails, and two failures are joined so that neither is lost.
  errs::Status Close() override {
    auto a = devices_->CloseHandle(handle_);
    auto b = img_->Close();
    if (!a && !b) return std::unexpected(errs::Join({a.error(), b.error()}));
    if (!a) return a;
    return b;
  }

  // Collects the free runs of the allocation map, in blocks, and lets DataAndHoles turn them into
  // byte ranges. A map that cannot be opened or read fails the call; there is no fallback to
  // sending the whole device.
  errs::Result<std::pair<std::vector<ByteRange>, std::vector<ByteRange>>> FullRanges() override {
    auto map = blk::NewLBABitmapProvider(devices_, path_);
    if (!map) return std::unexpected(errs::WrapMessage("opening disk allocation map", map.error(), "device", path_));
    // Closes the map on each way out of the function, the error returns in the loop included.
    struct closer {
      std::shared_ptr<blk::LBABitmapProvider> m;
      ~closer() { (void)m->Close(); }
    } guard{*map};
    blk::FreeRanger free(*map);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    for (;;) {
      auto r = free.Next();
      if (!r) {
        // End of file is the normal end of the runs; another error would leave the list
        // incomplete, and blocks missing from it would count as data.
        if (errs::Is(r.error(), errs::EndOfFile())) break;
        return std::unexpected(errs::WrapMessage("reading disk allocation map", r.error()));
      }
      runs.emplace_back((*r)->Offset, (*r)->Length);
    }
    return DataAndHoles(runs, (*map)->BlockSize(), (*map)->TotalBlocks());
  }

  // Returns the count the device read, which may be less than the buffer; senderClient::Read
  // checks for that.
  errs::Result<size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) override {
    return devices_->ReadFile(handle_, buf, offset);
  }

 private:
  std::shared_ptr<hyperv::Image> img_;
  std::shared_ptr<device::Devices> devices_;
  device::Handle handle_;
  std::string path_;
};

class hypervDiskOpener final : public DiskOpener {
 public:
  hypervDiskOpener(std::shared_ptr<hyperv::Service> hv, std::shared_ptr<device::Devices> devices,
                   std::shared_ptr<hyperv::VirtDisk> virtdisk)
      : hv_(std::move(hv)), devices_(std::move(devices)), virtdisk_(std::move(virtdisk)) {}

  // Finds the disk's file in the snapshot, attaches it as an image and opens the resulting
  // physical device. What was acquired is released again if a later step fails.
  errs::Result<std::shared_ptr<DiskReader>> Open(const sync::Context& ctx, const VMSnapshotID& snapshotID,
                                                 const VMDiskID& diskID) override {
    auto disks = hv_->submit<std::vector<hyperv::VMDisk>>(
        ctx, [snapshotID](hyperv::services& s) { return hyperv::listSnapshotDisks(s, snapshotID); });
    if (!disks) return std::unexpected(errs::WrapMessage("listing snapshot disks", disks.error(), snapshotID));
    std::string path;
    for (const auto& d : *disks) {
      if (d.DiskID == diskID) {
        path = d.Path;
        break;
      }
    }
    // An empty path marks "no match", so a listed disk without a path ends here as well.
    if (path.empty()) return std::unexpected(errs::New("disk not found in snapshot", snapshotID, diskID));
    auto img = hyperv::Open(ctx, path, virtdisk_);
    if (!img) return std::unexpected(errs::WrapMessage("opening snapshot disk image", img.error(), diskID));
    std::string dev = (*img)->PhysicalDevicePath();
    auto h = devices_->CreateFileW(dev, device::GenericRead, device::FileShareReadWrite, device::OpenExisting, 0);
    // No reader exists yet to own the image, so it has to be closed here or it would stay
    // attached.
    if (!h) {
      (void)(*img)->Close();
      return std::unexpected(errs::WrapMessage("opening snapshot disk device", h.error(), "device", dev));
    }
    // From here on the reader owns image and handle, and its Close releases both.
    return std::shared_ptr<DiskReader>(std::make_shared<hypervDiskReader>(*img, devices_, *h));
  }

 private:
  std::shared_ptr<hyperv::Service> hv_;
  std::shared_ptr<device::Devices> devices_;
  std::shared_ptr<hyperv::VirtDisk> virtdisk_;
};

// Serves the planned disks as batches. The position is a cursor of three parts: the disk, the work
// item within it and the bytes already sent of that item. It survives between Read calls, so a
// range larger than one batch continues where it stopped.
class senderClient final : public transfer::SenderClient {
 public:
  senderClient(slog::Logger logger, std::string transferID, std::vector<diskPlan> plans)
      : logger_(std::move(logger)), transferID_(std::move(transferID)), plans_(std::move(plans)) {}

  // These three have nothing to do: Start has opened and planned the disks before the client
  // exists.
  errs::Status Prepare(const sync::Context&) override { return {}; }
  errs::Status PrepareRead(const sync::Context&) override { return {}; }
  errs::Status TransferDetails(const sync::Context&, const google::protobuf::Any*) override { return {}; }
  common::task::Type TaskType() override { return common::task::Type(std::string(senderTaskType)); }

  // Fills one batch from the current disk only, since the disk ID and the differential flag belong
  // to the whole batch. With maxBytes 4, a range of length 10 goes out as 4, 4 and 2 bytes, and
  // the third batch has room for 2 bytes of the next range.
  ReadResult Read(const sync::Context&, std::int64_t maxBytes) override {
    std::lock_guard lock(mu_);
    ReadResult out;
    if (disk_ >= plans_.size()) {
      out.err = errs::EndOfFile();
      return out;
    }
    diskPlan& p = plans_[disk_];
    auto batch = std::make_shared<transfer::TransferData>();
    batch->DiskID = p.diskID.Str();
    batch->DataType = std::string(transfer::DataTypeRaw);
    batch->Differential = p.differential;
    std::int64_t bytes = 0;
    // Holes add nothing to the byte count, so the cap on ranges is what ends a batch made of many
    // holes.
    while (work_ < p.work.size() && bytes < maxBytes && batch->Ranges.size() < maxRangesPerBatch) {
      const workRange& w = p.work[work_];
      if (w.hole) {
        batch->Ranges.push_back(transfer::HoleRange(w.range.Offset, w.range.Length));
        ++work_;
        continue;
      }
      // The smaller of what is left of the range and what is left of the batch; the loop condition
      // keeps the second above zero.
      std::int64_t n = std::min(w.range.Length - inRange_, maxBytes - bytes);
      std::int64_t at = w.range.Offset + inRange_;
      std::string buf(static_cast<size_t>(n), '\0');
      auto r = p.reader->ReadAt(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()), at);
      // A short read counts as a failure: the buffer was zero-filled, and its unread tail would
      // otherwise be sent as disk content.
      if (!r || *r != buf.size()) {
        out.err = errs::WrapMessage("reading disk data", r ? errs::Plain("short read") : r.error(), p.diskID, "offset",
                                    at, "length", n);
        return out;
      }
      batch->Ranges.push_back(transfer::DataRange(at, std::move(buf)));
      bytes += n;
      inRange_ += n;
      if (inRange_ == w.range.Length) {
        ++work_;
        inRange_ = 0;
      }
    }
    // The disk is done, so the cursor moves to the start of the next. The last batch carries end
    // of file together with its data. A disk without work, such as an incremental one with no
    // changes, still yields a batch with no ranges.
    if (work_ >= p.work.size()) {
      ++disk_;
      work_ = 0;
      inRange_ = 0;
      if (disk_ >= plans_.size()) out.err = errs::EndOfFile();
    }
    out.batch = std::move(batch);
    out.bytes = bytes;
    return out;
  }

  // Closes the readers once; later calls return success without touching them. As Read holds the
  // same lock while it reads, a close waits for a running read. One reader's failure does not keep
  // the others open.
  errs::Status Cleanup(const sync::Context&) override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    std::vector<errs::Err> failures;
    for (auto& p : plans_) {
      if (!p.reader) continue;
      if (auto st = p.reader->Close(); !st) failures.push_back(st.error());
    }
    if (failures.empty()) return {};
    if (failures.size() == 1) return std::unexpected(failures[0]);
    errs::Err joined = failures[0];
    for (size_t i = 1; i < failures.size(); ++i) joined = errs::Join({joined, failures[i]});
    return std::unexpected(joined);
  }

  errs::Status StatusUpdate(const sync::Context&, const transfer::SenderStatusInfo& status) override {
    std::lock_guard lock(mu_);
    // Only a change of status is logged, so repeated updates with the same status stay silent.
    if (status.Status == lastStatus_) return {};
    lastStatus_ = status.Status;
    // The transfer service hands its clients the record without the
    // transfer ID, and a record's fields win over the logger's context:
    // logged as it came, the line would carry an empty "transfer_id".
    transfer::SenderStatusInfo record = status;
    record.TransferID = transferID_;
    logger_.Info("Agentless sender status", record);
    return {};
  }

  // Only logs; the disks are closed by Cleanup.
  errs::Status TransferFailed(const sync::Context&, const std::string& text) override {
    logger_.Warn("Agentless transfer reported failure", "failure", text);
    return {};
  }

 private:
  slog::Logger logger_;
  const std::string transferID_;
  std::mutex mu_;
  std::vector<diskPlan> plans_;
  size_t disk_ = 0, work_ = 0;
  std::int64_t inRange_ = 0;
  bool closed_ = false;
  transfer::TransferStatus lastStatus_;
};

// For the error paths of Start, which already have an error to return, so close failures are
// dropped.
void closeAll(std::vector<diskPlan>& plans) {
  for (auto& p : plans) {
    if (p.reader) (void)p.reader->Close();
  }
}

}  // namespace

std::pair<std::vector<ByteRange>, std::vector<ByteRange>> DataAndHoles(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& freeRuns, std::uint64_t blockSize,
    std::uint64_t blockCount) {
  std::vector<ByteRange> data, holes;
  // Converts a run of blocks to bytes.
  auto bytes = [&](std::uint64_t from, std::uint64_t len) {
    return ByteRange{static_cast<std::int64_t>(from * blockSize), static_cast<std::int64_t>(len * blockSize)};
  };
  // The cursor is the first block not yet classified. With 64 KiB blocks, 40 blocks and free runs
  // (10,16) and (30,2), blocks 0-9, 26-29 and 32-39 become data. The first run is exactly 1 MiB
  // and becomes a hole; the second, 128 KiB, is left out of both lists.
  std::uint64_t cursor = 0;
  for (auto [start, len] : freeRuns) {
    if (cursor < start) data.push_back(bytes(cursor, start - cursor));
    if (len * blockSize >= static_cast<std::uint64_t>(minHolePunchBytes)) holes.push_back(bytes(start, len));
    // Moves on even when the run was too short for a hole, or its blocks would be sent as data.
    cursor = start + len;
  }
  if (cursor < blockCount) data.push_back(bytes(cursor, blockCount - cursor));
  return {data, holes};
}

std::shared_ptr<DiskOpener> NewHypervDiskOpener(std::shared_ptr<hyperv::Service> hv,
                                                std::shared_ptr<device::Devices> devices,
                                                std::shared_ptr<hyperv::VirtDisk> virtdisk) {
  if (!devices) devices = device::Default();
  if (!virtdisk) virtdisk = hyperv::DefaultVirtDisk();
  return std::make_shared<hypervDiskOpener>(std::move(hv), std::move(devices), std::move(virtdisk));
}

std::shared_ptr<transfer::SenderClient> newSenderClient(const slog::Logger& logger, const std::string& transferID,
                                                        std::vector<diskPlan> plans) {
  return std::make_shared<senderClient>(logger, transferID, std::move(plans));
}

// transfers is a plain pointer that is not owned, so the service must outlive this object.
TransferSender::TransferSender(const slog::Logger& logger, std::shared_ptr<DiskOpener> opener,
                               transfer::Service* transfers)
    : logger_(logger.With("tag", "agentless_sender")), opener_(std::move(opener)), transfers_(transfers) {}

// Plans all disks first and starts the send last, so a disk that cannot be opened or planned fails
// the request before a client is set.
errs::Result<TransferSender::Started> TransferSender::Start(const sync::Context& ctx, const std::string& transferID,
                                                            const common::id::AgentID& agentID,
                                                            const common::id::SnapshotID& snapshotID,
                                                            const VMSnapshotID& vmSnapshotID,
                                                            const std::map<VMDiskID, DiskRequest>& disks,
                                                            const std::shared_ptr<common::api::Conn>& conn) {
  // Every line of one transfer carries its ID, the fallback warnings of
  // the planning included.
  auto log = logger_.With(vmSnapshotID, "transfer_id", transferID);
  Started out;
  std::vector<diskPlan> plans;
  // The map is ordered by the disk IDs' text.
  for (const auto& [diskID, req] : disks) {
    auto reader = opener_->Open(ctx, vmSnapshotID, diskID);
    if (!reader) {
      closeAll(plans);
      return std::unexpected(
          errs::WrapMessage("opening snapshot disk for transfer", reader.error(), vmSnapshotID, diskID));
    }
    diskPlan plan{diskID, false, {}, *reader};
    std::string type;
    std::int64_t dataBytes = 0;
    bool planned = false;
    // Without a base ID there is nothing to compare with, and the disk goes straight to the full
    // plan.
    if (!req.BaseCBTID.Str().empty()) {
      auto changed = (*reader)->ChangedRanges(ctx, req.BaseCBTID);
      if (changed) {
        for (const auto& r : *changed) {
          // Work is added only after the query succeeded, so the fallback below starts from an
          // empty list.
          plan.work.push_back({r, false});
          dataBytes += r.Length;
        }
        type = "incremental";
        planned = true;
      } else {
        log.Warn("Agentless change-tracking baseline unusable, falling back to full", changed.error(), diskID,
                 "base_cbt_id", req.BaseCBTID.Str());
      }
    }
    if (!planned) {
      auto full = (*reader)->FullRanges();
      if (!full) {
        // The current disk joins the list only so that closeAll closes its reader too.
        plans.push_back(std::move(plan));
        closeAll(plans);
        return std::unexpected(errs::WrapMessage("resolving disk transfer plan", full.error(), diskID));
      }
      for (const auto& r : full->first) {
        plan.work.push_back({r, false});
        dataBytes += r.Length;
      }
      // Holes follow all the data in the work list and are not counted in the total, which covers
      // only bytes read from disk.
      for (const auto& r : full->second) plan.work.push_back({r, true});
      // Both types send the same ranges; they differ in the name and in the batch flag set below.
      type = req.BoxHasCopy ? "differential" : "full";
    }
    plan.differential = type == "differential";
    out.BackupTypes[diskID] = type;
    out.TotalBytes += dataBytes;
    plans.push_back(std::move(plan));
  }

  {
    std::string types;
    for (const auto& [d, t] : out.BackupTypes) types += (types.empty() ? "" : ",") + d.Str() + "=" + t;
    log.Info("Resolved agentless disk transfer backup types", "backup_types", types, "agent_id", agentID.String(),
             "snapshot_id", snapshotID.String());
  }
  // The plans are copied, not moved: both copies share the readers, so closeAll can still reach
  // them if a step below fails.
  auto client = std::make_shared<senderClient>(log, transferID, plans);
  if (auto st = transfers_->SetSenderClient(transferID, client); !st) {
    closeAll(plans);
    return std::unexpected(errs::WrapMessage("setting agentless sender client", st.error()));
  }
  transfer::SenderConfig cfg;
  cfg.TransferID = transferID;
  cfg.TransferType = transfer::TransferTypeAgentlessBackup;
  cfg.TransferPurpose = common::api::PurposeBackupData;
  cfg.TransferTimeout = senderTransferTimeout;
  cfg.AgentID = agentID;
  cfg.SnapshotID = snapshotID;
  cfg.Initiator = false;
  cfg.Receiver = conn;
  cfg.AllowReordering = true;
  cfg.MaxInFlight = senderMaxInFlight;
  auto sender = transfers_->NewSender(cfg);
  if (!sender) {
    closeAll(plans);
    return std::unexpected(errs::WrapMessage("creating agentless sender", sender.error()));
  }
  // Holding the client by value keeps it and its readers alive as long as the callback. A second
  // run does no harm, as Cleanup closes only once.
  auto shutdown = [client, log] {
    if (auto st = client->Cleanup(sync::Context::Background()); !st) {
      log.Warn("Closing agentless disks at transfer shutdown", st.error());
    }
  };
  // The send gets a background context, so the end of the caller's ctx does not cancel a transfer
  // that has started.
  if (auto st = (*sender)->Send(sync::Context::Background(), shutdown, false); !st) {
    shutdown();
    return std::unexpected(errs::WrapMessage("starting agentless send", st.error()));
  }
  return out;
}

// The returned function holds a bare this, so the sender must outlive it; RegisterTransferSender
// sees to that.
transfer::SenderClientFactory TransferSender::Factory() {
  return [this](const std::string& transferID, const common::id::AgentID& agentID,
                const common::id::SnapshotID& snapshotID, const google::protobuf::Any* params,
                const std::shared_ptr<common::api::Conn>& conn) -> errs::Result<std::shared_ptr<google::protobuf::Any>> {
    agentpb::device::v1::AgentlessTransferRequest req;
    // Null params are accepted and leave the request at its defaults, which name no disks.
    if (params && !params->UnpackTo(&req)) return std::unexpected(errs::New("decoding agentless transfer request"));
    std::map<VMDiskID, DiskRequest> disks;
    for (const auto& [id, info] : req.disks()) disks[VMDiskID(id)] = {VMDiskCBTID(info.base_cbt_id()), info.box_has_copy()};
    // Two different snapshot IDs are passed on: the one from the call goes into the sender's
    // configuration, the one from the request names the Hyper-V snapshot to open.
    auto started = Start(sync::Context::Background(), transferID, agentID, snapshotID, VMSnapshotID(req.snapshot_id()),
                         disks, conn);
    if (!started) return std::unexpected(started.error());
    agentpb::device::v1::AgentlessTransferResponse resp;
    for (const auto& [id, t] : started->BackupTypes) (*resp.mutable_backup_types())[id.Str()] = t;
    resp.set_total_bytes(started->TotalBytes);
    auto any = std::make_shared<google::protobuf::Any>();
    any->PackFrom(resp);
    return any;
  };
}

void RegisterTransferSender(std::shared_ptr<TransferSender> sender, transfer::Service& transfers) {
  // The sender lives as long as the factory that the service keeps.
  auto factory = sender->Factory();
  // The lambda captures sender next to factory because the factory alone would not keep it alive.
  transfers.RegisterSenderClientFactory(
      transfer::TransferTypeAgentlessBackup,
      [sender, factory](const std::string& t, const common::id::AgentID& a, const common::id::SnapshotID& s,
                        const google::protobuf::Any* p, const std::shared_ptr<common::api::Conn>& c) {
        return factory(t, a, s, p, c);
      });
}

}  // namespace kelvo::agent::agentless
