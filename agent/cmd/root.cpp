#include <iostream>

#include "agent/cmd/cmd.h"
#include "common/cli/logging.h"
#include "common/cli/scaffold.h"
#include "common/os/os.h"

namespace kelvo::agent::cmd {

std::unique_ptr<cli::Command> newRootCommand(const std::string& version) {
  auto root = std::make_unique<cli::Command>(std::string(appName), "A backup agent");
  root->SetVersion(version);
  root->AddStringFlag("config", "", cli::ConfigFile(appName), "config file");
  root->AddBoolFlag("debug", "d", false, "set log level to debug, alias to --log-level=DEBUG");
  root->AddCommand(newServeCommand());
  for (auto* make : {&newBackupCommand, &newInfoCommand, &newCheckinCommand, &newUnpairCommand, &newWatchcatCommand, &newCBTCommand, &newFeatureCommand,
                     &newDisksCommand, &newDisksImmediateCommand, &newAllDisksImmediateCommand}) {
    auto c = make();
    cli::DecorateClientCommand(*c, cli::ConfigDir(appName), cli::LibDir(appName), cli::ConnectAddress(appName));
    root->AddCommand(std::move(c));
  }
  // Works in its own process, with the client commands' flags and wrapping.
  auto hyperv = newHyperVCommand();
  cli::DecorateClientCommand(*hyperv, cli::ConfigDir(appName), cli::LibDir(appName), cli::ConnectAddress(appName));
  root->AddCommand(std::move(hyperv));
  root->AddCommand(newClearTrackingIDsCommand());
  return root;
}

int Execute(const std::string& version, const std::vector<std::string>& args) {
  // Before anything else, for every command, the help and the version alike.
  if (!common::os::IsSuperUser()) {
    std::cout << "This program must be run as administrator\n";
    std::cout.flush();
    return 1;
  }
  // Until a command sets up its own logging (and for the warnings of that
  // set-up), text lines on standard error.
  cli::InstallDefaultTextLogging();
  auto root = newRootCommand(version);
  auto st = root->Execute(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  if (st) return 0;
  if (auto ec = errs::As<const ExitCodeError>(st.error())) return ec->Code;
  return 1;
}

}  // namespace kelvo::agent::cmd
