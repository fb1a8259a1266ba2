// The service's tracker as a program of the simulated machine: made the way
// the service makes it (the installed library, the machine's device calls),
// it runs one operation and prints its result or error. Debug records go to
// standard error.
//
//   kelvo-tracker-probe loaded|state|disable VOLUME
//   kelvo-tracker-probe prepare VOLUME BLOCKSIZE
#include <cstdio>
#include <string>
#include <vector>

#include "agent/cbt/tracker.h"
#include "common/slog/handler.h"

int main(int argc, char** argv) {
  namespace cbt = kelvo::agent::cbt;
  namespace slog = kelvo::common::slog;
  auto sink = slog::NewJSONHandler(std::make_shared<slog::FileWriter>(stderr), {slog::LevelDebug, {}});
  auto tracker = cbt::NewKelvoCBT(slog::NewWithLogger(sink));
  std::vector<std::string> args(argv + 1, argv + argc);
  auto report = [](const kelvo::common::errs::Err& e) { std::printf("error %s\n", e->Text().c_str()); };
  if (args.size() == 2 && args[0] == "loaded") {
    auto [loaded, err] = tracker->IsDriverLoaded(args[1]);
    std::printf("%s\n", loaded ? "true" : "false");
    if (err) report(err);
    return 0;
  }
  if (args.size() == 2 && args[0] == "state") {
    auto s = tracker->State(args[1]);
    s ? (void)std::printf("%s\n", s->c_str()) : report(s.error());
    return 0;
  }
  if (args.size() == 2 && args[0] == "disable") {
    auto s = tracker->Disable(args[1]);
    s ? (void)std::printf("ok\n") : report(s.error());
    return 0;
  }
  if (args.size() == 3 && args[0] == "prepare") {
    cbt::SnapshotSetID set(*cbt::NewTrackingID("42424242-4242-4242-4242-424242424242"));
    auto s = tracker->PrepareForSnapshot(args[1], set, static_cast<std::uint32_t>(std::stoul(args[2])));
    s ? (void)std::printf("ok\n") : report(s.error());
    return 0;
  }
  std::fprintf(stderr, "usage: kelvo-tracker-probe loaded|state|disable VOLUME | prepare VOLUME BLOCKSIZE\n");
  return 2;
}
