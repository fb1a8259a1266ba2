/*
 * Builds what surrounds a command's own action: default paths under the vendor folder, shared flag
 * sets, and steps chained in front of the action. At run time the steps load the configuration
 * file into the global store, bind flags to it, check the environment and set up logging; a step
 * that fails returns without calling the next. Server commands read these settings through the
 * store, so a step must follow those that fill the keys it uses.
 */
#include "common/cli/scaffold.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "common/cli/logging.h"
#include "common/fs/fs.h"
#include "common/os/datafile.h"
#include "common/os/os.h"
#include "common/slog/slog.h"

namespace kelvo::common::cli {

namespace {

constexpr std::string_view kVendor = "kelvo";

}  // namespace

const std::string& VendorDir() { return os::DataVendorFolder(); }

std::string ConfigDir(std::string_view app) { return os::Join({VendorDir(), app}); }
std::string LibDir(std::string_view app) { return ConfigDir(app); }
std::string ConfigFile(std::string_view app) { return os::Join({ConfigDir(app), std::string(app) + ".yml"}); }
std::string DatabaseFile(std::string_view app) { return os::Join({ConfigDir(app), std::string(app) + ".db"}); }
std::string LogDir(std::string_view app) { return os::Join({ConfigDir(app), "logs"}); }
std::string LogFile(std::string_view app) { return os::Join({LogDir(app), std::string(app) + ".log"}); }
std::string ListenUnix(std::string_view app) {
  // For app "demo" this gives \\.\pipe\ProtectedPrefix\Administrators\kelvo\demo.sock. Windows
  // lets only administrators create pipes under that prefix, so an ordinary account cannot take
  // the name first.
  return fmt::format("\\\\.\\pipe\\ProtectedPrefix\\Administrators\\{}\\{}.sock", kVendor, app);
}
std::string ConnectAddress(std::string_view app) { return ListenUnix(app); }

std::string String(const Command& cmd, std::string_view name) {
  const Flag* f = cmd.LookupFlag(name);
  if (!f) {
    // A missing flag is a mistake in the program, not in the user's input, so the process stops
    // rather than going on with an invented value.
    std::cerr << "flag " << name << " does not exist on " << cmd.CommandPath() << "\n";
    std::abort();
  }
  return f->String();
}

bool Bool(const Command& cmd, std::string_view name) {
  const Flag* f = cmd.LookupFlag(name);
  if (!f) {
    std::cerr << "flag " << name << " does not exist on " << cmd.CommandPath() << "\n";
    std::abort();
  }
  return f->Bool();
}

// The store keeps the pointer and reads the flag at each lookup, so cmd must live as long as the
// store is asked for these keys.
void BindFlags(Command& cmd, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    const Flag* f = cmd.LookupFlag(key);
    if (!f) {
      std::cerr << "flag " << key << " does not exist on " << cmd.CommandPath() << "\n";
      std::abort();
    }
    GlobalStore().BindFlag(key, f);
  }
}

Command& AddEnvFlag(Command& cmd) {
  cmd.AddStringFlag("env", "E", "prod", "environment to override certain defaults (prod, stage, dev)");
  return cmd;
}

Command& AddLoggerFlags(Command& cmd, std::string level, std::string file, std::string rotate, std::string murlo) {
  cmd.AddStringFlag("log-level", "", std::move(level), "log level, one of debug, info, warn, error, or off");
  cmd.AddStringFlag("log-file", "", std::move(file), "log file, defaults to stdout");
  cmd.AddStringFlag("log-rotate", "", std::move(rotate), "log rotate policy, e.g. '7x500M' or empty to turn off");
  cmd.AddStringFlag("murlo", "", std::move(murlo), "address of the murlo server");
  return cmd;
}

namespace {

void addAPIFlags(Command& cmd, const std::string& configDir, const std::string& libDir) {
  cmd.AddStringFlag("cert-file", "", os::Join({configDir, "endpoint.crt"}),
                    "certificate file used as endpoint identity, and for API");
  cmd.AddStringFlag("key-file", "", os::Join({configDir, "endpoint.key"}),
                    "private key file used as endpoint identity, and for API");
  cmd.AddStringFlag("ca-set", "", "prod", "embedded set of CA certificates to load");
  cmd.AddStringFlag("ca-directory", "", os::Join({libDir, "trusted.d"}), "CA certificates used as trust store for API");
}

}  // namespace

Command& AddServerFlags(Command& cmd, const std::string& configDir, const std::string& libDir,
                        const std::string& logFile, const std::string& logRotate, const std::string& murlo) {
  AddEnvFlag(cmd);
  addAPIFlags(cmd, configDir, libDir);
  return AddLoggerFlags(cmd, "debug", logFile, logRotate, murlo);
}

// Subcommands first, in the order of their names; each gets the client flag
// set and prints its errors without the usage; an action runs behind the
// flag logger, the configuration file and the environment. Logging comes
// from the command line alone: the file may change the environment and the
// pipe-client keys, never a client command's logging.
Command& DecorateClientCommand(Command& cmd, const std::string& configDir, const std::string& libDir,
                               const std::string& connectAddress) {
  std::vector<Command*> subs;
  // Borrowed pointers are sorted, so cmd's own list keeps its order.
  for (const auto& c : cmd.Commands()) subs.push_back(c.get());
  std::sort(subs.begin(), subs.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  for (Command* c : subs) DecorateClientCommand(*c, configDir, libDir, connectAddress);
  cmd.SetSilenceUsage(true);
  // A command that only groups subcommands has no action to wrap, but still gets the flags below.
  if (cmd.Runnable()) {
    cmd.SetAction(Chain({RunWithFlagLogger(), RunWithConfig(), RunWithEnvFlag()}, cmd.GetAction()));
  }
  AddEnvFlag(cmd);
  addAPIFlags(cmd, configDir, libDir);
  cmd.AddStringFlag("connect-address", "", connectAddress, "connect to this address");
  AddLoggerFlags(cmd, "off", "", "", "");
  return cmd;
}

void MaybeSetDefaultCASetBasedOnEnvFlag() {
  Store& s = GlobalStore();
  // The flag's own default "prod" does not count as set. With env=stage and no ca-set given, the
  // run-time default "stage" therefore wins over it; a ca-set from the command line or the file is
  // left alone.
  if (!s.IsSet("env") || s.IsSet("ca-set")) return;
  auto e = env::ParseEnv(s.GetString("env"));
  if (!e) {
    slog::Warn("Failed to parse environment flag", e.error());
    return;
  }
  s.SetDefault("ca-set", e->String());
}

void MaybeSetDefaultMurloBasedOnEnvFlag() {
  Store& s = GlobalStore();
  // An empty murlo stays empty: choosing an environment does not by itself supply an address.
  // GetString sees the flag's default only once the flag is bound, so BindFlags has to run first.
  if (!s.IsSet("env") || s.IsSet("murlo") || s.GetString("murlo").empty()) return;
  auto e = env::ParseEnv(s.GetString("env"));
  if (!e) {
    slog::Warn("Failed to parse environment flag", e.error());
    return;
  }
  if (e->String() == "prod") s.SetDefault("murlo", ProdMurloAddress());
  if (e->String() == "stage") s.SetDefault("murlo", StageMurloAddress());
  // An empty run-time default still beats the flag's own, so dev ends up with no address even when
  // the flag was declared with one.
  if (e->String() == "dev") s.SetDefault("murlo", "");
}

Action Chain(std::vector<Step> steps, Action action) {
  Action next = std::move(action);
  // Wraps from the last step to the first, so that the steps run in the order listed: for {A, B}
  // the action is wrapped by B, then by A, and a call goes A, B, action. Each closure copies its
  // step and successor, so it does not depend on the vector after the return.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    next = [step = *it, next](Command& cmd, const std::vector<std::string>& args) { return step(cmd, args, next); };
  }
  return next;
}

Step RunWithConfig(ConfigRefused refused) {
  return [refused = std::move(refused)](Command& cmd, const std::vector<std::string>& args,
                                        const Action& next) -> errs::Status {
    // Taken from the command line, as the file cannot name itself. The command must have a
    // "config" flag, which none of the flag helpers here adds; String aborts without it.
    std::string path = String(cmd, "config");
    if (auto st = GlobalStore().ReadFile(path); !st) {
      if (os::IsUntrusted(st.error())) {
        if (refused) {
          refused(path, st.error());
        } else {
          // One line for the administrator at the terminal: the reason,
          // without the fields and the stack that a log record carries.
          std::cerr << fmt::format("Warning: ignoring configuration file {}, it may have been written by another "
                                   "account: {}\n",
                                   path, ErrorText(st.error()));
        }
      } else if (!fs::IsNotExist(st.error())) {
        // A missing file is normal and passes silently. Other failures, such as broken YAML, end
        // the command before its action runs.
        return st;
      }
    }
    return next(cmd, args);
  };
}

Step RunWithBindFlags(std::vector<std::string> keys) {
  return [keys = std::move(keys)](Command& cmd, const std::vector<std::string>& args, const Action& next) {
    BindFlags(cmd, keys);
    return next(cmd, args);
  };
}

Step RunWithEnvFlag() {
  return [](Command& cmd, const std::vector<std::string>& args, const Action& next) -> errs::Status {
    BindFlags(cmd, {"env"});
    // Checks the store's value, so a bad env in the file stops the command as one on the command
    // line does.
    if (auto e = env::ParseEnv(GlobalStore().GetString("env")); !e) return std::unexpected(e.error());
    return next(cmd, args);
  };
}

Step RunWithBindAPIServerFlags() {
  return [](Command& cmd, const std::vector<std::string>& args, const Action& next) {
    BindFlags(cmd, {"cert-file", "key-file", "ca-set", "ca-directory"});
    MaybeSetDefaultCASetBasedOnEnvFlag();
    return next(cmd, args);
  };
}

Step RunWithConfigFileLogger() {
  return [](Command& cmd, const std::vector<std::string>& args, const Action& next) {
    BindFlags(cmd, {"log-level", "log-file", "log-rotate", "murlo"});
    MaybeSetDefaultMurloBasedOnEnvFlag();
    Store& s = GlobalStore();
    // The debug flag on the command line beats any log-level, also one from the file.
    std::string level = Bool(cmd, "debug") ? "debug" : s.GetString("log-level");
    SetupLogger(level, s.GetString("log-file"), s.GetString("log-rotate"), s.GetString("murlo"), {.service = true});
    return next(cmd, args);
  };
}

Step RunWithFlagLogger() {
  return [](Command& cmd, const std::vector<std::string>& args, const Action& next) {
    std::string level = Bool(cmd, "debug") ? "debug" : String(cmd, "log-level");
    SetupLogger(level, String(cmd, "log-file"), String(cmd, "log-rotate"), String(cmd, "murlo"));
    return next(cmd, args);
  };
}

Action RunWithServer(Action action, std::vector<std::string> keys, ConfigRefused refused) {
  // The file comes first because env, the CA set and the log keys may come from it; logging comes
  // last because it reads settings that the earlier steps fill in.
  return Chain({RunWithConfig(std::move(refused)), RunWithBindFlags(std::move(keys)), RunWithEnvFlag(), RunWithBindAPIServerFlags(),
                RunWithConfigFileLogger()},
               std::move(action));
}

}  // namespace kelvo::common::cli
