/*
 * Checks which texts the backup status, backup type, snapshot consistency and policy status words
 * accept. Tables pair a text with the expected answer of each predicate, so a new status needs a
 * row here with its full set of answers.
 */
#include "common/backup/status.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvo::common::backup {
namespace {

TEST(BackupStatus, Sets) {
  struct Case {
    std::string_view status;
    bool valid, active, complete;
  };
  // No row is both active and complete. The last two texts differ from known words only in a
  // capital letter or in spelling, and fail all three predicates.
  const Case cases[] = {
      {BackupStatusCreated, true, true, false},
      {BackupStatusPending, true, true, false},
      {BackupStatusStarted, true, true, false},
      {BackupStatusPreflight, true, true, false},
      {BackupStatusContacting, true, true, false},
      {BackupStatusCreatingVSS, true, true, false},
      {BackupStatusPreparing, true, true, false},
      {BackupStatusTransferring, true, true, false},
      {BackupStatusTransferringESP, true, true, false},
      {BackupStatusSnapshot, true, true, false},
      {BackupStatusFinalizing, true, true, false},
      // The passing states are active but refused by the validity test.
      {BackupStatusCanceling, false, true, false},
      {BackupStatusFailing, false, true, false},
      {BackupStatusSucceeded, true, false, true},
      {BackupStatusCanceled, true, false, true},
      {BackupStatusFailed, true, false, true},
      {"", false, false, false},
      {"Succeeded", false, false, false},
      {"cancelled", false, false, false},
  };
  for (const auto& c : cases) {
    BackupStatus s(c.status);
    // The streamed status names the failing row, since EXPECT lets the loop run on through the
    // other rows.
    EXPECT_EQ(s.Valid(), c.valid) << c.status;
    EXPECT_EQ(s.IsActive(), c.active) << c.status;
    EXPECT_EQ(s.IsComplete(), c.complete) << c.status;
  }
  EXPECT_EQ(BackupStatus(BackupStatusFailing).Fields(), (errs::FieldMap{{"backup_status", "failing"}}));
}

// Matching is exact here too: "Full" with a capital is refused as a backup type.
TEST(Words, Predicates) {
  EXPECT_TRUE(BackupType(BackupTypeIncremental).Valid());
  EXPECT_FALSE(BackupType("missing").Valid());
  EXPECT_FALSE(BackupType("Full").Valid());

  // Policy and level are separate sets: fallback may be asked for as a policy but is not a level,
  // while crash is one.
  EXPECT_TRUE(SnapshotConsistency(SnapshotConsistencyFallback).IsValidPolicy());
  EXPECT_FALSE(SnapshotConsistency(SnapshotConsistencyFallback).IsValidLevel());
  EXPECT_TRUE(SnapshotConsistency(SnapshotConsistencyCrash).IsValidLevel());
  EXPECT_FALSE(SnapshotConsistency("").IsValidPolicy());

  struct Case {
    std::string_view status;
    bool included, forced, valid;
  };
  // Forced is independent of included: a forced exclusion is forced and valid, yet not included.
  const Case cases[] = {
      {PolicyStatusIncluded, true, false, true},
      {PolicyStatusExcluded, false, false, true},
      {PolicyStatusForceIncluded, true, true, true},
      {PolicyStatusForceExcluded, false, true, true},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    PolicyStatus p(c.status);
    EXPECT_EQ(p.Included(), c.included) << c.status;
    EXPECT_EQ(p.Forced(), c.forced) << c.status;
    EXPECT_EQ(p.Valid(), c.valid) << c.status;
  }
}

}  // namespace
}  // namespace kelvo::common::backup
