// KelvoAgentGUI, the tray program the service starts for each console user:
// connects to the service on the local pipe (without the agent's key: it
// checks the service against the agent's public certificate), shows the
// menu and the notifications the service sends and ends when told to, when
// the connection drops, when its parent is gone or on an interrupt.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/gui/menu/menu.h"
#include "common/api/client.h"
#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace kelvo::agent::gui {

namespace errs = common::errs;
namespace slog = common::slog;
namespace sync = common::sync;
namespace util = common::util;

inline constexpr std::string_view appName = "agent";
inline constexpr std::string_view appNameGUI = "KelvoAgentGUI";
inline constexpr auto checkinInterval = std::chrono::seconds(2);

// "GUI parent process died", "user quit GUI": only in log records.
const errs::Err& ErrParentProcessDead();
const errs::Err& ErrUserQuit();

// The parent process ID the system records for this process; 0 when it
// cannot be read.
std::int64_t ParentPID();

class GUI {
 public:
  struct Options {
    std::shared_ptr<menu::Menu> menu;
    std::shared_ptr<common::api::Client> client;
    std::function<errs::Status()> dialFn;
    // The service's endpoint ID (the agent's, from its public certificate):
    // the only peer whose requests the tray takes.
    std::string serviceID;
    util::TimeProvider* clock = nullptr;
    // Ends like an interrupt when it ends; none: never.
    sync::Context signalCtx;
    std::function<std::int64_t()> parentPID;
  };
  explicit GUI(Options o, slog::Logger logger = slog::Default());

  // An error only when the dial fails.
  errs::Status Run();

 private:
  // What the connection's handlers use. Each request is handled on a thread
  // of its own that the client does not join, so a handler may still run
  // after Run has returned and this object is gone: the handlers hold this,
  // never the GUI itself.
  struct Shared {
    std::shared_ptr<menu::Menu> menu;
    // Weak: the client's own handlers hold this.
    std::weak_ptr<common::api::Client> client;
    std::string serviceID;
    slog::Logger logger;
    std::once_flag stopOnce;

    errs::Status requireCLI(const common::api::Conn& conn) const;
    void stopClient();
  };

  void registerHandlers();
  void monitorParentProcess(const sync::Context& ctx);

  Options o_;
  slog::Logger logger_;
  util::TimeProvider& clock_;
  std::shared_ptr<Shared> shared_;
};

// The program: builds the command tree and runs it; the exit code.
int Execute(const std::string& version, const std::vector<std::string>& args);

}  // namespace kelvo::agent::gui
