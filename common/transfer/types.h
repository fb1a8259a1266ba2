// The vocabulary of block transfer: transfer types, data types, the statuses
// of both ends and their status records, the ranges and batches that travel,
// and the client interfaces through which a sender reads its data and a
// receiver stores it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"
#include "common/id/id.h"
#include "common/sync/context.h"
#include "common/task/task.h"

namespace google::protobuf {
class Any;
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf
namespace commonpb::v1 {
class Data;
}

namespace kelvo::common::transfer {

// What a transfer is for.
class TransferType final : public errs::Fielder {
 public:
  TransferType() = default;
  TransferType(std::string v) : v_(std::move(v)) {}
  TransferType(const char* v) : v_(v) {}
  bool Valid() const;
  std::string String() const override { return v_; }
  errs::FieldMap Fields() const override { return {{"transfer_type", v_}}; }
  friend bool operator==(const TransferType& a, const TransferType& b) { return a.v_ == b.v_; }
  friend auto operator<=>(const TransferType& a, const TransferType& b) { return a.v_ <=> b.v_; }

 private:
  std::string v_;
};
inline const TransferType TransferTypeBackup{"Backup"};
inline const TransferType TransferTypeReplicate{"Replicate"};
inline const TransferType TransferTypeMigration{"Migration"};
inline const TransferType TransferTypeBMR{"BMR"};
inline const TransferType TransferTypeAgentlessBackup{"AgentlessBackup"};

// The kind of data of one batch, chosen by the sender client.
using DataType = std::string;
inline constexpr std::string_view DataTypeRaw = "raw";

// The status of one end of a transfer.
class TransferStatus final : public errs::Fielder {
 public:
  TransferStatus() = default;
  TransferStatus(std::string v) : v_(std::move(v)) {}
  TransferStatus(const char* v) : v_(v) {}
  std::string String() const override { return v_; }
  errs::FieldMap Fields() const override { return {{"transfer_status", v_}}; }
  // "succeeded", "failed" or "canceled".
  bool Completed() const;
  friend bool operator==(const TransferStatus& a, const TransferStatus& b) { return a.v_ == b.v_; }

 private:
  std::string v_;
};
inline const TransferStatus StatusCreated{"created"};
inline const TransferStatus StatusStarted{"started"};
inline const TransferStatus StatusWaiting{"waiting"};
inline const TransferStatus StatusProceeding{"proceeding"};
inline const TransferStatus StatusTransferring{"transferring"};
inline const TransferStatus StatusFinalizing{"finalizing"};
inline const TransferStatus StatusSucceeded{"succeeded"};
inline const TransferStatus StatusCanceled{"canceled"};
inline const TransferStatus StatusFailed{"failed"};

extern const std::array<TransferStatus, 9> validSenderStatuses;
extern const std::array<TransferStatus, 7> validReceiverStatuses;
bool ValidSenderStatus(const TransferStatus& s);
bool ValidReceiverStatus(const TransferStatus& s);

// What a sender reports to its client and returns from Status.
struct SenderStatusInfo final : errs::Fielder {
  std::string TransferID;
  TransferStatus Status;
  std::int64_t TransferBytesSent = 0;
  errs::Err TransferError;
  errs::FieldMap Fields() const override;
};

struct ReceiverStatusInfo final : errs::Fielder {
  std::string TransferID;
  TransferStatus Status;
  std::int64_t TransferBytesReceived = 0;
  errs::Err TransferError;
  errs::FieldMap Fields() const override;
};

// One range of a batch. A range that carries bytes takes its length from
// them; a hole carries none and has a positive Length.
struct Data {
  std::int64_t Offset = 0;
  std::string Bytes;
  std::int64_t Length = 0;
  bool IsHole() const { return Bytes.empty() && Length > 0; }
};
Data DataRange(std::int64_t offset, std::string bytes);
Data HoleRange(std::int64_t offset, std::int64_t length);

// Field for field, in list order. Moving variants hand the bytes over.
void dataToProto(std::vector<Data>&& ranges, google::protobuf::RepeatedPtrField<commonpb::v1::Data>* out);
std::vector<Data> dataFromProto(google::protobuf::RepeatedPtrField<commonpb::v1::Data>&& in);

// One batch as a sender client produces it and a receiver client stores it.
struct TransferData {
  std::string DiskID;
  std::string VolumeID;
  transfer::DataType DataType;
  // The sender offers the ranges as hashes first; the flag does not travel.
  bool Differential = false;
  std::vector<Data> Ranges;
};
using TransferDataPtr = std::shared_ptr<TransferData>;

// The owner of the data to send.
class SenderClient {
 public:
  virtual ~SenderClient() = default;
  virtual errs::Status Cleanup(const sync::Context& ctx) = 0;
  virtual errs::Status Prepare(const sync::Context& ctx) = 0;
  virtual errs::Status PrepareRead(const sync::Context& ctx) = 0;
  // The next batch of at most maxBytes bytes and the bytes to count for it.
  // errs::EndOfFile() (or UnexpectedEndOfFile()) ends the data, possibly
  // together with a last batch. Never called twice at the same time.
  struct ReadResult {
    TransferDataPtr batch;  // may be null
    std::int64_t bytes = 0;
    errs::Err err;
  };
  virtual ReadResult Read(const sync::Context& ctx, std::int64_t maxBytes) = 0;
  virtual errs::Status StatusUpdate(const sync::Context& ctx, const SenderStatusInfo& status) = 0;
  virtual task::Type TaskType() = 0;
  virtual errs::Status TransferDetails(const sync::Context& ctx, const google::protobuf::Any* params) = 0;
  virtual errs::Status TransferFailed(const sync::Context& ctx, const std::string& text) = 0;
};
using SenderClientPtr = std::shared_ptr<SenderClient>;

// Whoever stores received data. The receiver checks every range before the
// client sees it: a range's extent is its byte count, or its Length when it
// carries no bytes (Length is never negative); its offset is at least 0 and
// offset + extent is at most the target's size (TargetSize of the batch's
// disk, volume and data type), computed without overflow; the ranges of one
// batch do not overlap. A batch that breaks this fails the transfer as a
// write would and never reaches Write; ReadRange gets only buffers that lie
// inside the target.
class ReceiverClient {
 public:
  virtual ~ReceiverClient() = default;
  virtual errs::Status Cleanup(const sync::Context& ctx) = 0;
  virtual errs::Status Finalize(const sync::Context& ctx) = 0;
  virtual errs::Status Prepare(const sync::Context& ctx, const id::AgentID& agent, const id::SnapshotID& snapshot) = 0;
  // Fills the whole buffer from what is held at offset; may run while Write
  // and other ReadRange calls run.
  virtual errs::Status ReadRange(const sync::Context& ctx, const std::string& diskID, const std::string& volumeID,
                                 const DataType& dataType, std::int64_t offset, std::span<std::byte> buffer) = 0;
  virtual errs::Status StatusUpdate(const sync::Context& ctx, const ReceiverStatusInfo& status) = 0;
  // The size in bytes of what batches of this disk, volume and data type are
  // written to; it must not shrink during the transfer. Asked once per batch
  // and hash request; an error refuses that request.
  virtual errs::Result<std::int64_t> TargetSize(const sync::Context& ctx, const std::string& diskID,
                                                const std::string& volumeID, const DataType& dataType) = 0;
  virtual task::Type TaskType() = 0;
  virtual errs::Status TransferDetails(const sync::Context& ctx, const google::protobuf::Any* params) = 0;
  virtual errs::Result<std::int64_t> Write(const sync::Context& ctx, const TransferData& data) = 0;
};
using ReceiverClientPtr = std::shared_ptr<ReceiverClient>;

// The unexpected end of input, which ends a sender client's data like
// errs::EndOfFile().
const errs::Err& UnexpectedEndOfFile();

// Most bytes of one differentially offered range.
inline constexpr std::int64_t MaxDifferentialRangeSize = 8'388'608;
// Most bytes one hash request may ask the receiver to read and compare (the
// ranges of 1 byte to MaxDifferentialRangeSize; others are reported changed
// unread): eight of the largest ranges, sixteen batches of the default size.
inline constexpr std::int64_t MaxDataHashRequestBytes = 8 * MaxDifferentialRangeSize;
// Most batches in flight, whatever the two ends configure.
inline constexpr std::uint32_t maxTransferInFlight = 64;

// XXH64 with seed 0.
std::uint64_t Hash(std::string_view bytes);

// Hash of bytes given in pieces: Digest equals Hash of the pieces joined.
class RangeHasher {
 public:
  RangeHasher();
  ~RangeHasher();
  RangeHasher(const RangeHasher&) = delete;
  RangeHasher& operator=(const RangeHasher&) = delete;
  void Reset();
  void Update(std::string_view bytes);
  std::uint64_t Digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvo::common::transfer
