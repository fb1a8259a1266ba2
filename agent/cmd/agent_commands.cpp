// The client commands about the agent itself: info, checkin, unpair and
// watchcat. Results that scripts read go to standard output, messages to
// standard error.
#include "agent/cmd/cmd.h"
#include "agentpb/cli/v1/agent_cli.pb.h"
#include "common/cli/output.h"
#include "common/cli/protojson.h"
#include "common/cli/scaffold.h"

namespace kelvo::agent::cmd {

namespace clipb = agentpb::cli::v1;

// The action is wrapped by RunWithAPIClient, so its body starts only after the client is built and
// the service has been dialled. A failure in either step becomes the command's result and the body
// does not run.
std::unique_ptr<cli::Command> newInfoCommand() {
  auto cmd = std::make_unique<cli::Command>("info", "Display agent information");
  cmd->SetArgs(cli::NoArgs());
  cmd->AddBoolFlag("json", "j", false, "Output results as JSON");
  cmd->SetAction(RunWithAPIClient([](common::api::Client& c, cli::Command& cmd,
                                     const std::vector<std::string>&) -> errs::Status {
    clipb::InfoResponse resp;
    // On failure the status goes back unchanged before anything has been written, so a script sees
    // no partial result.
    if (auto st = c.Request(clipb::InfoRequest{}, resp); !st) return st;
    if (cli::Bool(cmd, "json")) {
      // The text is made in full before the stream is touched, because the conversion can fail too
      // and must not leave half a JSON document behind.
      auto text = cli::MarshalProtoJSON(resp);
      if (!text) return std::unexpected(text.error());
      cmd.OutOrStdout() << *text << "\n";
      // Flushing pushes buffered text out now, so that a failed write shows in the stream state
      // tested next. Without it the command could report success for output that never arrived.
      cmd.OutOrStdout().flush();
      if (!cmd.OutOrStdout()) return std::unexpected(errs::Plain("write error"));
      return {};
    }
    // Table cells are strings, so the two booleans are spelled out.
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    // Headings and values are matched by position alone, eight of each. A new field must go into
    // both rows at the same place.
    return cli::RenderVerticalTable(
        cmd, {{"Agent ID", "Agent Version", "Driver Version", "Pairing Code", "Device ID", "Cloud Connected",
               "Device Connected", "Generation ID"},
              {resp.agent_id(), resp.version(), resp.driver_version(), resp.pairing_code(), resp.device_id(),
               flag(resp.cloud_connected()), flag(resp.device_connected()), resp.generation_id()}});
  }));
  return cmd;
}

std::unique_ptr<cli::Command> newCheckinCommand() {
  auto cmd = std::make_unique<cli::Command>("checkin", "Perform an agent checkin to cloud");
  cmd->SetArgs(cli::NoArgs());
  cmd->SetAction(RunWithAPIClient([](common::api::Client& c, cli::Command& cmd,
                                     const std::vector<std::string>&) -> errs::Status {
    clipb::CheckinResponse resp;
    // The answer's fields are not read: a request that succeeds is the whole result.
    if (auto st = c.Request(clipb::CheckinRequest{}, resp); !st) return st;
    return cli::Info(cmd, "Checkin successful");
  }));
  return cmd;
}

std::unique_ptr<cli::Command> newUnpairCommand() {
  auto cmd = std::make_unique<cli::Command>("unpair", "Unpairs the agent.");
  cmd->SetArgs(cli::NoArgs());
  cmd->SetAction(RunWithAPIClient([](common::api::Client& c, cli::Command& cmd,
                                     const std::vector<std::string>&) -> errs::Status {
    // The spinner starts after the dial, which the wrapper has already done, so it covers the
    // request alone. When the request fails, the return skips Success.
    auto spinner = cli::StartSpinner(cmd, "Requesting agent unpair");
    clipb::AgentUnpairResponse resp;
    if (auto st = c.Request(clipb::AgentUnpairRequest{}, resp); !st) return st;
    // The ID shown comes from the service's answer, not from local configuration.
    spinner->Success("Unpaired agent " + resp.agent_id());
    return {};
  }));
  return cmd;
}

std::unique_ptr<cli::Command> newWatchcatCommand() {
  auto cmd = std::make_unique<cli::Command>("watchcat", "Log watchcat stack trace and memory stats");
  cmd->SetArgs(cli::NoArgs());
  // Both flags default to false and are copied into the request as given. No combination is
  // rejected here.
  cmd->AddBoolFlag("memory-only", "", false, "Only log memory stats");
  cmd->AddBoolFlag("stack-only", "", false, "Only log stack trace");
  cmd->SetAction(RunWithAPIClient([](common::api::Client& c, cli::Command& cmd,
                                     const std::vector<std::string>&) -> errs::Status {
    clipb::WatchcatRequest req;
    req.set_memory_only(cli::Bool(cmd, "memory-only"));
    req.set_stack_only(cli::Bool(cmd, "stack-only"));
    clipb::WatchcatResponse resp;
    if (auto st = c.Request(req, resp); !st) return st;
    return cli::Info(cmd, "Watchcat stats logged");
  }));
  return cmd;
}

}  // namespace kelvo::agent::cmd
