// The box as the receiving end of an agentless transfer: every virtual
// machine disk the transfer names is stored as one sparse raw image.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/transfer/types.h"

namespace kelvo::tools::box {

// A VM disk ID in its canonical form (an upper-case GUID without braces):
// the only form that names an image file.
bool ValidVMDiskID(const std::string& id);

class VMDiskReceiver final : public common::transfer::ReceiverClient {
 public:
  // sizes: the size of each disk the transfer may write, by VM disk ID.
  VMDiskReceiver(std::string folder, std::map<std::string, int64_t> sizes);
  ~VMDiskReceiver() override;

  common::errs::Status Cleanup(const common::sync::Context&) override { return {}; }
  common::errs::Status Finalize(const common::sync::Context&) override { return {}; }
  common::errs::Status Prepare(const common::sync::Context&, const common::id::AgentID&,
                               const common::id::SnapshotID&) override;
  common::errs::Status ReadRange(const common::sync::Context& ctx, const std::string& diskID,
                                 const std::string& volumeID, const common::transfer::DataType& dataType,
                                 std::int64_t offset, std::span<std::byte> buffer) override;
  common::errs::Status StatusUpdate(const common::sync::Context&,
                                    const common::transfer::ReceiverStatusInfo&) override {
    return {};
  }
  common::errs::Result<std::int64_t> TargetSize(const common::sync::Context& ctx, const std::string& diskID,
                                                const std::string& volumeID,
                                                const common::transfer::DataType& dataType) override;
  common::task::Type TaskType() override { return "general"; }
  common::errs::Status TransferDetails(const common::sync::Context&, const google::protobuf::Any* params) override;
  common::errs::Result<std::int64_t> Write(const common::sync::Context& ctx,
                                           const common::transfer::TransferData& data) override;

  // The answer's parameters (the agent's AgentlessTransferResponse), as JSON.
  std::string Details() const;

 private:
  common::errs::Result<int> fd(const std::string& diskID, const common::transfer::DataType& dataType);
  std::string folder_;
  std::map<std::string, int64_t> sizes_;
  mutable std::mutex mu_;
  std::map<std::string, int> fds_;
  std::string details_;
};

}  // namespace kelvo::tools::box
