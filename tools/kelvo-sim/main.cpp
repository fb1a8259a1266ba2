// kelvo-sim: creates and edits simulated Windows machines.
#include <cstdio>
#include <iostream>
#include <map>

#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

void Print(const std::string& line) { std::cout << line << '\n'; }

namespace {

int run(int argc, char** argv) {
  CLI::App app{"kelvo-sim: creates and edits simulated Windows machines"};
  app.require_subcommand(1);
  std::string root;
  app.add_option("--root", root, "the machine's root (default: as the agent finds its machine)");

  VerbTable table;
  AddMachineVerbs(table);
  AddRegistryVerbs(table);
  AddServiceVerbs(table);
  AddFaultVerbs(table);
  AddEventVerbs(table);
  AddEFIVerbs(table);
  AddStorageVerbs(table);
  AddVSSVerbs(table);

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
    cmd->callback([&env, &result, runFn] { result = runFn(env); });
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
