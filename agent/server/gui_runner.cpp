/*
 * Keeps one tray program running for each user who owns an explorer.exe process, and sends menus
 * and pairing notifications as connections change. Run makes a pass at once and then on each tick:
 * it lists the owners, skips those whose recorded process is still alive, and starts the rest with
 * their explorer's token. Bus events arrive separately and lead to menu and toast updates; the
 * connection states they store are guarded by a lock. The process records have no lock, since only
 * the loop uses them until Stop has waited for it to leave. Stop therefore ends the loop first and
 * deals with the processes afterwards.
 */
#include "agent/server/gui_runner.h"

#include <fmt/format.h>

#include "agent/model/model.h"
#include "agent/server/gui_menu.h"
#include "common/id/id.h"
#include "common/os/os.h"

namespace kelvo::agent::server {

namespace api = common::api;
namespace event = common::event;

// The static local is built on first use and shared from then on, so each caller refers to the
// same error.
const errs::Err& ErrExplorerProcessNotFound() {
  static const errs::Err e = errs::New("explorer.exe user process not found");
  return e;
}

namespace consoleuser {

namespace {

constexpr std::string_view explorerExe = "explorer.exe";

// Accepts both separators: C:\Windows\explorer.exe gives explorer.exe. A path without a separator
// comes back whole, and one that ends in a separator gives an empty string.
std::string_view guiLastPathElement(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

errs::Result<std::vector<GUIPlatform::Entry>> explorerProcesses(const sync::Context& ctx, GUIPlatform& p) {
  auto all = p.Processes(ctx);
  if (!all) return std::unexpected(errs::WrapMessage(fmt::format("getting {} processes", explorerExe), all.error()));
  std::vector<GUIPlatform::Entry> out;
  for (auto& e : *all) {
    // Byte comparison: a shell named "Explorer.exe" is no console user's.
    if (guiLastPathElement(e.Path) == explorerExe) out.push_back(std::move(e));
  }
  return out;
}

errs::Result<std::string> processOwnerUID(const sync::Context& ctx, GUIPlatform& p, const GUIPlatform::Entry& e) {
  auto owner = p.ProcessOwner(ctx, e.PID);
  if (!owner) return std::unexpected(errs::WrapMessage("could not get process username", owner.error(), "pid", e.PID));
  return *owner;
}

}  // namespace

// One failed owner lookup fails the whole call, so the caller gets a full list or none.
errs::Result<std::vector<std::string>> CurrentUIDs(const sync::Context& ctx, GUIPlatform& p) {
  auto procs = explorerProcesses(ctx, p);
  if (!procs) return std::unexpected(errs::WrapMessage("getting explorer processes", procs.error()));
  std::vector<std::string> users;
  for (const auto& e : *procs) {
    auto owner = processOwnerUID(ctx, p, e);
    if (!owner) return std::unexpected(owner.error());
    // A user may own several explorer.exe processes but must be listed once; the order of first
    // appearance is kept.
    if (std::find(users.begin(), users.end(), *owner) == users.end()) users.push_back(*owner);
  }
  return users;
}

// Takes a fresh process list, so a user found by CurrentUIDs may be gone by now; that ends in
// ErrExplorerProcessNotFound. With several matches the first one listed is used.
errs::Result<GUIPlatform::Entry> ExplorerProcess(const sync::Context& ctx, GUIPlatform& p, const std::string& user) {
  auto procs = explorerProcesses(ctx, p);
  if (!procs) return std::unexpected(procs.error());
  for (const auto& e : *procs) {
    auto owner = processOwnerUID(ctx, p, e);
    if (!owner) return std::unexpected(owner.error());
    if (*owner == user) return e;
  }
  return std::unexpected(ErrExplorerProcessNotFound());
}

}  // namespace consoleuser

namespace {

class storeRole final : public GUIRunner::DB {
 public:
  explicit storeRole(std::shared_ptr<db::DB> s) : s_(std::move(s)) {}
  errs::Result<db::PairedDevice> Device() override { return s_->Device(); }
  errs::Result<std::string> ShortCode() override { return s_->ShortCode(); }

 private:
  std::shared_ptr<db::DB> s_;
};

}  // namespace

// The store must not be null. GUIRunner checks its db_ for null, but a wrapper around a null store
// would pass that check and then fail on the first read.
std::shared_ptr<GUIRunner::DB> NewGUIRunnerDB(std::shared_ptr<db::DB> store) {
  return std::make_shared<storeRole>(std::move(store));
}

// Both stopCtx_ and stopLoop_ are taken from stopPair_, which must therefore be declared before
// them in the class, as members are initialised in declaration order.
GUIRunner::GUIRunner(std::shared_ptr<const config::GUIConfig> cfg, Roles roles, std::shared_ptr<GUIPlatform> platform,
                     util::TimeProvider& clock, slog::Logger logger)
    : config_(std::move(cfg)),
      stopCtx_(std::get<0>(stopPair_)),
      stopLoop_(std::get<1>(stopPair_)),
      procsWg_(std::make_shared<sync::WaitGroup>()),
      db_(std::move(roles.db)),
      updater_(std::move(roles.updater)),
      notifier_(std::move(roles.notifier)),
      platform_(std::move(platform)),
      clock_(clock),
      logger_(logger.With("tag", "gui_runner")) {}

errs::Result<std::shared_ptr<GUIRunner>> GUIRunner::New(std::shared_ptr<const config::GUIConfig> cfg, Roles roles,
                                                        std::shared_ptr<event::Bus> bus,
                                                        std::shared_ptr<GUIPlatform> platform,
                                                        util::TimeProvider& clock, slog::Logger logger) {
  std::shared_ptr<GUIRunner> r(new GUIRunner(std::move(cfg), std::move(roles), std::move(platform), clock, logger));
  // The observers hold only a weak pointer, so the bus does not keep the runner alive. lock()
  // keeps it alive for the length of one handler, and an event that arrives after its end is
  // answered with Ok.
  std::weak_ptr<GUIRunner> weak = r;
  bus->Observe(model::BoxDeviceIDChangedEvent{}, [weak](const event::EventPtr& e) -> errs::Status {
    auto self = weak.lock();
    return self ? self->handleDeviceIDChangedEvent(e) : errs::Ok();
  });
  bus->Observe(api::ConnStateChangeEvent{}, [weak](const event::EventPtr& e) -> errs::Status {
    auto self = weak.lock();
    return self ? self->handleConnStateChangeEvent(e) : errs::Ok();
  });
  return r;
}

// A failed pass is only logged, and the next tick tries again. The given ctx bounds the passes but
// does not end the loop; stopCtx_ does that.
errs::Status GUIRunner::Run(const sync::Context& ctx) {
  logger_.Info("Starting GUI runner");
  auto ticker = clock_.Tick(config_->UpdateInterval);
  for (;;) {
    if (auto st = runForConsoleUsers(ctx); !st) logger_.Info("Error running GUI for console users", st.error());
    // Stop cancels the wait; the pass under way always ends first.
    if (!ticker->Next(stopCtx_)) break;
  }
  ticker->Stop();
  logger_.Info("Exiting GUI runner");
  // Must come after the last pass: Stop waits for this before it touches the process records.
  loopLeft_.Fire();
  return {};
}

// All users share one timeout, and the first error ends the pass. Users further down the list then
// wait for a later tick.
errs::Status GUIRunner::runForConsoleUsers(const sync::Context& parent) {
  auto [ctx, cancel] = sync::WithTimeout(parent, processSpawnTimeout);
  sync::Defer release(cancel);
  auto users = consoleuser::CurrentUIDs(ctx, *platform_);
  if (!users) return std::unexpected(errs::WrapMessage("getting console users", users.error()));
  for (const auto& user : *users) {
    if (userHasProcess(user)) continue;
    auto cmd = guiCommand(config_->ExecutablePath);
    auto proc = startAsUser(ctx, user, cmd);
    if (!proc) return std::unexpected(errs::WrapMessage("running gui command as user", proc.error()));
    // Comes before the record is made, so that procsWg_ counts the process even if recording it
    // fails.
    waitOnProcessAsync(user, *proc);
    logger_.Debug("GUI started", "uid", user, "pid", (*proc)->PID());
    if (auto st = addProcessRecordForUser(user, *proc); !st) {
      return std::unexpected(errs::WrapMessage("adding process record", st.error()));
    }
  }
  return {};
}

// A dead process leaves its record in place; addProcessRecordForUser overwrites it once a
// replacement has started.
bool GUIRunner::userHasProcess(const std::string& user) {
  auto it = uidProcs_.find(user);
  if (it == uidProcs_.end()) return false;
  if (processExists(it->second)) return true;
  logger_.Info("Found existing GUI process dead for console user", "pid", it->second.Process->PID(), "process_path",
               it->second.Path, "uid", user);
  return false;
}

// A live PID is not enough, the image path must match the record too. A lookup that fails for
// whatever reason counts as not existing. The timeout starts from a background context because
// Stop also comes through here, outside any pass.
bool GUIRunner::processExists(const processRecord& rec) {
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), processCheckTimeout);
  sync::Defer release(cancel);
  const std::int32_t pid = rec.Process->PID();
  if (auto st = platform_->LookupProcess(ctx, pid); !st) {
    logger_.Info("Looking up existing GUI process", st.error(), "pid", pid, "process_path", rec.Path);
    return false;
  }
  auto path = platform_->ProcessPath(ctx, pid);
  if (!path) {
    logger_.Info("Error getting process path", "pid", pid, path.error());
    return false;
  }
  if (*path != rec.Path) {
    logger_.Info("Path mismatch checking existing GUI process path", "pid", pid, "process_record_path", rec.Path,
                 "found_path", *path);
    return false;
  }
  return true;
}

errs::Status GUIRunner::addProcessRecordForUser(const std::string& user,
                                                std::shared_ptr<GUIPlatform::Process> proc) {
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), processCheckTimeout);
  sync::Defer release(cancel);
  if (auto st = platform_->LookupProcess(ctx, proc->PID()); !st) {
    return std::unexpected(errs::WrapMessage("creating process record", st.error()));
  }
  auto path = platform_->ProcessPath(ctx, proc->PID());
  if (!path) return std::unexpected(errs::WrapMessage("getting process path", path.error()));
  // Stores the path as the platform reports it, not the configured one. processExists compares it
  // with another reading from the same source, so a different spelling in the configuration cannot
  // cause a mismatch.
  uidProcs_[user] = processRecord{std::move(proc), clock_.Now(), *path};
  return {};
}

void GUIRunner::waitOnProcessAsync(const std::string& user, std::shared_ptr<GUIPlatform::Process> proc) {
  auto wg = procsWg_;
  // Add must come before the thread starts, or a Wait in killGUIProcesses could see zero while
  // this process is still running.
  wg->Add(1);
  // Captures copies and not the runner itself, so the thread may outlive it. Its share in proc
  // also keeps the process object alive until the wait returns.
  sync::Go([wg, proc, user, logger = logger_] {
    sync::Defer done([&] { wg->Done(); });
    auto state = proc->Wait();
    if (!state) logger.Info("GUI process died", state.error(), "uid", user, "pid", proc->PID(), "state", "");
  });
}

// Empty log settings are left out, so the program gets no flag without a value; a LogLevel of
// debug becomes --log-level=debug. Arguments are stored unquoted, as the platform quotes them when
// it builds the command line.
GUIPlatform::Command GUIRunner::guiCommand(const std::string& path) {
  GUIPlatform::Command cmd;
  cmd.Path = path;
  cmd.Args.push_back("run");
  if (!config_->LogFile.empty()) cmd.Args.push_back(fmt::format("--log-file={}", config_->LogFile));
  if (!config_->LogLevel.empty()) cmd.Args.push_back(fmt::format("--log-level={}", config_->LogLevel));
  // Exactly these two: nothing else of the service's environment reaches a
  // program that runs as the user.
  cmd.Env = {fmt::format("PATH={}", platform_->Getenv("PATH")), fmt::format("TEMP={}", platform_->Getenv("TEMP"))};
  // The service's own desktop belongs to its non-interactive window
  // station: a tray started there would run without ever being seen.
  cmd.Desktop = std::string(interactiveDesktop);
  return cmd;
}

// Borrows the identity of the user's own explorer process: the new program is started with that
// process's token. The token handle is held here until StartAsUser has returned.
errs::Result<std::shared_ptr<GUIPlatform::Process>> GUIRunner::startAsUser(const sync::Context& ctx,
                                                                          const std::string& user,
                                                                          const GUIPlatform::Command& cmd) {
  auto explorer = consoleuser::ExplorerProcess(ctx, *platform_, user);
  if (!explorer) return std::unexpected(errs::WrapMessage("getting user explorer process", explorer.error()));
  auto token = processAccessToken(explorer->PID);
  if (!token) return std::unexpected(errs::WrapMessage("getting explorer process token", token.error()));
  return platform_->StartAsUser(cmd, **token);
}

errs::Result<std::unique_ptr<GUIPlatform::Handle>> GUIRunner::processAccessToken(std::int32_t pid) {
  auto process = platform_->OpenProcess(pid);
  if (!process) return std::unexpected(errs::WrapMessage("opening process", process.error()));
  auto token = platform_->OpenProcessToken(**process);
  if (!token) return std::unexpected(errs::WrapMessage("opening process token", token.error()));
  // The process handle closes on return. The token has its own handle and stays usable without it.
  return token;
}

// Relies on Run having been started, since Run is what fires loopLeft_. A repeated call returns at
// once.
void GUIRunner::Stop() {
  if (interrupted_) return;
  interrupted_ = true;
  logger_.Debug("Shutting down GUI runner");
  stopLoop_();
  loopLeft_.Wait();
  // Runs only after the loop has left, so no new process can be added while the old ones are
  // waited for.
  killGUIProcesses();
}

// First gives the processes InterruptTimeout to end by themselves and sends them nothing. Only
// those still alive after that are killed. With no processes running the wait group is already at
// zero, so the wait ends quickly.
void GUIRunner::killGUIProcesses() {
  auto allEnded = std::make_shared<sync::Event>();
  sync::Go([wg = procsWg_, allEnded] {
    wg->Wait();
    allEnded->Fire();
  });
  auto timeout = clock_.At(clock_.Now() + config_->InterruptTimeout);
  // The order matters: WaitAny returns an index, and 0 has to mean that all processes ended.
  const sync::Event* events[] = {allEnded.get(), timeout.get()};
  if (sync::WaitAny(events) == 0u) {
    logger_.Debug("Done killing GUI processes");
    uidProcs_.clear();
    return;
  }
  logger_.Error("GUI processes took to long to exit; killing now");
  for (const auto& [user, rec] : uidProcs_) {
    // A record whose PID now belongs to another program is left alone.
    if (!processExists(rec)) continue;
    if (auto st = rec.Process->Kill(); !st) {
      logger_.Error("Unable to kill GUI process", st.error(), "uid", user, "pid", rec.Process->PID(), "path",
                    rec.Path);
    }
  }
}

errs::Status GUIRunner::handleConnStateChangeEvent(const event::EventPtr& e) {
  auto ev = std::dynamic_pointer_cast<const api::ConnStateChangeEvent>(e);
  if (!ev) return std::unexpected(errs::New("invalid device client state change event data"));
  // Stays false for other endpoints, and for a local client in any state but connected; such
  // events are dropped without an error.
  bool act = false;
  if (ev->RemoteEndpointID == "cloud") {
    // The lock ends with this block. updateGUIProcesses later takes the same mutex in
    // parseIntoMenuData and would deadlock if it were still held.
    std::unique_lock lock(connState_.mu);
    connState_.Cloud = ev;
    act = true;
  } else if (common::id::ParseDeviceID(ev->RemoteEndpointID)) {
    std::unique_lock lock(connState_.mu);
    connState_.Device = ev;
    act = true;
  } else if (ev->State == api::ConnStateConnected && common::id::ParseAgentID(ev->RemoteEndpointID)) {
    // A local client (a tray program or a command) has just connected.
    act = true;
  }
  if (!act) return {};
  logger_.Debug("Received connection state change event, triggering GUI updates", "event", errs::Value::FielderRef(ev));
  updateGUIProcesses();
  return {};
}

// Refreshes the menu without sending a toast. A failed refresh is logged and not returned, so the
// bus sees an error only for event data of the wrong type.
errs::Status GUIRunner::handleDeviceIDChangedEvent(const event::EventPtr& e) {
  auto ev = std::dynamic_pointer_cast<const model::BoxDeviceIDChangedEvent>(e);
  if (!ev) {
    logger_.Warn("Received invalid box changed event data", "event", e ? std::string(e->TypeName()) : "");
    return std::unexpected(errs::New("invalid box changed event data"));
  }
  logger_.Info("Received box changed event", "event", errs::Value::FielderRef(ev));
  if (auto st = updateMenu(); !st) logger_.Error("Couldn't update menu after pairing status change", st.error());
  return {};
}

// The two steps are independent: a failed menu update is logged and the toast is still tried.
void GUIRunner::updateGUIProcesses() {
  logger_.Debug("Sending menu update to GUI");
  if (auto st = updateMenu(); !st) logger_.Error("Couldn't update menu after device client status change", st.error());
  if (auto st = sendToastNotification(); !st) {
    logger_.Error("Couldn't send toast notification to GUI after device client status change", st.error());
  }
}

errs::Status GUIRunner::updateMenu() {
  auto doc = parseIntoMenuData(menuBytes());
  if (!doc) {
    logger_.Error("Failed to generate menu data", doc.error());
    return std::unexpected(doc.error());
  }
  // Checked only after the menu is built, so a template error is reported even when there is no
  // updater.
  if (!updater_) return {};
  return updater_->UpdateMenu(*doc);
}

errs::Status GUIRunner::sendToastNotification() {
  auto n = toastNotification();
  if (!n || !notifier_) return {};
  logger_.Debug("Sending toast notification to GUI");
  return notifier_->SendToastNotification(*n);
}

// The order of checks sets the priority: a paired device wins even if a short code exists. A
// failed read counts as no value, so two failures lead to the initial menu.
const std::string& GUIRunner::menuBytes() {
  if (!db_) return menu::InitialMenu();
  if (auto d = db_->Device(); d && !d->ID.Text().empty()) return menu::PairedMenu();
  if (auto code = db_->ShortCode(); code && !code->empty()) return menu::UnpairedMenu();
  return menu::InitialMenu();
}

errs::Result<std::string> GUIRunner::parseIntoMenuData(const std::string& tmpl) {
  std::string shortCode;
  if (db_) {
    if (auto code = db_->ShortCode()) {
      shortCode = *code;
    } else {
      // Not fatal: the menu is still built, with an empty short code.
      logger_.Warn("Failed to get short code for menu data", code.error());
    }
  }
  std::shared_ptr<const api::ConnStateChangeEvent> cloud, device;
  {
    // Only the pointers are copied under the lock. The events are const, so they can be read and
    // formatted after it is released.
    std::shared_lock lock(connState_.mu);
    cloud = connState_.Cloud;
    device = connState_.Device;
  }
  std::string tooltip, status;
  // Either pointer may be null, so both are tested before their states are read. If just the cloud
  // is connected, the tooltip is "Connecting ..." and the status joins both descriptions with a
  // comma.
  if (cloud && device && cloud->State == api::ConnStateConnected && device->State == api::ConnStateConnected) {
    tooltip = "Active";
    status = "Cloud and device connected";
  } else {
    tooltip = "Connecting ...";
    status = fmt::format("{}, {}", cloudStatus(cloud.get(), config_->CloudAddress), deviceStatus(device.get()));
  }
  // The log gets the masked code, while the template below needs the full one.
  logger_.Debug("Updating menu", "short_code", maskShortCode(shortCode), "connected_status", status, "tooltip",
                tooltip);
  menu::TemplateParser parser({{"AgentVersion", config_->Version},
                               {"ShortCode", shortCode},
                               {"ConnectedStatus", status},
                               {"Tooltip", tooltip}});
  auto out = parser.Parse(tmpl);
  if (!out) return std::unexpected(errs::WrapMessage("failed to parse menu data", out.error()));
  return out;
}

// Gives nothing without a store, for a paired agent, or when there is no readable short code. A
// failed device read does not count as paired, so the code is still looked up.
std::optional<Notification> GUIRunner::toastNotification() {
  if (!db_) return std::nullopt;
  if (auto d = db_->Device(); d && !d->ID.Text().empty()) {
    logger_.Debug("No toast notification necessary, agent already paired");
    return std::nullopt;
  }
  auto code = db_->ShortCode();
  if (!code || code->empty()) return std::nullopt;
  logger_.Debug("Creating unpaired-agent toast notification");
  Notification n;
  n.AppID = "Kelvo Agent";
  n.Message = fmt::format("Your Kelvo Agent needs to be paired to a Kelvo Box. Your pairing code is {}.", *code);
  n.IconFilePath = toastIconFilePath();
  n.Actions.push_back({"protocol", "Getting Started",
                       fmt::format("{}/getting-started/?code={}", menu::DocumentationAddress(), *code)});
  return n;
}

std::string GUIRunner::toastIconFilePath() {
  std::string path = common::os::Join({config_->ConfigDir, "toast_icon.png"});
  auto st = platform_->Stat(path);
  // Only a missing file drops the icon. After another error, such as denied access, the path is
  // still returned.
  if (!st && platform_->IsNotExist(st.error())) {
    logger_.Debug("UnToast icon file doesn't exist", st.error());
    return "";
  }
  return path;
}

}  // namespace kelvo::agent::server
