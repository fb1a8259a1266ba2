// The change-block tracker of all volumes as a snapshot set drives it.
#pragma once

#include <memory>

#include "agent/cbt/tracker.h"
#include "agent/snap/snap.h"

namespace kelvo::agent::snap {

// Prepares and ends snapshots on the tracker, with the set's ID and the new
// tracking IDs in their text form.
class CBTSnapshotTracker final : public SnapshotTracker {
 public:
  explicit CBTSnapshotTracker(std::shared_ptr<cbt::Tracker> tracker) : tracker_(std::move(tracker)) {}
  errs::Status PrepareForSnapshot(const std::string& volumeGUIDPath, const std::string& snapshotSetID,
                                  std::uint32_t blockSize) override;
  errs::Result<std::string> EndSnapshot(const std::string& volumeGUIDPath, const std::string& snapshotSetID,
                                        bool success) override;

 private:
  std::shared_ptr<cbt::Tracker> tracker_;
};

}  // namespace kelvo::agent::snap
