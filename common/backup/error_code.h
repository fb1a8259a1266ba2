// Numeric codes of backup failures. A failed backup, volume, disk or
// partition carries one beside its error message; the code travels in status
// reports and its text goes to logs and to the command line's output. Codes
// are grouped in thousands by area, and a code that refines another adds
// units to it (22001 refines 22000). Some codes name failures outside the
// agent (the device's storage, NAS synchronisation, hypervisors).
#pragma once

#include <cstdint>
#include <string>

namespace kelvo::common::backup {

// An unsigned 32-bit number; any value converts (static_cast), named or not.
enum ErrorCode : std::uint32_t {
  NoError = 0,
  ErrorUnknown = 1,
  ErrorNoDisks = 1000,
  ErrorParsingSnapshotID = 3000,
  ErrorParsingVolumeID = 4000,
  ErrorParsingDiskID = 4001,
  ErrorParsingPartitionID = 4002,
  ErrorParsingBackupType = 5000,
  ErrorVolumeSizeZero = 6100,
  // A volume whose cluster size is 0 (the agent's own code: it refines 6100).
  ErrorVolumeClusterSizeZero = 6101,
  ErrorDiskIDNotFound = 7000,
  ErrorCreatingSnapshotSet = 8000,
  ErrorCreatingLinuxSnapshot = 8001,
  ErrorFreezingApplications = 8002,
  ErrorThawingApplications = 8003,
  ErrorTimeoutWaitingForDeviceToStartDataTransfer = 9000,
  ErrorGettingSnapshotDevicePath = 10000,
  ErrorOpeningSnapshotDevicePath = 11000,
  ErrorGettingSnapshotBitmap = 12000,
  ErrorUnexpectedEOF = 13000,
  ErrorReadingSourceData = 14000,
  ErrorVSSFileNoLongerAvailable = 14010,
  ErrorCheckReadingSourceData = 14100,
  ErrorSendingDataToBox = 15000,
  ErrorOpeningPhysicalDisk = 16000,
  ErrorReadingPhysicalDisk = 17000,
  ErrorReadingPhysicalDiskShortData = 18000,
  ErrorFormattingBackupStatus = 20000,
  ErrorAddingBackup = 21000,
  ErrorIncludingVolumes = 22000,
  ErrorRequiredVolumeNotPresent = 22001,
  ErrorIncludingDisks = 22002,
  ErrorRequiredDiskNotPresent = 22003,
  ErrorRequiredPartitionNotPresent = 22004,
  ErrorRequestingStartBackupFromAgent = 23000,
  ErrorNoAgentConnection = 23001,
  ErrorBackupIDMismatch = 24000,
  ErrorRequestingStartSendDataFromAgent = 28000,
  ErrorWaitingForAgentTransferStart = 29000,
  ErrorGettingAgentBackupStatus = 30000,
  ErrorBackUpCanceledOnCloud = 33000,
  ErrorTakingStorageSnapshot = 34000,
  ErrorAddingSnapshot = 35000,
  ErrorCapturingAgentMetadata = 36000,
  ErrorParsingVolumesAndDisksFromBackupStartResponse = 38000,
  ErrorAgentTransferFailed = 39000,
  ErrorFetchingSnapshots = 40000,
  ErrorAgentNonActivity = 41000,
  ErrorApplicationError = 42000,
  ErrorAssigningSnapshot = 43000,
  ErrorBackupOrphaned = 44000,
  ErrorCreatingDataset = 45000,
  ErrorCreatingDisk = 46000,
  ErrorOpeningDiskAsFile = 48000,
  ErrorAlreadyRunning = 49000,
  ErrorGettingStorageInfo = 51000,
  ErrorInsufficientBoxStorage = 52000,
  ErrorMissingVolume = 53000,
  ErrorGettingServiceStatus = 54000,
  ErrorServiceCanceled = 55000,
  ErrorReservingStorage = 56000,
  ErrorAgentSealed = 57000,
  ErrorIncludingExtendedPartition = 58000,
  ErrorIncludingVolumePartition = 59000,
  ErrorGettingAgentInformation = 60000,
  ErrorDeletingDisk = 61000,
  ErrorDeletingPartition = 61001,
  ErrorMarkingExcludedVolumeForDifferential = 61002,
  ErrorNASSMBConnection = 62000,
  ErrorNASFileSyncFailed = 62001,
  ErrorNASHostResolution = 62002,
  ErrorNASHostUnreachable = 62003,
  ErrorNASAccessDenied = 62004,
  ErrorNASShareNotFound = 62005,
  ErrorNASProtocolNegotiation = 62006,
  ErrorNASSyncOutOfSpace = 62010,
  ErrorNASSyncPermissionDenied = 62011,
  ErrorNASSyncSourceUnavailable = 62012,
  ErrorHypervisorNotConnected = 63000,
  ErrorAgentlessTransferFailed = 63001,
  ErrorAgentlessVMNotFound = 63002,
  ErrorCreatingHypervisorSnapshot = 63003,
  ErrorAgentlessSnapshotInvalid = 63004,
};

// The code's text; a code without one, named or not, reads "Error <code>".
std::string String(ErrorCode code);

}  // namespace kelvo::common::backup
