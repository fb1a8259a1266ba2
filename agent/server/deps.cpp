#include "agent/server/enrol.h"
#include "agent/server/run.h"
#include "agent/server/server.h"
#include "common/fs/fs.h"
#include "common/os/os.h"

namespace kelvo::agent::server {

Deps DefaultDeps() {
  Deps d;
  d.clock = &common::os::MachineTime();
  d.certificateCheck = [](const sync::Context& ctx, const slog::Logger& log, const config::Config& cfg,
                          db::DB& store) {
    auto fs = common::fs::NewFS();
    return certificateCheck(ctx, log, cfg, store, *fs, common::os::MachineTime());
  };
  d.newServer = [](const sync::Context& ctx, std::shared_ptr<config::Config> cfg, const std::string& agentID,
                   std::shared_ptr<db::DB> store, std::shared_ptr<event::Bus> bus,
                   sync::CancelFunc cancel) -> errs::Result<std::shared_ptr<RunnableServer>> {
    auto s = Server::New(ctx, std::move(cfg), agentID, std::move(store), std::move(bus), std::move(cancel));
    if (!s) return std::unexpected(s.error());
    return std::shared_ptr<RunnableServer>(*s);
  };
  return d;
}

}  // namespace kelvo::agent::server
