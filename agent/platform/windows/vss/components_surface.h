// The components surface of the snapshot-set code over the service's own
// backup components (COM on Windows, the simulated machine's service
// elsewhere).
#pragma once

#include "agent/platform/windows/vss/components.h"
#include "agent/platform/windows/vss/components_api.h"

namespace kelvo::agent::platform::windows::vss {

// Makes components objects with NewVSSBackupComponents and the options.
ComponentsFactory ServiceComponents(Options options = {});

}  // namespace kelvo::agent::platform::windows::vss
