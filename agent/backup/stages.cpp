// The stage bodies every backup runs. Each body is plugged in here as the
// work it stands for is built; a stage whose body is still empty
// succeeds without doing anything (see the package header, backup.h).
#include "agent/backup/stages.h"

namespace kelvo::agent::backup {

StageBodies DefaultStageBodies() {
  StageBodies b;
  b.validateRequest = validateRequest;
  b.transferESPData = transferESPData;
  b.runQuiescencePre = runQuiescencePre;
  b.rollbackQuiescencePre = runQuiescencePost;
  b.createSnapshots = createSnapshots;
  b.runQuiescencePost = runQuiescencePost;
  b.rollbackCreateSnapshots = rollbackCreateSnapshots;
  b.updateDiskAndVolumesBytesTotal = updateDiskAndVolumesBytesTotal;
  b.transferData = transferData;
  b.finalize = finalize;
  b.sendTransferCompleteAndWaitForBackupCompleteRequest = sendTransferCompleteAndWaitForBackupCompleteRequest;
  return b;
}

}  // namespace kelvo::agent::backup
