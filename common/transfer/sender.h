// The sending end of a block transfer: one transfer run as a task of ordered
// stages that prepares the sender client, opens the transfer when it is the
// initiator, waits for the receiver's start signal, streams the client's
// batches and waits for the receiver's confirmation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/api/api.h"
#include "common/api/conn.h"
#include "common/errs/errors.h"
#include "common/id/id.h"
#include "common/task/service.h"
#include "common/transfer/types.h"
#include "common/util/clock.h"

namespace kelvo::common::transfer {

inline constexpr std::int64_t transferChunkSize = 4'194'304;
inline constexpr errs::Duration transferChunkTimeout = std::chrono::seconds(180);
inline constexpr errs::Duration waitForTransferStartTimeout = std::chrono::seconds(30);
inline constexpr errs::Duration waitForCompleteTimeout = std::chrono::seconds(120);
inline constexpr errs::Duration defaultTransferTimeout = std::chrono::seconds(120);

// A zero value takes the default.
struct SenderConfig {
  std::string TransferID;
  transfer::TransferType TransferType;
  api::Purpose TransferPurpose;
  errs::Duration TransferTimeout{0};
  id::AgentID AgentID;
  id::SnapshotID SnapshotID;
  bool Initiator = false;
  std::shared_ptr<google::protobuf::Any> Params;
  std::shared_ptr<api::Conn> Receiver;
  bool AllowReordering = false;
  int MaxInFlight = 0;
  std::int64_t ChunkSize = 0;
  errs::Duration ChunkTimeout{0};
  errs::Duration WaitForTransferStartTimeout{0};
  errs::Duration WaitForCompleteTimeout{0};
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual void Cancel(bool sendCancelRequest) = 0;
  virtual errs::ErrorPtr Error() const = 0;
  virtual errs::Status HandleCancel(const std::vector<std::string>& codes, const std::string& message) = 0;
  // The two hand the receiver's signal to the stage waiting for it; the wait
  // ends when the task has ended or when ctx (the request's) ends.
  virtual errs::Status HandleReceiveComplete(const sync::Context& ctx) = 0;
  virtual errs::Result<bool> HandleStartTransferData(const sync::Context& ctx, std::uint32_t maxInFlight,
                                                     bool receiverAllowsReordering) = 0;
  virtual errs::Status Send(const sync::Context& ctx, std::function<void()> parentShutdown, bool synchronous) = 0;
  virtual SenderStatusInfo Status() const = 0;
  virtual task::TaskID TaskID() const = 0;
  virtual std::string TransferID() const = 0;
  // The connection the transfer runs on.
  virtual const std::shared_ptr<api::Conn>& Connection() const = 0;
};
using SenderPtr = std::shared_ptr<Sender>;

// The negotiated number of batches in flight: 1 when either side offers
// nothing, else the smallest of the two and 64.
std::uint32_t NegotiateMaxInFlight(int configured, std::uint32_t receiverCap);

// Refuses a configuration without a connection to the receiver, and a
// missing client.
errs::Result<SenderPtr> newSender(SenderConfig config, SenderClientPtr client, task::ServicePtr tasks,
                                  std::function<void()> serviceCleanup, util::TimeProvider& clock);

}  // namespace kelvo::common::transfer
