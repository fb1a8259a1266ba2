/*
 * Pins the numbers and texts of the backup error codes. The first test walks kTable, which spells
 * out numbers and texts a second time, so a slip in the enum or in the switch behind String shows
 * up as a mismatch; it also checks totals, so a row dropped from the table is noticed. The second
 * test works without the table and checks the fallback, mainly for numbers that have no name. A
 * new code needs an enumerator, a row in kTable and higher totals, plus a case in the switch if it
 * has a text.
 */
#include "common/backup/error_code.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvo::common::backup {
namespace {

// One expected result: the enumerator, the number it must have and what String must return. The
// number is written out beside the enumerator because the enumerator alone would change along with
// the enum, and a renumbered code would go unseen.
struct Row {
  ErrorCode code;
  std::uint32_t number;
  const char* text;  // nullptr: the code has no text of its own
};

// Every named code with its number and text, as the device and the command
// line expect them.
const Row kTable[] = {
    {NoError, 0, "No error"},
    {ErrorUnknown, 1, "Unknown error"},
    {ErrorNoDisks, 1000, "No disks found"},
    {ErrorParsingSnapshotID, 3000, "Error parsing snapshot ID"},
    {ErrorParsingVolumeID, 4000, "Error parsing volume ID"},
    {ErrorParsingDiskID, 4001, nullptr},
    {ErrorParsingPartitionID, 4002, nullptr},
    {ErrorParsingBackupType, 5000, "Error parsing backup type"},
    {ErrorVolumeSizeZero, 6100, "Volume size is zero"},
    {ErrorVolumeClusterSizeZero, 6101, "Volume cluster size is zero"},
    {ErrorDiskIDNotFound, 7000, "Disk ID not found"},
    {ErrorCreatingSnapshotSet, 8000, "Failed to create VSS snapshot set"},
    {ErrorCreatingLinuxSnapshot, 8001, "Failed to create block-level snapshot"},
    {ErrorFreezingApplications, 8002, "Failed to freeze applications"},
    {ErrorThawingApplications, 8003, "Failed to thaw applications"},
    {ErrorTimeoutWaitingForDeviceToStartDataTransfer, 9000, "Timeout waiting for device to start data transfer"},
    {ErrorGettingSnapshotDevicePath, 10000, "Error getting snapshot device path"},
    {ErrorOpeningSnapshotDevicePath, 11000, "Error opening snapshot device path"},
    {ErrorGettingSnapshotBitmap, 12000, nullptr},
    {ErrorUnexpectedEOF, 13000, "Unexpected end of file during read"},
    {ErrorReadingSourceData, 14000, "Error reading source data"},
    {ErrorVSSFileNoLongerAvailable, 14010, "VSS file is no longer available"},
    {ErrorCheckReadingSourceData, 14100, "Error read checking source data"},
    {ErrorSendingDataToBox, 15000, "Error sending data to device"},
    {ErrorOpeningPhysicalDisk, 16000, "Error opening physical disk"},
    {ErrorReadingPhysicalDisk, 17000, "Error reading physical disk"},
    {ErrorReadingPhysicalDiskShortData, 18000, "Error reading physical disk, short data"},
    {ErrorFormattingBackupStatus, 20000, "Error formatting backup status"},
    {ErrorAddingBackup, 21000, "Error adding backup to database"},
    {ErrorIncludingVolumes, 22000, "Error including volumes in backup"},
    {ErrorRequiredVolumeNotPresent, 22001, "Required volume not present"},
    {ErrorIncludingDisks, 22002, "Error including disks in backup"},
    {ErrorRequiredDiskNotPresent, 22003, "Required disk not present"},
    {ErrorRequiredPartitionNotPresent, 22004, "Required partition not present"},
    {ErrorRequestingStartBackupFromAgent, 23000, "Starting backup failed"},
    {ErrorNoAgentConnection, 23001, "Agent not connected"},
    {ErrorBackupIDMismatch, 24000, "Backup ID mismatch"},
    {ErrorRequestingStartSendDataFromAgent, 28000, "Requesting data from agent failed"},
    {ErrorWaitingForAgentTransferStart, 29000, "Timeout waiting for agent to start transfer"},
    {ErrorGettingAgentBackupStatus, 30000, "Getting agent backup status failed"},
    {ErrorBackUpCanceledOnCloud, 33000, "Backup was canceled"},
    {ErrorTakingStorageSnapshot, 34000, "Failed to take snapshot"},
    {ErrorAddingSnapshot, 35000, "Failed to add snapshot to database"},
    {ErrorCapturingAgentMetadata, 36000, "Failed to capture agent metadata"},
    {ErrorParsingVolumesAndDisksFromBackupStartResponse, 38000, "Failed to parse volumes and disks from backup start response"},
    {ErrorAgentTransferFailed, 39000, "Agent transfer failed"},
    {ErrorFetchingSnapshots, 40000, "Failed to fetch snapshots"},
    {ErrorAgentNonActivity, 41000, "Timeout occurred due to lack of agent activity"},
    {ErrorApplicationError, 42000, "Application error"},
    {ErrorAssigningSnapshot, 43000, "Cannot update backup with snapshot information"},
    {ErrorBackupOrphaned, 44000, "Backup was in-flight when device was restarted"},
    {ErrorCreatingDataset, 45000, "Failed to prepare storage for backup"},
    {ErrorCreatingDisk, 46000, "Failed preparing disk file while preparing backup"},
    {ErrorOpeningDiskAsFile, 48000, "Failed to open disk as file while preparing backup"},
    {ErrorAlreadyRunning, 49000, "Backup is already running for this agent"},
    {ErrorGettingStorageInfo, 51000, "Failed to get storage info"},
    {ErrorInsufficientBoxStorage, 52000, "Insufficient box storage"},
    {ErrorMissingVolume, 53000, "Failed to find a volume required to backup"},
    {ErrorGettingServiceStatus, 54000, "Error getting service status"},
    {ErrorServiceCanceled, 55000, "Service is canceled"},
    {ErrorReservingStorage, 56000, "Error reserving storage"},
    {ErrorAgentSealed, 57000, "Agent is sealed, passphrase must be entered"},
    {ErrorIncludingExtendedPartition, 58000, nullptr},
    {ErrorIncludingVolumePartition, 59000, nullptr},
    {ErrorGettingAgentInformation, 60000, "Failed to get agent information"},
    {ErrorDeletingDisk, 61000, "Error deleting excluded disk"},
    {ErrorDeletingPartition, 61001, "Error deleting excluded partition"},
    {ErrorMarkingExcludedVolumeForDifferential, 61002, nullptr},
    {ErrorNASSMBConnection, 62000, "Failed to connect to SMB share"},
    {ErrorNASFileSyncFailed, 62001, "NAS file sync failed"},
    {ErrorNASHostResolution, 62002, "Could not resolve the NAS host name"},
    {ErrorNASHostUnreachable, 62003, "NAS host is unreachable"},
    {ErrorNASAccessDenied, 62004, "NAS access denied - failed to authenticate"},
    {ErrorNASShareNotFound, 62005, "NAS share or path not found"},
    {ErrorNASProtocolNegotiation, 62006, "NAS SMBv3 protocol/version negotiation failed"},
    {ErrorNASSyncOutOfSpace, 62010, "Ran out of storage space on the Kelvo Box while writing the NAS backup"},
    {ErrorNASSyncPermissionDenied, 62011, "Permission denied reading source during NAS sync"},
    {ErrorNASSyncSourceUnavailable, 62012, "NAS source share became unavailable during sync"},
    {ErrorHypervisorNotConnected, 63000, "Hypervisor not connected"},
    {ErrorAgentlessTransferFailed, 63001, "Agentless transfer failed"},
    {ErrorAgentlessVMNotFound, 63002, "Virtual machine not found on the hypervisor. Check that it has not been moved or deleted."},
    {ErrorCreatingHypervisorSnapshot, 63003, "Failed to create a hypervisor snapshot. Check the virtual machine's snapshot status on the host."},
    {ErrorAgentlessSnapshotInvalid, 63004, "The hypervisor snapshot is no longer available. Start a new backup to create a new snapshot."},
};

// Checks row by row against the enum and String, then over the whole table through the two totals.
// The EXPECT macros let the loop go on after a failure, so one run reports all the wrong rows.
TEST(ErrorCodeTest, EveryNamedCodeHasItsNumberAndText) {
  std::set<std::uint32_t> numbers;
  int withText = 0;
  for (const auto& row : kTable) {
    // Adds the row's number to any failure message in this pass of the loop, as the source line
    // reported is the same for each row.
    SCOPED_TRACE(row.number);
    EXPECT_EQ(static_cast<std::uint32_t>(row.code), row.number);
    // insert returns a pair whose second is false when the number is already in the set, so a
    // copied row with an unchanged number fails here. C++ itself lets two enumerators share a
    // value.
    EXPECT_TRUE(numbers.insert(row.number).second) << "number used twice";
    // A null text must not reach the comparison below, because comparing a std::string with a null
    // char pointer is undefined; such rows expect the fallback instead.
    if (row.text) {
      ++withText;
      EXPECT_EQ(String(row.code), row.text);
    } else {
      // For 4001 the expected string is "Error 4001". Giving such a code a text in the switch
      // fails here until its row has the same text, and the total below then goes up by one.
      EXPECT_EQ(String(row.code), "Error " + std::to_string(row.number));
    }
  }
  // The device's 82 codes (76 with a text) and the agent's own 6101.
  EXPECT_EQ(numbers.size(), 83u);
  // 77 rows with a text and 6 with nullptr make the 83 above; a row that loses its text lowers
  // this total but not the other.
  EXPECT_EQ(withText, 77);
}

TEST(ErrorCodeTest, NumbersOutsideTheTableUseTheFallback) {
  // Named codes come first, as a contrast: the lowest, one without a text, and the highest.
  EXPECT_EQ(String(NoError), "No error");
  EXPECT_EQ(String(ErrorGettingSnapshotBitmap), "Error 12000");
  EXPECT_EQ(String(ErrorAgentlessSnapshotInvalid),
            "The hypervisor snapshot is no longer available. Start a new backup to create a new snapshot.");
  // None of these is an enumerator: 2 follows ErrorUnknown, 2000 lies in a thousand with no codes,
  // 22005 and 63005 come right after the last code of their groups, and 4294967295 is the largest
  // 32-bit value, which a signed conversion would print as -1.
  for (std::uint32_t n : {2u, 2000u, 22005u, 63005u, 4294967295u}) {
    EXPECT_EQ(String(static_cast<ErrorCode>(n)), "Error " + std::to_string(n));
  }
}

}  // namespace
}  // namespace kelvo::common::backup
