// The tray facility. On the simulated machine: the desktop of one console
// user, under <root>/desktop/<user>/: the tray as tray.json (replaced whole
// at each build, while the shell holds the icon), clicks read from
// clicks.jsonl (one JSON array of labels, the path to the item, a line), the
// shell's broadcasts read from broadcasts.jsonl (one JSON string a line),
// notifications.jsonl, clipboard.txt and opened-urls.txt (addresses are
// recorded, nothing runs). A file ready_delay holding a number of seconds
// delays the tray's readiness by that much on the given clock.
#pragma once

#include <memory>
#include <string>

#include "agent/gui/menu/menu.h"

namespace kelvo::agent::gui::menu {

// The tray of the user running this process: the notification area on
// Windows, the user's simulated desktop here.
std::shared_ptr<Systray> NewSystray(util::TimeProvider& clock);

#ifndef _WIN32
// interactive: the process runs on the console user's desktop, whose shell
// shows its icon; elsewhere the tray runs and nothing shows.
std::shared_ptr<Systray> NewDesktopSystray(const std::string& dir, util::TimeProvider& clock,
                                           bool interactive = true);

// The desktop folder of the user running this process on the machine of
// this process ("<root>/desktop/<user name or numeric ID>").
std::string CurrentUserDesktopDir();
#endif

}  // namespace kelvo::agent::gui::menu
