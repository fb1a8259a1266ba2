// Users logged on at the simulated machine's console. A logged-on user is
// an idle program copied into the machine as C:\Windows\explorer.exe and
// running as that user, which is what the tray supervisor looks for; a user
// is an account of the host (such as nobody) or a bare numeric ID, never
// one added to the host.
#pragma once

#include <string>
#include <string_view>

#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::winsim {

namespace errs = common::errs;

// Starts one more explorer.exe as user. The program is not a child of the
// caller: it runs on, detached, after the caller ends.
errs::Status ConsoleLogin(const Machine& m, const std::string& user);
// Ends every explorer.exe of user; returns how many ended.
errs::Result<int> ConsoleLogout(const Machine& m, const std::string& user);
// The user's shell ends and starts again, as explorer.exe does after a
// crash: every icon it showed is gone (the desktop's tray.json), and the new
// shell broadcasts "TaskbarCreated" to the user's top-level windows (a line
// of the desktop's broadcasts.jsonl). Fails when user has no shell running.
errs::Status ConsoleRestartShell(const Machine& m, const std::string& user);

// Window stations and desktops. The console user's shell, and every program
// started from it, runs on the interactive desktop; a program a service
// starts without naming a desktop gets the service's own, on which nothing
// shows. A program that CreateProcessAsUser started is on the desktop its
// start named, kept per process under <root>/desktops.
inline constexpr std::string_view kInteractiveDesktop = "winsta0\\default";
// The desktop of a LocalSystem service: no user sees it.
inline constexpr std::string_view kServiceDesktop = "Service-0x0-3e7$\\default";
// Names of stations and desktops are compared without regard to case.
bool IsInteractiveDesktop(std::string_view name);
// Records the desktop of a process just started; any record of an earlier
// process with the same ID is removed.
errs::Status SetProcessDesktop(const Machine& m, int pid, const std::string& desktop);
// The desktop of a running process: its record, else the interactive one.
std::string ProcessDesktop(const Machine& m, int pid);

}  // namespace kelvo::platform::winsim
