// Virtual disk images of a recovery snapshot, attached to the host
// read-only and without a drive letter so that their physical disk device
// can be read, and the ranges that changed since a baseline change-tracking
// ID (resilient change tracking).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/windows/hyperv/virtdisk.h"
#include "common/agentless/agentless.h"
#include "common/sync/context.h"

namespace kelvo::agent::platform::windows::hyperv {

using common::agentless::VMDiskCBTID;
using common::agentless::VMDiskID;

struct ChangedRange {
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;
  bool operator==(const ChangedRange&) const = default;
};

class Image {
 public:
  virtual ~Image() = default;
  // Detaches the image and closes its handle once; every call returns the
  // first call's result.
  virtual errs::Status Close() = 0;
  virtual std::string PhysicalDevicePath() const = 0;
  virtual errs::Result<std::vector<ChangedRange>> QueryChangedRanges(const common::sync::Context& ctx,
                                                                     const VMDiskCBTID& baseline) = 0;
  virtual VMDiskID VirtualDiskID() const = 0;
};

// Buffer sizes and versions of the information records.
inline constexpr std::uint32_t getVirtualDiskInfoIdentifier = 2;
inline constexpr std::uint32_t getVirtualDiskInfoSize = 1;
inline constexpr std::uint32_t getVirtualDiskInfoChangeTrackingState = 15;
inline constexpr size_t queryChangesBufferEntries = 512;

// Opens the image file read-only and attaches it (registered as attached by
// the agent itself under the disk-attachment write lock). Nothing stays
// open or attached after a failure.
errs::Result<std::shared_ptr<Image>> Open(const common::sync::Context& ctx, const std::string& path);
errs::Result<std::shared_ptr<Image>> Open(const common::sync::Context& ctx, const std::string& path,
                                          std::shared_ptr<VirtDisk> api);

// A GUID's stored 16 bytes as upper-case text without braces.
std::string formatGUID(const std::uint8_t (&g)[16]);

}  // namespace kelvo::agent::platform::windows::hyperv
