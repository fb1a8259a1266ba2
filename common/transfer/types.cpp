#include "common/transfer/types.h"

#include <xxhash.h>

#include <algorithm>
#include <new>

#include "commonpb/v1/transfer.pb.h"

namespace kelvo::common::transfer {

bool TransferType::Valid() const {
  for (const auto* t : {&TransferTypeBackup, &TransferTypeReplicate, &TransferTypeMigration, &TransferTypeBMR,
                        &TransferTypeAgentlessBackup}) {
    if (*t == *this) return true;
  }
  return false;
}

bool TransferStatus::Completed() const {
  return *this == StatusSucceeded || *this == StatusFailed || *this == StatusCanceled;
}

const std::array<TransferStatus, 9> validSenderStatuses = {StatusCreated,    StatusStarted,      StatusWaiting,
                                                           StatusProceeding, StatusTransferring, StatusFinalizing,
                                                           StatusSucceeded,  StatusCanceled,     StatusFailed};
const std::array<TransferStatus, 7> validReceiverStatuses = {
    StatusCreated, StatusStarted, StatusTransferring, StatusFinalizing, StatusSucceeded, StatusCanceled, StatusFailed};

bool ValidSenderStatus(const TransferStatus& s) {
  return std::find(validSenderStatuses.begin(), validSenderStatuses.end(), s) != validSenderStatuses.end();
}
bool ValidReceiverStatus(const TransferStatus& s) {
  return std::find(validReceiverStatuses.begin(), validReceiverStatuses.end(), s) != validReceiverStatuses.end();
}

errs::FieldMap SenderStatusInfo::Fields() const {
  return {{"transfer_id", TransferID},
          {"sender_status", Status.String()},
          {"sender_status_bytes_sent", TransferBytesSent},
          {"sender_status_transfer_error", TransferError ? errs::Value(TransferError) : errs::Value("")}};
}

errs::FieldMap ReceiverStatusInfo::Fields() const {
  return {{"transfer_id", TransferID},
          {"receiver_status", Status.String()},
          {"receiver_status_bytes_received", TransferBytesReceived},
          {"receiver_status_transfer_error", TransferError ? errs::Value(TransferError) : errs::Value("")}};
}

Data DataRange(std::int64_t offset, std::string bytes) { return Data{offset, std::move(bytes), 0}; }
Data HoleRange(std::int64_t offset, std::int64_t length) { return Data{offset, {}, length}; }

void dataToProto(std::vector<Data>&& ranges, google::protobuf::RepeatedPtrField<commonpb::v1::Data>* out) {
  out->Reserve(static_cast<int>(ranges.size()));
  for (auto& r : ranges) {
    auto* d = out->Add();
    d->set_offset(r.Offset);
    d->set_data(std::move(r.Bytes));
    d->set_length(r.Length);
  }
}

std::vector<Data> dataFromProto(google::protobuf::RepeatedPtrField<commonpb::v1::Data>&& in) {
  std::vector<Data> out;
  out.reserve(in.size());
  for (auto& d : in) out.push_back(Data{d.offset(), std::move(*d.mutable_data()), d.length()});
  return out;
}

const errs::Err& UnexpectedEndOfFile() {
  static const errs::Err& e = *new errs::Err(errs::Plain("unexpected EOF"));
  return e;
}

std::uint64_t Hash(std::string_view bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

struct RangeHasher::State {
  XXH64_state_t* s = XXH64_createState();
  ~State() { XXH64_freeState(s); }
};

RangeHasher::RangeHasher() : state_(std::make_unique<State>()) {
  if (!state_->s) throw std::bad_alloc();
  Reset();
}
RangeHasher::~RangeHasher() = default;
void RangeHasher::Reset() { XXH64_reset(state_->s, 0); }
void RangeHasher::Update(std::string_view bytes) { XXH64_update(state_->s, bytes.data(), bytes.size()); }
std::uint64_t RangeHasher::Digest() const { return XXH64_digest(state_->s); }

}  // namespace kelvo::common::transfer
