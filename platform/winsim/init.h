// Making a fresh simulated machine (kelvo-sim init) and the files on it that
// stand for Windows' own (kernel32.dll, the system tools).
#pragma once

#include <string>
#include <string_view>

#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::winsim {

namespace errs = common::errs;

// Creates a machine at root: the folders of the layout, machine.json,
// registry.json, services.json, an empty faults.json, kernel32.dll and the
// system tools in System32. Fails when root holds a machine already.
errs::Status InitMachine(const std::string& root);

// Writes a DLL image carrying a version resource with that four-part version
// at the Windows path on the machine (replacing the file).
errs::Status WriteVersionedImage(const Machine& m, std::string_view windowsPath, std::string_view version,
                                 std::string_view description);

}  // namespace kelvo::platform::winsim

namespace kelvo::platform::winsim {
// Copies the project-built writer-metadata library into the machine's program
// directory (C:\Program Files\kelvo\agent\wrimeta.dll), as the agent's
// installer would place it there.
errs::Status InstallWrimeta(const Machine& m);
}  // namespace kelvo::platform::winsim
