/*
 * Answers the time-zone query on Linux from the facts stored for a simulated machine. An injected
 * fault is checked before the facts are read, so it wins even over a usable zone.
 */
#include <nlohmann/json.hpp>

#include "agent/util/timezone/timezone_posix.h"
#include "platform/winsim/host.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::agent::util::timezone {

namespace winsim = platform::winsim;

errs::Result<std::string> StandardNameOnMachine(const winsim::Machine& m) {
  if (auto f = m.Faults().Check("GetTimeZoneInformation", "*")) return std::unexpected(f->AsError());
  auto facts = winsim::ReadFacts(m);
  if (!facts) return std::unexpected(facts.error());
  // Checking the type first keeps get() from throwing; GuessFrom turns this error into "UTC".
  if (!facts->contains("time_zone") || !(*facts)["time_zone"].is_string()) {
    return std::unexpected(winsim::Win32Error(winsim::kErrorNotFound));
  }
  std::string name = (*facts)["time_zone"].get<std::string>();
  // StandardName is WCHAR[32]: at most 31 characters and the zero (the
  // names in use are ASCII).
  if (name.size() > 31) name.resize(31);
  return name;
}

errs::Result<std::string> StandardName() { return StandardNameOnMachine(*winsim::Machine::Default()); }

}  // namespace kelvo::agent::util::timezone
