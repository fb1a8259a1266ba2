// The simulated machine's host: its CIM repository and its service
// control manager.
#include "agent/util/hypervisor/hypervisor_posix.h"

#include "platform/winsim/host.h"
#include "platform/winsim/machine.h"
#include "platform/winsim/services.h"

namespace kelvo::agent::util::hypervisor {

namespace {

namespace winsim = ::kelvo::platform::winsim;

// Forwards WMI queries to the machine's CIM repository and service calls to its service manager,
// both working on the same shared machine.
class SimPlatform final : public Platform {
 public:
  // scm_ is built from the member m_, since the parameter m has already been moved from. This
  // relies on m_ being declared before scm_, because members are initialised in declaration order.
  explicit SimPlatform(std::shared_ptr<const winsim::Machine> m) : m_(std::move(m)), scm_(m_) {}
  errs::Result<std::vector<Row>> Query(std::string_view ns, std::string_view wql) override {
    return winsim::ExecQuery(*m_, ns, wql);
  }
  errs::Status OpenSCManager() override { return scm_.OpenSCManager(); }
  errs::Status OpenService(std::string_view name) override { return scm_.OpenService(name); }

 private:
  std::shared_ptr<const winsim::Machine> m_;
  winsim::ServiceManager scm_;
};

}  // namespace

std::shared_ptr<Platform> NewSimulatedPlatform(std::shared_ptr<const winsim::Machine> m) {
  return std::make_shared<SimPlatform>(std::move(m));
}

// Detectors built without a platform of their own work on the default machine.
std::shared_ptr<Platform> DefaultPlatform() { return NewSimulatedPlatform(winsim::Machine::Default()); }

}  // namespace kelvo::agent::util::hypervisor
