// The stage bodies every backup runs. Each body is plugged in here as the
// work it stands for is built; a stage whose body is still empty
// succeeds without doing anything (see the package header, backup.h).
#include "agent/backup/stages.h"

namespace kelvo::agent::backup {

StageBodies DefaultStageBodies() {
  StageBodies b;
  b.validateRequest = validateRequest;
  b.transferESPData = transferESPData;
  b.transferData = transferData;
  b.sendTransferCompleteAndWaitForBackupCompleteRequest = sendTransferCompleteAndWaitForBackupCompleteRequest;
  return b;
}

}  // namespace kelvo::agent::backup
