// The service control manager's inventory on the simulated machine
// (<root>/services.json), in listing order. Each call answers as the SCM
// call of the same name would, fault table included (object: the service's
// name; "OpenSCManager" and "EnumServicesStatusEx" take "*"):
//   OpenSCManager, EnumServicesStatusEx, OpenService (ERROR_SERVICE_DOES_NOT_EXIST
//   for an unknown name), QueryServiceConfig, QueryServiceConfig2 (the
//   description fails with ERROR_MUI_FILE_NOT_FOUND when its text resource
//   is missing), QueryServiceStatusEx.
//
//   {"services": [{"name": "kelvoagent", "display_name": "Kelvo Agent",
//                  "start_type": 2, "state": 4, "user": "LocalSystem",
//                  "path": "\"C:\\Program Files\\kelvo\\agent\\KelvoAgent.exe\" service",
//                  "service_type": 16, "delayed_start": false, "error_control": 1,
//                  "description": "...", "description_missing": false}]}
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
  std::uint32_t serviceType = 0x10;  // SERVICE_WIN32_OWN_PROCESS; 0x40 marks a per-user service
  bool delayedStart = false;
  std::uint32_t errorControl = 1;  // SERVICE_ERROR_NORMAL
  std::string description;
  bool descriptionMissing = false;  // its text resource cannot be found
};

// The two information levels of QueryServiceConfig2 the stand-in answers.
inline constexpr std::uint32_t kServiceConfigDescription = 1;
inline constexpr std::uint32_t kServiceConfigDelayedAutoStartInfo = 3;

class ServiceManager {
 public:
  explicit ServiceManager(std::shared_ptr<const Machine> machine);

  errs::Status OpenSCManager() const;
  errs::Result<std::vector<std::string>> EnumServices() const;
  // The same enumeration with each service's record (type and state are
  // what the enumeration entry carries).
  errs::Result<std::vector<ServiceRecord>> EnumServicesStatus() const;
  errs::Status OpenService(std::string_view name) const;
  errs::Result<ServiceRecord> QueryServiceConfig(std::string_view name) const;
  // The record for one information level (ERROR_INVALID_PARAMETER for
  // another level; ERROR_MUI_FILE_NOT_FOUND for a missing description).
  errs::Result<ServiceRecord> QueryServiceConfig2(std::string_view name, std::uint32_t level) const;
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
