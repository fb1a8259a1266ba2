/*
 * Turns a backup error code into a readable text. String asks text for a literal and copies it
 * into a std::string; when text hands back an empty view, String builds "Error " and the decimal
 * number instead, so a caller gets a non-empty result for any 32-bit value. The two functions
 * share no state, and text is private to this file, so the choice between literal and fallback is
 * made in one place. The unit test repeats these literals word for word, so a changed text needs
 * the same change there.
 */
#include "common/backup/error_code.h"

#include <string_view>

namespace kelvo::common::backup {

namespace {

// Only the codes that have a text; the others print through the fallback.
std::string_view text(ErrorCode code) {
  // The match is on the exact number, with no step back to the thousand a code belongs to: 14010
  // gets its own text, not that of 14000. The returned views point at string literals, which live
  // as long as the program, so they stay valid after the return.
  switch (code) {
    case NoError:
      return "No error";
    case ErrorUnknown:
      return "Unknown error";
    case ErrorNoDisks:
      return "No disks found";
    case ErrorParsingSnapshotID:
      return "Error parsing snapshot ID";
    // 4001 and 4002, the disk and partition codes of the same thousand, have no case and do not
    // inherit this text; they print as "Error 4001" and "Error 4002".
    case ErrorParsingVolumeID:
      return "Error parsing volume ID";
    case ErrorParsingBackupType:
      return "Error parsing backup type";
    case ErrorVolumeSizeZero:
      return "Volume size is zero";
    case ErrorVolumeClusterSizeZero:
      return "Volume cluster size is zero";
    case ErrorDiskIDNotFound:
      return "Disk ID not found";
    case ErrorCreatingSnapshotSet:
      return "Failed to create VSS snapshot set";
    case ErrorCreatingLinuxSnapshot:
      return "Failed to create block-level snapshot";
    case ErrorFreezingApplications:
      return "Failed to freeze applications";
    case ErrorThawingApplications:
      return "Failed to thaw applications";
    case ErrorTimeoutWaitingForDeviceToStartDataTransfer:
      return "Timeout waiting for device to start data transfer";
    case ErrorGettingSnapshotDevicePath:
      return "Error getting snapshot device path";
    case ErrorOpeningSnapshotDevicePath:
      return "Error opening snapshot device path";
    // The enum also has ErrorGettingSnapshotBitmap between 11000 and 13000; it has no case, so it
    // prints as "Error 12000".
    case ErrorUnexpectedEOF:
      return "Unexpected end of file during read";
    case ErrorReadingSourceData:
      return "Error reading source data";
    case ErrorVSSFileNoLongerAvailable:
      return "VSS file is no longer available";
    case ErrorCheckReadingSourceData:
      return "Error read checking source data";
    case ErrorSendingDataToBox:
      return "Error sending data to device";
    case ErrorOpeningPhysicalDisk:
      return "Error opening physical disk";
    case ErrorReadingPhysicalDisk:
      return "Error reading physical disk";
    case ErrorReadingPhysicalDiskShortData:
      return "Error reading physical disk, short data";
    case ErrorFormattingBackupStatus:
      return "Error formatting backup status";
    case ErrorAddingBackup:
      return "Error adding backup to database";
    case ErrorIncludingVolumes:
      return "Error including volumes in backup";
    case ErrorRequiredVolumeNotPresent:
      return "Required volume not present";
    case ErrorIncludingDisks:
      return "Error including disks in backup";
    case ErrorRequiredDiskNotPresent:
      return "Required disk not present";
    case ErrorRequiredPartitionNotPresent:
      return "Required partition not present";
    case ErrorRequestingStartBackupFromAgent:
      return "Starting backup failed";
    case ErrorNoAgentConnection:
      return "Agent not connected";
    case ErrorBackupIDMismatch:
      return "Backup ID mismatch";
    case ErrorRequestingStartSendDataFromAgent:
      return "Requesting data from agent failed";
    case ErrorWaitingForAgentTransferStart:
      return "Timeout waiting for agent to start transfer";
    case ErrorGettingAgentBackupStatus:
      return "Getting agent backup status failed";
    case ErrorBackUpCanceledOnCloud:
      return "Backup was canceled";
    case ErrorTakingStorageSnapshot:
      return "Failed to take snapshot";
    case ErrorAddingSnapshot:
      return "Failed to add snapshot to database";
    case ErrorCapturingAgentMetadata:
      return "Failed to capture agent metadata";
    case ErrorParsingVolumesAndDisksFromBackupStartResponse:
      return "Failed to parse volumes and disks from backup start response";
    case ErrorAgentTransferFailed:
      return "Agent transfer failed";
    case ErrorFetchingSnapshots:
      return "Failed to fetch snapshots";
    case ErrorAgentNonActivity:
      return "Timeout occurred due to lack of agent activity";
    case ErrorApplicationError:
      return "Application error";
    case ErrorAssigningSnapshot:
      return "Cannot update backup with snapshot information";
    case ErrorBackupOrphaned:
      return "Backup was in-flight when device was restarted";
    case ErrorCreatingDataset:
      return "Failed to prepare storage for backup";
    case ErrorCreatingDisk:
      return "Failed preparing disk file while preparing backup";
    case ErrorOpeningDiskAsFile:
      return "Failed to open disk as file while preparing backup";
    case ErrorAlreadyRunning:
      return "Backup is already running for this agent";
    case ErrorGettingStorageInfo:
      return "Failed to get storage info";
    case ErrorInsufficientBoxStorage:
      return "Insufficient box storage";
    case ErrorMissingVolume:
      return "Failed to find a volume required to backup";
    case ErrorGettingServiceStatus:
      return "Error getting service status";
    case ErrorServiceCanceled:
      return "Service is canceled";
    case ErrorReservingStorage:
      return "Error reserving storage";
    case ErrorAgentSealed:
      return "Agent is sealed, passphrase must be entered";
    case ErrorGettingAgentInformation:
      return "Failed to get agent information";
    case ErrorDeletingDisk:
      return "Error deleting excluded disk";
    // The next code of this group, 61002, has no text and reads "Error 61002", while 61000 and
    // 61001 print words.
    case ErrorDeletingPartition:
      return "Error deleting excluded partition";
    case ErrorNASSMBConnection:
      return "Failed to connect to SMB share";
    case ErrorNASFileSyncFailed:
      return "NAS file sync failed";
    case ErrorNASHostResolution:
      return "Could not resolve the NAS host name";
    case ErrorNASHostUnreachable:
      return "NAS host is unreachable";
    case ErrorNASAccessDenied:
      return "NAS access denied - failed to authenticate";
    case ErrorNASShareNotFound:
      return "NAS share or path not found";
    case ErrorNASProtocolNegotiation:
      return "NAS SMBv3 protocol/version negotiation failed";
    case ErrorNASSyncOutOfSpace:
      return "Ran out of storage space on the Kelvo Box while writing the NAS backup";
    case ErrorNASSyncPermissionDenied:
      return "Permission denied reading source during NAS sync";
    case ErrorNASSyncSourceUnavailable:
      return "NAS source share became unavailable during sync";
    case ErrorHypervisorNotConnected:
      return "Hypervisor not connected";
    case ErrorAgentlessTransferFailed:
      return "Agentless transfer failed";
    // The texts of 63002 to 63004 are whole sentences that end in a full stop; the ones above
    // carry no final punctuation, which matters to code that puts something after the text.
    case ErrorAgentlessVMNotFound:
      return "Virtual machine not found on the hypervisor. Check that it has not been moved or deleted.";
    case ErrorCreatingHypervisorSnapshot:
      return "Failed to create a hypervisor snapshot. Check the virtual machine's snapshot status on the host.";
    case ErrorAgentlessSnapshotInvalid:
      return "The hypervisor snapshot is no longer available. Start a new backup to create a new snapshot.";
    // Reached by named codes without a text and by numbers outside the enum, which are valid
    // values because its underlying type is fixed. The empty view tells String that there is no
    // text. Because of this branch, a code added to the enum without a case still compiles and
    // prints its number.
    default:
      return {};
  }
}

}  // namespace

std::string String(ErrorCode code) {
  // Emptiness is the only sign of a missing text, so a case that returned "" would print as a
  // number. The std::string is spelled out because a string_view does not convert to it
  // implicitly.
  if (auto t = text(code); !t.empty()) return std::string(t);
  // The number is printed unsigned, without padding or grouping: 4001 gives "Error 4001" and the
  // largest value gives "Error 4294967295".
  return "Error " + std::to_string(static_cast<std::uint32_t>(code));
}

}  // namespace kelvo::common::backup
