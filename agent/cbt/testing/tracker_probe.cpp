// The service's tracker as a program of the simulated machine: made the way
// the service makes it (the installed library, the machine's device calls),
// it runs one operation and prints its result or error. Debug records go to
// standard error.
//
//   kelvo-tracker-probe loaded|state|disable VOLUME
//   kelvo-tracker-probe prepare VOLUME BLOCKSIZE [SET]
//   kelvo-tracker-probe end VOLUME SET
//   kelvo-tracker-probe incremental VOLUME BASE TARGET
//
// SET is the snapshot set's GUID (default 42424242-...); end prints the new
// tracking ID; incremental prints the ranges it leaves out as
// "OFFSET+LENGTH" in blocks, one a line, then "unchanged N", or its error
// and the incremental codes the error carries.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/blk/range.h"
#include "agent/cbt/tracker.h"
#include "common/errs/eof.h"
#include "common/errs/errors.h"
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
  auto setOf = [](const std::string& text) { return cbt::SnapshotSetID(*cbt::NewTrackingID(text)); };
  if ((args.size() == 3 || args.size() == 4) && args[0] == "prepare") {
    cbt::SnapshotSetID set = setOf(args.size() == 4 ? args[3] : "42424242-4242-4242-4242-424242424242");
    auto s = tracker->PrepareForSnapshot(args[1], set, static_cast<std::uint32_t>(std::stoul(args[2])));
    s ? (void)std::printf("ok\n") : report(s.error());
    return 0;
  }
  if (args.size() == 3 && args[0] == "end") {
    auto id = tracker->EndSnapshot(args[1], setOf(args[2]), true);
    id ? (void)std::printf("%s\n", id->String().c_str()) : report(id.error());
    return 0;
  }
  if (args.size() == 4 && args[0] == "incremental") {
    auto base = cbt::NewTrackingID(args[2]), target = cbt::NewTrackingID(args[3]);
    if (!base || !target) return 2;
    auto ranges = tracker->Incremental({}, args[1], *base, *target);
    if (!ranges) {
      report(ranges.error());
      for (auto code : {cbt::ErrCodeVolumeNotTracking, cbt::ErrCodeVolumeMissingChangeFile}) {
        if (kelvo::common::errs::HasCode(ranges.error(), code)) std::printf("code %s\n", std::string(code).c_str());
      }
      return 0;
    }
    while (true) {
      auto r = ranges->Ranger->Next();
      if (!r) {
        if (!kelvo::common::errs::Is(r.error(), kelvo::common::errs::EndOfFile())) report(r.error());
        break;
      }
      std::printf("%llu+%llu\n", static_cast<unsigned long long>((*r)->Offset),
                  static_cast<unsigned long long>((*r)->Length));
    }
    std::printf("unchanged %llu\n", static_cast<unsigned long long>(ranges->UnchangedBlocks));
    return 0;
  }
  std::fprintf(stderr,
               "usage: kelvo-tracker-probe loaded|state|disable VOLUME | prepare VOLUME BLOCKSIZE [SET] | "
               "end VOLUME SET | incremental VOLUME BASE TARGET\n");
  return 2;
}
