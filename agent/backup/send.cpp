// The chunk reader, the send pool, the data request and the differential
// merge (see send.h).
#include "agent/backup/send.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "common/api/api.h"
#include "common/api/client.h"
#include "common/fs/fs.h"
#include "common/transfer/types.h"
#include "devicepb/agent/v1/device_agent.pb.h"

namespace kelvo::agent::backup {

namespace api = common::api;
namespace pb = devicepb::agent::v1;

const errs::Err& ErrUnexpectedEOF() {
  static const errs::Err& e = *new errs::Err(errs::Plain("unexpected EOF"));
  return e;
}

const errs::Err& ErrFileNoLongerAvailable() {
  static const errs::Err& e = *new errs::Err(errs::Plain("file is no longer available"));
  return e;
}

const errs::Err& ErrDeviceBackupCanceled() {
  static const errs::Err& e = *new errs::Err(errs::Plain("device backup canceled"));
  return e;
}

namespace {

std::vector<api::RequestOption> dataRequestOptions(Backup& b) {
  return {api::WithPurpose(api::PurposeBackupData), api::WithTimeout(backupDataRequestTimeout),
          api::WithRetryBackOffs(retryBackOffs()), api::WithClock(b.clock())};
}

}  // namespace

// ---------------------------------------------------------------------------
// Chunker

errs::Result<std::shared_ptr<const odirect::Buffer>> BatchBuffers::Take(std::uint64_t size, std::uint64_t align) {
  std::optional<odirect::Buffer> got;
  {
    std::lock_guard lock(mu_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->size() == size && reinterpret_cast<std::uintptr_t>(it->data()) % align == 0) {
        got = std::move(*it);
        free_.erase(it);
        break;
      }
    }
  }
  if (!got) {
    // Not zeroed: the reads overwrite every byte a chunk holds, and zeroing
    // 4 MiB per buffer on the reading thread cost a first backup time.
    auto alloc = odirect::AllocUnset(static_cast<std::int64_t>(size), static_cast<std::int64_t>(align));
    if (!alloc) return std::unexpected(alloc.error());
    got = std::move(*alloc);
  }
  // The last owner hands the buffer back; a weak reference, so that the
  // buffers of a backup that is gone are freed, not kept.
  std::weak_ptr<BatchBuffers> home = weak_from_this();
  return std::shared_ptr<const odirect::Buffer>(new odirect::Buffer(std::move(*got)), [home](odirect::Buffer* b) {
    std::unique_ptr<odirect::Buffer> owned(b);
    if (auto h = home.lock()) {
      std::lock_guard lock(h->mu_);
      if (h->free_.size() < maxSpare) h->free_.push_back(std::move(*b));
    }
  });
}

size_t BatchBuffers::Spare() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

const BatchBuffersPtr& ProcessBatchBuffers() {
  static const BatchBuffersPtr& buffers = *new BatchBuffersPtr(std::make_shared<BatchBuffers>());
  return buffers;
}

void WarmBatchBuffers(const BatchBuffersPtr& buffers, const sync::Context& ctx) {
  constexpr std::uint64_t cluster = 4096;
  const std::uint64_t size = chunkBufSizeBlocks(cluster) * cluster;
  std::vector<std::shared_ptr<const odirect::Buffer>> held;
  for (int i = 0; i < sendPoolSlots + 1 && !ctx.Done(); ++i) {
    auto b = buffers->Take(size, cluster);
    if (!b) break;
    // One write per page faults it in; the bytes are overwritten by the
    // reads of a batch before anything is sent.
    char* p = (*b)->data();
    for (std::uint64_t at = 0; at < size; at += odirect::pageSize) p[at] = 0;
    held.push_back(std::move(*b));
  }
}

Chunker::Chunker(slog::Logger logger, ReadAtFn reader, blk::RangerPtr ranger, std::uint64_t bufferBlocks,
                 std::uint64_t blockSizeBytes, BatchBuffersPtr buffers, ReadPiecesFn readPieces)
    : logger_(std::move(logger)),
      reader_(std::move(reader)),
      readPieces_(std::move(readPieces)),
      ranger_(std::move(ranger)),
      bufferSize_(bufferBlocks * blockSizeBytes),
      blockSizeBytes_(blockSizeBytes),
      buffers_(buffers ? std::move(buffers) : std::make_shared<BatchBuffers>()) {}

errs::Result<std::vector<Chunk>> Chunker::Next() {
  // The batch's room is the buffer size rounded up to the alignment, never
  // whatever spare bytes the allocation happens to have behind it: what a
  // batch holds must not depend on where memory lies.
  const std::uint64_t align = (std::max<std::uint64_t>(blockSizeBytes_, 1) + odirect::pageSize - 1) /
                              odirect::pageSize * odirect::pageSize;
  const std::uint64_t capacity = (bufferSize_ + align - 1) / align * align;
  auto taken = buffers_->Take(capacity, align);
  if (!taken) {
    return std::unexpected(errs::WrapMessage("could not allocate chunker buffer", taken.error(), "buffer_size",
                                             bufferSize_, "block_size_bytes", blockSizeBytes_));
  }
  std::shared_ptr<const odirect::Buffer> buf = std::move(*taken);

  // The batch's ranges first, then their bytes, asked for all at once: a
  // source that can have several reads in flight serves a batch of
  // scattered clusters back to back instead of one request at a time.
  std::vector<common::fs::ReadPiece> pieces;
  std::uint64_t p = 0;
  while (p < capacity) {
    if (!current_) {
      auto next = ranger_->Next();
      if (!next) {
        if (errs::Is(next.error(), errs::EndOfFile()) && !pieces.empty()) break;
        return std::unexpected(next.error());
      }
      if (!*next) break;
      current_ = *next;
    }
    const std::uint64_t offset = current_->Offset * blockSizeBytes_;
    const std::uint64_t length = current_->Length * blockSizeBytes_;
    if (p + length > capacity) {
      if (p == 0) {
        // A range larger than an empty batch would never be read.
        return std::unexpected(errs::New("range does not fit the chunker buffer", "offset", offset, "length",
                                         length, "buffer_size", bufferSize_));
      }
      break;
    }
    logger_.Trace("Reading chunk", "offset", offset, "length", length);
    pieces.push_back({std::span<char>(buf->data() + p, length), static_cast<std::int64_t>(offset)});
    current_.reset();
    p += length;
  }
  if (readPieces_ && !pieces.empty()) readPieces_(pieces);

  auto readFailed = [](const errs::Err& err, std::uint64_t offset, std::uint64_t length, std::uint64_t got) {
    // A failure that names the file: the source itself is gone (a snapshot
    // deleted under the backup), not one bad read.
    if (auto pe = errs::As<common::fs::PathError>(err)) {
      return errs::Wrap(ErrFileNoLongerAvailable(), "offset", offset, "length", length, "bytes_read", got, "path",
                        pe->Path(), "operation", pe->Op(), "path_error", pe->Cause());
    }
    return errs::WrapMessage("error reading chunk", err, "offset", offset, "length", length, "bytes_read", got);
  };
  std::vector<Chunk> chunks;
  chunks.reserve(pieces.size());
  for (const auto& piece : pieces) {
    const auto offset = static_cast<std::uint64_t>(piece.offset);
    const std::uint64_t length = piece.buf.size();
    std::uint64_t got = std::min<std::uint64_t>(piece.got, length);
    if (piece.err) return std::unexpected(readFailed(piece.err, offset, length, got));
    // What the pieces left short (a source's short reads, or its end) is
    // read on here.
    while (got < length) {
      auto n = reader_(piece.buf.subspan(got), static_cast<std::int64_t>(offset + got));
      if (!n) return std::unexpected(readFailed(n.error(), offset, length, got));
      if (*n == 0) break;  // the end of the source
      got += *n;
    }
    if (got < length) {
      return std::unexpected(errs::Wrap(ErrUnexpectedEOF(), "offset", offset, "length", length, "bytes_read", got));
    }
    chunks.push_back(Chunk{piece.offset, std::span<const char>(piece.buf.data(), length), buf});
  }
  return chunks;
}

// ---------------------------------------------------------------------------
// Sending

SendResult transferChunksToDevice(Backup& b, const id::DiskID& diskID, const id::VolumeID& volumeID,
                                  std::string_view dataType, const std::vector<Chunk>& chunks) {
  pb::BackupDataRequest req;
  req.set_data_type(std::string(dataType));
  req.set_disk_id(diskID.Text());
  req.set_volume_id(volumeID.Text());
  req.set_data_range_type("data");
  const bool envelope = b.deviceSupportsEnvelopeData();
  // The envelope's data list goes from the batch's buffers straight into
  // the connection's write buffer: the request holds the buffers until
  // their bytes are out, also past a time limit or a retry.
  std::vector<std::string_view> data;
  auto buffers = std::make_shared<std::vector<std::shared_ptr<const odirect::Buffer>>>();
  std::int64_t total = 0;
  for (const auto& c : chunks) {
    auto* r = req.add_ranges();
    r->set_offset(c.Offset);
    if (envelope) {
      data.emplace_back(c.Data.data(), c.Data.size());
      if (buffers->empty() || buffers->back() != c.buffer) buffers->push_back(c.buffer);
    } else {
      r->set_data(c.Data.data(), c.Data.size());
    }
    total += static_cast<std::int64_t>(c.Data.size());
  }
  if (total == 0) {
    b.logger().Trace("No data to send to device");
    return {};
  }
  auto opts = dataRequestOptions(b);
  // A chunk without a buffer of its own (the caller's memory) is copied
  // into the request instead: nothing would hold its memory.
  const bool lent = std::ranges::none_of(chunks, [](const Chunk& c) { return c.buffer == nullptr; });
  if (envelope) opts.push_back(api::WithDataViews(std::move(data), lent ? std::move(buffers) : nullptr));
  b.logger().Trace("Sending backup data to device", "ranges", req.ranges_size(), "bytes", total);
  auto end = b.transferSpeed().StartMeasurement();
  pb::BackupDataResponse resp;
  if (auto st = b.device().Request(req, resp, opts); !st) {
    end(0);
    return {0, cbk::ErrorSendingDataToBox, st.error()};
  }
  if (resp.backup_status() == cbk::BackupStatusFailing) {
    end(0);
    return {0, cbk::ErrorSendingDataToBox,
            errs::New("device refused backup data", "device_backup_status", resp.backup_status())};
  }
  if (resp.backup_status() == cbk::BackupStatusCanceling) {
    end(0);
    b.Cancel();
    return {};
  }
  end(total);
  b.logger().Trace("Received backup data response from device");
  return {total, cbk::NoError, nullptr};
}

errs::Result<std::vector<Chunk>> changedChunks(Backup& b, const std::vector<Chunk>& chunks,
                                               const id::VolumeID& volumeID, const id::DiskID& diskID,
                                               std::string_view dataType) {
  pb::BackupDiffMergeDataRequest req;
  req.set_data_type(std::string(dataType));
  req.set_disk_id(diskID.Text());
  req.set_volume_id(volumeID.Text());
  std::int64_t total = 0;
  {
    auto end = b.diffHashSpeed().StartMeasurement();
    for (const auto& c : chunks) {
      auto* r = req.add_ranges();
      r->set_offset(c.Offset);
      r->set_length(static_cast<std::int64_t>(c.Data.size()));
      r->set_hash(common::transfer::Hash(std::string_view(c.Data.data(), c.Data.size())));
      total += static_cast<std::int64_t>(c.Data.size());
    }
    end(total);
  }
  auto end = b.diffRequestSpeed().StartMeasurement();
  pb::BackupDiffMergeDataResponse resp;
  errs::Err err;
  if (auto st = b.device().Request(req, resp, dataRequestOptions(b)); !st) {
    err = errs::WrapMessage("error requesting diff merge data", st.error(), volumeID);
  } else if (resp.backup_status() == cbk::BackupStatusFailing) {
    err = errs::New("error requesting diff merge data backup status is failing", volumeID);
  } else if (resp.backup_status() == cbk::BackupStatusCanceling) {
    end(0);
    b.Cancel();
    return std::vector<Chunk>{};
  }
  if (err) {
    end(0);
    return std::unexpected(errs::WrapMessage("error getting diff merge result", err));
  }
  end(total);
  std::vector<Chunk> keep;
  for (const auto& c : chunks) {
    bool unchanged = false;
    for (const auto& r : resp.ranges()) {
      if (r.offset() == c.Offset && r.length() == static_cast<std::int64_t>(c.Data.size())) {
        unchanged = !r.changed();
        break;
      }
    }
    if (!unchanged) keep.push_back(c);
  }
  return keep;
}

// ---------------------------------------------------------------------------
// The pool

void SendPool::Submit(id::DiskID diskID, id::VolumeID volumeID, cbk::BackupType backupType, std::string dataType,
                      std::vector<Chunk> chunks, std::function<void(std::int64_t)> done) {
  {
    std::unique_lock lock(slotsMu_);
    slotsCv_.wait(lock, [&] { return inFlight_ < sendPoolSlots; });
    ++inFlight_;
  }
  std::thread([this, diskID = std::move(diskID), volumeID = std::move(volumeID),
               backupType = std::move(backupType), dataType = std::move(dataType), chunks = std::move(chunks),
               done = std::move(done)]() mutable {
    work(diskID, volumeID, backupType, dataType, std::move(chunks), done);
    // Last: once the count drops, Wait may return and the pool may go.
    std::lock_guard lock(slotsMu_);
    --inFlight_;
    slotsCv_.notify_all();
  }).detach();
}

void SendPool::work(const id::DiskID& diskID, const id::VolumeID& volumeID, const cbk::BackupType& backupType,
                    const std::string& dataType, std::vector<Chunk> chunks,
                    const std::function<void(std::int64_t)>& done) {
  if (ShouldExit()) return;
  if (backupType == cbk::BackupType(cbk::BackupTypeDifferential)) {
    auto changed = changedChunks(b_, chunks, volumeID, diskID, dataType);
    if (!changed) {
      b_.logger().Warn("Unchanged diff merge blocks will not be excluded from the backup", "error", changed.error());
    } else {
      chunks = std::move(*changed);
    }
    if (ShouldExit()) return;
  }
  auto r = transferChunksToDevice(b_, diskID, volumeID, dataType, chunks);
  if (r.err) {
    b_.logger().Error("Error transferring chunks to device", "error", r.err, "error_code", cbk::String(r.code));
  }
  {
    std::unique_lock lock(errMu_);
    if (code_ == cbk::NoError && r.code != cbk::NoError) code_ = r.code;
    if (!err_ && r.err) err_ = r.err;
  }
  if (done) done(r.bytes);
}

std::pair<cbk::ErrorCode, errs::Err> SendPool::Error() const {
  std::shared_lock lock(errMu_);
  return {code_, err_};
}

bool SendPool::ShouldExit() const {
  std::shared_lock lock(errMu_);
  return err_ != nullptr || code_ != cbk::NoError;
}

void SendPool::Wait() {
  std::unique_lock lock(slotsMu_);
  slotsCv_.wait(lock, [&] { return inFlight_ == 0; });
}

// ---------------------------------------------------------------------------
// The reading loop

SendOutcome sendRanges(Backup& b, const sync::Context& ctx, const slog::Logger& logger, const SendSource& source,
                       const SendTarget& target) {
  SendPool& pool = b.sendPool();
  Chunker chunker(logger, source.readAt, source.ranges, source.bufferBlocks, source.blockSizeBytes, pool.Buffers(),
                  source.readPieces);
  SendOutcome out;
  auto poolFailure = [&pool] {
    auto [code, err] = pool.Error();
    return SendFailure{SendFailure::Kind::Pool, code, err};
  };
  while (!ctx.Done()) {
    if (pool.ShouldExit()) {
      out.failure = poolFailure();
      break;
    }
    auto batch = chunker.Next();
    if (!batch) {
      if (!errs::Is(batch.error(), errs::EndOfFile())) {
        out.failure = SendFailure{SendFailure::Kind::Read, cbk::NoError, batch.error()};
      }
      break;
    }
    std::int64_t processed = 0;
    for (const auto& c : *batch) processed += static_cast<std::int64_t>(c.Data.size());
    pool.Submit(target.diskID, target.volumeID, target.backupType, target.dataType, std::move(*batch),
                target.acknowledged);
    if (target.processed) target.processed(processed);
    ++out.requests;
  }
  pool.Wait();
  if (!out.failure && pool.ShouldExit()) out.failure = poolFailure();
  return out;
}

}  // namespace kelvo::agent::backup
