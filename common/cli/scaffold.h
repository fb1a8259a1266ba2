// What every command of both programs shares: the data paths, the
// environment flag, the client and server flag sets, and the steps that run
// before a command's own action (configuration file, flag binding,
// environment, logging).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cli/command.h"
#include "common/cli/store.h"
#include "common/env/env.h"
#include "common/errs/errors.h"

namespace kelvo::common::cli {

// The platform of this agent: the log field "app_agent_type".
inline constexpr std::string_view AgentTypeWindows = "windows";

// The folder "kelvo" in the ProgramData folder, found once; "C:\ProgramData\"
// when the system cannot tell (logged as an error).
const std::string& VendorDir();
std::string ConfigDir(std::string_view app);
std::string LibDir(std::string_view app);
std::string ConfigFile(std::string_view app);
std::string DatabaseFile(std::string_view app);
std::string LogDir(std::string_view app);
std::string LogFile(std::string_view app);
std::string ListenUnix(std::string_view app);
std::string ConnectAddress(std::string_view app);

// The endpoints of the deployments (build-time settings).
std::string ProdCloudAddress();
std::string StageCloudAddress();
std::string ProdMurloAddress();
std::string StageMurloAddress();

// A flag's value from the command line (or its default), never the store.
std::string String(const Command& cmd, std::string_view name);
bool Bool(const Command& cmd, std::string_view name);

// Binds each key to the command's persistent flag of that name; a missing
// flag is a programming error.
void BindFlags(Command& cmd, const std::vector<std::string>& keys);

Command& AddEnvFlag(Command& cmd);
Command& AddLoggerFlags(Command& cmd, std::string level, std::string file, std::string rotate, std::string murlo);
Command& AddServerFlags(Command& cmd, const std::string& configDir, const std::string& libDir,
                        const std::string& logFile, const std::string& logRotate, const std::string& murlo);
// Makes cmd and all its subcommands client commands (see the .cpp).
Command& DecorateClientCommand(Command& cmd, const std::string& configDir, const std::string& libDir,
                               const std::string& connectAddress);

// The environment default of "ca-set" (and of "murlo").
void MaybeSetDefaultCASetBasedOnEnvFlag();
void MaybeSetDefaultMurloBasedOnEnvFlag();

// One step before a command's action: does its work and calls next, or
// returns an error that ends the command.
using Step = std::function<errs::Status(Command&, const std::vector<std::string>&, const Action& next)>;
Action Chain(std::vector<Step> steps, Action action);

// Told of a configuration file that another account could have written
// (os::ReadDataFile refused it), which is then not read.
using ConfigRefused = std::function<void(const std::string& path, const errs::Err& why)>;

// Reads the configuration file, when there is one, through the data
// folder's gate. One the gate refuses is ignored and left where it is: a
// command run by an administrator must use nothing (an address, a trust
// store, an identity) of another account's. refused, when given, is told;
// otherwise a one-line warning with the reason goes to standard error.
Step RunWithConfig(ConfigRefused refused = nullptr);
Step RunWithBindFlags(std::vector<std::string> keys);
Step RunWithEnvFlag();
Step RunWithBindAPIServerFlags();
// The service's logging from the store: the only one that writes a log file
// in the vendor folder (SetupLogger's service).
Step RunWithConfigFileLogger();
// A client command's logging from its flags.
Step RunWithFlagLogger();
// The action of a server command: configuration file (as RunWithConfig
// reads it), the keys, the environment, the API server keys, logging from
// the store, then action.
Action RunWithServer(Action action, std::vector<std::string> keys, ConfigRefused refused = nullptr);

}  // namespace kelvo::common::cli
