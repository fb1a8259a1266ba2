#include "common/cli/logging.h"

namespace kelvo::common::cli {

// Terminals here take the colour sequences as they are.
void EnableConsoleColors() {}

}  // namespace kelvo::common::cli
