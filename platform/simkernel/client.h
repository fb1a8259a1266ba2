// The client side of the simulated kernel: a connection to the machine's
// daemon, and the power states (start the daemon, orderly stop, kill).
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/simkernel/protocol.h"

namespace kelvo::platform::simkernel {

// Whether the machine's daemon answers.
bool Running(const winsim::Machine& m);
// Starts the daemon (the program at daemonPath) for the machine and waits
// until it answers; fails when it is on already or does not come up.
errs::Status PowerOn(const winsim::Machine& m, const std::string& daemonPath);
// Orderly shutdown: the filters' shutdown notifications, then the daemon
// exits; waits until it is gone.
errs::Status PowerOff(const winsim::Machine& m);
// Kills the daemon without any shutdown handling.
errs::Status Crash(const winsim::Machine& m);
// A change of the disk tables: sent to the daemon when the machine is on,
// else made here.
errs::Result<nlohmann::json> Administer(const std::shared_ptr<const winsim::Machine>& m, const nlohmann::json& req);

}  // namespace kelvo::platform::simkernel
