// kelvo-sim: creates and edits simulated Windows machines.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "tools/kelvo-sim/verbs.h"

#ifdef __SANITIZE_ADDRESS__
// A test run starts this program some thousands of times, mostly in other
// programs' tests that drive their machine, and the leak check at each exit
// was over a third of a start's CPU. It is off unless the environment asks
// for it (ASAN_OPTIONS=detect_leaks=1), as this program's own tests do; the
// machine's library it runs is leak-checked in the library's tests and in
// every program of the machine that uses it.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace kelvo::tools::sim {

void Print(const std::string& line) { std::cout << line << '\n'; }

namespace {

// Every verb but init works on a machine that exists: without this check a
// missing root reads as an empty machine (empty tables, a log that is never
// written) or fails on a lock file deep inside.
errs::Status machineThere(Env& env) {
  auto m = env.machine();
  std::error_code ec;
  if (std::filesystem::exists(m->File("machine.json"), ec)) return errs::Ok();
  return std::unexpected(
      errs::Plain(fmt::format("no machine at {} (make one with \"kelvo-sim init {}\")", m->Root(), m->Root())));
}

int run(int argc, char** argv) {
  CLI::App app{"kelvo-sim: creates and edits simulated Windows machines"};
  app.require_subcommand(1);
  std::string root;
  app.add_option("--root", root, "the machine's root (default: as the agent finds its machine)");

  VerbTable table;
  AddMachineVerbs(table);
  AddRegistryVerbs(table);
  AddServiceVerbs(table);
  AddServiceControlVerbs(table);
  AddClockVerbs(table);
  AddFaultVerbs(table);
  AddEventVerbs(table);
  AddEFIVerbs(table);
  AddStorageVerbs(table);
  AddVSSVerbs(table);
  AddCodeSignVerbs(table);
  AddHyperVVerbs(table);
  AddConsoleVerbs(table);
  AddProcessVerbs(table);
  AddInstallVerbs(table);

  Env env;
  env.machine = [&root] {
    return root.empty() ? winsim::Machine::Default() : std::make_shared<const winsim::Machine>(root);
  };
  errs::Status result;
  std::map<std::vector<std::string>, CLI::App*> groups;
  for (auto& verb : table) {
    CLI::App* parent = &app;
    std::vector<std::string> prefix;
    for (size_t i = 0; i + 1 < verb.path.size(); ++i) {
      prefix.push_back(verb.path[i]);
      auto it = groups.find(prefix);
      if (it == groups.end()) {
        CLI::App* g = parent->add_subcommand(verb.path[i], verb.path[i] + " verbs");
        g->require_subcommand(1);
        it = groups.emplace(prefix, g).first;
      }
      parent = it->second;
    }
    CLI::App* cmd = parent->add_subcommand(verb.path.back(), verb.help);
    auto runFn = verb.define(*cmd);
    // Signing works on host files of the build's authority, without a
    // machine; the busy program runs wherever it was installed.
    bool needsMachine = verb.path != std::vector<std::string>{"init"} && verb.path != std::vector<std::string>{"sign"} &&
                        verb.path != std::vector<std::string>{"process", "busy"};
    cmd->callback([&env, &result, runFn, needsMachine] {
      if (needsMachine) {
        if (result = machineThere(env); !result) return;
      }
      result = runFn(env);
    });
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (!result) {
    std::cerr << "kelvo-sim: " << result.error()->Text() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kelvo::tools::sim

int main(int argc, char** argv) {
  try {
    return kelvo::tools::sim::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kelvo-sim: " << e.what() << '\n';
    return 1;
  }
}
