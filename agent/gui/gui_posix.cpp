#include <unistd.h>

#include "agent/gui/gui.h"

namespace kelvo::agent::gui {

// A dead parent leaves the tray to init (or to a subreaper), so the ID
// changes; on Windows the recorded ID never changes.
std::int64_t ParentPID() { return static_cast<std::int64_t>(::getppid()); }

}  // namespace kelvo::agent::gui
