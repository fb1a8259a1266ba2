// A program of the simulated machine that runs the road of one
// change-tracked snapshot with the service's own parts: the agent's store,
// the change-block tracker over the installed change-tracking library, the
// shadow-copy service and the installed writer-metadata library.
//
//   snap-road-probe <db file> <volume GUID of D:> <volume GUID of E:>
//
// Set S1 of D: and E:, then 8 KiB written at cluster 256 of E:, then set S2;
// prints one JSON object: both sets' IDs and tracking IDs, the runs of E:'s
// clusters the tracker reports unchanged between them, whether S1's
// shadow device still holds E:'s clusters 256-257 as they were before the
// write while the volume itself changed, and the copy's storage files found
// on S1's shadow device.
// Both sets are closed before it exits.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

namespace {

namespace snap = kelvo::agent::snap;
namespace vss = kelvo::agent::platform::windows::vss;
namespace device = kelvo::common::disk::device;
namespace errs = kelvo::common::errs;
namespace id = kelvo::common::id;
using nlohmann::json;

constexpr std::int64_t kCluster = 4096;

int fail(const std::string& what, const errs::Err& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err ? err->Text().c_str() : "");
  return 1;
}

errs::Result<std::vector<std::uint8_t>> readAt(device::Devices& dev, const std::string& path, std::int64_t offset,
                                                std::uint32_t length) {
  auto h = dev.CreateFileW(path, device::GenericRead, device::FileShareReadWrite, device::OpenExisting, 0);
  if (!h) return std::unexpected(h.error());
  std::vector<std::uint8_t> buf(length);
  auto n = dev.ReadFile(*h, buf, offset);
  (void)dev.CloseHandle(*h);
  if (!n) return std::unexpected(n.error());
  buf.resize(*n);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: snap-road-probe <db> <guid D> <guid E>\n");
    return 2;
  }
  auto logger = kelvo::common::slog::NewWithLogger(kelvo::common::slog::NewJSONHandler(
      std::make_shared<kelvo::common::slog::StringWriter>(), {kelvo::common::slog::LevelDebug}));
  auto db = kelvo::agent::db::DB::New(argv[1], kelvo::common::event::NewBus());
  if (!db) return fail("db", db.error());
  const id::VolumeID d("v_dddddddddddd"), e("v_eeeeeeeeeeee");
  const std::string guidE = argv[3];
  (void)(*db)->AddVolume(d, argv[2], "D:", 32 << 20);
  (void)(*db)->AddVolume(e, guidE, "E:", 32 << 20);

  auto tracker = std::make_shared<snap::CBTSnapshotTracker>(kelvo::agent::cbt::NewKelvoCBT(logger));
  auto wrimeta = kelvo::agent::util::NewWrimeta(logger);
  auto runner = kelvo::common::command::NewRunner();
  vss::Environment env;
  auto make = [&]() {
    return vss::NewSnapshotSet(logger, id::SnapshotID("s_abcdefghijkl"), {d, e}, {kCluster, kCluster}, db->get(),
                               std::chrono::seconds(420), {}, *tracker, *runner, *wrimeta,
                               std::string(vss::msShadowCopyProvider), env);
  };

  auto s1 = make();
  if (!s1) return fail("set 1", s1.error());
  auto dev = device::Default();
  const std::string volumeE = "\\\\?\\Volume{" + guidE + "}";
  auto before = readAt(*dev, volumeE, 256 * kCluster, 2 * kCluster);
  if (!before) return fail("read before", before.error());
  {
    auto h = dev->CreateFileW(volumeE, device::GenericRead | device::GenericWrite, device::FileShareReadWrite,
                              device::OpenExisting, 0);
    if (!h) return fail("open E", h.error());
    std::vector<std::uint8_t> data(2 * kCluster, 0x5A);
    auto n = dev->WriteFile(*h, data, 256 * kCluster);
    (void)dev->CloseHandle(*h);
    if (!n) return fail("write E", n.error());
  }
  auto s2 = make();
  if (!s2) return fail("set 2", s2.error());

  json out;
  out["set1"] = (*s1)->SnapshotSetID();
  out["set2"] = (*s2)->SnapshotSetID();
  auto t1 = (*s1)->TrackingID(e), t2 = (*s2)->TrackingID(e);
  if (!t1 || !t2) return fail("tracking IDs", t1 ? t2.error() : t1.error());
  out["tracking_e"] = {*t1, *t2};
  auto d1 = (*s1)->TrackingID(d);
  out["tracking_d"] = d1 ? *d1 : "";

  // The tracker's incremental of E: between the two sets.
  kelvo::common::backup::VolumeInfoWithID info;
  info.VolumeInfo = std::make_shared<kelvo::common::disk::types::VolumeInfo>();
  info.VolumeInfo->BlockSize = kCluster;
  info.VolumeInfo->Size = 64 << 20;
  info.VolumeID = e;
  auto base = kelvo::agent::cbt::NewTrackingID(*t1), target = kelvo::agent::cbt::NewTrackingID(*t2);
  if (!base || !target) return fail("tracking ID text", base ? target.error() : base.error());
  auto inc = kelvo::agent::cbt::NewKelvoCBT(logger)->Incremental(info, volumeE + "\\", *base, *target);
  if (!inc) return fail("incremental", inc.error());
  out["total_blocks"] = inc->TotalBlocks;
  out["unchanged_blocks"] = inc->UnchangedBlocks;
  json unchanged = json::array();
  while (true) {
    auto r = inc->Ranger->Next();
    if (!r || !*r) break;
    unchanged.push_back({(*r)->Offset, (*r)->Length});
  }
  out["unchanged"] = unchanged;

  auto shadow = (*s1)->SnapshotDevicePath(e);
  if (!shadow) return fail("shadow path", shadow.error());
  auto kept = readAt(*dev, *shadow, 256 * kCluster, 2 * kCluster);
  if (!kept) return fail("read shadow", kept.error());
  out["shadow_kept"] = *kept == *before;
  auto now = readAt(*dev, volumeE, 256 * kCluster, 2 * kCluster);
  out["volume_changed"] = now && *now != *before;

  out["snapshot_files_e"] = (*s1)->SnapshotFiles(e);
  out["snapshot_files_none"] = (*s1)->SnapshotFiles(id::VolumeID("v_zzzzzzzzzzzz"));
  out["shadow_e"] = *shadow;
  if (auto st = (*s1)->Close(); !st) return fail("close 1", st.error());
  if (auto st = (*s2)->Close(); !st) return fail("close 2", st.error());
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
