// Linux only: commands and runners on an explicitly given simulated machine
// (tests), whose Windows path texts (a system tool in System32) map onto
// that machine's root instead of the process's own machine.
#pragma once

#include <memory>

#include "common/command/command.h"
#include "platform/winsim/machine.h"

namespace kelvo::common::command {

Command CommandOnMachine(const std::shared_ptr<const platform::winsim::Machine>& machine,
                         std::optional<sync::Context> ctx, const std::string& name, Args args);

std::shared_ptr<RealRunner> NewRunnerOnMachine(std::shared_ptr<const platform::winsim::Machine> machine,
                                               std::vector<std::string> sudo, slog::Logger logger,
                                               util::TimeProvider& clock);

}  // namespace kelvo::common::command
