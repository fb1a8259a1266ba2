/*
 * Runs the tray from its connection to the service until the first reason to end. Run registers
 * the request handlers, dials, starts its background tasks and then gives its own thread to the
 * menu. A quit, a lost parent or connection, or an interrupt ends the group's context; that shuts
 * the menu down, and Run joins its tasks and returns. The handlers can outlast Run, so they work
 * on Shared.
 */
#include "agent/gui/gui.h"

#include <filesystem>

#include "agentpb/gui/v1/agent_gui.pb.h"
#include "apipb/v1/api.pb.h"
#include "common/api/messages.h"
#include "common/os/os.h"
#include "common/sync/sync.h"

namespace kelvo::agent::gui {

namespace api = common::api;
namespace guipb = agentpb::gui::v1;

const errs::Err& ErrParentProcessDead() {
  static const errs::Err e = errs::New("GUI parent process died");
  return e;
}
const errs::Err& ErrUserQuit() {
  static const errs::Err e = errs::New("user quit GUI");
  return e;
}

GUI::GUI(Options o, slog::Logger logger)
    : o_(std::move(o)),
      logger_(logger.With("tag", "gui")),
      clock_(o_.clock ? *o_.clock : util::SystemTime()) {
  if (!o_.parentPID) o_.parentPID = ParentPID;
  // Every tray of the machine writes the same log file: each record names
  // the user whose tray wrote it.
  if (auto uid = common::os::CurrentUserID()) {
    logger_ = logger_.With("uid", *uid);
  } else {
    logger_.Debug("Error getting current user", uid.error());
  }
  // Filled last, so that the handlers' records carry the uid as well.
  shared_ = std::make_shared<Shared>();
  shared_->menu = o_.menu;
  shared_->client = o_.client;
  shared_->serviceID = o_.serviceID;
  shared_->logger = logger_;
}

errs::Status GUI::Shared::requireCLI(const api::Conn& conn) const {
  // The service runs under the agent's certificate: the peer must be it.
  if (serviceID.empty() || conn.RemoteEndpointID() != serviceID) {
    return std::unexpected(errs::New("authentication failed"));
  }
  return {};
}

void GUI::Shared::stopClient() {
  // On a thread of its own, as the shutdown handler asks for it: a handler
  // never waits for the end of the connection it is handling.
  std::call_once(stopOnce, [this] {
    // The thread keeps the client alive until Stop returns; a client already gone needs no stop.
    if (auto c = client.lock()) sync::Go([c] { c->Stop(); });
  });
}

void GUI::registerHandlers() {
  auto auth = [s = shared_](const sync::Context&, api::Conn& conn, const apipb::v1::Message&) {
    return s->requireCLI(conn);
  };
  o_.client->HandleCtx(
      guipb::MenuUpdateRequest{},
      [s = shared_](const sync::Context&, api::Conn&, const apipb::v1::Message& m) -> errs::Status {
        guipb::MenuUpdateRequest req;
        if (!m.payload().UnpackTo(&req)) return std::unexpected(errs::New("failed to unpack menu update request"));
        s->logger.Debug("Received menu update request");
        s->menu->Build(req.data());
        return {};
      },
      auth);
  o_.client->HandleCtx(
      guipb::ToastNotificationRequest{},
      [s = shared_](const sync::Context&, api::Conn&, const apipb::v1::Message& m) -> errs::Status {
        guipb::ToastNotificationRequest req;
        if (!m.payload().UnpackTo(&req)) {
          return std::unexpected(errs::New("failed to unpack toast notification request"));
        }
        s->logger.Info("Received toast notification request");
        std::string icon = req.icon_file_path();
        if (!icon.empty()) {
          std::error_code ec;
          auto st = std::filesystem::status(icon, ec);
          // A missing icon must not cost the user the message: the toast goes out without it.
          // Another failure, such as denied access, does not clear the path.
          if (st.type() == std::filesystem::file_type::not_found) {
            s->logger.Info("Toast icon file doesn't exist", errs::New("stat " + icon + ": " + ec.message()));
            icon.clear();
          } else {
            icon = std::filesystem::absolute(icon, ec).string();
          }
        }
        return s->menu->Tray().Notify(req.app_id(), req.title(), req.message(), icon);
      },
      auth);
  o_.client->HandleCtx(
      guipb::ShutdownRequest{},
      [s = shared_](const sync::Context&, api::Conn&, const apipb::v1::Message&) -> errs::Status {
        s->logger.Info("Received shutdown request");
        s->stopClient();
        s->menu->RaiseQuit();
        return {};
      },
      auth);
}

// Looks before it waits, so a parent already gone at the start is seen at once. A connection
// dropped just after one look is noticed at the next, about 2 s later.
void GUI::monitorParentProcess(const sync::Context& ctx) {
  auto ticker = clock_.Tick(checkinInterval);
  sync::Defer stop([&] { ticker->Stop(); });
  for (;;) {
    const std::int64_t ppid = o_.parentPID();
    if (ppid == 0 || ppid == 1) {
      logger_.Info("GUI parent ppid is 0 or 1, stopping");
      return;
    }
    if (!o_.client->Connected()) {
      logger_.Info("GUI client disconnected, stopping");
      return;
    }
    if (!ticker->Next(ctx)) return;
  }
}

errs::Status GUI::Run() {
  logger_.Info("Starting GUI");
  auto [runCtx, cancelRun] = sync::WithCancel(o_.signalCtx);
  sync::ErrGroup group(runCtx);
  const sync::Context& gctx = group.ctx();
  sync::WaitGroup tasks;
  tasks.Go([this, gctx] {
    // Index 0 is the interrupt. The group's context is there so that this task also finishes when
    // the program ends for another reason.
    const sync::Event* events[] = {&o_.signalCtx.DoneEvent(), &gctx.DoneEvent()};
    if (sync::WaitAny(events) == 0u) logger_.Info("Interrupt signal received");
  });
  if (o_.client) {
    // Registered before the dial, as the service may send requests as soon as the tray connects.
    registerHandlers();
    if (o_.dialFn) {
      if (auto st = o_.dialFn(); !st) {
        // Ends the interrupt watcher, which uses this object, before returning.
        cancelRun();
        tasks.Wait();
        return st;
      }
      logger_.Info("Dialing done");
    }
    // Started after the dial: without a connection the first look would end the program.
    group.Go([this, gctx]() -> errs::Status {
      monitorParentProcess(gctx);
      return std::unexpected(ErrParentProcessDead());
    });
  }
  group.Go([this, gctx]() -> errs::Status {
    const sync::Event* events[] = {&o_.menu->ShutdownChan(), &gctx.DoneEvent()};
    if (sync::WaitAny(events) != 0u) return std::unexpected(gctx.Err());
    logger_.Info("GUI told to quit, shutting down");
    // Returned as an error, though a quit is normal, because an error is what ends the group's
    // context.
    return std::unexpected(ErrUserQuit());
  });
  group.Go([this, gctx]() -> errs::Status {
    gctx.Wait();
    o_.menu->Shutdown();
    return std::unexpected(gctx.Err());
  });
  tasks.Go([this, &group] {
    auto st = group.Wait();
    if (st) {
      logger_.Info("Stopping GUI");
    } else if (errs::Is(st.error(), sync::Canceled())) {
      logger_.Info("GUI context was canceled");
    } else {
      logger_.Info("GUI encountered an error", st.error());
    }
  });
  o_.menu->Run();
  // If the menu ended by itself, the tasks still wait for the context. They use group and this
  // object, so they are joined before either goes.
  cancelRun();
  tasks.Wait();
  // Does nothing when the shutdown handler has already asked for the stop.
  if (o_.client) shared_->stopClient();
  return {};
}

}  // namespace kelvo::agent::gui
