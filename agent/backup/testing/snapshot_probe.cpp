// A program of a simulated machine for the snapshot stage's machine test:
// one backup of C: (incremental) and E: (full) with the service's own
// parts (the shadow-copy set maker, the change tracker through the
// installed library), stages 5 and 7, then finalization. While the set is
// open (where stage 8 would run) and after finalization it asks kelvo-sim,
// beside it in its folder, for the machine's shadow copies. Prints one JSON
// object as its last line.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/backup/stages.h"
#include "agent/backup/testing/fake_client.h"
#include "agent/cbt/tracker.h"
#include "agent/db/db.h"
#include "agent/platform/windows/vss/snapshot_set.h"
#include "agent/snap/maker.h"
#include "agent/snap/tracker.h"
#include "agent/util/wrimeta.h"
#include "common/command/command.h"
#include "common/disk/device/device.h"
#include "common/event/event.h"
#include "common/slog/handler.h"
#include "common/task/service.h"
#include "common/util/clock.h"

namespace backup = kelvo::agent::backup;
namespace cbk = kelvo::common::backup;
namespace device = kelvo::common::disk::device;
namespace errs = kelvo::common::errs;
namespace id = kelvo::common::id;
namespace slog = kelvo::common::slog;
namespace types = kelvo::common::disk::types;
namespace vss = kelvo::agent::platform::windows::vss;
using nlohmann::json;

namespace {

// The system clock whose sleeps return at once: the shadow-copy set's own
// waits between its tries take no time.
class noSleepClock final : public kelvo::common::util::TimeProvider {
 public:
  // Events and tickers still run in real time; a wait built on At or Tick keeps its full length,
  // and only Sleep is cut out.
  kelvo::common::sync::EventRef At(kelvo::common::util::TimePoint t) override {
    return kelvo::common::util::SystemTime().At(t);
  }
  kelvo::common::util::TimePoint Now() override { return kelvo::common::util::SystemTime().Now(); }
  void Sleep(kelvo::common::util::Duration) override {}
  std::shared_ptr<kelvo::common::util::Ticker> Tick(kelvo::common::util::Duration d) override {
    return kelvo::common::util::SystemTime().Tick(d);
  }
};

// Keeps the output readable as JSON when a step fails, and returns 1 so that main can write
// "return fail(...)". A null error leaves nothing after the colon.
int fail(const std::string& what, const errs::Err& err) {
  std::printf("%s\n", json{{"error", what + ": " + (err ? err->Text() : "")}}.dump().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage exits with 2 and prints no JSON; 1 is a step reported through fail, and 0 a run
  // that got to its JSON result.
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: backup-snapshot-probe <db> <guid C> <guid E> [--expect-failure]\n");
    return 2;
  }
  const bool expectFailure = argc == 5;
  // The simulator is found through the folder part of argv[0]: "/opt/t/probe" gives
  // "/opt/t/kelvo-sim", while a bare program name gives just "kelvo-sim".
  const std::string sim = (std::filesystem::path(argv[0]).parent_path() / "kelvo-sim").string();
  // Log records go to a string in memory, which keeps them off standard output, where the JSON
  // line is expected.
  auto logger = slog::NewWithLogger(slog::NewJSONHandler(std::make_shared<slog::StringWriter>(), {slog::LevelDebug}));
  auto opened = kelvo::agent::db::DB::New(argv[1], kelvo::common::event::NewBus());
  if (!opened) return fail("db", opened.error());
  auto& db = *opened;
  auto devices = device::Default();
  auto runner = kelvo::common::command::NewRunner();
  // A failed run of the simulator gives JSON null, and output that does not parse gives a
  // discarded value instead of an exception, so the probe goes on to its other checks.
  auto listCopies = [&]() -> json {
    auto out = runner->RunWithOutput(sim, {"vss", "list"});
    return out ? json::parse(out.output, nullptr, false) : json();
  };

  cbk::VolumesAndDisks vd;
  cbk::DiskInfoWithID disk;
  disk.DiskInfo = std::make_shared<types::DiskInfo>();
  // Stage 7 adds one logical block to the total of an NTFS volume that has this disk as its
  // primary one, here 512 bytes.
  disk.DiskInfo->LogicalBlockSize = 512;
  disk.DiskID = id::DiskID("disk_aaaaaaaaaaa1");
  vd.Disks.push_back(disk);
  const std::vector<std::pair<std::string, std::string>> letters = {{"C", argv[2]}, {"E", argv[3]}};
  for (const auto& [letter, guid] : letters) {
    auto space = devices->GetDiskFreeSpaceW(letter + ":\\");
    if (!space) return fail("free space", space.error());
    cbk::VolumeInfoWithID vi;
    vi.VolumeInfo = std::make_shared<types::VolumeInfo>();
    vi.VolumeInfo->RootPath = letter + ":\\";
    vi.VolumeInfo->GUID = guid;
    vi.VolumeInfo->FileSystem = types::FileSystem("NTFS");
    // The system reports space in clusters. With 512-byte sectors and 8 sectors to a cluster the
    // block is 4096 bytes, so 1000 clusters become a size of 4096000 bytes.
    vi.VolumeInfo->BytesPerSector = space->bytesPerSector;
    vi.VolumeInfo->SectorsPerBlock = space->sectorsPerCluster;
    vi.VolumeInfo->BlockSize = space->bytesPerSector * space->sectorsPerCluster;
    vi.VolumeInfo->Size = space->totalClusters * vi.VolumeInfo->BlockSize;
    vi.VolumeInfo->FreeSize = space->freeClusters * vi.VolumeInfo->BlockSize;
    vi.VolumeID = id::VolumeID(letter == "C" ? "v_cccccccccccc" : "v_eeeeeeeeeeee");
    vi.DiskID = disk.DiskID;
    // The volume is stored under the same GUID by which its tracking information is looked up at
    // the end.
    if (auto st = db->AddVolume(vi.VolumeID, guid, letter + ":", vi->Size); !st) return fail("add volume", st.error());
    vd.Volumes.push_back(vi);
  }

  // The environment, the maker and the backup take plain pointers to objects declared before them.
  // Keep this order of declaration: locals are destroyed in reverse, so the backup goes before
  // what it points to.
  noSleepClock clock;
  vss::Environment env;
  env.clock = &clock;
  kelvo::agent::snap::VSSSnapshotSetMaker maker(db.get(), std::string(vss::msShadowCopyProvider), env);
  auto tracker = kelvo::agent::cbt::NewKelvoCBT(logger);
  kelvo::agent::snap::CBTSnapshotTracker snapshotTracker(tracker);
  auto wrimeta = kelvo::agent::util::NewWrimeta(logger);
  backup::SnapshotParts parts;
  parts.snapshotTracker = &snapshotTracker;
  parts.runner = runner.get();
  parts.gatherProvider = wrimeta.get();
  parts.tracker = tracker;
  // A fixed version replaces a query of the machine; the database is asked for the version at the
  // end, under "feature_version".
  parts.osFeatureVersion = [] { return errs::Result<std::string>("10.0.22631.1"); };
  backup::testing::FakeClient client;
  auto tasks = kelvo::common::task::NewService({});
  backup::BackupDeps d{&client, db.get(), tasks, &kelvo::common::util::SystemTime(), nullptr, &maker,
                       backup::DefaultStageBodies(), logger, parts};
  auto b = backup::NewBackup(std::move(d), id::AgentID("a_aaaaaaaaaaaa"), id::BackupID("b_aaaaaaaaaaa1"), {}, vd,
                             false, nullptr);
  // The stages are called one by one here, so the probe itself has to supply the snapshot ID and
  // the volumes before stage 5.
  b->setSnapshotID(id::SnapshotID("s_aaaaaaaaaaa1"));
  for (const auto& vi : vd.Volumes) {
    auto v = std::make_shared<backup::backupVolume>();
    v->volumeID = vi.VolumeID;
    v->info = vi;
    v->backupType = cbk::BackupType(vi->RootPath == "C:\\" ? cbk::BackupTypeIncremental : cbk::BackupTypeFull);
    b->addVolume(v);
  }
  const auto ctx = kelvo::common::sync::Context::Background();
  json out;
  // With the flag, a failed stage 5 is a result and exits with 0: the reported code and message,
  // the copies still on the machine and the IDs still in the database. If the stage succeeds
  // despite the flag, the run goes on to the usual output.
  if (auto st = backup::createSnapshots(*b, ctx); !st) {
    if (!expectFailure) return fail("stage 5", st.error());
    auto report = b->StatusRequest();
    out["code"] = static_cast<std::uint32_t>(report->ErrorCode);
    out["message"] = report->ErrorMessage;
    out["after"] = listCopies();
    auto recorded = db->ShadowCopyIDs();
    // "?" marks a lookup that failed, as distinct from an empty list, which means that no copies
    // are recorded.
    out["recorded"] = recorded ? *recorded : std::vector<std::string>{"?"};
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }
  (void)backup::updateDiskAndVolumesBytesTotal(*b, ctx);

  out["during"] = listCopies();
  auto set = b->snapshotSet();
  out["set"] = set->SnapshotSetID();
  for (const auto& [letter, guid] : letters) {
    auto t = set->TrackingID(id::VolumeID(letter == "C" ? "v_cccccccccccc" : "v_eeeeeeeeeeee"));
    out["set_tracking"][letter] = t ? *t : "";
  }
  // An earlier change file on each volume: finalization resets the full
  // volume's tracking (its change files go) and keeps the incremental's.
  auto oldChangeFile = [&](const std::string& guid) {
    // The GUID comes in without braces and gets them here, so the path names the volume itself and
    // needs no drive letter.
    return "\\\\?\\Volume{" + guid + "}\\.KelvoAgent\\old.cbt";
  };
  for (const auto& [letter, guid] : letters) {
    (void)devices->CreateDirectoryW("\\\\?\\Volume{" + guid + "}\\.KelvoAgent");
    // If the folder could not be made, the error shows up here. The handle does not share
    // deletion, so it must be closed before finalization, which could not remove the file
    // otherwise.
    auto h = devices->CreateFileW(oldChangeFile(guid), device::GenericRead | device::GenericWrite,
                                  device::FileShareRead, device::CreateAlways, device::FileAttributeNormal);
    if (!h) return fail("old change file", h.error());
    (void)devices->CloseHandle(*h);
  }
  (void)backup::finalize(*b, ctx);
  for (const auto& [letter, guid] : letters) {
    // Readable attributes stand for a file that still exists: true is expected for C and false for
    // E.
    out["old_change_file"][letter] = devices->GetFileAttributesW(oldChangeFile(guid)).has_value();
  }
  out["after"] = listCopies();
  for (const auto& [letter, guid] : letters) {
    auto info = db->TrackingInfoByGUID(guid);
    // An empty string means that no tracking information was found, and "?" below that the
    // finalizing ID could not be read.
    out["stored"][letter] = info ? info->TrackingID : "";
    out["finalizing"][letter] = db->FinalizingTrackingIDByGUID(guid).value_or("?");
  }
  auto recorded = db->ShadowCopyIDs();
  out["recorded"] = recorded ? *recorded : std::vector<std::string>{"?"};
  out["feature_version"] = db->OSFeatureVersion().value_or("?");
  std::printf("%s\n", out.dump().c_str());
  // The result is printed by now, so stopping the tasks, bounded to 20 seconds, changes neither
  // the output nor the exit code.
  auto [stopCtx, cancel] = kelvo::common::sync::WithTimeout(ctx, std::chrono::seconds(20));
  (void)tasks->Stop(stopCtx);
  cancel();
  return 0;
}
