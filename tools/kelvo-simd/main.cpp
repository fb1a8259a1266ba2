// kelvo-simd: the simulated kernel of one machine. kelvo-sim starts it
// (power on) and stops it (power off, crash); it alone opens the machine's
// disk images. Without --root it finds its machine as every program does.
// --frame-timeout-ms and --idle-timeout-ms shorten how long a silent client
// is kept (tests; the defaults are a minute each).
#include <signal.h>

#include <charconv>
#include <cstring>
#include <exception>
#include <iostream>
#include <string_view>

#include "common/util/memory.h"
#include "platform/simkernel/protocol.h"
#include "platform/simkernel/server.h"
#include "tools/kelvo-simd/ntfs.h"

namespace simkernel = kelvo::platform::simkernel;
namespace winsim = kelvo::platform::winsim;

namespace {

int usage() {
  std::cerr << "usage: kelvo-simd [--root DIR] [--frame-timeout-ms N] [--idle-timeout-ms N]\n";
  return 2;
}

int run(int argc, char** argv) {
  std::shared_ptr<const winsim::Machine> machine;
  simkernel::Server::Timeouts timeouts;
  for (int i = 1; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[i + 1];
    if (flag == "--root") {
      machine = std::make_shared<const winsim::Machine>(std::string(value));
      continue;
    }
    unsigned ms = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec != std::errc() || p != value.data() + value.size() || ms == 0 || ms > 3600000) return usage();
    if (flag == "--frame-timeout-ms") {
      timeouts.frame = std::chrono::milliseconds(ms);
    } else if (flag == "--idle-timeout-ms") {
      timeouts.idle = std::chrono::milliseconds(ms);
    } else {
      return usage();
    }
  }
  if (!machine) machine = winsim::Machine::Default();
  ::signal(SIGPIPE, SIG_IGN);
  auto kernel = std::make_shared<simkernel::Kernel>(machine);
  kernel->SetMounter(kelvo::tools::simd::ntfs::NewMounter());
  simkernel::Server server(kernel, simkernel::SocketPath(*machine));
  server.SetTimeouts(timeouts);
  // The kernel's lock first: a second daemon must not load the state the
  // running one owns.
  if (auto s = server.Listen(); !s) {
    std::cerr << "kelvo-simd: " << s.error()->Text() << '\n';
    return 1;
  }
  if (auto s = kernel->Boot(); !s) {
    std::cerr << "kelvo-simd: " << s.error()->Text() << '\n';
    return 1;
  }
  server.Serve();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kelvo::common::util::KeepFreedMemory();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kelvo-simd: " << e.what() << '\n';
    return 1;
  }
}
