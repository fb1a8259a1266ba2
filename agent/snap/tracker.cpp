/*
 * Lets a snapshot set that names itself by text drive the change-block tracker: each call parses
 * the set ID before forwarding, so malformed text fails without reaching the tracker.
 */
#include "agent/snap/tracker.h"

#include "agent/cbt/ids.h"

namespace kelvo::agent::snap {

namespace {

// Borrows the tracking ID parser, as both kinds of ID are GUID text; the error carries the
// rejected text.
errs::Result<cbt::SnapshotSetID> setIDOf(const std::string& text) {
  auto g = cbt::NewTrackingID(text);
  if (!g) return std::unexpected(errs::WrapMessage("invalid snapshot set ID", g.error(), "vss_snapshot_set_id", text));
  return cbt::SnapshotSetID(*g);
}

}  // namespace

errs::Status CBTSnapshotTracker::PrepareForSnapshot(const std::string& volumeGUIDPath, const std::string& snapshotSetID,
                                                    std::uint32_t blockSize) {
  auto set = setIDOf(snapshotSetID);
  if (!set) return std::unexpected(set.error());
  return tracker_->PrepareForSnapshot(volumeGUIDPath, *set, blockSize);
}

errs::Result<std::string> CBTSnapshotTracker::EndSnapshot(const std::string& volumeGUIDPath,
                                                          const std::string& snapshotSetID, bool success) {
  // Applies to failed sets too: with an unparsable ID the tracker is never told the outcome.
  auto set = setIDOf(snapshotSetID);
  if (!set) return std::unexpected(set.error());
  auto id = tracker_->EndSnapshot(volumeGUIDPath, *set, success);
  if (!id) return std::unexpected(id.error());
  return id->String();
}

}  // namespace kelvo::agent::snap
