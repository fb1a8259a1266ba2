// The body of the agent service process: Run (in the console or inside the
// Windows service), the Windows service handler, the console interrupt and
// the forced exits when a stop takes too long.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/db/db.h"
#include "agent/server/config/config.h"
#include "agent/server/service.h"
#include "common/errs/errors.h"
#include "common/event/event.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace kelvo::agent::server {

namespace util = common::util;

// "unpaired": the server ended after an unpair request.
const errs::Err& ErrUnpaired();
// The server ended because the cloud refuses the agent's certificate for
// its dates; the certificate was set aside and the run enrols again.
const errs::Err& ErrEnrolAgain();

inline constexpr int exitCodeSuccess = 0;
inline constexpr int exitCodeFailed = 1;
inline constexpr int exitCodeUnpaired = 2;
inline constexpr int exitCodeForceShutdown = 3;

// Waits before a round's new enrolment after the first in a row (the last
// one repeats), each drawn with jitter enrolAgainJitter.
inline constexpr std::array<int, 4> enrolAgainBackoffSeconds = {60, 300, 900, 3600};
inline constexpr double enrolAgainJitter = 0.3;

inline constexpr auto forceShutdownAfterDuration = std::chrono::seconds(4);
inline constexpr auto serviceStopTimeout = std::chrono::seconds(3);
inline constexpr std::uint32_t cmdsAccepted = AcceptStop | AcceptShutdown;

class GUIPlatform;

// The part of the server object that Run drives.
class RunnableServer {
 public:
  virtual ~RunnableServer() = default;
  virtual errs::Status Run(const sync::Context& ctx) = 0;
};

// What Run builds: the certificate check (enrolment) and the server object;
// tests of the package replace them.
struct Deps {
  // The clock of every wait and timer Run arms; the system clock when null.
  util::TimeProvider* clock = nullptr;
  // Returns once the agent holds its certificate and its ID is stored, or
  // with the context's error once it ends.
  std::function<errs::Status(const sync::Context&, const common::slog::Logger&, const config::Config&, db::DB&)>
      certificateCheck;
  std::function<errs::Result<std::shared_ptr<RunnableServer>>(
      const sync::Context&, std::shared_ptr<config::Config>, const std::string& agentID, std::shared_ptr<db::DB>,
      std::shared_ptr<common::event::Bus>, sync::CancelFunc)>
      newServer;
  // The processes the tray supervisor starts and watches; the system's when
  // unset.
  std::function<std::shared_ptr<GUIPlatform>()> guiPlatform;
};
Deps DefaultDeps();

// Runs the service until ctx ends, the server ends, or the console
// interrupt arrives. Once its run context ends, the process exits with code
// 3 unless it ends normally within 4 s.
errs::Status Run(const sync::Context& ctx, std::shared_ptr<config::Config> cfg, Deps deps = DefaultDeps());

// The service's handler: it runs Run, answers the manager's controls, and
// ends the process when a stop outlasts serviceStopTimeout (armed before the
// stop logs anything).
std::unique_ptr<ServiceHandler> NewServiceHandler(common::slog::Logger log, std::shared_ptr<config::Config> cfg,
                                                  Deps deps);

// Hands the process to the service control manager as name; the handler
// runs NewServiceHandler's inside.
errs::Status RunService(const std::string& name, std::shared_ptr<config::Config> cfg, Deps deps = DefaultDeps());

// The process ends normally from here on: armed forced exits no longer
// fire.
void DisarmForcedExits();

// A run that fails knows its outcome before its shutdown has ended: a
// forced exit that fires after that ends the process with exitCodeFailed,
// not exitCodeForceShutdown, and first hands the failure to report (the
// command line shows it as it shows any command's error). Set before Run.
void ReportFailureOnForcedExit(std::function<void(const errs::Err&)> report);

// Blocks the console interrupt for every thread, so that only the interrupt
// watcher takes it. Called first in the program, before any thread starts.
void PrepareInterrupts();

}  // namespace kelvo::agent::server
