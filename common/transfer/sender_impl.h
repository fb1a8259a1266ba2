// The sender's implementation and its batch pipeline; shared by the sender's
// stages and the pipeline only.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "common/slog/slog.h"
#include "common/sync/sync.h"
#include "common/transfer/sender.h"
#include "common/transfer/transfer_impl.h"

namespace kelvo::common::transfer {

struct startSendDataSignal {
  std::uint32_t maxInFlight = 0;
  bool allowReordering = false;
};

class realSender final : public transferState<Sender, SenderStatusInfo, SenderClientPtr>,
                         public std::enable_shared_from_this<realSender> {
 public:
  realSender(SenderConfig config, SenderClientPtr client, task::ServicePtr tasks, std::function<void()> cleanup,
             util::TimeProvider& clock);

  void Cancel(bool sendCancelRequest) override;
  errs::Status HandleCancel(const std::vector<std::string>& codes, const std::string& message) override;
  errs::Status HandleReceiveComplete(const sync::Context& ctx) override;
  errs::Result<bool> HandleStartTransferData(const sync::Context& ctx, std::uint32_t maxInFlight,
                                             bool receiverAllowsReordering) override;
  errs::Status Send(const sync::Context& ctx, std::function<void()> parentShutdown, bool synchronous) override;
  std::string TransferID() const override { return config.TransferID; }
  const std::shared_ptr<api::Conn>& Connection() const override { return config.Receiver; }

  // Sets and reports a status; "canceled" is never replaced.
  errs::Status setStatusAndUpdateClient(const sync::Context& ctx, const TransferStatus& s, errs::Err err = nullptr);
  // "canceled" becomes "failed" first, then "failed" is set with err.
  errs::Status setSendFailedAndUpdateClient(const sync::Context& ctx, errs::Err err);
  errs::Status setBytesSentAndUpdateClient(const sync::Context& ctx, std::int64_t bytes);
  errs::ErrorPtr coded(std::string msg) const;

  // Stages.
  errs::Status startTransfer(const sync::Context& ctx);
  errs::Status wait(const sync::Context& ctx);
  errs::Status send(const sync::Context& ctx);
  errs::Status waitForComplete(const sync::Context& ctx);
  errs::Status cancelReceiverOnFailure(const sync::Context& ctx);
  errs::Status failTransfer(const sync::Context& ctx);
  errs::Status sendCancel(const sync::Context& ctx, errs::Err cause);
  void cancelTask(errs::Err cause);

  const SenderConfig config;
  const task::ServicePtr tasks;
  util::TimeProvider& clock;
  errs::Err remoteCancel;
  sync::Rendezvous<startSendDataSignal> transferChan;
  sync::Rendezvous<bool> completeChan;
  // Negotiated in the waiting stage, read by the data stage (same thread).
  std::uint32_t maxInFlight = 1;
  bool allowReordering = false;
  slog::Logger logger;
  // Done once the sender's task has ended (its end hook cancels it): waiting
  // handlers stop there.
  sync::Context ended;
  sync::CancelFunc endTask;
};

struct sendResult {
  std::int64_t bytes = 0;
  errs::Err err;
};
struct sendOutcome {
  errs::Err err;
  TransferStatus status;
};

// One run of the data stage: reads batches and sends them with up to the
// negotiated number in flight; the first failure or cancellation wins.
class sendPipeline {
 public:
  sendPipeline(realSender& sender, sync::Context ctx, sync::CancelFunc cancelSend);
  sendOutcome run();

 private:
  void fillWindow();
  void waitForResult();
  void recordCancellation();
  std::optional<sendOutcome> cancellationOutcome() const;
  void recordOutcome(sendOutcome o);
  errs::Result<std::int64_t> sendBatch(TransferDataPtr batch, std::int64_t bytes, std::uint64_t sequence);
  struct filtered {
    std::vector<Data> ranges;
    std::int64_t bytes = 0;
  };
  errs::Result<filtered> filterDifferential(TransferData& batch);

  realSender& sender;
  sync::Context ctx;
  sync::CancelFunc cancelSend;
  std::mutex resultsMu;
  std::condition_variable resultsCv;
  std::deque<sendResult> results;
  std::mutex outcomeMu;
  std::optional<sendOutcome> outcome;
  sync::Context taskCanceled;
  bool watchTask = true;
  std::uint32_t maxInFlight;
  int active = 0;
  std::int64_t bytesSent = 0;
  std::uint64_t nextSequence = 1;
  bool sourceDone = false;
  sync::WaitGroup workers;
};

errs::Status validateSenderClientRead(const TransferData* batch, std::int64_t maxBytes);

// The pipeline's whole run for the sender's data stage.
sendOutcome sendBatches(realSender& sender, const sync::Context& ctx, const sync::CancelFunc& cancelSend);

}  // namespace kelvo::common::transfer
