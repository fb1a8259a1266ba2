// Is Hyper-V present on this host, with how many guests and cluster nodes;
// is its management service installed; has it become available yet. Asked
// without the Hyper-V service and its worker: the WMI queries run on the
// calling thread, each in the namespace it names.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace kelvo::agent::util::hypervisor {

namespace errs = common::errs;

// The zero record: Hyper-V is absent.
struct Detection {
  bool Present = false;
  std::string ClusterID;
  std::int32_t NodeCount = 0;
  std::int32_t GuestCount = 0;
};

inline constexpr std::chrono::seconds waitForVMMSPollInterval{3};
inline constexpr std::chrono::seconds waitForVMMSMaxWait{3600};

// What the detection asks of the host.
class Platform {
 public:
  using Row = std::map<std::string, std::string>;
  virtual ~Platform() = default;
  // A WMI query in a namespace of the local machine, on the calling thread.
  virtual errs::Result<std::vector<Row>> Query(std::string_view ns, std::string_view wql) = 0;
  // Connects to the service control manager (connect access).
  virtual errs::Status OpenSCManager() = 0;
  // Opens a service for status queries and closes it again; a missing
  // service fails with system error 1060.
  virtual errs::Status OpenService(std::string_view name) = 0;
};

// This process's host: Windows, or the simulated machine.
std::shared_ptr<Platform> DefaultPlatform();

class Detector {
 public:
  // clock: none for the machine's clock.
  explicit Detector(std::shared_ptr<Platform> p = DefaultPlatform(), common::util::TimeProvider* clock = nullptr);

  errs::Result<Detection> Detect();
  // Waits (passes 3 s apart, at most 1 h) until Detect reports Hyper-V present.
  errs::Status WaitForVMMSService(const common::sync::Context& ctx);
  errs::Result<bool> VmmsServiceInstalled();

 private:
  errs::Status detectCluster(Detection& d);
  std::shared_ptr<Platform> p_;
  common::util::TimeProvider& clock_;
};

errs::Result<Detection> Detect();
errs::Status WaitForVMMSService(const common::sync::Context& ctx);
errs::Result<bool> VmmsServiceInstalled();

// Whether a failure says the WMI namespace does not exist.
bool isInvalidNamespace(const errs::Err& err);

}  // namespace kelvo::agent::util::hypervisor
