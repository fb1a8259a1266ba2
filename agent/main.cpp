// KelvoAgent: the agent service and the administrator's command line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/cmd/cmd.h"
#include "agent/server/run.h"
#include "common/util/memory.h"

namespace {
constexpr const char* version = "1.34.3";
}

int main(int argc, char** argv) {
  // The backup's buffers (4 MiB batches, their encoded requests) are reused
  // from the allocator's free memory, not faulted in afresh for each batch.
  kelvo::common::util::KeepFreedMemory();
  // First, before any thread exists, so that only the watcher takes it.
  kelvo::agent::server::PrepareInterrupts();
  int code = kelvo::agent::cmd::Execute(version, std::vector<std::string>(argv + 1, argv + argc));
  // The process ends here as a whole, like every other exit of the service:
  // the output is flushed, and no static object is torn down under the
  // background threads that may still log (the interrupt watcher, timers,
  // the log shipper).
  std::fflush(nullptr);
  std::_Exit(code);
}
