/*
 * Sorts the words of a backup into groups by looking them up in fixed sets. Each test passes the
 * object's stored text to one shared lookup, so a word that was never defined can be held and
 * passed on, but belongs to no group. A new word must be added to each set it belongs to, as
 * nothing derives one set from another.
 */
#include "common/backup/status.h"

#include <algorithm>
#include <array>

namespace kelvo::common::backup {

namespace {

// Exact, case-sensitive comparison: "Failed" doesn't match "failed", and empty text matches none
// of the sets used here.
template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The size must equal the number of entries. A larger one would still compile, fill the rest with
// empty words and make an empty status valid.
constexpr std::array<std::string_view, 14> kValidStatuses = {
    BackupStatusCreated,    BackupStatusPending,      BackupStatusStarted,
    BackupStatusPreflight,  BackupStatusContacting,   BackupStatusCreatingVSS,
    BackupStatusPreparing,  BackupStatusTransferring, BackupStatusTransferringESP,
    BackupStatusSnapshot,   BackupStatusFinalizing,   BackupStatusSucceeded,
    BackupStatusCanceled,   BackupStatusFailed,
};

// The eleven unfinished statuses of the valid set plus "canceling" and "failing". Unknown text is
// neither active nor complete, so "not active" doesn't mean ended.
constexpr std::array<std::string_view, 13> kActiveStatuses = {
    BackupStatusCreated,     BackupStatusPending,   BackupStatusStarted,      BackupStatusPreflight,
    BackupStatusContacting,  BackupStatusCreatingVSS, BackupStatusPreparing,  BackupStatusTransferring,
    BackupStatusTransferringESP, BackupStatusSnapshot, BackupStatusFinalizing, BackupStatusCanceling,
    BackupStatusFailing,
};

constexpr std::array<std::string_view, 3> kCompleteStatuses = {
    BackupStatusSucceeded,
    BackupStatusCanceled,
    BackupStatusFailed,
};

}  // namespace

bool BackupStatus::Valid() const { return OneOf(kValidStatuses, text_); }
bool BackupStatus::IsActive() const { return OneOf(kActiveStatuses, text_); }
bool BackupStatus::IsComplete() const { return OneOf(kCompleteStatuses, text_); }

errs::FieldMap BackupStatus::Fields() const { return {{"backup_status", text_}}; }

void BackupStatus::AppendJSON(std::string& out) const { errs::AppendJSONString(out, text_); }

bool BackupType::Valid() const {
  return OneOf(std::array{BackupTypeFull, BackupTypeDifferential, BackupTypeIncremental}, text_);
}

bool SnapshotConsistency::IsValidPolicy() const {
  return OneOf(std::array{SnapshotConsistencyApplication, SnapshotConsistencyCrash, SnapshotConsistencyFallback},
               text_);
}

bool SnapshotConsistency::IsValidLevel() const {
  return OneOf(std::array{SnapshotConsistencyApplication, SnapshotConsistencyCrash}, text_);
}

bool PolicyStatus::Included() const {
  return OneOf(std::array{PolicyStatusIncluded, PolicyStatusForceIncluded}, text_);
}

// Independent of Included: "force_excluded" is forced but not included, while "included" is the
// reverse.
bool PolicyStatus::Forced() const {
  return OneOf(std::array{PolicyStatusForceIncluded, PolicyStatusForceExcluded}, text_);
}

bool PolicyStatus::Valid() const {
  return OneOf(
      std::array{PolicyStatusIncluded, PolicyStatusExcluded, PolicyStatusForceIncluded, PolicyStatusForceExcluded},
      text_);
}

}  // namespace kelvo::common::backup
