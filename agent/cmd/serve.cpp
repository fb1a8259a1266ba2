#include <sys/stat.h>

#include <iostream>

#include <fmt/format.h>

#include "agent/cmd/cmd.h"
#include "agent/pair/csr.h"
#include "agent/server/config/config.h"
#include "agent/server/enrol.h"
#include "agent/server/run.h"
#include "common/capability/capability.h"
#include "common/cli/logging.h"
#include "common/cli/scaffold.h"
#include "common/fs/fs.h"
#include "common/os/datafolder.h"
#include "common/os/os.h"
#include "common/slog/slog.h"

namespace kelvo::agent::cmd {

namespace capability = common::capability;
namespace config = server::config;
namespace env = common::env;

namespace {

constexpr std::string_view serviceName = "kelvoagent";
constexpr std::string_view defaultVSSProviderID = "{b5946137-7b9f-4925-af80-51abd60b20d5}";
constexpr std::string_view defaultServerLogRotate = "10x100M";
constexpr std::string_view defaultVerifyAddress = "192.168.124.1:443";

// The keys serve reads through the store besides the server flag set.
const std::vector<std::string> bindFlagsServeCmd = {
    "listen-unix", "listen-profile-http", "cloud-address", "database-file",   "compression",
    "verify",      "verify-address",      "verify-methods", "vss-provider-id", "capabilities"};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
  return s;
}

// The text of "capabilities", else the older file key "features".
std::string resolveCapabilityOverrides() {
  std::string c = cli::GlobalStore().GetString("capabilities");
  return c.empty() ? cli::GlobalStore().GetString("features") : c;
}

errs::Result<std::shared_ptr<config::GUIConfig>> buildGUIConfig(const std::string& cloudAddress,
                                                                 const std::string& version) {
  auto exe = common::os::Executable();
  if (!exe) return std::unexpected(errs::WrapMessage("error getting executable path", exe.error()));
  size_t slash = exe->find_last_of("\\/");
  std::string dir = slash == std::string::npos ? "." : exe->substr(0, slash);
  auto g = std::make_shared<config::GUIConfig>();
  g->CloudAddress = cloudAddress;
  g->ExecutablePath = common::os::Join({dir, "KelvoAgentGUI.exe"});
  g->ConfigDir = cli::ConfigDir(appName);
  g->LogFile = common::os::Join({cli::LogDir(appName), std::string(appNameGUI) + ".log"});
  g->LogLevel = "info";
  g->Version = version;
  return g;
}

void setupGlobalLogAndErrorFields(const config::Config& cfg) {
  // Read once the data folder is secured, through its gate.
  std::string agentID = cli::CertificateName(cfg.CertFile);
  cli::SetGlobalFields(std::string(appName), cfg.Version, cfg.CertFile,
                       {"agent_id", agentID, "app_agent_type", std::string(cli::AgentTypeWindows)});
}

// A file of the data folder that the serve command did not take as the
// agent's before its logging was set up; logged once it is.
struct refusal {
  std::string msg;
  pair::Untrusted file;
};
using Refusals = std::shared_ptr<std::vector<refusal>>;

// The data folder holds the configuration file and the CA directory, and
// every account may make a folder in ProgramData: the vendor and the data
// folder are made the service's (whatever else lies at their names set
// aside whole) before anything in them is read, and the CA certificates
// that another account could have written are set aside before any
// connection, the log shipper's included, builds its trust from them. The
// process makes everything it writes its account's alone from here on
// (umask 077); what an administrator placed there (the configuration, the
// pair code) is narrowed to it too, so that no other account may open, and
// so lock, those files.
cli::Step secureDataFolder(Refusals refusals) {
  return [refusals](cli::Command& cmd, const std::vector<std::string>& args, const cli::Action& next) -> errs::Status {
    ::umask(077);
    const std::string dir = cli::ConfigDir(appName);
    auto failed = [&dir](const errs::Err& err) {
      return std::unexpected(errs::WrapMessage("failed to secure data folder", err, "path", dir));
    };
    common::os::SetAsides folders;
    auto data = common::os::Folder::MakeService(dir, &folders);
    for (auto& f : folders) {
      refusals->push_back({"Folder may have been made by another account, setting it aside", {f.path, f.reason, f.as}});
    }
    if (!data) return failed(data.error());
    const auto [configDir, configName] = common::os::FolderAndName(cli::String(cmd, "config"));
    for (const std::string_view name : {std::string_view(configName), server::pairCodeFileName}) {
      if (name == configName && common::os::Join({configDir}) != common::os::Join({dir})) continue;
      if (auto h = data->Open(name, common::os::ItemOpen::Read)) (void)data->Narrow(*h, name);
    }
    auto aside = pair::SetAsideUntrustedCACerts(*data);
    if (!aside) return failed(aside.error());
    for (auto& f : *aside) {
      refusals->push_back({f.path.ends_with(".crt") ? "CA certificate may have been written by another account, setting it aside"
                                                    : "CA directory may have been made by another account, setting it aside",
                           std::move(f)});
    }
    return next(cmd, args);
  };
}

// A configuration file that another account could have written is not
// read: it could point the service at another cloud or trust store. It is
// left in place for an administrator to look at.
cli::ConfigRefused configRefused(Refusals refusals) {
  return [refusals](const std::string& path, const errs::Err& why) {
    refusals->push_back({"Configuration file may have been written by another account, ignoring it", {path, why}});
  };
}

errs::Status execServe(cli::Command& cmd, const std::vector<std::string>&, const std::vector<refusal>& refusals) {
  for (const auto& r : refusals) {
    auto log = common::slog::With("tag", "server");
    if (r.file.setAsideAs.empty()) {
      log.Warn(r.msg, r.file.reason, "file", r.file.path);
    } else {
      log.Warn(r.msg, r.file.reason, "file", r.file.path, "set_aside_as", r.file.setAsideAs);
    }
  }
  cli::Store& s = cli::GlobalStore();
  auto e = env::ParseEnv(s.GetString("env"));
  if (!e) return std::unexpected(e.error());
  if (e->String() == "stage") s.SetDefault("cloud-address", cli::StageCloudAddress());
  if (e->String() == "dev") s.SetDefault("cloud-address", "");

  bool asService = cli::Bool(cmd, "service");
  bool noGUI = cli::Bool(cmd, "no-gui");

  auto caps = capability::ParseOverrides(capability::DefaultAgentCapabilities(), resolveCapabilityOverrides());
  if (!caps) return std::unexpected(caps.error());

  auto cfg = std::make_shared<config::Config>();
  cfg->ListenUnix = s.GetString("listen-unix");
  cfg->ListenProfileHTTP = s.GetString("listen-profile-http");
  cfg->CertFile = s.GetString("cert-file");
  cfg->KeyFile = s.GetString("key-file");
  cfg->CASet = s.GetString("ca-set");
  cfg->CADirectory = s.GetString("ca-directory");
  cfg->CloudAddress = s.GetString("cloud-address");
  cfg->DatabaseFile = s.GetString("database-file");
  cfg->Compression = s.GetString("compression");
  cfg->Verify = s.GetBool("verify");
  cfg->VerifyAddress = s.GetString("verify-address");
  cfg->VerifyMethods = s.GetStringList("verify-methods");
  cfg->VSSProviderID = s.GetString("vss-provider-id");

  struct check {
    bool bad;
    const char* text;
  };
  for (const check& c : {check{cfg->ListenUnix.empty(), "gRPC Unix listen address not specified"},
                         check{cfg->CertFile.empty(), "certificate file not specified"},
                         check{cfg->KeyFile.empty(), "key file not specified"},
                         check{cfg->CADirectory.empty(), "ca directory not specified"},
                         check{cfg->CloudAddress.empty(), "cloud address not specified"},
                         check{cfg->DatabaseFile.empty(), "database file not specified"},
                         check{cfg->Verify && cfg->VerifyMethods.empty(),
                               "when verify mode is enabled, verify-methods must be non-empty"}}) {
    if (c.bad) return std::unexpected(errs::New(c.text));
  }
  if (cfg->Verify) {
    const auto& all = config::AllVerifyMethods();
    for (const auto& m : cfg->VerifyMethods) {
      if (std::find(all.begin(), all.end(), m) == all.end()) {
        return std::unexpected(errs::New("invalid verify method", "verify_method", m));
      }
    }
  }

  const std::string& version = cmd.Root().Version();
  auto gui = buildGUIConfig(cfg->CloudAddress, version);
  if (!gui) return std::unexpected(gui.error());
  cfg->GUIEnabled = !noGUI;
  cfg->GUI = *gui;
  cfg->Capabilities = *caps;
  cfg->Env = *e;
  cfg->Version = version;
  cfg->ConfigDir = cli::ConfigDir(appName);

  setupGlobalLogAndErrorFields(*cfg);

  std::string logFile = s.GetString("log-file");
  if (!logFile.empty()) {
    std::cerr << fmt::format("Starting agent server [{}], listening on {}[unix]\n", e->String(), cfg->ListenUnix);
    std::cerr << fmt::format("Logs will be written to {}, log level is {}\n", logFile, s.GetString("log-level"));
    std::cerr.flush();
  }

  // A failed run whose shutdown outlasts the forced exit still shows its
  // error, as the command tree would on its way out.
  server::ReportFailureOnForcedExit([&cmd](const errs::Err& err) {
    cmd.ShowError(err, std::cerr);
    std::cerr.flush();
  });
  errs::Status st = asService ? server::RunService(std::string(serviceName), cfg)
                              : server::Run(common::sync::Context::Background(), cfg);
  // The run is over: whatever comes now is the process's normal end.
  server::DisarmForcedExits();
  return st;
}

}  // namespace

std::unique_ptr<cli::Command> newServeCommand() {
  auto cmd = std::make_unique<cli::Command>("serve", "Run agent");
  cmd->SetArgs(cli::NoArgs());
  std::string dataDir = cli::ConfigDir(appName);
  cmd->AddBoolFlag("service", "", false, "run server as a Windows service");
  cmd->AddBoolFlag("no-gui", "", false, "do not spawn a GUI process");
  cmd->AddStringFlag("listen-unix", "L", cli::ListenUnix(appName), "Unix socket listen path for gRPC server");
  cmd->AddStringFlag("listen-profile-http", "", "", "optional TCP listen address to profiling");
  cmd->AddStringFlag("cloud-address", "", cli::ProdCloudAddress(), "cloud server host:port");
  cmd->AddStringFlag("database-file", "", cli::DatabaseFile(appName), "database file used to persist state and config");
  cmd->AddStringFlag("compression", "", "",
                     "compression algorithm to use for backup data requests (empty string for no compression)");
  cmd->AddBoolFlag("verify", "", false, "enables verify mode");
  cmd->AddStringFlag("verify-address", "", std::string(defaultVerifyAddress), "sets the device address for verify mode");
  cmd->AddStringListFlag("verify-methods", "", config::DefaultVerifyMethods(),
                         fmt::format("list of verification methods, values: {}", joined(config::AllVerifyMethods())));
  cmd->AddStringFlag("vss-provider-id", "", std::string(defaultVSSProviderID), "VSS provider ID");
  cmd->AddStringFlag("capabilities", "C", "",
                     fmt::format("capabilities to enable/disable (default \"{}\")",
                                 joined(capability::DefaultAgentCapabilities().Strings())));
  cli::AddServerFlags(*cmd, dataDir, cli::LibDir(appName), cli::LogFile(appName), std::string(defaultServerLogRotate),
                      cli::ProdMurloAddress());
  auto refusals = std::make_shared<std::vector<refusal>>();
  auto serve = [refusals](cli::Command& c, const std::vector<std::string>& args) {
    return execServe(c, args, *refusals);
  };
  cmd->SetAction(cli::Chain({secureDataFolder(refusals)},
                            cli::RunWithServer(std::move(serve), bindFlagsServeCmd, configRefused(refusals))));
  return cmd;
}

}  // namespace kelvo::agent::cmd
