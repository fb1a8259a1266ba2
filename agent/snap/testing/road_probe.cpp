// A program of the simulated machine that runs the road of one
// change-tracked snapshot with the service's own parts: the agent's store,
// the change-block tracker over the installed change-tracking library, the
// shadow-copy service and the installed writer-metadata library.
//
//   snap-road-probe <db file> <volume GUID of C:> <volume GUID of E:> <output folder>
//
// Set S1 of C: and E:, then 8 KiB written at cluster 256 of E: and a folder
// \road with two files written on C: as a user program writes them, then
// set S2. The output folder gets, for each volume V (C, E), block copies
// (sparse: all-zero clusters are left as holes) each beside a copy's chunk
// map (one bit per 4 KiB chunk of the volume, set when the chunk was written
// after the copy's moment):
//   V0.img, V0.map  the volume itself as soon as S1 is made, S1's map then;
//   V<n>.img, V<n>.map  set n's shadow device and its map, once S2 is made
//                       and before the sets are closed (which deletes their
//                       copies).
//
// Prints one JSON object: both sets' IDs, tracking IDs and the store's
// shadow_copy rows while both are open; what the agent's file layer finds
// of C:\road\note.txt, its store and its library; per volume the
// runs of clusters the tracker reports unchanged between the sets, the
// incremental's counts, the copies' numbers and whether the maps stayed as
// they were while the devices were read; whether S1's shadow
// device still holds E:'s clusters 256-257 as they were before the write
// while the volume itself changed; and the copy's storage files found on
// S1's shadow device.
// Both sets are closed before it exits.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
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
#include "common/fs/fs.h"
#include "common/slog/handler.h"
#include "platform/winsim/machine.h"

namespace {

namespace snap = kelvo::agent::snap;
namespace vss = kelvo::agent::platform::windows::vss;
namespace device = kelvo::common::disk::device;
namespace errs = kelvo::common::errs;
namespace id = kelvo::common::id;
using nlohmann::json;

constexpr std::int64_t kCluster = 4096;
constexpr std::int64_t kVolumeSize = 64 << 20;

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

// A file written through the file calls, as a user program writes one.
errs::Status writeFile(device::Devices& dev, const std::string& path, const std::vector<std::uint8_t>& data) {
  auto h = dev.CreateFileW(path, device::GenericRead | device::GenericWrite, device::FileShareRead,
                           device::CreateAlways, device::FileAttributeNormal);
  if (!h) return std::unexpected(h.error());
  auto n = dev.WriteFile(*h, data, 0);
  auto closed = dev.CloseHandle(*h);
  if (!n) return std::unexpected(n.error());
  return closed;
}

// The whole of a device, read through the device calls, into a host file
// of the device's length whose all-zero clusters are holes.
errs::Status blockCopy(device::Devices& dev, const std::string& path, const std::string& to) {
  auto h = dev.CreateFileW(path, device::GenericRead, device::FileShareReadWrite, device::OpenExisting, 0);
  if (!h) return std::unexpected(h.error());
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    (void)dev.CloseHandle(*h);
    return std::unexpected(errs::Errno(errno, "open " + to));
  }
  std::vector<std::uint8_t> buf(1 << 20);
  std::int64_t at = 0;
  errs::Status st;
  while (st) {
    auto n = dev.ReadFile(*h, buf, at);
    if (!n) {
      st = std::unexpected(n.error());
      break;
    }
    for (std::size_t c = 0; c < *n && st; c += kCluster) {
      std::size_t len = std::min<std::size_t>(kCluster, *n - c);
      auto first = buf.begin() + static_cast<std::ptrdiff_t>(c);
      if (std::all_of(first, first + static_cast<std::ptrdiff_t>(len), [](std::uint8_t b) { return b == 0; })) continue;
      if (::pwrite(fd, buf.data() + c, len, at + static_cast<std::int64_t>(c)) != static_cast<ssize_t>(len)) {
        st = std::unexpected(errs::Errno(errno, "write " + to));
      }
    }
    at += static_cast<std::int64_t>(*n);
    if (*n < buf.size()) break;
  }
  if (st && ::ftruncate(fd, at) != 0) st = std::unexpected(errs::Errno(errno, "truncate " + to));
  ::close(fd);
  (void)dev.CloseHandle(*h);
  return st;
}

std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// N of a copy's device \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN.
unsigned copyNumber(const std::string& device) {
  std::size_t at = device.find_last_not_of("0123456789");
  return at + 1 < device.size() ? static_cast<unsigned>(std::stoul(device.substr(at + 1))) : 0;
}

// Block copies of devices, each beside the chunk map of a copy: the maps
// are taken before and after all the devices are read, so that a write in
// between shows. Whether none did.
struct Dump {
  std::string device;  // what is read
  unsigned copy;       // whose map goes with it
  std::string name;    // <name>.img, <name>.map
};
errs::Result<bool> dump(device::Devices& dev, const std::vector<Dump>& dumps) {
  auto machine = kelvo::platform::winsim::Machine::Default();
  std::vector<std::string> maps, before;
  for (const auto& d : dumps) {
    maps.push_back(machine->File("vss/" + std::to_string(d.copy) + ".map"));
    before.push_back(slurp(maps.back()));
  }
  for (const auto& d : dumps) {
    if (auto st = blockCopy(dev, d.device, d.name + ".img"); !st) return std::unexpected(st.error());
  }
  bool quiet = true;
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    const std::string map = slurp(maps[i]);
    quiet &= map == before[i];
    std::ofstream(dumps[i].name + ".map", std::ios::binary) << map;
  }
  return quiet;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: snap-road-probe <db> <guid C> <guid E> <output folder>\n");
    return 2;
  }
  auto logger = kelvo::common::slog::NewWithLogger(kelvo::common::slog::NewJSONHandler(
      std::make_shared<kelvo::common::slog::StringWriter>(), {kelvo::common::slog::LevelDebug}));
  auto db = kelvo::agent::db::DB::New(argv[1], kelvo::common::event::NewBus());
  if (!db) return fail("db", db.error());
  const std::string outDir = argv[4];
  struct Volume {
    const char* letter;
    id::VolumeID id;
    std::string path;  // \\?\Volume{GUID}
  };
  auto volumePath = [](const std::string& guid) { return "\\\\?\\Volume{" + guid + "}"; };
  const std::vector<Volume> volumes{{"C", id::VolumeID("v_cccccccccccc"), volumePath(argv[2])},
                                    {"E", id::VolumeID("v_eeeeeeeeeeee"), volumePath(argv[3])}};
  const Volume &c = volumes[0], &e = volumes[1];
  (void)(*db)->AddVolume(c.id, argv[2], "C:", kVolumeSize);
  (void)(*db)->AddVolume(e.id, argv[3], "E:", kVolumeSize);

  auto tracker = std::make_shared<snap::CBTSnapshotTracker>(kelvo::agent::cbt::NewKelvoCBT(logger));
  auto wrimeta = kelvo::agent::util::NewWrimeta(logger);
  auto runner = kelvo::common::command::NewRunner();
  vss::Environment env;
  auto make = [&]() {
    return vss::NewSnapshotSet(logger, id::SnapshotID("s_abcdefghijkl"), {c.id, e.id}, {kCluster, kCluster},
                               db->get(), std::chrono::seconds(420), {}, *tracker, *runner, *wrimeta,
                               std::string(vss::msShadowCopyProvider), env);
  };

  auto s1 = make();
  if (!s1) return fail("set 1", s1.error());
  auto dev = device::Default();
  // The volumes themselves as soon as S1 is made, each beside its S1 copy's
  // map at that time: the clusters the map leaves out are as they were at
  // S1's moment.
  std::map<std::string, bool> quiet0;
  for (const auto& v : volumes) {
    auto shadow = (*s1)->SnapshotDevicePath(v.id);
    if (!shadow) return fail("shadow path", shadow.error());
    auto quiet = dump(*dev, {{v.path, copyNumber(*shadow), outDir + "/" + v.letter + "0"}});
    if (!quiet) return fail("block copy", quiet.error());
    quiet0[v.letter] = *quiet;
  }
  auto before = readAt(*dev, e.path, 256 * kCluster, 2 * kCluster);
  if (!before) return fail("read before", before.error());
  {
    auto h = dev->CreateFileW(e.path, device::GenericRead | device::GenericWrite, device::FileShareReadWrite,
                              device::OpenExisting, 0);
    if (!h) return fail("open E", h.error());
    std::vector<std::uint8_t> data(2 * kCluster, 0x5A);
    auto n = dev->WriteFile(*h, data, 256 * kCluster);
    (void)dev->CloseHandle(*h);
    if (!n) return fail("write E", n.error());
  }
  // A user's files on C:, outside the system's folders: one of many
  // clusters with a pattern no two clusters share, one that fits in its
  // file record.
  {
    if (auto st = dev->CreateDirectoryW("C:\\road"); !st) return fail("folder on C", st.error());
    std::vector<std::uint8_t> big(300 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 7 + i / 4096) & 0xFF);
    if (auto st = writeFile(*dev, "C:\\road\\pattern.bin", big); !st) return fail("file on C", st.error());
    const std::string note = "the road of one snapshot\r\n";
    if (auto st = writeFile(*dev, "C:\\road\\note.txt", {note.begin(), note.end()}); !st) {
      return fail("file on C", st.error());
    }
  }
  auto s2 = make();
  if (!s2) return fail("set 2", s2.error());

  json out;
  out["set1"] = (*s1)->SnapshotSetID();
  out["set2"] = (*s2)->SnapshotSetID();
  auto t1 = (*s1)->TrackingID(e.id), t2 = (*s2)->TrackingID(e.id);
  if (!t1 || !t2) return fail("tracking IDs", t1 ? t2.error() : t1.error());
  out["tracking_e"] = {*t1, *t2};
  auto c1 = (*s1)->TrackingID(c.id), c2 = (*s2)->TrackingID(c.id);
  if (!c1 || !c2) return fail("tracking IDs", c1 ? c2.error() : c1.error());
  out["tracking_c"] = {*c1, *c2};
  auto rows = (*db)->ShadowCopyIDs();
  if (!rows) return fail("shadow_copy rows", rows.error());
  out["shadow_copy_rows"] = *rows;

  // The copies as they are now, before anything else touches the volumes.
  for (const auto& v : volumes) {
    std::vector<Dump> dumps;
    json copies = json::array();
    for (const auto* set : {&*s1, &*s2}) {
      auto shadow = (*set)->SnapshotDevicePath(v.id);
      if (!shadow) return fail("shadow path", shadow.error());
      copies.push_back(copyNumber(*shadow));
      dumps.push_back({*shadow, copies.back(), outDir + "/" + v.letter + std::to_string(copies.size())});
    }
    auto quiet = dump(*dev, dumps);
    if (!quiet) return fail("block copy", quiet.error());
    out[v.letter]["copies"] = copies;
    out[v.letter]["quiet"] = *quiet && quiet0[v.letter];
  }

  // The agent's own file layer finds the user's file on the volume and its
  // store and library in C:'s system folders, which stay host folders.
  {
    auto files = kelvo::common::fs::NewFS();
    auto note = files->ReadFile("C:\\road\\note.txt");
    out["fs"]["note"] = note ? *note : "";
    out["fs"]["db"] = files->FileExists("C:\\ProgramData\\kelvo\\agent\\agent.db");
    out["fs"]["dll"] = files->FileExists("C:\\Program Files\\kelvo\\agent\\KelvoCBT.dll");
  }

  // The tracker's incremental of each volume between the two sets.
  for (const auto& v : volumes) {
    kelvo::common::backup::VolumeInfoWithID info;
    info.VolumeInfo = std::make_shared<kelvo::common::disk::types::VolumeInfo>();
    info.VolumeInfo->BlockSize = kCluster;
    info.VolumeInfo->Size = kVolumeSize;
    info.VolumeID = v.id;
    auto from = (*s1)->TrackingID(v.id), to = (*s2)->TrackingID(v.id);
    auto base = kelvo::agent::cbt::NewTrackingID(*from), target = kelvo::agent::cbt::NewTrackingID(*to);
    if (!base || !target) return fail("tracking ID text", base ? target.error() : base.error());
    auto inc = kelvo::agent::cbt::NewKelvoCBT(logger)->Incremental(info, v.path + "\\", *base, *target);
    if (!inc) return fail("incremental", inc.error());
    auto& o = out[v.letter];
    o["total_blocks"] = inc->TotalBlocks;
    o["unchanged_blocks"] = inc->UnchangedBlocks;
    json unchanged = json::array();
    while (true) {
      auto r = inc->Ranger->Next();
      if (!r || !*r) break;
      unchanged.push_back({(*r)->Offset, (*r)->Length});
    }
    o["unchanged"] = unchanged;
  }

  auto shadow = (*s1)->SnapshotDevicePath(e.id);
  if (!shadow) return fail("shadow path", shadow.error());
  auto kept = readAt(*dev, *shadow, 256 * kCluster, 2 * kCluster);
  if (!kept) return fail("read shadow", kept.error());
  out["shadow_kept"] = *kept == *before;
  auto now = readAt(*dev, e.path, 256 * kCluster, 2 * kCluster);
  out["volume_changed"] = now && *now != *before;

  out["snapshot_files_e"] = (*s1)->SnapshotFiles(e.id);
  out["snapshot_files_none"] = (*s1)->SnapshotFiles(id::VolumeID("v_zzzzzzzzzzzz"));
  out["shadow_e"] = *shadow;
  if (auto st = (*s1)->Close(); !st) return fail("close 1", st.error());
  if (auto st = (*s2)->Close(); !st) return fail("close 2", st.error());
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
