// The commands that work on the agent's store in their own process, without
// the service; the store's file locking and busy timeout keep them apart
// from a running service.
#include "agent/cmd/cmd.h"
#include "agent/db/db.h"
#include "common/cli/output.h"
#include "common/cli/scaffold.h"
#include "common/event/event.h"
#include "common/os/os.h"

namespace kelvo::agent::cmd {

namespace {

// The flag's value, else the default path.
std::string databaseFile(const cli::Command& cmd) {
  std::string f = cli::String(cmd, "database-file");
  return f.empty() ? cli::DatabaseFile(appName) : f;
}

void addDatabaseFileFlag(cli::Command& cmd) {
  cmd.AddStringFlag("database-file", "", cli::DatabaseFile(appName), "database file used to persist state and config");
}

}  // namespace

std::unique_ptr<cli::Command> newClearTrackingIDsCommand() {
  auto cmd = std::make_unique<cli::Command>("clear-tracking-ids", "Clear all volume tracking IDs from the database.");
  cmd->SetArgs(cli::NoArgs());
  addDatabaseFileFlag(*cmd);
  cmd->SetAction([](cli::Command& cmd, const std::vector<std::string>&) -> errs::Status {
    auto path = common::os::NativePath(databaseFile(cmd));
    if (!path) return std::unexpected(errs::WrapMessage("failed to open database", path.error()));
    auto store = db::DB::New(*path, common::event::NewBus());
    if (!store) return std::unexpected(errs::WrapMessage("failed to open database", store.error()));
    auto st = (*store)->ClearAllTrackingIDs();
    (void)(*store)->Close();
    if (!st) return std::unexpected(errs::WrapMessage("failed to clear tracking IDs", st.error()));
    return cli::BasicText(cmd, "Cleared all volume tracking IDs");
  });
  return cmd;
}

}  // namespace kelvo::agent::cmd
