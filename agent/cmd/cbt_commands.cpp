// The change-tracking commands under "cbt": they ask the running service,
// which owns the tracker, and print its answers.
#include "agent/cmd/cmd.h"
#include "agentpb/cli/v1/agent_cli.pb.h"
#include "common/cli/output.h"

namespace kelvo::agent::cmd {

namespace {

namespace clipb = agentpb::cli::v1;

std::unique_ptr<cli::Command> newCBTStateCommand() {
  auto cmd = std::make_unique<cli::Command>("state", "List CBT states of volumes");
  cmd->SetArgs(cli::NoArgs());
  cmd->SetAction(RunWithAPIClient([](common::api::Client& c, cli::Command& cmd,
                                     const std::vector<std::string>&) -> errs::Status {
    clipb::CBTStateListResponse resp;
    if (auto st = c.Request(clipb::CBTStateListRequest{}, resp); !st) return st;
    if (resp.states().empty()) return cli::Info(cmd, "No volumes");
    cli::Table rows{{"Volume ID", "Path", "CBT State"}};
    for (const auto& s : resp.states()) rows.push_back({s.volume_id(), s.root_path(), s.volume_state()});
    return cli::RenderTable(cmd, rows);
  }));
  return cmd;
}

std::unique_ptr<cli::Command> newCBTTrackingCommand() {
  auto cmd = std::make_unique<cli::Command>("tracking", "List CBT tracking information of volumes");
  cmd->SetArgs(cli::NoArgs());
  cmd->SetAction(RunWithAPIClient([](common::api::Client& c, cli::Command& cmd,
                                     const std::vector<std::string>&) -> errs::Status {
    clipb::CBTTrackingInfoListResponse resp;
    if (auto st = c.Request(clipb::CBTTrackingInfoListRequest{}, resp); !st) return st;
    if (resp.tracking_infos().empty()) return cli::Info(cmd, "No tracking information");
    cli::Table rows{{"Volume ID", "Path", "Tracking ID", "Snapshot Set ID", "Next Tracking ID"}};
    for (const auto& t : resp.tracking_infos()) {
      rows.push_back({t.volume_id(), t.root_path(), t.tracking_id(), t.snapshot_set_id(), t.next_tracking_id()});
    }
    return cli::RenderTable(cmd, rows);
  }));
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> newCBTCommand() {
  auto cmd = std::make_unique<cli::Command>("cbt", "Manage change block tracking state");
  cmd->AddCommand(newCBTStateCommand());
  cmd->AddCommand(newCBTTrackingCommand());
  return cmd;
}

}  // namespace kelvo::agent::cmd
