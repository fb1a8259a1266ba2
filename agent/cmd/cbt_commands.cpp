// The change-tracking commands under "cbt": they ask the running service,
// which owns the tracker, and print its answers.
#include "agent/cmd/cmd.h"
#include "agentpb/cli/v1/agent_cli.pb.h"
#include "common/cli/output.h"
#include "common/id/id.h"

namespace kelvo::agent::cmd {

namespace {

namespace clipb = agentpb::cli::v1;

// Takes no arguments and lists whatever volumes the service reports. RunWithAPIClient has dialled
// before the body runs, so an unreachable service is an error and is never shown as "No volumes".
std::unique_ptr<cli::Command> newCBTStateCommand() {
  auto cmd = std::make_unique<cli::Command>("state", "List CBT states of volumes");
  cmd->SetArgs(cli::NoArgs());
  cmd->SetAction(RunWithAPIClient([](common::api::Client& c, cli::Command& cmd,
                                     const std::vector<std::string>&) -> errs::Status {
    clipb::CBTStateListResponse resp;
    if (auto st = c.Request(clipb::CBTStateListRequest{}, resp); !st) return st;
    if (resp.states().empty()) return cli::Info(cmd, "No volumes");
    cli::Table rows{{"Volume ID", "Path", "CBT State"}};
    // One row for each reported state, with the cells in the order of the headings above.
    for (const auto& s : resp.states()) rows.push_back({s.volume_id(), s.root_path(), s.volume_state()});
    return cli::RenderTable(cmd, rows);
  }));
  return cmd;
}

// Works like the state command, but shows the tracking IDs, which are what the delete command
// takes as its second argument.
std::unique_ptr<cli::Command> newCBTTrackingCommand() {
  auto cmd = std::make_unique<cli::Command>("tracking", "List CBT tracking information of volumes");
  cmd->SetArgs(cli::NoArgs());
  cmd->SetAction(RunWithAPIClient([](common::api::Client& c, cli::Command& cmd,
                                     const std::vector<std::string>&) -> errs::Status {
    clipb::CBTTrackingInfoListResponse resp;
    if (auto st = c.Request(clipb::CBTTrackingInfoListRequest{}, resp); !st) return st;
    // This message means the request succeeded and the list was empty; a failed request has
    // already returned above.
    if (resp.tracking_infos().empty()) return cli::Info(cmd, "No tracking information");
    cli::Table rows{{"Volume ID", "Path", "Tracking ID", "Snapshot Set ID", "Next Tracking ID"}};
    for (const auto& t : resp.tracking_infos()) {
      // The five cells follow the five headings by position, so a change to one list needs the
      // same change in the other.
      rows.push_back({t.volume_id(), t.root_path(), t.tracking_id(), t.snapshot_set_id(), t.next_tracking_id()});
    }
    return cli::RenderTable(cmd, rows);
  }));
  return cmd;
}

// A command on one volume: the ID's form is checked before anything is sent.
// use: the usage line, which names the arguments.
std::unique_ptr<cli::Command> volumeCommand(
    const std::string& name, const std::string& use, const std::string& alias, const std::string& help, int args,
    std::function<errs::Status(common::api::Client&, cli::Command&, const std::vector<std::string>&)> send) {
  // The shared frame of delete, disable and disableShutdown. They differ in their texts, the
  // argument count and the send function that makes the request.
  auto cmd = std::make_unique<cli::Command>(name, help);
  cmd->SetUse(use);
  // An empty alias means none, as delete passes it; setting it anyway would register an empty
  // name.
  if (!alias.empty()) cmd->SetAliases({alias});
  // args must be at least 1, because the action reads a[0] without looking at the size.
  cmd->SetArgs(cli::ExactArgs(args));
  cmd->SetAction([send = std::move(send)](cli::Command& cmd, const std::vector<std::string>& a) -> errs::Status {
    // The parsed value is dropped after the check, and send receives the arguments as typed. The
    // backup commands differ: they send the parsed ID's text.
    if (auto v = common::id::ParseVolumeID(a[0]); !v) return std::unexpected(v.error());
    // RunWithAPIClient takes its function by value, so send is copied for the call and the action
    // keeps its own for another run. The dial happens here, after the check.
    return RunWithAPIClient(send)(cmd, a);
  });
  return cmd;
}

// The one volume command with two arguments. The frame checks the form of the first, the volume
// ID; the tracking ID goes to the service as typed.
std::unique_ptr<cli::Command> newCBTDeleteCommand() {
  return volumeCommand(
      "delete", "delete <volume_id> <tracking_id>", "",
      "Delete CBT tracking information (e.g. KelvoAgent.exe cbt delete v_brazjtocmtn2)", 2,
      [](common::api::Client& c, cli::Command& cmd, const std::vector<std::string>& a) -> errs::Status {
        clipb::CBTDeleteTrackingRequest req;
        req.set_volume_id(a[0]);
        req.set_tracking_id(a[1]);
        clipb::CBTDeleteTrackingResponse resp;
        if (auto st = c.Request(req, resp); !st) return st;
        // The text names the tracking ID first, so the arguments are passed in reverse order.
        return cli::Info(cmd, "CBT deleted tracking ID {} for volume with ID {}", a[1], a[0]);
      });
}

// Also reachable as "reset". With a count of 1, a[0] is the only argument the function may read.
std::unique_ptr<cli::Command> newCBTDisableCommand() {
  return volumeCommand(
      "disable", "disable <volume_id>", "reset",
      "Disable change block tracking (e.g. KelvoAgent.exe cbt disable v_brazjtocmtn2)", 1,
      [](common::api::Client& c, cli::Command& cmd, const std::vector<std::string>& a) -> errs::Status {
        clipb::CBTDisableRequest req;
        req.set_volume_id(a[0]);
        clipb::CBTDisableResponse resp;
        if (auto st = c.Request(req, resp); !st) return st;
        // The answer's fields are not read, so the message repeats the ID the user gave.
        return cli::Info(cmd, "CBT disabled for volume with ID {}", a[0]);
      });
}

// Sends its own request type, separate from the one disable sends, so the two commands must not be
// merged into one call.
std::unique_ptr<cli::Command> newCBTDisableShutdownCommand() {
  return volumeCommand(
      "disableShutdown", "disableShutdown <volume_id>", "dst",
      "Disable shutdown change block tracking (e.g. KelvoAgent.exe cbt disableShutdown v_brazjtocmtn2)", 1,
      [](common::api::Client& c, cli::Command& cmd, const std::vector<std::string>& a) -> errs::Status {
        clipb::CBTDisableShutdownTrackingRequest req;
        req.set_volume_id(a[0]);
        clipb::CBTDisableShutdownTrackingResponse resp;
        if (auto st = c.Request(req, resp); !st) return st;
        return cli::Info(cmd, "CBT shutdown tracking disabled for volume with ID {}", a[0]);
      });
}

// Built without volumeCommand because its argument is a file path, which the volume ID check would
// reject.
std::unique_ptr<cli::Command> newCBTChangeFileInfoCommand() {
  auto cmd = std::make_unique<cli::Command>(
      "changeFileInfo",
      "List change file information and statistics (e.g. KelvoAgent.exe cbt changeFileInfo "
      "C:\\.KelvoAgent\\350b1e....525400714C6C}_vol.cbt)");
  cmd->SetUse("changeFileInfo <file_path>");
  cmd->SetAliases({"cfi"});
  cmd->SetArgs(cli::ExactArgs(1));
  cmd->SetAction(RunWithAPIClient([](common::api::Client& c, cli::Command& cmd,
                                     const std::vector<std::string>& a) -> errs::Status {
    clipb::CBTTChangeFileInfoRequest req;
    // The path is passed on as typed. This process neither opens the file nor makes a relative
    // path absolute.
    req.set_file_path(a[0]);
    clipb::CBTTChangeFileInfoResponse resp;
    if (auto st = c.Request(req, resp); !st) return st;
    // The reference points into resp, which lives until the table is drawn. If the answer lacks
    // this message, protobuf returns a default one, so its string fields read as empty.
    const auto& i = resp.change_file_info();
    return cli::RenderTable(cmd, {{"Tracking ID", "Snapshot Set ID", "Next Tracking ID", "Type"},
                                  {i.tracking_id(), i.snapshot_set_id(), i.next_tracking_id(), i.file_type()}});
  }));
  return cmd;
}

}  // namespace

// Builds the tree and hands ownership of the subcommands to the parent. Nothing is dialled until a
// subcommand's action runs.
std::unique_ptr<cli::Command> newCBTCommand() {
  auto cmd = std::make_unique<cli::Command>("cbt", "Manage change block tracking state");
  cmd->AddCommand(newCBTStateCommand());
  cmd->AddCommand(newCBTDeleteCommand());
  cmd->AddCommand(newCBTDisableCommand());
  cmd->AddCommand(newCBTDisableShutdownCommand());
  cmd->AddCommand(newCBTTrackingCommand());
  cmd->AddCommand(newCBTChangeFileInfoCommand());
  return cmd;
}

}  // namespace kelvo::agent::cmd
