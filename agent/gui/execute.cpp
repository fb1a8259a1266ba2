// The command tree of KelvoAgentGUI: one command, run.
#include <signal.h>

#include <iostream>

#include "agent/gui/gui.h"
#include "agent/gui/menu/desktop.h"
#include "common/cert/cert.h"
#include "common/cli/command.h"
#include "common/cli/logging.h"
#include "common/cli/scaffold.h"
#include "common/os/datafile.h"
#include "common/os/os.h"
#include "common/util/random.h"

namespace kelvo::agent::gui {

namespace api = common::api;
namespace cli = common::cli;

namespace {

// The tray's client: no key of its own; the service must present the
// agent's certificate, whose endpoint ID the public certificate file names.
struct trayClient {
  std::shared_ptr<api::Client> client;
  std::string serviceID;
};

errs::Result<trayClient> newTrayClient() {
  cli::Store& s = cli::GlobalStore();
  cli::MaybeSetDefaultCASetBasedOnEnvFlag();
  // Through the data folder's gate, as every reader of that folder: no link
  // is followed and a pipe in the file's place does not hold the tray.
  auto pem = common::os::ReadDataFile(s.GetString("cert-file"));
  if (!pem) return std::unexpected(errs::WrapMessage("client service is not provisioned", pem.error()));
  auto id = common::cert::CommonNameFromCert(*pem);
  if (!id) return std::unexpected(errs::WrapMessage("client service is not provisioned", id.error()));
  api::Config c;
  c.CASet = s.GetString("ca-set");
  c.CADirectory = s.GetString("ca-directory");
  c.Usage = common::util::RandomStringPrefix("cli_", api::CLIUsageLength);
  auto cl = api::NewUnauthenticatedClient(c);
  if (!cl) return std::unexpected(cl.error());
  return trayClient{std::shared_ptr<api::Client>(std::move(*cl)), *id};
}

// A context that ends on an interrupt or a termination signal (blocked for
// every thread in main, taken here).
sync::Context signalContext() {
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  sync::Go([cancel = cancel] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    if (::sigwait(&set, &sig) == 0) cancel();
  });
  return ctx;
}

std::unique_ptr<cli::Command> newRunCommand() {
  auto cmd = std::make_unique<cli::Command>("run", "Run GUI");
  cmd->SetArgs(cli::NoArgs());
  cmd->SetAction([](cli::Command& c, const std::vector<std::string>&) -> errs::Status {
    cli::BindFlags(c, {"cert-file", "ca-set", "ca-directory", "connect-address"});
    auto tc = newTrayClient();
    if (!tc) return std::unexpected(tc.error());
    std::string address = cli::GlobalStore().GetString("connect-address");
    auto& clock = common::os::MachineTime();
    auto m = std::make_shared<menu::Menu>(menu::NewSystray(clock), clock);
    GUI::Options o;
    o.menu = m;
    o.client = tc->client;
    o.serviceID = tc->serviceID;
    o.dialFn = [cl = tc->client, id = tc->serviceID, address] { return cl->Dial(id, address); };
    o.clock = &clock;
    o.signalCtx = signalContext();
    return GUI(std::move(o)).Run();
  });
  return cmd;
}

}  // namespace

int Execute(const std::string& version, const std::vector<std::string>& args) {
  // Until the run command sets up its logging: text lines on standard error.
  cli::InstallDefaultTextLogging();
  auto root = std::make_unique<cli::Command>(std::string(appNameGUI), "Backup agent GUI");
  root->SetVersion(version);
  root->AddStringFlag("config", "", cli::ConfigFile(appName), "config file");
  root->AddBoolFlag("debug", "d", false, "set log level to debug, alias to --log-level=DEBUG");
  auto run = newRunCommand();
  // The tray runs as the console user, who may open none of the service's
  // own files: by default it reads the copies of the certificate and the
  // CAs that the service publishes in its data folder's "public" folder
  // (as "endpoint.crt" and "trusted.d"). Files given explicitly are read
  // as given.
  const std::string published = common::os::Join({cli::ConfigDir(appName), "public"});
  cli::DecorateClientCommand(*run, published, published, cli::ConnectAddress(appName));
  root->AddCommand(std::move(run));
  auto st = root->Execute(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return st ? 0 : 1;
}

}  // namespace kelvo::agent::gui
