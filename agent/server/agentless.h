// What the server asks of the agentless service: the hypervisor-neutral
// face of backing up virtual machines that run no agent of their own. The
// device's Hyper-V requests and the proxy set-up reach the service only
// through agentless::Service; its builder can be replaced (tests hand in a
// fake), and by default it is the Hyper-V agentless service of
// agent/agentless.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "agent/agentless/service.h"
#include "agent/platform/windows/hyperv/service.h"
#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/transfer/service.h"

namespace kelvo::agent::server::agentless {

// The records and the interface are those of agent/agentless.
using namespace agent::agentless;

// A disk's change-tracking ID at a reference point, by disk.
using CBTIDs = std::map<VMDiskID, VMDiskCBTID>;

// Builds the service over a Hyper-V service; with a transfer service it also
// registers the agentless transfer sender there.
using NewServiceFunc = std::function<common::errs::Result<std::shared_ptr<Service>>(
    common::slog::Logger, std::shared_ptr<platform::windows::hyperv::Service>, common::transfer::ServicePtr)>;

}  // namespace kelvo::agent::server::agentless
