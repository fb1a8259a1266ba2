// KelvoAgent: the agent service and the administrator's command line.
#include <string>
#include <vector>

#include "agent/cmd/cmd.h"
#include "agent/server/run.h"

namespace {
constexpr const char* version = "1.34.3";
}

int main(int argc, char** argv) {
  // First, before any thread exists, so that only the watcher takes it.
  kelvo::agent::server::PrepareInterrupts();
  return kelvo::agent::cmd::Execute(version, std::vector<std::string>(argv + 1, argv + argc));
}
