// The words of a backup that travel in messages and status reports: statuses,
// backup types, snapshot consistencies, inclusion policies and the states of
// volumes and disk areas. Each is text on the wire, compared exactly.
#pragma once

#include <string>
#include <string_view>

#include "common/errs/errors.h"

namespace kelvo::common::backup {

inline constexpr std::string_view BackupStatusCreated = "created";
inline constexpr std::string_view BackupStatusPending = "pending";
inline constexpr std::string_view BackupStatusStarted = "started";
inline constexpr std::string_view BackupStatusPreflight = "preflight";
inline constexpr std::string_view BackupStatusContacting = "contacting";
inline constexpr std::string_view BackupStatusCreatingVSS = "creating_vss";
inline constexpr std::string_view BackupStatusPreparing = "preparing";
inline constexpr std::string_view BackupStatusTransferring = "transferring";
inline constexpr std::string_view BackupStatusTransferringESP = "transferring_esp";
inline constexpr std::string_view BackupStatusSnapshot = "snapshot";
inline constexpr std::string_view BackupStatusFinalizing = "finalizing";
inline constexpr std::string_view BackupStatusCanceling = "canceling";
inline constexpr std::string_view BackupStatusFailing = "failing";
inline constexpr std::string_view BackupStatusSucceeded = "succeeded";
inline constexpr std::string_view BackupStatusCanceled = "canceled";
inline constexpr std::string_view BackupStatusFailed = "failed";

// A backup's overall status. As a field value it is its text.
class BackupStatus final : public errs::Fielder {
 public:
  BackupStatus() = default;
  explicit BackupStatus(std::string_view text) : text_(text) {}

  std::string String() const override { return text_; }
  // One of the fourteen settled statuses. The two passing states "canceling"
  // and "failing" are not among them, though the agent reports them: this
  // test is for statuses that come in, never for outgoing ones.
  bool Valid() const;
  // Not yet ended: every status but "succeeded", "canceled" and "failed",
  // "canceling" and "failing" included.
  bool IsActive() const;
  // "succeeded", "canceled" or "failed".
  bool IsComplete() const;
  errs::FieldMap Fields() const override;  // {"backup_status": text}
  void AppendJSON(std::string& out) const override;

  friend bool operator==(const BackupStatus& a, const BackupStatus& b) noexcept { return a.text_ == b.text_; }
  friend bool operator==(const BackupStatus& a, std::string_view b) noexcept { return a.text_ == b; }

 private:
  std::string text_;
};

inline constexpr std::string_view BackupTypeFull = "full";
inline constexpr std::string_view BackupTypeDifferential = "differential";
inline constexpr std::string_view BackupTypeIncremental = "incremental";

// How a volume is backed up. The engine also writes "missing" for a volume
// that is not present, which is no valid type.
class BackupType {
 public:
  BackupType() = default;
  explicit BackupType(std::string_view text) : text_(text) {}

  const std::string& String() const { return text_; }
  bool Valid() const;  // one of the three types

  friend bool operator==(const BackupType& a, const BackupType& b) noexcept { return a.text_ == b.text_; }
  friend bool operator==(const BackupType& a, std::string_view b) noexcept { return a.text_ == b; }

 private:
  std::string text_;
};

inline constexpr std::string_view SnapshotConsistencyApplication = "application";
inline constexpr std::string_view SnapshotConsistencyCrash = "crash";
// Application level, and crash level when that fails.
inline constexpr std::string_view SnapshotConsistencyFallback = "fallback";

class SnapshotConsistency {
 public:
  SnapshotConsistency() = default;
  explicit SnapshotConsistency(std::string_view text) : text_(text) {}

  const std::string& String() const { return text_; }
  // What may be asked for: any of the three.
  bool IsValidPolicy() const;
  // What a snapshot can have obtained: "application" or "crash".
  bool IsValidLevel() const;

  friend bool operator==(const SnapshotConsistency& a, const SnapshotConsistency& b) noexcept {
    return a.text_ == b.text_;
  }

 private:
  std::string text_;
};

inline constexpr std::string_view PolicyStatusIncluded = "included";
inline constexpr std::string_view PolicyStatusExcluded = "excluded";
inline constexpr std::string_view PolicyStatusForceIncluded = "force_included";
inline constexpr std::string_view PolicyStatusForceExcluded = "force_excluded";

// Inclusion decision for a volume, disk or partition.
class PolicyStatus {
 public:
  PolicyStatus() = default;
  explicit PolicyStatus(std::string_view text) : text_(text) {}

  const std::string& String() const { return text_; }
  bool Included() const;  // "included" or "force_included"
  bool Forced() const;    // "force_included" or "force_excluded"
  bool Valid() const;     // any of the four

  friend bool operator==(const PolicyStatus& a, const PolicyStatus& b) noexcept { return a.text_ == b.text_; }

 private:
  std::string text_;
};

// States of one volume of a backup (BackupStatusVolume.volume_state).
inline constexpr std::string_view VolumeStatePending = "pending";
inline constexpr std::string_view VolumeStateMissing = "missing";
inline constexpr std::string_view VolumeStateStarted = "started";
inline constexpr std::string_view VolumeStateSucceeded = "succeeded";
inline constexpr std::string_view VolumeStateFailed = "failed";

// States of a disk's areas outside volumes (the four area states of
// BackupStatusDisk); an area not yet reached has the empty state.
inline constexpr std::string_view NonVolumeStateNotSelected = "not_selected";
inline constexpr std::string_view NonVolumeStateStarted = "started";
inline constexpr std::string_view NonVolumeStateSucceeded = "succeeded";
inline constexpr std::string_view NonVolumeStateFailed = "failed";

}  // namespace kelvo::common::backup
