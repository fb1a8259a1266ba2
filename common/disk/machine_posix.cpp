// Discovery's machine on Linux: the simulated machine's device calls,
// registry and system-volume query.
#include "common/disk/device/device_posix.h"
#include "common/disk/discovery_posix.h"
#include "common/os/host_facts.h"
#include "common/os/os_posix.h"
#include "platform/winsim/registry.h"

namespace kelvo::common::disk {

namespace {

namespace winsim = platform::winsim;

constexpr const char* diskEnumKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\disk\\Enum";

class simDiskEnum final : public DiskEnumKey {
 public:
  explicit simDiskEnum(std::shared_ptr<const winsim::Machine> m) : reg_(std::move(m)) {}
  errs::Result<std::uint64_t> Count() override { return reg_.GetInteger(diskEnumKey, "Count"); }
  errs::Result<std::string> InstanceID(std::uint32_t n) override {
    return reg_.GetString(diskEnumKey, std::to_string(n));
  }
  errs::Status Close() override { return {}; }

 private:
  winsim::Registry reg_;
};

}  // namespace

Machine MachineOn(std::shared_ptr<const winsim::Machine> machine) {
  Machine m;
  m.devices = device::NewOnMachine(machine);
  m.openDiskEnum = [machine]() -> errs::Result<std::unique_ptr<DiskEnumKey>> {
    return std::make_unique<simDiskEnum>(machine);
  };
  auto facts = std::make_shared<os::HostFacts>(os::NewSimPlatform(machine));
  m.systemVolume = [facts] { return facts->SystemVolume(); };
  return m;
}

Machine DefaultMachine() {
  Machine m = MachineOn(winsim::Machine::Default());
  m.devices = device::Default();
  m.systemVolume = [] { return os::SystemVolume(); };
  return m;
}

}  // namespace kelvo::common::disk
