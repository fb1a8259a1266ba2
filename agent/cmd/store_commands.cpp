// The commands that work on the agent's store in their own process, without
// the service; the store's file locking and busy timeout keep them apart
// from a running service.
#include "agent/cmd/cmd.h"
#include "agent/db/db.h"
#include "agent/idmaker/idmaker.h"
#include "agent/pair/csr.h"
#include "agentpb/cli/v1/agent_cli.pb.h"
#include "common/api/conv/backup.h"
#include "common/cli/json_output.h"
#include "common/cli/output.h"
#include "common/cli/scaffold.h"
#include "common/event/event.h"
#include "common/os/datafile.h"
#include "common/os/os.h"

namespace kelvo::agent::cmd {

namespace {

// The flag's value, else the default path.
std::string databaseFile(const cli::Command& cmd) {
  std::string f = cli::String(cmd, "database-file");
  return f.empty() ? cli::DatabaseFile(appName) : f;
}

// A store that another account could have written is not used. Only the
// service sets one aside, when it starts: a command never moves a store
// that the running service may have open. A store the command makes is the
// service's account's alone from its creation, as the service's is: it
// holds the pairing's claim secret once the service ran, and an open taken
// while it was readable would keep reading it.
errs::Status checkStore(const std::string& file) {
  auto refused = pair::UntrustedStoreFiles(file);
  if (!refused.empty()) {
    return std::unexpected(errs::WrapMessage("database may have been written by another account",
                                             refused[0].reason, "file", refused[0].path));
  }
  return common::os::CreatePrivateFile(file);
}

void addDatabaseFileFlag(cli::Command& cmd) {
  cmd.AddStringFlag("database-file", "", cli::DatabaseFile(appName), "database file used to persist state and config");
}

std::unique_ptr<cli::Command> inventoryCommand(const std::string& name, const std::string& what, bool all) {
  auto cmd = std::make_unique<cli::Command>(
      name, "Gather and print " + what + "disk and volume information including associated IDs.");
  cmd->SetArgs(cli::NoArgs());
  addDatabaseFileFlag(*cmd);
  cmd->SetAction([all](cli::Command& cmd, const std::vector<std::string>&) -> errs::Status {
    std::string file = databaseFile(cmd);
    auto path = common::os::NativePath(file);
    errs::Status trusted = path ? checkStore(file) : std::unexpected(path.error());
    errs::Result<std::unique_ptr<db::DB>> store = std::unexpected(trusted ? errs::Plain("") : trusted.error());
    if (trusted) store = db::DB::New(*path, common::event::NewBus());
    if (!store) {
      if (all) return std::unexpected(errs::WrapMessage("failed to create database", store.error(), "database_file", file));
      return std::unexpected(errs::WrapMessage("failed to create database", store.error()));
    }
    auto closeStore = [&] {
      if (auto st = (*store)->Close(); !st) {
        (void)cli::BasicText(cmd, "Unable to close database connection: {}", st.error()->Text());
      }
    };
    idmaker::DiskIDMaker maker(**store, common::slog::Default());
    auto inv = all ? maker.AllHolisticVolumesPartitionsAndDisks() : maker.HolisticVolumesPartitionsAndDisks();
    if (!inv) {
      closeStore();
      return std::unexpected(errs::WrapMessage("unable to get disk information", inv.error()));
    }
    std::string text = cli::IndentedJSON(VolumesAndDisksJSON(*inv));
    auto st = cli::BasicText(cmd, "{}", text);
    closeStore();
    return st;
  });
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> newDisksImmediateCommand() { return inventoryCommand("disks-immediate", "", false); }
std::unique_ptr<cli::Command> newAllDisksImmediateCommand() {
  return inventoryCommand("all-disks-immediate", "v2 ", true);
}

std::unique_ptr<cli::Command> newDisksCommand() {
  auto cmd = std::make_unique<cli::Command>(
      "disks", "Gather and print disk and volume information including associated IDs.");
  cmd->SetArgs(cli::NoArgs());
  cmd->SetAction(RunWithAPIClient([](common::api::Client& c, cli::Command& cmd,
                                     const std::vector<std::string>&) -> errs::Status {
    agentpb::cli::v1::DisksResponse resp;
    if (auto st = c.Request(agentpb::cli::v1::DisksRequest{}, resp); !st) return st;
    auto inv = common::api::conv::VolumesAndDisksFromProto(&resp.volumes_and_disks());
    if (!inv) return std::unexpected(inv.error());
    return cli::BasicText(cmd, "{}", cli::IndentedJSON(VolumesAndDisksJSON(*inv)));
  }));
  return cmd;
}

std::unique_ptr<cli::Command> newClearTrackingIDsCommand() {
  auto cmd = std::make_unique<cli::Command>("clear-tracking-ids", "Clear all volume tracking IDs from the database.");
  cmd->SetArgs(cli::NoArgs());
  addDatabaseFileFlag(*cmd);
  cmd->SetAction([](cli::Command& cmd, const std::vector<std::string>&) -> errs::Status {
    const std::string file = databaseFile(cmd);
    auto path = common::os::NativePath(file);
    if (!path) return std::unexpected(errs::WrapMessage("failed to open database", path.error()));
    if (auto st = checkStore(file); !st) return std::unexpected(errs::WrapMessage("failed to open database", st.error()));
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
