// The receiving end of a block transfer: one transfer run as a task of
// ordered stages that prepares the receiver client, opens the transfer when it
// is the initiator, asks the sender for the data, writes the batches through
// its receive window, answers range-hash comparisons, watches for inactivity
// and confirms the end to the sender.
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
#include "commonpb/v1/transfer.pb.h"

namespace kelvo::common::transfer {

inline constexpr errs::Duration DefaultActivityTimeout = std::chrono::seconds(120);
inline constexpr errs::Duration startRequestTimeout = std::chrono::seconds(30);
inline constexpr errs::Duration activityCheckInterval = std::chrono::seconds(1);

struct ReceiverConfig {
  std::string TransferID;
  transfer::TransferType TransferType;
  id::AgentID AgentID;
  id::SnapshotID SnapshotID;
  bool Initiator = false;
  std::shared_ptr<google::protobuf::Any> Params;
  std::shared_ptr<api::Conn> Sender;
  bool AllowReordering = false;
  int MaxInFlight = 0;
  errs::Duration ActivityTimeout{0};
  errs::Duration StartRequestTimeout{0};
};

class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void Cancel(bool sendCancelRequest) = 0;
  virtual errs::ErrorPtr Error() const = 0;
  virtual errs::Status HandleCancel(const std::vector<std::string>& codes, const std::string& message) = 0;
  virtual errs::Status HandleComplete() = 0;
  // The request's bytes are taken over by the receiver.
  virtual errs::Status HandleData(std::shared_ptr<commonpb::v1::TransferDataRequest> req) = 0;
  virtual errs::Result<std::vector<commonpb::v1::DataHashResult>> HandleDataHash(
      std::shared_ptr<commonpb::v1::TransferDataHashRequest> req) = 0;
  virtual errs::Status Receive(std::function<void()> parentShutdown, bool synchronous) = 0;
  virtual ReceiverStatusInfo Status() const = 0;
  virtual task::TaskID TaskID() const = 0;
  virtual std::string TransferID() const = 0;
  virtual const std::shared_ptr<api::Conn>& Connection() const = 0;
};
using ReceiverPtr = std::shared_ptr<Receiver>;

// Refuses a configuration without a connection to the sender, and a missing
// client.
errs::Result<ReceiverPtr> newReceiver(ReceiverConfig config, ReceiverClientPtr client, task::ServicePtr tasks,
                                      std::function<void()> serviceCleanup, util::TimeProvider& clock);

}  // namespace kelvo::common::transfer
