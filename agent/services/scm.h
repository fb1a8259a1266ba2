// The service control manager as the services inventory reads it: one
// connection that enumerates the Win32 services and opens each one to read
// its configuration. Failures carry the Windows error number (errs::SysError)
// so that the inventory can sum them per number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::agent::services {

namespace errs = common::errs;

// One entry of the enumeration.
struct EnumEntry {
  std::string name;
  std::string displayName;
  std::uint32_t serviceType = 0;
  std::uint32_t currentState = 0;
};

// One opened service (closed when destroyed).
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  // The configured start type and error control; a failure wraps the
  // Windows error.
  struct Config {
    std::uint32_t startType = 0;
    std::uint32_t errorControl = 0;
  };
  virtual errs::Result<Config> QueryConfig() = 0;
  // Information level 3: the delayed automatic start flag. A failure is
  // "failed to query service config2" wrapping the Windows error.
  virtual errs::Result<bool> DelayedAutoStart() = 0;
  // Information level 1: the description text (empty when the answer holds
  // none). A failure is "failed to query service config2" wrapping the
  // Windows error (15100 for a missing text resource).
  virtual errs::Result<std::string> Description() = 0;
};

// A connected manager (closed when destroyed).
class Manager {
 public:
  virtual ~Manager() = default;
  // Every Win32 service, active or not, in the manager's order; a failure
  // is "failed to list services" wrapping the cause.
  virtual errs::Result<std::vector<EnumEntry>> List() = 0;
  // Opens the service for reading its configuration; the Windows error of
  // the open on failure.
  virtual errs::Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Connects to the local machine's manager (connect and enumerate); the
  // Windows error on failure.
  virtual errs::Result<std::unique_ptr<Manager>> Connect() = 0;
  // The system's message text for a Windows error number.
  virtual std::string ErrorText(std::uint32_t code) = 0;
};

// The machine's own manager.
std::shared_ptr<Platform> DefaultPlatform();

}  // namespace kelvo::agent::services
