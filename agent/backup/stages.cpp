// The stage bodies every backup runs. Each body is plugged in here as the
// work it stands for is built; a stage whose body is still empty
// succeeds without doing anything (see the package header, backup.h).
#include "agent/backup/backup.h"

namespace kelvo::agent::backup {

StageBodies DefaultStageBodies() { return StageBodies{}; }

}  // namespace kelvo::agent::backup
