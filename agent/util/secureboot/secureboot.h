// Whether Secure Boot is on, as PowerShell's Confirm-SecureBootUEFI reports
// it.
#pragma once

#include <chrono>

#include "common/command/command.h"
#include "common/errs/errors.h"
#include "common/sync/context.h"

namespace kelvo::agent::util::secureboot {

namespace errs = common::errs;
namespace command = common::command;

// PowerShell can hang (a stuck WMI provider, a policy prompt); past this the
// state is unknown rather than the caller blocked.
inline constexpr errs::Duration confirmTimeout = std::chrono::seconds(60);

// True when Confirm-SecureBootUEFI prints True; any failure (also a BIOS
// machine, where the cmdlet fails, and the time limit) is an error, and the
// state then counts as off.
errs::Result<bool> Enabled();

// The same through runner, the process made by make (Command's own
// constructor when empty), ending with ctx or after timeout.
errs::Result<bool> EnabledWith(const common::sync::Context& ctx, command::Runner& runner,
                               const command::CommandFactory& make, errs::Duration timeout);

}  // namespace kelvo::agent::util::secureboot
