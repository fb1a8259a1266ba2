// The shadow-copy service of the simulated machine: components objects
// whose snapshots are the machine kernel's shadow copies and whose writers
// and asynchronous outcomes are the machine's shadow-copy state (set with
// kelvo-sim's vss verbs). A call named in the machine's fault table
// (operation = the method's name, such as "AddToSnapshotSet" or
// "CreateVssBackupComponents") answers the fault's code instead.
//
// Asynchronous operations run on the given clock: one whose outcome has a
// delay ends that long after it started, a "pending" one never does. Their
// starts, cancels and ends are appended to <root>/vss/events.jsonl
// ({"operation":...,"event":"start"|"cancel"|"finish","result":"0x..."}).
#pragma once

#include <memory>

#include "agent/platform/windows/vss/api.h"
#include "common/util/clock.h"
#include "platform/winsim/machine.h"

namespace kelvo::agent::platform::windows::vss {

// clock: none for the system clock.
std::shared_ptr<Platform> NewSimulatedPlatform(std::shared_ptr<const ::kelvo::platform::winsim::Machine> machine,
                                               common::util::TimeProvider* clock = nullptr);

}  // namespace kelvo::agent::platform::windows::vss
