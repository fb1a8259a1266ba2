// The receiver's implementation and its receive window; shared by the
// receiver's stages and the window only.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include "common/slog/slog.h"
#include "common/sync/sync.h"
#include "common/transfer/receiver.h"
#include "common/transfer/transfer_impl.h"
#include "common/transfer/window.h"

namespace kelvo::common::transfer {

using ErrReply = std::shared_ptr<sync::Slot<errs::Err>>;

struct dataWriteRequest {
  std::shared_ptr<commonpb::v1::TransferDataRequest> data;
  ErrReply result;
};
struct dataHashReadResult {
  std::vector<commonpb::v1::DataHashResult> results;
  errs::Err err;
};
struct dataHashReadRequest {
  std::shared_ptr<commonpb::v1::TransferDataHashRequest> data;
  std::shared_ptr<sync::Slot<dataHashReadResult>> result;
};
// The sender's end of data, with the slot for the loop's answer.
struct completeRequest {
  ErrReply result;
};
using loopRequest = std::variant<dataWriteRequest, dataHashReadRequest, completeRequest>;

class realReceiver;

// Turns data requests into client writes in the order the protocol demands.
// Used on the receive loop's thread only.
class receiverDataWindow {
 public:
  receiverDataWindow(sync::Context ctx, realReceiver& receiver, std::uint64_t limit)
      : ctx(std::move(ctx)), receiver(receiver), pending(1, limit) {}
  // An error tells the loop to fail the transfer.
  errs::Err Handle(dataWriteRequest req);
  // Every held request is answered with err.
  void Fail(const errs::Err& err);
  // At the end of data: a failure when a sequence is missing below one that
  // arrived (held, or refused as beyond the window and never written).
  errs::Err CheckComplete() const;

 private:
  errs::Err writeAndRespond(dataWriteRequest& req);
  errs::Err write(const commonpb::v1::TransferDataRequest& req, std::shared_ptr<commonpb::v1::TransferDataRequest> own);

  sync::Context ctx;
  realReceiver& receiver;
  sequenceBuffer<dataWriteRequest> pending;
  std::int64_t bytesReceived = 0;
};

class realReceiver final : public transferState<Receiver, ReceiverStatusInfo, ReceiverClientPtr>,
                           public std::enable_shared_from_this<realReceiver> {
 public:
  realReceiver(ReceiverConfig config, ReceiverClientPtr client, task::ServicePtr tasks, std::function<void()> cleanup,
               util::TimeProvider& clock);

  void Cancel(bool sendCancelRequest) override;
  errs::Status HandleCancel(const std::vector<std::string>& codes, const std::string& message) override;
  errs::Status HandleComplete() override;
  errs::Status HandleData(std::shared_ptr<commonpb::v1::TransferDataRequest> req) override;
  errs::Result<std::vector<commonpb::v1::DataHashResult>> HandleDataHash(
      std::shared_ptr<commonpb::v1::TransferDataHashRequest> req) override;
  errs::Status Receive(std::function<void()> parentShutdown, bool synchronous) override;
  std::string TransferID() const override { return config.TransferID; }
  const std::shared_ptr<api::Conn>& Connection() const override { return config.Sender; }

  errs::Status setStatusAndUpdateClient(const sync::Context& ctx, const TransferStatus& s, errs::Err err = nullptr);
  errs::Status setBytesReceivedAndUpdateClient(const sync::Context& ctx, std::int64_t bytes);
  void markActive();
  errs::ErrorPtr coded(std::string msg) const;
  errs::ErrorPtr canceledError() const;
  bool allowsReordering() const { return allowReordering; }
  const ReceiverClientPtr& receiverClient() const { return client; }
  const slog::Logger& log() const { return logger; }
  const ReceiverConfig& cfg() const { return config; }

 private:
  errs::Status prepare(const sync::Context& ctx);
  errs::Status startTransfer(const sync::Context& ctx);
  errs::Status startDataTransfer(const sync::Context& ctx);
  errs::Status monitorDataTransfer(const sync::Context& ctx);
  errs::Status finalize(const sync::Context& ctx);
  errs::Status cleanup(const sync::Context& ctx);
  errs::Status completeTransfer(const sync::Context& ctx);
  errs::Status cleanupAndCancelSender(const sync::Context& ctx);
  errs::Status failStage(const sync::Context& ctx, errs::Err err);
  errs::Status sendCancel(const sync::Context& ctx);
  void closeDataPhase(errs::Err err);
  errs::Err giveUpError() const;
  dataHashReadResult compareHashes(const sync::Context& ctx, const commonpb::v1::TransferDataHashRequest& req);

  const ReceiverConfig config;
  const task::ServicePtr tasks;
  util::TimeProvider& clock;
  errs::TimePoint lastActive;
  sync::CancelFunc cancel;  // ends the context given to the client's Prepare
  sync::Rendezvous<loopRequest> loopChan;
  sync::Context dataDone;
  sync::CancelFunc closeData;
  std::once_flag dataDoneOnce;
  errs::Err dataErr;
  bool allowReordering = false;
  std::vector<std::string> cancelCodes;
  std::string cancelMessage;
  slog::Logger logger;
  // In this run the client's Cleanup ran, the end was confirmed to the
  // sender (a rollback after them does neither again). Set on the task's
  // thread; a second Receive's run starts them afresh.
  std::atomic<bool> cleanedUp{false};
  std::atomic<bool> completeSent{false};
  sync::WaitGroup hashWorkers;
  // A range is read and hashed a slice at a time, so that each slice is
  // hashed while it is still in the core's cache (a whole range read first
  // would be read again from memory to hash it).
  static constexpr size_t compareSlice = 256 * 1024;
  // Comparison buffers of finished requests, kept for the next ones (at most
  // keptCompareBuffers): a fresh buffer per request costs the process a map,
  // page faults and an unmap that interrupts every thread.
  static constexpr size_t keptCompareBuffers = 8;
  std::mutex spareMu;
  std::vector<std::unique_ptr<char[]>> spareBuffers;
};

}  // namespace kelvo::common::transfer
