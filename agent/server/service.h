// The Windows service side of the process: the status values the service
// reports, the control requests it receives, and the platform's dispatcher
// that connects the process to the service control manager.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errs/errors.h"
#include "common/sync/context.h"

namespace kelvo::agent::server {

namespace errs = common::errs;
namespace sync = common::sync;

// Service states.
inline constexpr std::uint32_t StateStopped = 1;
inline constexpr std::uint32_t StateStartPending = 2;
inline constexpr std::uint32_t StateStopPending = 3;
inline constexpr std::uint32_t StateRunning = 4;

// Controls.
inline constexpr std::uint32_t CmdStop = 1;
inline constexpr std::uint32_t CmdPause = 2;
inline constexpr std::uint32_t CmdContinue = 3;
inline constexpr std::uint32_t CmdInterrogate = 4;
inline constexpr std::uint32_t CmdShutdown = 5;

// Accept flags.
inline constexpr std::uint32_t AcceptStop = 1;
inline constexpr std::uint32_t AcceptShutdown = 4;

struct ServiceStatus {
  std::uint32_t State = 0;
  std::uint32_t Accepts = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;
};

struct ChangeRequest {
  std::uint32_t Cmd = 0;
  // The status last reported, for the answer to an interrogation.
  ServiceStatus CurrentStatus;
};

// The queue of control requests from the dispatcher to the handler.
class ChangeRequests {
 public:
  void Push(ChangeRequest r);
  // The next request, or the context's error.
  errs::Result<ChangeRequest> Receive(const sync::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> queue_;
};

using StatusReporter = std::function<void(const ServiceStatus&)>;

// The service body the dispatcher runs: reports through report, takes
// control requests from requests, and returns (service-specific exit code
// flag, exit code) once the service has stopped. The stopped state is the
// dispatcher's to report, once, after the return: the manager may end the
// process as soon as it is reported.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args, ChangeRequests& requests,
                                                 const StatusReporter& report) = 0;
};

// Connects the process to the service control manager as the service name
// and runs handler; returns once the service has stopped. A process that was
// not started by the service control manager fails (1063).
errs::Status RunServiceDispatcher(std::string_view name, ServiceHandler& handler);

}  // namespace kelvo::agent::server
