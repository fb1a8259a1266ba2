#include "agent/server/run.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <semaphore>
#include <thread>

#include "agent/backup/send.h"
#include "agent/pair/csr.h"
#include "agent/pair/publish.h"
#include "agent/server/enrol.h"
#include "agent/server/eventlog_scan.h"
#include "agent/server/gui_runner.h"
#include "agent/server/interrupt.h"
#include "agent/server/server.h"
#include "common/fs/fs.h"
#include "common/os/datafolder.h"
#include "common/os/os.h"
#include "common/slog/slog.h"
#include "common/db/sql.h"
#include "common/os/datafile.h"
#include "common/sync/sync.h"
#include "common/util/random.h"

namespace kelvo::agent::server {

namespace slog = common::slog;

const errs::Err& ErrUnpaired() {
  static const errs::Err e = errs::Plain("unpaired");
  return e;
}

const errs::Err& ErrEnrolAgain() {
  static const errs::Err e = errs::Plain("certificate refused for its dates, enrolling again");
  return e;
}

namespace {

// The configuration's fields as log attributes of their own.
struct fieldsOf : errs::Fielder {
  explicit fieldsOf(errs::FieldMap m) : m(std::move(m)) {}
  errs::FieldMap Fields() const override { return m; }
  errs::FieldMap m;
};

std::mutex exitMu;
bool disarmed = false;                                // under exitMu
errs::Err runFailure;                                 // under exitMu: the run's first failure
std::function<void(const errs::Err&)> failureReport;  // under exitMu

// Every line written so far is in its file before the process goes.
[[noreturn]] void exitNow(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// Keeps the run's first failure: its outcome, whatever the shutdown that
// follows takes.
void recordFailure(const errs::Err& err) {
  std::lock_guard lock(exitMu);
  if (!runFailure) runFailure = err;
}

// How long a forced exit waits for its own log line, the failure's report
// and the flush of the process's streams before it ends the process all
// the same: a log write that hangs must not hold the exit that reports it.
constexpr auto forcedExitWriteBound = std::chrono::seconds(1);

// Ends the process once d has passed on clock, unless the process ended
// normally first: with exitCodeForceShutdown, or after a failed run with its
// failure, reported, and exitCodeFailed.
void armForcedExit(util::TimeProvider& clock, errs::Duration d, slog::Logger log, std::string msg) {
  clock.At(clock.Now() + d)->OnFire([log, msg] {
    std::lock_guard lock(exitMu);
    if (disarmed) return;
    const errs::Err failure = runFailure;
    const auto report = failureReport;
    // What is written on the way out is written on a thread of its own,
    // which this one waits for a moment at most.
    auto written = std::make_shared<std::binary_semaphore>(0);
    try {
      std::thread([log, msg, failure, report, written] {
        log.Warn(msg);
        if (failure && report) report(failure);
        std::fflush(nullptr);
        written->release();
      }).detach();
      (void)written->try_acquire_for(forcedExitWriteBound);
    } catch (...) {
      // No thread for the line: the exit goes on without it.
    }
    std::_Exit(failure ? exitCodeFailed : exitCodeForceShutdown);
  });
}

bool isCancel(const errs::Err& err) { return errs::Is(err, sync::Canceled()); }

// The server object in the supervisor's roles.
class serverRoles final : public GUIRunner::Updater, public GUIRunner::Notifier {
 public:
  explicit serverRoles(std::shared_ptr<Server> s) : s_(std::move(s)) {}
  errs::Status UpdateMenu(const std::string& data) override { return s_->UpdateMenu(data); }
  errs::Status SendToastNotification(const Notification& n) override { return s_->SendToastNotification(n); }

 private:
  std::shared_ptr<Server> s_;
};

// Creates the tray supervisor and adds its two members: one runs it, the
// other stops it once the run context ends.
errs::Status runGUISupervisor(sync::ErrGroup& group, const sync::Context& runCtx, const sync::CancelFunc& cancel,
                              const config::Config& cfg, std::shared_ptr<db::DB> store,
                              std::shared_ptr<common::event::Bus> bus, std::shared_ptr<RunnableServer> srv,
                              const Deps& deps, util::TimeProvider& clock, const slog::Logger& log) {
  GUIRunner::Roles roles;
  roles.db = NewGUIRunnerDB(std::move(store));
  if (auto s = std::dynamic_pointer_cast<Server>(srv)) {
    auto r = std::make_shared<serverRoles>(std::move(s));
    roles.updater = r;
    roles.notifier = r;
  }
  auto guiCfg = cfg.GUI ? cfg.GUI : std::make_shared<config::GUIConfig>();
  auto platform = deps.guiPlatform ? deps.guiPlatform() : NewGUIPlatform();
  auto runner = GUIRunner::New(guiCfg, std::move(roles), std::move(bus), std::move(platform), clock);
  if (!runner) {
    log.Error("Failed to create GUI runner", runner.error());
    return std::unexpected(runner.error());
  }
  group.Go([r = *runner, runCtx, cancel, log]() -> errs::Status {
    auto st = r->Run(runCtx);
    const bool failed = !st && !isCancel(st.error());
    if (failed) recordFailure(st.error());
    cancel();
    if (failed) {
      log.Error("Failed to run GUI runner", st.error());
      return st;
    }
    return {};
  });
  group.Go([r = *runner, runCtx]() -> errs::Status {
    runCtx.Wait();
    r->Stop();
    return {};
  });
  return {};
}

// Whenever the run context ends, for whatever reason: give the shutdown
// 4 s, stop listening for the interrupt, cancel, and log. The event fires
// once that is done: the run waits for it before it returns, so that the
// process never ends before the line is written.
std::shared_ptr<sync::Event> setupInterruptHandler(const slog::Logger& log, const sync::Context& runCtx,
                                                   const sync::CancelFunc& cancel, util::TimeProvider& clock) {
  auto listener = std::make_shared<InterruptListener>(cancel);
  auto handled = std::make_shared<sync::Event>();
  sync::Go([log, runCtx, cancel, listener, handled, &clock] {
    runCtx.Wait();
    // Armed before anything is logged: a log write that hangs does not
    // keep the process from ending.
    armForcedExit(clock, forceShutdownAfterDuration, log, "Graceful shutdown timed out, forcing exit");
    listener->Stop();
    cancel();
    log.Info("Interrupt signal received, gracefully shutting down");
    handled->Fire();
  });
  return handled;
}

// The data folder, made the service's, and the agent's store in it,
// opened: what another account could have written is set aside, a store
// other accounts can read is replaced by a private copy, and one SQLite
// cannot read (or finds damaged) is set aside for a new one. The end of ctx
// ends every wait of it (a lock another program holds, the copy, the check
// and the VACUUM of a large store) with ctx's error.
errs::Result<std::shared_ptr<db::DB>> openStore(const sync::Context& ctx, const config::Config& cfg,
                                                std::shared_ptr<common::event::Bus> bus, const slog::Logger& log) {
  // The data folder holds the agent's identity and store: it is the
  // service's, made anew when what lies at its name (or the vendor
  // folder's) is not, so that only the service's account may create or
  // replace files in it.
  common::os::SetAsides folders;
  auto data = common::os::Folder::MakeService(cfg.ConfigDir, &folders);
  // The store's folder, when the store lies elsewhere (an administrator's
  // choice), is made the same way.
  const auto [storeDir, storeName] = common::os::FolderAndName(cfg.DatabaseFile);
  auto storeFolder = data && common::os::Join({storeDir}) != common::os::Join({cfg.ConfigDir})
                         ? common::os::Folder::MakeService(storeDir, &folders)
                         : std::move(data);
  pair::LogSetAsideFolders(log, folders);
  if (!storeFolder) {
    return std::unexpected(
        errs::WrapMessage("failed to secure data folder", storeFolder.error(), "path", cfg.ConfigDir));
  }

  // The store's mark is a name of the service's like the others: what lies
  // there and is not its plain file was never made by the service.
  auto mark = pair::SetAsideForeignStoreMark(*storeFolder, storeName);
  if (!mark) {
    return std::unexpected(errs::WrapMessage("failed to set aside database mark", mark.error(), "database",
                                             cfg.DatabaseFile));
  }
  if (*mark) {
    log.Warn("Database mark may have been made by another account, setting it aside", (*mark)->reason, "file",
             (*mark)->path, "set_aside_as", (*mark)->as);
  }

  // A store that another account could have written (before the folder was
  // the service's, or a file it may still write) would decide the agent's
  // identity, device and tracking state: it is set aside for an
  // administrator to look at, and the service starts with a new one, as
  // with a key it cannot trust. The agent's own is made the service's
  // account's alone before SQLite opens it: no other account may open, and
  // so lock, it, nor read on through an open taken before.
  auto setAside = pair::SetAsideUntrustedStore(*storeFolder, storeName);
  if (!setAside) {
    return std::unexpected(errs::WrapMessage("failed to set aside untrusted database", setAside.error(), "database",
                                             cfg.DatabaseFile));
  }
  for (const auto& f : *setAside) {
    log.Warn("Database file may have been written by another account, setting the database aside", f.reason, "file",
             f.path, "set_aside_as", f.setAsideAs);
  }
  // A private copy a crash cut short is removed as every atomic write's
  // temporary is.
  if (auto st = common::fs::NewFS()->RemoveAtomicTemporaries(cfg.DatabaseFile); !st) {
    log.Warn("Failed to remove temporary file", st.error(), "file", cfg.DatabaseFile);
  }
  if (ctx.Done()) return std::unexpected(ctx.Err());
  auto made = pair::MakeStorePrivate(ctx, *storeFolder, storeName);
  if (!made && isCancel(made.error())) return std::unexpected(made.error());
  if (!made) {
    return std::unexpected(
        errs::WrapMessage("failed to make database private", made.error(), "database", cfg.DatabaseFile));
  }
  std::string readable;
  for (const auto& f : made->readable) readable += (readable.empty() ? "" : " ") + f;
  for (const auto& f : made->held) readable += (readable.empty() ? "" : " ") + f;
  if (readable.empty() && made->pending) readable = cfg.DatabaseFile;
  if (made->copyFailed) {
    log.Warn("Failed to replace readable database with a private copy, narrowing it in place", made->copyFailed,
             "files", readable);
  } else if (!readable.empty()) {
    log.Warn("Database file may be read by another account, replaced it with a private copy", "files", readable);
  }

  auto dbPath = common::os::NativePath(cfg.DatabaseFile);
  if (!dbPath) return std::unexpected(errs::WrapMessage("failed to create database", dbPath.error()));
  auto opened = db::DB::New(*dbPath, bus, {.ctx = ctx});
  // A store SQLite cannot read (torn, not a database at all, or damaged
  // past what the opening needs, which its check finds) would end every
  // start, or every piece of the agent's work, until an administrator
  // removed it: it is kept aside for
  // one to look at, and the service starts with a new store, its identity
  // kept and its device and tracking state learnt again as on a new
  // install. Anything else (an I/O error, a lock) says nothing of the
  // store's content and still ends the start.
  if (!opened && common::db::IsUnreadable(opened.error()) && !ctx.Done()) {
    auto aside = pair::SetAsideStore(*storeFolder, storeName);
    if (!aside) {
      return std::unexpected(errs::WrapMessage("failed to set aside unreadable database", aside.error(), "database",
                                               cfg.DatabaseFile, "reason", opened.error()));
    }
    log.Error("Database file is not a database that can be read, setting the database aside", opened.error(), "file",
              cfg.DatabaseFile, "set_aside_as", *aside);
    opened = db::DB::New(*dbPath, bus, {.ctx = ctx});
  }
  if (!opened && isCancel(opened.error())) return std::unexpected(opened.error());
  if (!opened) return std::unexpected(errs::WrapMessage("failed to create database", opened.error()));
  return std::shared_ptr<db::DB>(std::move(*opened));
}

}  // namespace

void DisarmForcedExits() {
  std::lock_guard lock(exitMu);
  disarmed = true;
}

void ReportFailureOnForcedExit(std::function<void(const errs::Err&)> report) {
  std::lock_guard lock(exitMu);
  failureReport = std::move(report);
}

errs::Status Run(const sync::Context& ctx, std::shared_ptr<config::Config> cfg, Deps deps) {
  util::TimeProvider& clock = deps.clock ? *deps.clock : util::SystemTime();
  slog::Logger log = slog::With("tag", "server");

  // The run's context, and its stop, from here on: the store's start may
  // wait for another program's lock or work through a large store, and
  // enrolment may wait for the cloud for as long as it refuses; a stop or
  // the console interrupt ends each wait as it ends the run.
  auto [parent, cancel] = sync::WithCancel(ctx);
  if (auto st = common::os::InitializeCOM(); !st) log.Warn("Failed to initialize COM security layer", st.error());
  auto interruptHandled = setupInterruptHandler(log, parent, cancel, clock);

  auto bus = common::event::NewBus();
  auto opened = openStore(parent, *cfg, bus, log);
  if (!opened) {
    const bool stopped = isCancel(opened.error()) && parent.Err();
    cancel();
    interruptHandled->Wait();
    if (stopped) {
      log.Info("Agent service stopping");
      return {};
    }
    return std::unexpected(opened.error());
  }
  std::shared_ptr<db::DB> store = std::move(*opened);
  // Closed on every way out; a second close (after an unpair) fails quietly.
  sync::Defer closeStore([&] {
    if (auto st = store->Close(); !st && !errs::Is(st.error(), common::db::ErrDBClosed())) {
      log.Warn("Unable to close database connection", st.error(), "database", cfg->DatabaseFile);
    }
  });

  // Enrolment, then the server, and both again when the server ends because
  // the cloud refuses the certificate for its dates (set aside by then).
  // Each round runs under a context of its own, so that the server can end
  // its round without ending the run.
  const errs::KV logFields = slog::Fields();
  const errs::KV errFields = errs::GlobalFields();
  // Rounds in a row that ended in a new enrolment: the next one waits.
  size_t enrolledAgain = 0;
  for (;;) {
    if (auto st = deps.certificateCheck(parent, log, *cfg, *store); !st) {
      const bool stopped = isCancel(st.error()) && parent.Err();
      cancel();
      interruptHandled->Wait();
      if (stopped) {
        log.Info("Agent service stopping");
        return {};
      }
      return std::unexpected(errs::WrapMessage("certificate check failed", st.error()));
    }
    if (cfg->Verify) cfg->GUIEnabled = false;
    auto storedID = store->AgentID();
    if (!storedID) {
      cancel();
      interruptHandled->Wait();
      return std::unexpected(errs::WrapMessage("failed to get agent ID from database", storedID.error()));
    }
    const std::string agentID = storedID->Text();
    slog::SetFieldsKV(logFields);
    errs::SetFields(errFields);
    slog::AddFields("agent_id", agentID, "endpoint_id", agentID);
    errs::AddFields("agent_id", agentID, "endpoint_id", agentID);

    log.Info("Agent service starting", fieldsOf(cfg->Fields()), "pid", CurrentProcessID());
    const auto roundStart = clock.Now();

    auto [round, endRound] = sync::WithCancel(parent);
    sync::ErrGroup group(round);
    // Declared after the group: cancels before the group waits for its members.
    sync::Defer cancelOnExit(endRound);
    const sync::Context& runCtx = group.ctx();

    // The copies of the certificate and the CAs that the tray (as the
    // console user) reads, once the identity is settled (each round: a new
    // enrolment writes a new certificate). One that another open holds
    // delays nothing: the copies are written again later, with one warning.
    const pair::PublicFiles publicFiles{cfg->ConfigDir, cfg->CertFile, cfg->CADirectory};
    common::os::SetAsides publicSetAside;
    const auto published = pair::PublishPublicFiles(publicFiles, &publicSetAside);
    pair::LogSetAsideFolders(log, publicSetAside);
    if (auto st = published; !st) {
      log.Warn("Failed to publish public copies of the certificate and CA certificates, trying again later",
               st.error());
      group.Go([runCtx, log, publicFiles, &clock]() -> errs::Status {
        pair::RetryPublishPublicFiles(runCtx, log, clock, publicFiles);
        return {};
      });
    }

    // A file of the service's that another open holds just now (an
    // administrator's program with a lease on the key) is waited for, as
    // enrolment waits for a held certificate: on the same back-off, until
    // it reads or the service stops.
    auto srv = deps.newServer(runCtx, cfg, agentID, store, bus, endRound);
    for (size_t attempt = 0; !srv && common::os::IsInUse(srv.error()); ++attempt) {
      auto wait = util::NextBackoffWaitTime(certCheckBackoffSeconds, certCheckJitter, attempt);
      log.Warn("Waiting to retry create server", srv.error(), "wait_time", wait);
      if (!util::SleepCtx(clock, runCtx, wait)) break;
      srv = deps.newServer(runCtx, cfg, agentID, store, bus, endRound);
    }
    if (!srv && parent.Err()) {
      cancel();
      interruptHandled->Wait();
      log.Info("Agent service stopping");
      return {};
    }
    if (!srv) {
      log.Error("Failed to create server", srv.error());
      auto failed = errs::WrapMessage("failed to create server", srv.error());
      recordFailure(failed);
      cancel();
      interruptHandled->Wait();
      return std::unexpected(failed);
    }
    group.Go([server = *srv, runCtx, endRound, log]() -> errs::Status {
      auto st = server->Run(runCtx);
      const bool unpaired = !st && errs::Is(st.error(), ErrUnpaired());
      const bool enrolAgain = !st && errs::Is(st.error(), ErrEnrolAgain());
      const bool failed = !st && !unpaired && !enrolAgain && !isCancel(st.error());
      if (failed) recordFailure(st.error());
      endRound();
      if (unpaired || enrolAgain) return st;
      if (failed) {
        log.Error("Failed to run server", st.error());
        return st;
      }
      log.Info("Server has ended");
      return {};
    });
    // The first backup's batch buffers, faulted in now rather than by it;
    // verification runs no backup. Like every member it ends with the run.
    if (!cfg->Verify) {
      group.Go([runCtx]() -> errs::Status {
        backup::WarmBatchBuffers(backup::ProcessBatchBuffers(), runCtx);
        return {};
      });
    }
    // The one-time copy of the System event log's errors about the service.
    group.Go([store, log, runCtx]() -> errs::Status {
      maybeLogEvents(runCtx, log, *store);
      return {};
    });
    if (cfg->GUIEnabled) {
      if (auto st = runGUISupervisor(group, runCtx, endRound, *cfg, store, bus, *srv, deps, clock, log); !st) {
        // The server and the scan already run: they end before the failure
        // is returned.
        recordFailure(st.error());
        cancel();
        (void)group.Wait();
        interruptHandled->Wait();
        return st;
      }
    }

    auto st = group.Wait();
    if (!st && errs::Is(st.error(), ErrEnrolAgain()) && !parent.Done()) {
      // Each new enrolment makes the cloud a new agent: should the cloud
      // refuse every certificate it issues, the rounds must not follow
      // each other every few seconds. The first comes at once, the next
      // ones after growing waits; a round that outlasted the longest wait
      // had an identity that worked, and the count starts again.
      if (clock.Since(roundStart) > std::chrono::seconds(enrolAgainBackoffSeconds.back())) enrolledAgain = 0;
      if (enrolledAgain > 0) {
        auto wait = util::NextBackoffWaitTime(enrolAgainBackoffSeconds, enrolAgainJitter, enrolledAgain - 1);
        log.Warn("Waiting before enrolling again", "wait_time", wait);
        if (!util::SleepCtx(clock, parent, wait)) {
          cancel();
          interruptHandled->Wait();
          log.Info("Agent service stopping");
          return {};
        }
      }
      ++enrolledAgain;
      continue;
    }
    // The server's member ended the round on its way out; the run ends too.
    cancel();
    interruptHandled->Wait();
    if (!st && errs::Is(st.error(), ErrUnpaired())) {
      log.Info("Agent unpaired, service stopping");
      return st;
    }
    if (!st && !isCancel(st.error())) {
      log.Error("Agent service encountered an error", st.error());
      return st;
    }
    log.Info("Agent service stopping");
    return {};
  }
}

namespace {

class winSvc final : public ServiceHandler {
 public:
  winSvc(slog::Logger log, std::shared_ptr<config::Config> cfg, Deps deps)
      : log_(std::move(log)), cfg_(std::move(cfg)), deps_(std::move(deps)) {}

  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args, ChangeRequests& requests,
                                         const StatusReporter& report) override {
    log_.Debug("Windows service starting", "args", args);
    report({.State = StateStartPending});
    report({.State = StateRunning, .Accepts = cmdsAccepted});

    auto [parent, cancel] = sync::WithCancel(sync::Context::Background());
    sync::ErrGroup group(parent);
    const sync::Context& svcCtx = group.ctx();
    util::TimeProvider& clock = deps_.clock ? *deps_.clock : util::SystemTime();
    // The service's limit on its stop, armed once, before anything on the
    // way down logs: a log write that hangs does not hold the stop.
    std::once_flag armed;
    auto armStopLimit = [&] {
      std::call_once(armed, [&] {
        armForcedExit(clock, serviceStopTimeout, log_, "Windows service failed to stop within timeout, forcing exit");
      });
    };

    group.Go([&, cancel]() -> errs::Status {
      auto st = Run(svcCtx, cfg_, deps_);
      if (!st && errs::Is(st.error(), ErrUnpaired())) {
        log_.Info("Run exited with with unpair request");
      } else if (!st) {
        log_.Error("Run exited with error, exiting with error", st.error());
      } else {
        log_.Info("Run exited cleanly");
      }
      cancel();
      return st;
    });
    group.Go([&, cancel]() -> errs::Status {
      for (;;) {
        auto r = requests.Receive(svcCtx);
        if (!r) {
          cancel();
          return {};
        }
        switch (r->Cmd) {
          case CmdStop:
          case CmdShutdown:
            armStopLimit();
            report({.State = StateStopPending});
            cancel();
            log_.Info("Windows service received shutdown request", "control_request", r->Cmd);
            return {};
          case CmdInterrogate:
            report(r->CurrentStatus);
            break;
          default:
            log_.Info("Windows service received unexpected control request", "control_request", r->Cmd);
        }
      }
    });
    group.Go([&]() -> errs::Status {
      svcCtx.Wait();
      armStopLimit();
      log_.Debug("Shutting down Windows service");
      return {};
    });

    auto st = group.Wait();
    if (!st && errs::Is(st.error(), ErrUnpaired())) {
      log_.Info("Forcefully stopping Windows service due to unpair request", "exit_code", exitCodeUnpaired);
      exitNow(exitCodeUnpaired);
    }
    if (!st) {
      log_.Error("Forcefully stopping Windows service due to error", st.error(), "exit_code", exitCodeFailed);
      exitNow(exitCodeFailed);
    }
    log_.Debug("Windows service stopping");
    // The dispatcher reports the stop with what this returns: a service
    // reports it once, and nothing may run after it.
    cancel();
    return {false, 0};
  }

 private:
  slog::Logger log_;
  std::shared_ptr<config::Config> cfg_;
  Deps deps_;
};

}  // namespace

std::unique_ptr<ServiceHandler> NewServiceHandler(slog::Logger log, std::shared_ptr<config::Config> cfg, Deps deps) {
  return std::make_unique<winSvc>(std::move(log), std::move(cfg), std::move(deps));
}

errs::Status RunService(const std::string& name, std::shared_ptr<config::Config> cfg, Deps deps) {
  slog::Logger log = slog::With("tag", "winsvc", "version", cfg->Version);
  log.Debug("Running Windows service", fieldsOf(cfg->Fields()), "pid", CurrentProcessID());
  try {
    auto handler = NewServiceHandler(log, cfg, std::move(deps));
    if (auto st = RunServiceDispatcher(name, *handler); !st) {
      log.Error("Error occurred while running Windows service", st.error());
      return st;
    }
  } catch (const std::exception& e) {
    log.Error("Windows service panic occurred", "panic", e.what());
    return {};
  } catch (...) {
    log.Error("Windows service panic occurred");
    return {};
  }
  log.Debug("Windows service exited");
  return {};
}

void ChangeRequests::Push(ChangeRequest r) {
  std::lock_guard lock(mu_);
  queue_.push_back(r);
  cv_.notify_all();
}

errs::Result<ChangeRequest> ChangeRequests::Receive(const sync::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!sync::WaitCond(lock, cv_, ctx, [&] { return !queue_.empty(); })) return std::unexpected(ctx.Err());
  ChangeRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

}  // namespace kelvo::agent::server
