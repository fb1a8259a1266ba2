// "feature invalidate-cache": asks the running service to drop cached
// feature checks, one or all of them.
#include "agent/cmd/cmd.h"
#include "agentpb/cli/v1/agent_cli.pb.h"
#include "common/cli/output.h"
#include "common/feature/feature.h"
#include "common/featureflag/featureflag.h"

namespace kelvo::agent::cmd {

namespace {

namespace clipb = agentpb::cli::v1;

// Shows the refusal as the command's ERROR line and fails the process
// without a second "Error:" line: scripts see the exit code.
errs::Status refuse(cli::Command& cmd, const errs::Err& err) {
  cli::Error(cmd, "Error: {}", cli::ErrorText(err));
  return std::unexpected(std::make_shared<cli::ReportedError>(err));
}

std::unique_ptr<cli::Command> newFeatureInvalidateCacheCommand() {
  auto cmd = std::make_unique<cli::Command>("invalidate-cache", "Drop cached feature checks");
  cmd->SetUse("invalidate-cache [feature resource_type resource_id]");
  cmd->SetLong("Drop a locally cached feature check result. Drops every cached check if no feature is given.");
  cmd->SetArgs([](const cli::Command&, const std::vector<std::string>& args) -> errs::Status {
    if (args.empty() || args.size() == 3) return {};
    return std::unexpected(
        errs::New("expected no arguments, or a feature and resource type and resource id", "args", args.size()));
  });
  cmd->SetAction([](cli::Command& cmd, const std::vector<std::string>& args) -> errs::Status {
    clipb::FeatureCacheInvalidateRequest req;
    // Checked before the client is made: nothing is sent for a bad name.
    if (args.size() == 3) {
      auto f = common::feature::ParseFeature(args[0]);
      if (!f) return refuse(cmd, f.error());
      auto r = common::featureflag::ParseResource(args[1], args[2]);
      if (!r) return refuse(cmd, r.error());
      req.set_feature_name((*f)->name);
      req.set_resource_type(r->resourceType.String());
      req.set_resource_id(r->resourceID);
    }
    return RunWithAPIClient([&req](common::api::Client& c, cli::Command& cmd,
                                   const std::vector<std::string>&) -> errs::Status {
      clipb::FeatureCacheInvalidateResponse resp;
      if (auto st = c.Request(req, resp); !st) return st;
      if (resp.feature_name().empty()) return cli::Info(cmd, "Invalidated every cached feature check");
      return cli::Info(cmd, "Invalidated the cached {} check for {} {}", resp.feature_name(), resp.resource_type(),
                       resp.resource_id());
    })(cmd, args);
  });
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> newFeatureCommand() {
  auto cmd = std::make_unique<cli::Command>("feature", "Feature management");
  cmd->AddCommand(newFeatureInvalidateCacheCommand());
  return cmd;
}

}  // namespace kelvo::agent::cmd
