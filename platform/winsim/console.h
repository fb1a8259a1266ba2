// Users logged on at the simulated machine's console. A logged-on user is
// an idle program copied into the machine as C:\Windows\explorer.exe and
// running as that user, which is what the tray supervisor looks for; a user
// is an account of the host (such as nobody) or a bare numeric ID, never
// one added to the host.
#pragma once

#include <string>

#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::winsim {

namespace errs = common::errs;

// Starts one more explorer.exe as user. The program is not a child of the
// caller: it runs on, detached, after the caller ends.
errs::Status ConsoleLogin(const Machine& m, const std::string& user);
// Ends every explorer.exe of user; returns how many ended.
errs::Result<int> ConsoleLogout(const Machine& m, const std::string& user);

}  // namespace kelvo::platform::winsim
