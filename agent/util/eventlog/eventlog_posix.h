// Linux only: the event-log calls on an explicitly given simulated machine
// (tests), with a count of the handles still open.
#pragma once

#include <memory>

#include "agent/util/eventlog/eventlog.h"
#include "platform/winsim/machine.h"

namespace kelvo::agent::util::eventlog {

class SimApi : public Api {
 public:
  // Query, event and source handles not closed yet.
  virtual size_t OpenHandles() const = 0;
};

std::shared_ptr<SimApi> NewApiOnMachine(std::shared_ptr<const ::kelvo::platform::winsim::Machine> machine);

}  // namespace kelvo::agent::util::eventlog
