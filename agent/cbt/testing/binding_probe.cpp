// The service's binding as a program of the simulated machine: loads the
// library from the machine's program directory and prints what a call
// gave, with the library code found in the error chain.
//
//   kelvo-cbt-probe prepare VOLUME BLOCKSIZE CODE
//   kelvo-cbt-probe bitmap FILE...
//   kelvo-cbt-probe sysversion
#include <cstdio>
#include <string>
#include <vector>

#include "agent/cbt/library.h"
#include "agent/util/hresult.h"

int main(int argc, char** argv) {
  namespace cbt = kelvo::agent::cbt;
  auto lib = cbt::newKelvoCBTDLL(kelvo::common::slog::Logger());
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "prepare") {
    cbt::GUIDBytes set{};
    set.fill(0x42);
    auto s = lib->volumePrepareForSnapshot(args[1], set, static_cast<std::uint32_t>(std::stoul(args[2])));
    if (s) {
      std::printf("ok\n");
    } else {
      std::printf("error %s\nhas %s %s\n", s.error()->Text().c_str(), args[3].c_str(),
                  kelvo::agent::util::HasHRESULT(s.error(), std::stoul(args[3])) ? "true" : "false");
    }
    return 0;
  }
  if (args.size() >= 2 && args[0] == "bitmap") {
    auto bits = lib->changeFilesGetBitmap(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!bits) {
      std::printf("error %s\n", bits.error()->Text().c_str());
      return 0;
    }
    std::printf("size %zu bits", bits->size());
    for (std::size_t n = 0; n < bits->size() * 8; ++n) {
      if ((*bits)[n / 8] >> (n % 8) & 1) std::printf(" %zu", n);
    }
    std::printf("\n");
    return 0;
  }
  if (args.size() == 1 && args[0] == "sysversion") {
    auto v = lib->KelvoCBTSysFileVersion();
    std::printf("%s\n", v ? v->c_str() : ("error " + v.error()->Text()).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: kelvo-cbt-probe prepare VOLUME BLOCKSIZE CODE | bitmap FILE... | sysversion\n");
  return 2;
}
