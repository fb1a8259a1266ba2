// kelvo-simd: the simulated kernel of one machine. kelvo-sim starts it
// (power on) and stops it (power off, crash); it alone opens the machine's
// disk images. Without --root it finds its machine as every program does.
#include <signal.h>

#include <cstring>
#include <iostream>

#include "common/util/memory.h"
#include "platform/simkernel/protocol.h"
#include "platform/simkernel/server.h"
#include "tools/kelvo-simd/ntfs.h"

namespace simkernel = kelvo::platform::simkernel;
namespace winsim = kelvo::platform::winsim;

int main(int argc, char** argv) {
  kelvo::common::util::KeepFreedMemory();
  std::shared_ptr<const winsim::Machine> machine;
  if (argc == 3 && std::strcmp(argv[1], "--root") == 0) {
    machine = std::make_shared<const winsim::Machine>(argv[2]);
  } else if (argc == 1) {
    machine = winsim::Machine::Default();
  } else {
    std::cerr << "usage: kelvo-simd [--root DIR]\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto kernel = std::make_shared<simkernel::Kernel>(machine);
  kernel->SetMounter(kelvo::tools::simd::ntfs::NewMounter());
  if (auto s = kernel->Boot(); !s) {
    std::cerr << "kelvo-simd: " << s.error()->Text() << '\n';
    return 1;
  }
  simkernel::Server server(kernel, simkernel::SocketPath(*machine));
  if (auto s = server.Listen(); !s) {
    std::cerr << "kelvo-simd: " << s.error()->Text() << '\n';
    return 1;
  }
  server.Serve();
  return 0;
}
