// The service control manager's inventory on the simulated machine
// (<root>/services.json), in listing order. Each call answers as the SCM
// call of the same name would, fault table included (object: the service's
// name; "OpenSCManager" and "EnumServicesStatusEx" take "*"):
//   OpenSCManager, EnumServicesStatusEx, OpenService (ERROR_SERVICE_DOES_NOT_EXIST
//   for an unknown name), QueryServiceConfig, QueryServiceStatusEx.
//
//   {"services": [{"name": "kelvoagent", "display_name": "Kelvo Agent",
//                  "start_type": 2, "state": 4, "user": "LocalSystem",
//                  "path": "\"C:\\Program Files\\kelvo\\agent\\KelvoAgent.exe\" service"}]}
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::winsim {

namespace errs = common::errs;

struct ServiceRecord {
  std::string name;
  std::string displayName;
  std::uint32_t startType = 3;  // SERVICE_DEMAND_START
  std::uint32_t state = 1;      // SERVICE_STOPPED
  std::string user = "LocalSystem";
  std::string path;
};

class ServiceManager {
 public:
  explicit ServiceManager(std::shared_ptr<const Machine> machine);

  errs::Status OpenSCManager() const;
  errs::Result<std::vector<std::string>> EnumServices() const;
  errs::Status OpenService(std::string_view name) const;
  errs::Result<ServiceRecord> QueryServiceConfig(std::string_view name) const;
  errs::Result<std::uint32_t> QueryServiceStatus(std::string_view name) const;

  // Inventory changes (kelvo-sim and later the stand-in's own control calls).
  errs::Result<std::vector<ServiceRecord>> List() const;
  // Adds the service, or replaces the one of the same name in place.
  errs::Status Put(const ServiceRecord& rec) const;
  errs::Status Delete(std::string_view name) const;

 private:
  errs::Result<ServiceRecord> find(std::string_view name) const;
  std::shared_ptr<const Machine> machine_;
};

}  // namespace kelvo::platform::winsim
