// The send path of the backup: every byte a backup sends goes through here.
// A Chunker reads a stream of block ranges from an open source (a volume
// snapshot or a physical disk) into batches, each in a fresh aligned buffer;
// the backup's send pool sends each batch as one backup data request, up to
// sendPoolSlots at once, first letting the differential merge drop the
// chunks the device already holds when the batch belongs to a differential
// transfer. sendRanges is the reading loop the volume and disk-area
// transfers share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/backup/backup.h"
#include "agent/blk/range.h"
#include "common/disk/diskfs/odirect/odirect.h"
#include "common/fs/fs.h"

namespace kelvo::agent::backup {

namespace odirect = common::disk::diskfs::odirect;

inline constexpr int sendPoolSlots = 16;
inline constexpr errs::Duration backupDataRequestTimeout = std::chrono::seconds(60);

inline constexpr std::string_view dataTypeVolume = "volume";
inline constexpr std::string_view dataTypeRaw = "raw";

// "unexpected EOF": a range ran past the end of the source.
const errs::Err& ErrUnexpectedEOF();
// "file is no longer available": a read failed on the source file itself
// (the file layer's path error), such as a snapshot that went away.
const errs::Err& ErrFileNoLongerAvailable();
// "device backup canceled": the device answered a diff-merge question with
// "canceling".
const errs::Err& ErrDeviceBackupCanceled();

// Reads up to buf.size() bytes at offset; 0 bytes means the end of the
// source (as common::fs::File::ReadAt).
using ReadAtFn = std::function<errs::Result<size_t>(std::span<char> buf, std::int64_t offset)>;
// Reads several pieces of the source at once, as common::fs::File::ReadPieces.
using ReadPiecesFn = std::function<void(std::span<common::fs::ReadPiece> pieces)>;

// One piece of data to send: a byte offset (volume-relative for volume
// data, disk-relative for raw data) and the bytes read there. The bytes lie
// in the batch's buffer, which the chunk keeps alive.
struct Chunk {
  std::int64_t Offset = 0;
  std::span<const char> Data;
  std::shared_ptr<const odirect::Buffer> buffer;
};

// The batch buffers of one backup, shared by all its volumes and disk
// areas: a batch's buffer goes back here once every chunk of the batch is
// gone (sent or dropped) and serves a later batch, so a backup faults in
// about as many buffers as are in flight at once (the sends and the batch
// being read), not one per batch or per volume. A buffer is never handed
// out while a chunk of its batch lives. Its bytes are never zeroed: they
// hold what an earlier batch (or whatever used the memory before) left,
// and a chunk spans only bytes the chunker read into it.
class BatchBuffers : public std::enable_shared_from_this<BatchBuffers> {
 public:
  // At most this many spare buffers are kept; more go back to the allocator.
  static constexpr size_t maxSpare = sendPoolSlots + 2;

  // A buffer of exactly size bytes (a multiple of align) whose address is a
  // multiple of align (a multiple of the page size): a spare one of that
  // size and alignment if there is one, else a fresh one (its bytes not
  // set; the caller overwrites what it uses). It comes
  // back here when the last owner lets go, even after this object is gone
  // (then it is freed).
  errs::Result<std::shared_ptr<const odirect::Buffer>> Take(std::uint64_t size, std::uint64_t align);
  size_t Spare() const;

 private:
  mutable std::mutex mu_;
  std::vector<odirect::Buffer> free_;
};
using BatchBuffersPtr = std::shared_ptr<BatchBuffers>;

// The batch buffers of every backup this process makes: kept from one
// backup to the next, so that the process faults in fresh memory for its
// batches once, not in each backup.
const BatchBuffersPtr& ProcessBatchBuffers();
// Faults in as many buffers as a volume's backup holds at once (the sends in
// flight and the batch being read; 4 MiB each, the batch of clusters of
// 4 KiB and less) and leaves them spare in buffers: the service does it
// for ProcessBatchBuffers as it starts, so that its first backup does not
// pay for the page faults. It stops between buffers once ctx ends: on a
// machine short of memory the faults are slow, and a stop must not wait
// for them.
void WarmBatchBuffers(const BatchBuffersPtr& buffers, const sync::Context& ctx);

// Reads a ranger's ranges into batches of chunks.
class Chunker {
 public:
  // bufferBlocks * blockSizeBytes is the batch size; the block size is also
  // the buffer's alignment. The ranger's ranges must each fit the batch
  // size (the callers split them). The batch buffers come from buffers (the
  // backup's), or from the chunker's own when it is null. With readPieces a
  // batch's ranges are asked for together, and reader finishes what they
  // left short; without it reader reads each range.
  Chunker(slog::Logger logger, ReadAtFn reader, blk::RangerPtr ranger, std::uint64_t bufferBlocks,
          std::uint64_t blockSizeBytes, BatchBuffersPtr buffers = nullptr, ReadPiecesFn readPieces = nullptr);
  // The next batch; errs::EndOfFile() once the ranges are used up.
  errs::Result<std::vector<Chunk>> Next();

 private:
  slog::Logger logger_;
  ReadAtFn reader_;
  ReadPiecesFn readPieces_;
  blk::RangerPtr ranger_;
  std::uint64_t bufferSize_, blockSizeBytes_;
  blk::RangePtr current_;  // taken from the ranger, did not fit the last batch
  BatchBuffersPtr buffers_;
};

// The send pool of one backup, shared by all its volumes and disk areas and
// never reset: its first error and first code stay, so after one failed send
// every later batch is dropped and every user fails with them.
class SendPool {
 public:
  explicit SendPool(Backup& b) : b_(b) {}
  ~SendPool() { Wait(); }
  SendPool(const SendPool&) = delete;
  SendPool& operator=(const SendPool&) = delete;

  // Waits for a slot, then sends the batch on a worker of its own; done is
  // called with the acknowledged bytes (0 after a failure), but not for a
  // batch dropped because the pool already held an error.
  void Submit(id::DiskID diskID, id::VolumeID volumeID, cbk::BackupType backupType, std::string dataType,
              std::vector<Chunk> chunks, std::function<void(std::int64_t)> done);
  // The first code and the first error of any send.
  std::pair<cbk::ErrorCode, errs::Err> Error() const;
  bool ShouldExit() const;
  // Returns once every started send has ended.
  void Wait();
  // The backup's batch buffers, for every transfer that feeds this pool.
  const BatchBuffersPtr& Buffers() const { return buffers_; }

 private:
  void work(const id::DiskID& diskID, const id::VolumeID& volumeID, const cbk::BackupType& backupType,
            const std::string& dataType, std::vector<Chunk> chunks, const std::function<void(std::int64_t)>& done);

  Backup& b_;
  std::mutex slotsMu_;
  std::condition_variable slotsCv_;
  int inFlight_ = 0;  // tokens taken; a worker gives its token back as it ends
  mutable std::shared_mutex errMu_;
  errs::Err err_;
  cbk::ErrorCode code_ = cbk::NoError;
  BatchBuffersPtr buffers_ = ProcessBatchBuffers();
};

// Sends one batch as one backup data request: the acknowledged bytes, the
// code and the error. An empty batch sends nothing; the device's "failing"
// gives 15000; its "canceling" cancels the backup and records nothing.
struct SendResult {
  std::int64_t bytes = 0;
  cbk::ErrorCode code = cbk::NoError;
  errs::Err err;
};
SendResult transferChunksToDevice(Backup& b, const id::DiskID& diskID, const id::VolumeID& volumeID,
                                  std::string_view dataType, const std::vector<Chunk>& chunks);

// The differential merge of one batch: the chunks to send. A chunk is
// dropped only by the first answer range with its exact offset and length
// saying unchanged; any error keeps the whole batch (with the error), and
// the device's "canceling" cancels the backup and keeps nothing.
errs::Result<std::vector<Chunk>> changedChunks(Backup& b, const std::vector<Chunk>& chunks,
                                               const id::VolumeID& volumeID, const id::DiskID& diskID,
                                               std::string_view dataType);

// What one transfer of ranges reads: the source, the ranges (in blocks,
// ascending, each within one batch) and the batch size.
struct SendSource {
  ReadAtFn readAt;
  ReadPiecesFn readPieces;  // may be empty: readAt reads each range
  blk::RangerPtr ranges;
  std::uint64_t bufferBlocks = 0, blockSizeBytes = 0;
};
// What one transfer of ranges sends, and where its counts go.
struct SendTarget {
  id::DiskID diskID;
  id::VolumeID volumeID;  // empty for raw disk areas
  cbk::BackupType backupType;
  std::string dataType;
  // The bytes the device acknowledged for a batch, on the pool's worker
  // (0 after a failed send; never for a dropped batch); may be empty.
  std::function<void(std::int64_t)> acknowledged;
  // The bytes of a batch handed to the pool, on the reading thread; may be
  // empty.
  std::function<void(std::int64_t)> processed;
};
// Why sendRanges stopped early: a read failed (the reader's error, for the
// caller to map to its codes), or the pool holds an error (its first code
// and error).
struct SendFailure {
  enum class Kind { Read, Pool } kind;
  cbk::ErrorCode code = cbk::NoError;  // the pool's code (Pool)
  errs::Err err;
};
struct SendOutcome {
  std::int64_t requests = 0;  // batches handed to the pool
  std::optional<SendFailure> failure;
};
// The reading loop of every volume and disk-area transfer: reads the ranges
// batch by batch into the backup's send pool, testing the pool before each
// batch and once the sends handed to it have ended. A cancel of ctx ends
// the reading quietly, like the end of the ranges; on every way out the
// sends already handed to the pool are waited for, so no callback of this
// transfer runs after it returned.
SendOutcome sendRanges(Backup& b, const sync::Context& ctx, const slog::Logger& logger, const SendSource& source,
                       const SendTarget& target);

// Pieces of a volume transfer: 1024 clusters, fewer for clusters over
// 4 KiB so that a piece stays near 4 MiB; 0 (no transfer) from clusters
// of 1025 pages (4198400 bytes) on.
std::uint64_t chunkBufSizeBlocks(std::uint64_t clusterSize);

// Hole punching: free runs of at least this many clusters (1 MiB, at
// least 1 cluster) are reported, 100 ranges a request.
inline constexpr int holePunchRangeBatchSize = 100;
std::uint64_t holePunchMinLengthBlocks(std::uint64_t clusterSize);
// Reports the volume's qualifying free runs as holes, one request at a
// time; never fails. The sent counters of the volume (and its disk) count
// every batch tried; the result counts the bytes of accepted batches.
std::int64_t holePunchVolume(Backup& b, const sync::Context& ctx, backupDisk* disk, snapshotVolume& sv);

// Why an incremental could not be done, from the codes along the error's
// chain, the first of a fixed order that is present; "Unrecognized error
// caused differential merge." when none is.
std::string diffMergeReasonFor(const errs::Err& err);

// What an incremental transfer leaves out: the clusters the change tracker
// saw no write to since the volume's last backup.
struct UnchangedClusters {
  blk::RangerPtr ranger;
  std::uint64_t totalBlocks = 0, unchangedBlocks = 0;
};
// Checks, in order, that the volume can be sent incrementally (no OS
// feature update, no interrupted finalization, a stored tracking ID, no
// restart for the file systems that lose changes on one, a target ID in
// the snapshot set, an unchanged size) and asks the tracker for the
// unchanged clusters. The first failing check's error carries its code.
errs::Result<UnchangedClusters> incremental(Backup& b, snapshotVolume& sv);

// Sends one volume: every cluster in use but the excluded files' for a full
// or differential transfer (a differential batch diff-merged), only the
// clusters written since the last backup for an incremental. An
// incremental that cannot be done becomes a differential with the reason
// (diffMergeReasonFor) unless the volume already has one. The volume's
// record counts what was read and acknowledged; the volume ends
// "succeeded", or through volume failure processing (13000 short read,
// 14000 other read errors, the pool's code). A cancel leaves the volume
// "started" with what it counted. Returns the bytes the device
// acknowledged and the batches handed to the pool.
errs::Result<std::pair<std::int64_t, std::int64_t>> transferVolume(Backup& b, const sync::Context& ctx,
                                                                   snapshotVolume& sv);

}  // namespace kelvo::agent::backup
