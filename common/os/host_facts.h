// The host facts over a narrow platform interface: the platform files
// implement the Windows calls (real ones on Windows, the simulated machine's
// on Linux) and everything the facts make of them (texts, fall-backs,
// errors, logs) is written once here.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "common/os/fileversion/fileversion.h"
#include "common/os/os.h"
#include "common/slog/slog.h"

namespace kelvo::common::os {

// What one process lookup found; each part is absent when its lookup failed.
struct RawProcess {
  std::uint32_t pid = 0;
  std::optional<std::string> imagePath;
  std::optional<std::string> commandLine;
  std::optional<std::int64_t> createdMs;  // since the Unix epoch
  std::optional<std::string> user;        // DOMAIN\user
  std::optional<std::uint64_t> workingSet;
  std::optional<double> cpuSeconds;       // user + kernel
};

struct RawServiceConfig {
  std::string displayName, user, path;
  std::uint32_t startType = 0;
};

// An open service (closed when destroyed).
class ScmService {
 public:
  virtual ~ScmService() = default;
  virtual errs::Result<RawServiceConfig> Config() = 0;
  virtual errs::Result<std::uint32_t> State() = 0;
};

// A connection to the service control manager (closed when destroyed).
class ScmSession {
 public:
  virtual ~ScmSession() = default;
  virtual errs::Result<std::vector<std::string>> List() = 0;
  virtual errs::Result<std::unique_ptr<ScmService>> Open(const std::string& name) = 0;
};

using WmiRow = std::map<std::string, std::string>;

class Platform {
 public:
  virtual ~Platform() = default;
  virtual errs::Result<std::vector<std::uint32_t>> ProcessIDs() = 0;
  virtual RawProcess QueryProcess(std::uint32_t pid) = 0;
  virtual errs::Result<std::unique_ptr<ScmSession>> ConnectSCM() = 0;
  virtual errs::Result<std::uint32_t> GetFirmwareType() = 0;
  // RtlGetVersion: major, minor, build.
  virtual std::array<std::uint32_t, 3> RtlGetVersion() = 0;
  // Milliseconds since the system started, at nowMs.
  virtual errs::Result<std::uint64_t> TickCount(std::int64_t nowMs) = 0;
  // A REG_SZ value under HKLM.
  virtual errs::Result<std::string> RegString(const std::string& key, const std::string& name) = 0;
  // Rows of a WMI query in root\cimv2; property names as WMI gives them.
  virtual errs::Result<std::vector<WmiRow>> WmiQuery(const std::string& query) = 0;
  // A known folder ("ProgramFilesX64", "System"): its path, which need not
  // be valid UTF-8 when the system's text is not valid UTF-16.
  virtual errs::Result<std::string> KnownFolder(const std::string& name) = 0;
  virtual errs::Result<bool> TokenElevated() = 0;
  virtual errs::Result<fileversion::Info> FileVersionInfo(const std::string& path) = 0;
};

// The platform of this process (on Linux, on its simulated machine).
std::shared_ptr<Platform> DefaultPlatform();

class HostFacts {
 public:
  explicit HostFacts(std::shared_ptr<Platform> p, slog::Logger logger = slog::Default(),
                     std::function<errs::TimePoint()> now = nullptr);

  errs::Result<std::vector<ProcessInfo>> ProcessList();
  errs::Result<std::vector<ServiceInfo>> ServiceList();
  errs::Result<std::string> FirmwareType();
  std::string Version();
  errs::Result<std::string> OSFeatureVersion();
  errs::Result<std::string> FileVersion(const std::string& path);
  errs::Result<errs::TimePoint> BootTime();
  errs::Result<HostInfo> Host();
  errs::Result<std::string> SystemVolume();
  bool IsSuperUser();
  std::string ProgramFilesDir();
  std::string System32Dir();
  // The Program Files directory joined with "kelvo".
  std::string VendorDir();

 private:
  std::shared_ptr<Platform> p_;
  slog::Logger logger_;
  std::function<errs::TimePoint()> now_;
};

// The SELECT of a WMI row record: its fields joined by ", ", its class and
// the condition after one blank ("SELECT Manufacturer, Model FROM
// win32_ComputerSystem " for no condition).
std::string WmiSelect(const std::vector<std::string>& fields, std::string_view cls, std::string_view where);

}  // namespace kelvo::common::os
