// The tray supervisor: keeps one tray program (KelvoAgentGUI) running for
// every user logged on at the console, under that user's account, renders
// the menu document and the pairing notification for the tray programs and
// stops them with the service.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/db/db.h"
#include "agent/server/config/config.h"
#include "agent/server/gui_platform.h"
#include "agent/server/server.h"
#include "common/api/api.h"
#include "common/event/event.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/sync/sync.h"
#include "common/util/clock.h"

namespace kelvo::agent::server {

// "explorer.exe user process not found"
const errs::Err& ErrExplorerProcessNotFound();

// Console users: owners of running processes whose executable file name is
// exactly "explorer.exe".
namespace consoleuser {
errs::Result<std::vector<std::string>> CurrentUIDs(const sync::Context& ctx, GUIPlatform& p);
errs::Result<GUIPlatform::Entry> ExplorerProcess(const sync::Context& ctx, GUIPlatform& p, const std::string& user);
}  // namespace consoleuser

// The console user's desktop: a program a service starts for a user shows
// nothing unless it names it.
inline constexpr std::string_view interactiveDesktop = "winsta0\\default";

inline constexpr auto processSpawnTimeout = std::chrono::seconds(10);
inline constexpr auto processCheckTimeout = std::chrono::seconds(2);

class GUIRunner {
 public:
  class DB {
   public:
    virtual ~DB() = default;
    virtual errs::Result<db::PairedDevice> Device() = 0;
    virtual errs::Result<std::string> ShortCode() = 0;
  };
  class Updater {
   public:
    virtual ~Updater() = default;
    virtual errs::Status UpdateMenu(const std::string& data) = 0;
  };
  class Notifier {
   public:
    virtual ~Notifier() = default;
    virtual errs::Status SendToastNotification(const Notification& n) = 0;
  };
  // What the service entry adds to the configuration.
  struct Roles {
    std::shared_ptr<DB> db;
    std::shared_ptr<Updater> updater;
    std::shared_ptr<Notifier> notifier;
  };

  // Registers the observers on bus at once; never fails.
  static errs::Result<std::shared_ptr<GUIRunner>> New(std::shared_ptr<const config::GUIConfig> cfg, Roles roles,
                                                      std::shared_ptr<common::event::Bus> bus,
                                                      std::shared_ptr<GUIPlatform> platform,
                                                      util::TimeProvider& clock, slog::Logger logger = slog::Default());

  // A pass at once and one per UpdateInterval until Stop; returns nothing.
  errs::Status Run(const sync::Context& ctx);
  // Ends Run (waits for the current pass), then waits InterruptTimeout for
  // the tray programs and kills those left.
  void Stop();

  // The menu document and the notification as they would be sent now.
  errs::Result<std::string> parseIntoMenuData(const std::string& tmpl);
  const std::string& menuBytes();
  std::optional<Notification> toastNotification();
  std::string toastIconFilePath();
  // The state observers' entry points.
  errs::Status handleConnStateChangeEvent(const common::event::EventPtr& ev);
  errs::Status handleDeviceIDChangedEvent(const common::event::EventPtr& ev);

 private:
  struct processRecord {
    std::shared_ptr<GUIPlatform::Process> Process;
    errs::TimePoint StartTime;
    std::string Path;
  };

  GUIRunner(std::shared_ptr<const config::GUIConfig> cfg, Roles roles, std::shared_ptr<GUIPlatform> platform,
            util::TimeProvider& clock, slog::Logger logger);

  errs::Status runForConsoleUsers(const sync::Context& ctx);
  bool userHasProcess(const std::string& user);
  bool processExists(const processRecord& rec);
  errs::Status addProcessRecordForUser(const std::string& user, std::shared_ptr<GUIPlatform::Process> proc);
  void waitOnProcessAsync(const std::string& user, std::shared_ptr<GUIPlatform::Process> proc);
  GUIPlatform::Command guiCommand(const std::string& path);
  errs::Result<std::shared_ptr<GUIPlatform::Process>> startAsUser(const sync::Context& ctx, const std::string& user,
                                                                  const GUIPlatform::Command& cmd);
  errs::Result<std::unique_ptr<GUIPlatform::Handle>> processAccessToken(std::int32_t pid);
  void killGUIProcesses();
  void updateGUIProcesses();
  errs::Status updateMenu();
  errs::Status sendToastNotification();

  std::shared_ptr<const config::GUIConfig> config_;
  // The stop signal: Stop cancels the loop's wait for the next tick and
  // returns once the loop has left.
  std::pair<sync::Context, sync::CancelFunc> stopPair_ = sync::WithCancel(sync::Context::Background());
  sync::Context stopCtx_;
  sync::CancelFunc stopLoop_;
  sync::Event loopLeft_;
  bool interrupted_ = false;
  std::map<std::string, processRecord> uidProcs_;
  std::shared_ptr<sync::WaitGroup> procsWg_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<Updater> updater_;
  std::shared_ptr<Notifier> notifier_;
  struct {
    std::shared_ptr<const common::api::ConnStateChangeEvent> Cloud, Device;
    std::shared_mutex mu;
  } connState_;
  std::shared_ptr<GUIPlatform> platform_;
  util::TimeProvider& clock_;
  slog::Logger logger_;
};

// The store as the supervisor reads it.
std::shared_ptr<GUIRunner::DB> NewGUIRunnerDB(std::shared_ptr<db::DB> store);

}  // namespace kelvo::agent::server
