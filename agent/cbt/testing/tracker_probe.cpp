// The service's tracker as a program of the simulated machine: made the way
// the service makes it (the installed library, the machine's device calls),
// it runs one operation and prints its result. Debug records go to standard
// error; so does an error, as "error TEXT" (then "code CODE" for each
// incremental code it carries), and the exit status is then 1 (2 for a
// command line it does not take).
//
//   kelvo-tracker-probe loaded|state|disable VOLUME
//   kelvo-tracker-probe prepare VOLUME BLOCKSIZE [SET]
//   kelvo-tracker-probe end VOLUME SET
//   kelvo-tracker-probe incremental VOLUME BASE TARGET
//
// VOLUME is a volume GUID path (\\?\Volume{GUID}\), as the service passes it;
// a drive as E:, E:\ or \\.\E: reaches the driver too, but once the
// change-file folder exists the deduplication check takes GUID paths only.
// SET is the tracker's own snapshot-set ID, a GUID that prepare and
// end share (default 42424242-...), not the shadow-copy set's; end prints
// the new tracking ID; incremental prints the ranges it leaves out as
// "OFFSET+LENGTH" in blocks, one a line, then "unchanged N".
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agent/blk/range.h"
#include "agent/cbt/tracker.h"
#include "common/errs/eof.h"
#include "common/errs/errors.h"
#include "common/slog/handler.h"

namespace {

namespace cbt = kelvo::agent::cbt;
namespace errs = kelvo::common::errs;

constexpr const char* kUsage =
    "usage: kelvo-tracker-probe loaded|state|disable VOLUME | prepare VOLUME BLOCKSIZE [SET] | end VOLUME SET | "
    "incremental VOLUME BASE TARGET\n"
    "  VOLUME  a volume GUID path (\\\\?\\Volume{GUID}\\), as the service passes it; a drive as E:, E:\\ or \\\\.\\E:\n"
    "          (not a bare E) reaches the driver too, but once the change-file folder exists the\n"
    "          tracker's deduplication check takes the GUID path only\n"
    "  SET     the tracker's snapshot-set ID: a GUID that prepare and end share (not the shadow-copy set's ID)\n"
    "  BASE, TARGET  tracking IDs that end printed\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "kelvo-tracker-probe: %s\n%s", why.c_str(), kUsage);
  return 2;
}

int failed(const errs::Err& e) {
  std::fprintf(stderr, "error %s\n", e->Text().c_str());
  return 1;
}

// A volume the tracker takes: a bare letter names no device.
bool volumeForm(const std::string& v) { return !(v.size() == 1 && std::isalpha(static_cast<unsigned char>(v[0]))); }

int run(const std::vector<std::string>& args) {
  namespace slog = kelvo::common::slog;
  if (args.empty()) return usage("no operation");
  const std::string& op = args[0];
  if (args.size() >= 2 && !volumeForm(args[1])) {
    return usage("VOLUME " + args[1] + ": name a drive as " + args[1] + ":");
  }
  auto sink = slog::NewJSONHandler(std::make_shared<slog::FileWriter>(stderr), {slog::LevelDebug, {}});
  auto tracker = cbt::NewKelvoCBT(slog::NewWithLogger(sink));
  if (args.size() == 2 && op == "loaded") {
    auto [loaded, err] = tracker->IsDriverLoaded(args[1]);
    std::printf("%s\n", loaded ? "true" : "false");
    return err ? failed(err) : 0;
  }
  if (args.size() == 2 && op == "state") {
    auto s = tracker->State(args[1]);
    if (!s) return failed(s.error());
    std::printf("%s\n", s->c_str());
    return 0;
  }
  if (args.size() == 2 && op == "disable") {
    auto s = tracker->Disable(args[1]);
    if (!s) return failed(s.error());
    std::printf("ok\n");
    return 0;
  }
  auto id = [](const std::string& text) -> std::optional<cbt::TrackingID> {
    auto t = cbt::NewTrackingID(text);
    if (!t) return std::nullopt;
    return *t;
  };
  if ((args.size() == 3 || args.size() == 4) && op == "prepare") {
    std::uint32_t blockSize = 0;
    auto [p, ec] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), blockSize);
    if (ec != std::errc() || p != args[2].data() + args[2].size()) {
      return usage("BLOCKSIZE " + args[2] + ": not a number");
    }
    std::string setText = args.size() == 4 ? args[3] : "42424242-4242-4242-4242-424242424242";
    auto set = id(setText);
    if (!set) return usage("SET " + setText + ": not a GUID");
    auto s = tracker->PrepareForSnapshot(args[1], cbt::SnapshotSetID(*set), blockSize);
    if (!s) return failed(s.error());
    std::printf("ok\n");
    return 0;
  }
  if (args.size() == 3 && op == "end") {
    auto set = id(args[2]);
    if (!set) return usage("SET " + args[2] + ": not a GUID");
    auto t = tracker->EndSnapshot(args[1], cbt::SnapshotSetID(*set), true);
    if (!t) return failed(t.error());
    std::printf("%s\n", t->String().c_str());
    return 0;
  }
  if (args.size() == 4 && op == "incremental") {
    auto base = id(args[2]), target = id(args[3]);
    if (!base) return usage("BASE " + args[2] + ": not a tracking ID");
    if (!target) return usage("TARGET " + args[3] + ": not a tracking ID");
    auto ranges = tracker->Incremental({}, args[1], *base, *target);
    if (!ranges) {
      int rc = failed(ranges.error());
      for (auto code : {cbt::ErrCodeVolumeNotTracking, cbt::ErrCodeVolumeMissingChangeFile}) {
        if (errs::HasCode(ranges.error(), code)) std::fprintf(stderr, "code %s\n", std::string(code).c_str());
      }
      return rc;
    }
    while (true) {
      auto r = ranges->Ranger->Next();
      if (!r) {
        if (!errs::Is(r.error(), errs::EndOfFile())) return failed(r.error());
        break;
      }
      std::printf("%llu+%llu\n", static_cast<unsigned long long>((*r)->Offset),
                  static_cast<unsigned long long>((*r)->Length));
    }
    std::printf("unchanged %llu\n", static_cast<unsigned long long>(ranges->UnchangedBlocks));
    return 0;
  }
  return usage("unknown operation or wrong number of arguments");
}

}  // namespace

int main(int argc, char** argv) {
  int rc = run(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(stdout);
  return rc;
}
