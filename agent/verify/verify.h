// Boot verification: inside a backup booted as a virtual machine, the agent
// judges every 2 s whether the machine has finished booting (the logon
// screen, or the auto-logon user's shell, has come up and gone quiet; group
// policy processing, if it started, has completed), collects the services
// and reports to the device until the device has seen enough.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/model/model.h"
#include "agent/util/autologon/autologon.h"
#include "agent/util/eventlog/eventlog.h"
#include "common/errs/errors.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace google::protobuf {
class Message;
}

namespace kelvo::agent::verify {

namespace errs = common::errs;
namespace sync = common::sync;

inline constexpr auto probeInterval = std::chrono::seconds(2);
inline constexpr size_t windowSize = 20;
inline constexpr auto removeVanishedAfter = std::chrono::seconds(10);
inline constexpr auto serviceStatusCheckTimeout = std::chrono::seconds(10);
inline constexpr double idleThreshold = 0.15;

// One process as a pass sees it; a name or CPU figure that cannot be read
// is none.
struct Process {
  std::int32_t pid = 0;
  std::optional<std::string> name;
  // CPU time used since the process was created over the time since then,
  // times 100.
  std::optional<double> cpu;
};

// The system's processes with their CPU percentages.
errs::Result<std::vector<Process>> ListProcesses();

struct Sources {
  // A request to the device with its answer; none: nothing is reported.
  std::function<errs::Status(const google::protobuf::Message&, google::protobuf::Message&)> request;
  std::vector<std::string> methods;
  std::function<errs::Result<std::vector<model::ServiceInfo>>(const sync::Context&)> queryServices;
  // The rest default to the system's.
  std::shared_ptr<util::eventlog::EventLog> events;
  std::function<errs::Result<std::vector<Process>>()> processes;
  std::function<errs::Result<errs::TimePoint>()> bootTime;
  std::shared_ptr<util::autologon::Detector> autologon;
  common::util::TimeProvider* clock = nullptr;
};

// Runs until the device answers keep_probing false (nothing), a send
// fails after its retries, or ctx ends (nothing).
errs::Status Verify(const sync::Context& ctx, Sources s);

// "...," and the last 5 values for more than 5, each "%.4f", joined by ",".
std::string formatValues(const std::vector<double>& values);

}  // namespace kelvo::agent::verify
