// The simulated machine's service control manager.
#include "agent/services/scm.h"
#include "agent/services/scm_posix.h"

#include "platform/winsim/machine.h"
#include "platform/winsim/services.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::agent::services {

namespace {

namespace winsim = ::kelvo::platform::winsim;

class simHandle final : public ServiceHandle {
 public:
  simHandle(std::shared_ptr<winsim::ServiceManager> scm, std::string name)
      : scm_(std::move(scm)), name_(std::move(name)) {}
  errs::Result<Config> QueryConfig() override {
    auto r = scm_->QueryServiceConfig(name_);
    if (!r) return std::unexpected(r.error());
    return Config{.startType = r->startType, .errorControl = r->errorControl};
  }
  errs::Result<bool> DelayedAutoStart() override {
    auto r = scm_->QueryServiceConfig2(name_, winsim::kServiceConfigDelayedAutoStartInfo);
    if (!r) return std::unexpected(errs::WrapMessage("failed to query service config2", r.error()));
    return r->delayedStart;
  }
  errs::Result<std::string> Description() override {
    auto r = scm_->QueryServiceConfig2(name_, winsim::kServiceConfigDescription);
    if (!r) return std::unexpected(errs::WrapMessage("failed to query service config2", r.error()));
    return r->description;
  }

 private:
  std::shared_ptr<winsim::ServiceManager> scm_;
  std::string name_;
};

class simManager final : public Manager {
 public:
  explicit simManager(std::shared_ptr<winsim::ServiceManager> scm) : scm_(std::move(scm)) {}
  errs::Result<std::vector<EnumEntry>> List() override {
    auto all = scm_->EnumServicesStatus();
    if (!all) return std::unexpected(errs::WrapMessage("failed to list services", all.error()));
    std::vector<EnumEntry> out;
    for (auto& r : *all) {
      out.push_back({.name = std::move(r.name), .displayName = std::move(r.displayName),
                     .serviceType = r.serviceType, .currentState = r.state});
    }
    return out;
  }
  errs::Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name) override {
    if (auto st = scm_->OpenService(name); !st) return std::unexpected(st.error());
    return std::make_unique<simHandle>(scm_, name);
  }

 private:
  std::shared_ptr<winsim::ServiceManager> scm_;
};

class simPlatform final : public Platform {
 public:
  explicit simPlatform(std::shared_ptr<const winsim::Machine> m)
      : scm_(std::make_shared<winsim::ServiceManager>(std::move(m))) {}
  errs::Result<std::unique_ptr<Manager>> Connect() override {
    if (auto st = scm_->OpenSCManager(); !st) return std::unexpected(st.error());
    return std::make_unique<simManager>(scm_);
  }
  std::string ErrorText(std::uint32_t code) override { return winsim::ErrorText(code); }

 private:
  std::shared_ptr<winsim::ServiceManager> scm_;
};

}  // namespace

std::shared_ptr<Platform> NewSimulatedPlatform(std::shared_ptr<const platform::winsim::Machine> m) {
  return std::make_shared<simPlatform>(std::move(m));
}

std::shared_ptr<Platform> DefaultPlatform() { return NewSimulatedPlatform(winsim::Machine::Default()); }

}  // namespace kelvo::agent::services
