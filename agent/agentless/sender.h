// The agentless transfer sender: when the backup device opens a transfer of
// type "AgentlessBackup", it opens every disk the request names in the named
// recovery snapshot, decides per disk what to send (the changed ranges since
// a usable base change-tracking ID, else the allocated data and the large
// unallocated runs as holes), and streams the disks through the block
// transfer, one disk after the other.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/platform/windows/hyperv/image.h"
#include "agent/platform/windows/hyperv/service.h"
#include "common/agentless/agentless.h"
#include "common/disk/device/device.h"
#include "common/errs/errors.h"
#include "common/id/id.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/transfer/service.h"

namespace kelvo::agent::agentless {

namespace errs = common::errs;
namespace sync = common::sync;
namespace hyperv = platform::windows::hyperv;
using common::agentless::VMDiskCBTID;
using common::agentless::VMDiskID;
using common::agentless::VMSnapshotID;

inline constexpr std::int64_t minHolePunchBytes = 1 << 20;
inline constexpr size_t maxRangesPerBatch = 1024;
inline constexpr std::chrono::seconds senderTransferTimeout{86400};
inline constexpr int senderMaxInFlight = 8;
inline constexpr std::string_view senderTaskType = "agentless_backup_send";

struct DiskRequest {
  VMDiskCBTID BaseCBTID;
  bool BoxHasCopy = false;
};

struct ByteRange {
  std::int64_t Offset = 0;
  std::int64_t Length = 0;
  bool operator==(const ByteRange&) const = default;
};

class DiskReader {
 public:
  virtual ~DiskReader() = default;
  virtual errs::Result<std::vector<ByteRange>> ChangedRanges(const sync::Context& ctx, const VMDiskCBTID& base) = 0;
  virtual errs::Status Close() = 0;
  // The data ranges and the holes, each ascending.
  virtual errs::Result<std::pair<std::vector<ByteRange>, std::vector<ByteRange>>> FullRanges() = 0;
  virtual errs::Result<size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) = 0;
};

class DiskOpener {
 public:
  virtual ~DiskOpener() = default;
  virtual errs::Result<std::shared_ptr<DiskReader>> Open(const sync::Context& ctx, const VMSnapshotID& snapshotID,
                                                         const VMDiskID& diskID) = 0;
};

// The Hyper-V disk opener: the snapshot's disk files as the Hyper-V service
// lists them, attached read-only through virtdisk and read through their
// physical disk device on devices.
std::shared_ptr<DiskOpener> NewHypervDiskOpener(std::shared_ptr<hyperv::Service> hv,
                                                std::shared_ptr<common::disk::device::Devices> devices = nullptr,
                                                std::shared_ptr<hyperv::VirtDisk> virtdisk = nullptr);

// The data ranges and holes of a device from the runs of its unmapped
// blocks (ascending, in blocks): data between the runs, holes for runs of
// at least minHolePunchBytes, shorter runs sent as neither.
std::pair<std::vector<ByteRange>, std::vector<ByteRange>> DataAndHoles(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& freeRuns,
                                                                       std::uint64_t blockSize, std::uint64_t blockCount);

class TransferSender {
 public:
  TransferSender(const common::slog::Logger& logger, std::shared_ptr<DiskOpener> opener,
                 common::transfer::Service* transfers);

  struct Started {
    std::map<VMDiskID, std::string> BackupTypes;
    std::int64_t TotalBytes = 0;
  };
  errs::Result<Started> Start(const sync::Context& ctx, const std::string& transferID,
                              const common::id::AgentID& agentID, const common::id::SnapshotID& snapshotID,
                              const VMSnapshotID& vmSnapshotID, const std::map<VMDiskID, DiskRequest>& disks,
                              const std::shared_ptr<common::api::Conn>& conn);
  // The factory registered under "AgentlessBackup".
  common::transfer::SenderClientFactory Factory();

 private:
  common::slog::Logger logger_;
  std::shared_ptr<DiskOpener> opener_;
  common::transfer::Service* transfers_;
};

void RegisterTransferSender(std::shared_ptr<TransferSender> sender, common::transfer::Service& transfers);

// The sender client over disk plans (exposed for the batching tables).
struct workRange {
  ByteRange range;
  bool hole = false;
};
struct diskPlan {
  VMDiskID diskID;
  bool differential = false;
  std::vector<workRange> work;
  std::shared_ptr<DiskReader> reader;
};
std::shared_ptr<common::transfer::SenderClient> newSenderClient(const common::slog::Logger& logger,
                                                               const std::string& transferID,
                                                               std::vector<diskPlan> plans);

}  // namespace kelvo::agent::agentless
