// The backup data path end to end on a powered simulated machine: stage 3
// and stage 8 send a GPT disk (EFI system partition, two NTFS volumes with
// sample files and a hibernation file, a partition without a volume) and
// an MBR disk with two logical partitions over a real connection pair to an
// in-process device that keeps per-volume and per-disk sparse images. The
// disks and volumes rebuilt from what it received are then checked with
// tools nobody here wrote: The Sleuth Kit's allocation map of each received
// volume, ntfsfix and ntfscat, and sgdisk on the rebuilt GPT disk. Then,
// after files and raw writes, an incremental and a differential of one
// volume from shadow copies the machine makes, with the change-tracking
// filter and the tracker (run as a program of the machine) in place: the
// incremental must send exactly the clusters the first copy saved (its
// copy-on-write map is the independent record of every write), and the
// device's copy must end equal to the last shadow copy.
//
// The device applies the holes it is told of (it reads zeros there), so the
// comparisons take the holes in; every hole must lie on free clusters of
// the volume.
//
// The machine is idle while the full backup reads, so its live volumes
// stand in for the snapshot devices that the snapshot stage opens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/backup/send.h"
#include "agent/backup/stages.h"
#include "agent/backup/testing/conn_client.h"
#include "agent/blk/sources.h"
#include "agent/cbt/ids.h"
#include "agent/cbt/tracker.h"
#include "agent/db/db.h"
#include "agent/snap/snap.h"
#include "common/event/event.h"
#include "apipb/v1/api.pb.h"
#include "common/api/testing/pair.h"
#include "common/disk/device/device_posix.h"
#include "common/disk/discovery.h"
#include "common/disk/discovery_posix.h"
#include "common/fs/fs_posix.h"
#include "common/slog/handlers.h"
#include "common/transfer/types.h"
#include "common/util/clock.h"
#include "devicepb/agent/v1/device_agent.pb.h"
#include "platform/winsim/machine.h"
#include "tools/kelvo-sim/testing.h"

namespace kelvo::agent::backup {
namespace {

namespace api = common::api;
namespace pb = devicepb::agent::v1;
namespace device = common::disk::device;
namespace dtypes = common::disk::types;
using nlohmann::json;
using testing::ConnClient;

// The backup device: what it received, by volume and by disk.
struct ImageDevice {
  std::mutex mu;
  std::map<std::string, std::string> volumes;  // volume ID -> image
  std::map<std::string, std::string> disks;    // disk ID -> raw image
  std::map<std::string, std::int64_t> holeBytes;  // volume ID -> bytes reported as holes
  std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> holes;  // volume ID -> offset, length
  std::vector<std::pair<std::int64_t, std::int64_t>> log;  // volume data received: offset, length

  static void write(std::string& image, std::int64_t offset, const std::string& bytes) {
    const size_t end = static_cast<size_t>(offset) + bytes.size();
    if (image.size() < end) image.resize(end, '\0');
    image.replace(static_cast<size_t>(offset), bytes.size(), bytes);
  }
  std::string& target(const std::string& dataType, const std::string& diskID, const std::string& volumeID) {
    return dataType == "raw" ? disks[diskID] : volumes[volumeID];
  }

  void routes(api::Router& r) {
    r.Add(pb::BackupDataRequest{}, [this](const sync::Context&, api::Conn& c, const apipb::v1::Message& m) {
      pb::BackupDataRequest req;
      if (!m.payload().UnpackTo(&req)) return errs::Status(std::unexpected(errs::New("bad payload")));
      {
        std::lock_guard lock(mu);
        for (int i = 0; i < req.ranges_size(); ++i) {
          const auto& rg = req.ranges(i);
          if (req.data_range_type() == "hole") {
            // A hole releases the range: the copy reads zeros there.
            holeBytes[req.volume_id()] += rg.length();
            holes[req.volume_id()].emplace_back(rg.offset(), rg.length());
            write(volumes[req.volume_id()], rg.offset(), std::string(static_cast<size_t>(rg.length()), '\0'));
            continue;
          }
          const std::string& bytes = m.data_size() > 0 ? m.data(i) : rg.data();
          write(target(req.data_type(), req.disk_id(), req.volume_id()), rg.offset(), bytes);
          if (req.data_type() == "volume") log.emplace_back(rg.offset(), static_cast<std::int64_t>(bytes.size()));
        }
      }
      return c.Respond(m, pb::BackupDataResponse{});
    });
    r.Add(pb::BackupDiffMergeDataRequest{}, [this](const sync::Context&, api::Conn& c, const apipb::v1::Message& m) {
      pb::BackupDiffMergeDataRequest req;
      if (!m.payload().UnpackTo(&req)) return errs::Status(std::unexpected(errs::New("bad payload")));
      pb::BackupDiffMergeDataResponse resp;
      {
        std::lock_guard lock(mu);
        const std::string& image = target(req.data_type(), req.disk_id(), req.volume_id());
        for (const auto& rg : req.ranges()) {
          auto* out = resp.add_ranges();
          out->set_offset(rg.offset());
          out->set_length(rg.length());
          std::string held(static_cast<size_t>(rg.length()), '\0');
          if (static_cast<size_t>(rg.offset()) < image.size()) {
            const std::string have = image.substr(static_cast<size_t>(rg.offset()), held.size());
            held.replace(0, have.size(), have);
          }
          out->set_changed(common::transfer::Hash(held) != rg.hash());
        }
      }
      return c.Respond(m, resp);
    });
  }
};

// The tracker as the service runs it, reached through the probe program
// that runs on the machine with the installed library: only the unchanged
// clusters between two tracking IDs are asked of it here.
class ProbeTracker final : public cbt::Tracker {
 public:
  std::function<common::command::Output(std::vector<std::string>)> probe;

  errs::Result<cbt::IncrementalRanges> Incremental(const cbk::VolumeInfoWithID& volume, const std::string& path,
                                                   const cbt::TrackingID& base,
                                                   const cbt::TrackingID& target) override {
    auto out = probe({"incremental", path, base.String(), target.String()});
    if (!out) return std::unexpected(errs::Err(errs::New("incremental failed", "output", out.output)));
    const std::uint64_t total = volume->Size / volume->BlockSize;
    // A set bit: written since the base.
    std::vector<std::uint8_t> bits((total + 7) / 8, 0xff);
    std::istringstream in(out.output);
    for (std::string line; std::getline(in, line);) {
      const auto plus = line.find('+');
      if (line.starts_with("{\"") || plus == std::string::npos) continue;
      const std::uint64_t start = std::stoull(line.substr(0, plus)), len = std::stoull(line.substr(plus + 1));
      for (std::uint64_t c = start; c < start + len && c < total; ++c) {
        bits[c / 8] &= static_cast<std::uint8_t>(~(1u << (c % 8)));
      }
    }
    cbt::IncrementalRanges r;
    r.Ranger = blk::NewBitmapRanger(bits);
    r.TotalBlocks = total;
    r.UnchangedBlocks = r.Ranger->Total();
    return r;
  }
  errs::Result<cbt::ChangeFileDescription> ChangeFileInfo(const std::string&) override { return no(); }
  errs::Status DeleteTrackingID(const std::string&, const cbt::TrackingID&) override { return no(); }
  errs::Status Disable(const std::string&) override { return no(); }
  errs::Status DisableShutdownTracking(const std::string&) override { return no(); }
  errs::Result<cbt::TrackingID> EndSnapshot(const std::string&, const cbt::SnapshotSetID&, bool) override {
    return no();
  }
  errs::Status PrepareForSnapshot(const std::string&, const cbt::SnapshotSetID&, std::uint32_t) override {
    return no();
  }
  errs::Status Reset(const std::string&, const cbt::TrackingID&) override { return no(); }
  errs::Result<std::string> State(const std::string&) override { return no(); }
  errs::Result<std::vector<cbt::TrackingID>> TrackingIDs(const std::string&) override { return no(); }
  errs::Result<cbt::TrackingRecord> TrackingInfo(const std::string&, const cbt::TrackingID&) override { return no(); }

 private:
  static std::unexpected<errs::Err> no() { return std::unexpected(errs::Err(errs::New("not used here"))); }
};

// The snapshot set of the later backups: the target tracking ID.
class TargetSet final : public snap::SnapshotSet {
 public:
  std::string target;
  void BackupSuccess() override {}
  errs::Status Close() override { return {}; }
  errs::Result<std::string> SnapshotDevicePath(const id::VolumeID&) const override {
    return std::unexpected(errs::Err(errs::New("not used here")));
  }
  std::vector<std::string> SnapshotFiles(const id::VolumeID&) const override { return {}; }
  id::SnapshotID SnapshotID() const override { return {}; }
  errs::Result<std::string> SnapshotMountPath(const id::VolumeID&) const override {
    return std::unexpected(errs::Err(errs::New("not used here")));
  }
  std::string SnapshotSetID() const override { return "{S}"; }
  errs::Result<std::string> TrackingID(const id::VolumeID&) const override { return target; }
};

class ReconstructionTest : public tools::sim::testing::SimMachineFixture {
 protected:
  // Short: the machine's socket path must fit a socket address.
  ReconstructionTest() : SimMachineFixture("br", {{KELVO_TRACKER_PROBE, "kelvo-tracker-probe"}}) {}
  common::command::Output probe(std::vector<std::string> args) {
    return runner_->RunWithOutput((dir_ / "bin" / "kelvo-tracker-probe").string(), args);
  }
  // One snapshot of D: as the service takes it: the tracker prepares, the
  // machine makes the shadow copy, the tracker ends. between runs after the
  // copy and before the end. The new tracking ID, the copy's number and
  // its device.
  struct Shadow {
    std::string trackingID;
    int number = -1;
    std::string device;
  };
  Shadow snapshot(const std::string& volume, const std::string& set, const std::function<void()>& between = {}) {
    auto prepared = probe({"prepare", volume, "4096", set});
    EXPECT_TRUE(prepared) << prepared.output;
    json made = json::parse(simOK({"vss", "create", "D"}), nullptr, false);
    Shadow out;
    if (made.is_object()) {
      out.number = made["shadows"].at(0)["number"].get<int>();
      out.device = made["shadows"].at(0)["device_object"].get<std::string>();
    }
    if (between) between();
    auto ended = probe({"end", volume, set});
    EXPECT_TRUE(ended) << ended.output;
    std::istringstream in(ended.output);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && !line.starts_with("{\"")) out.trackingID = line;
    }
    return out;
  }
  // The clusters a copy has saved: those written since its moment.
  std::set<std::uint64_t> savedClusters(int copy) {
    const auto path = std::filesystem::path(machine_) / "vss" / (std::to_string(copy) + ".map");
    std::string bytes(static_cast<size_t>(std::filesystem::file_size(path)), '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::set<std::uint64_t> out;
    for (std::size_t i = 0; i < bytes.size() * 8; ++i) {
      if (static_cast<unsigned char>(bytes[i / 8]) >> (i % 8) & 1) out.insert(i);
    }
    return out;
  }
  void TearDown() override {
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), std::chrono::seconds(20));
    EXPECT_TRUE(tasks_->Stop(ctx));
    cancel();
    SimMachineFixture::TearDown();
  }
  json disk(int n) {
    json t = json::parse(simOK({"disk", "list"}));
    for (const auto& d : t["disks"]) {
      if (d["number"] == n) return d;
    }
    return json();
  }
  std::string imageOf(int n) {
    const std::string path = machine_ + "/disks/" + disk(n)["image"].get<std::string>();
    std::string bytes(static_cast<size_t>(std::filesystem::file_size(path)), '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  std::string writeFile(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::pair<std::string, int> run(const std::string& program, std::vector<std::string> args) {
    auto out = runner_->RunWithOutput(program, args);
    return {out.output, out ? 0 : 1};
  }
  task::ServicePtr tasks_ = task::NewService({});
};

TEST_F(ReconstructionTest, FullIncrementalAndDifferentialRebuildDisksAndVolumes) {
  common::slog::SetDefaultHandler(std::make_shared<common::slog::DiscardHandler>());
  simOK({"disk", "add", "--size", "40M"});
  simOK({"volume", "add", "--disk", "0", "--size", "4M", "--kind", "efi", "--fs", "FAT"});
  const std::string c = simOK({"volume", "add", "--disk", "0", "--size", "16M", "--letter", "D"});
  const std::string e = simOK({"volume", "add", "--disk", "0", "--size", "10M", "--letter", "E"});
  simOK({"volume", "add", "--disk", "0", "--size", "2M", "--fs", "none"});
  simOK({"disk", "add", "--size", "24M", "--style", "mbr"});
  const std::string f = simOK({"volume", "add", "--disk", "1", "--size", "8M", "--kind", "logical", "--letter", "F"});
  const std::string g = simOK({"volume", "add", "--disk", "1", "--size", "8M", "--kind", "logical", "--letter", "G"});
  simOK({"reg", "set", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2F802}",
         "UpperFilters", "REG_MULTI_SZ", "KelvoCbt"});
  const auto agentDir = std::filesystem::path(machine_) / "Program Files" / "kelvo" / "agent";
  std::filesystem::create_directories(agentDir);
  std::filesystem::copy_file(KELVO_DLL, agentDir / "KelvoCBT.dll");
  simOK({"power", "on"});

  // Sample files, and a hibernation file whose clusters a backup leaves out.
  std::map<std::string, std::map<std::string, std::string>> samples;  // letter -> name -> contents
  unsigned seed = 1;
  for (const char* letter : {"D", "E", "F", "G"}) {
    for (const char* name : {"\\a.bin", "\\dir\\b.txt"}) {
      std::string bytes(static_cast<size_t>(100000 + 7919 * seed), '\0');
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17) >> 3);
      samples[letter][name] = bytes;
      simOK({"file", "put", letter, name, "--from", writeFile("sample" + std::to_string(seed++), bytes)});
    }
  }
  const std::string hiber(3 << 20, 'H');
  simOK({"file", "put", "D", "\\hiberfil.sys", "--from", writeFile("hiber", hiber)});

  // The first backup's snapshot of D: the base of the incremental.
  const std::string dVolume = "\\\\?\\Volume{" + c + "}\\";
  const Shadow first = snapshot(dVolume, "11111111-0000-4000-8000-000000000001");
  ASSERT_FALSE(first.trackingID.empty());

  auto machine = std::make_shared<const platform::winsim::Machine>(machine_);
  auto dev = device::NewOnMachine(machine);
  auto fileSystem = common::fs::NewFSOnMachine(machine);
  common::disk::Discovery discovery(common::disk::MachineOn(machine));
  auto disks = discovery.Disks();
  ASSERT_TRUE(disks) << disks.error()->Text();
  auto volumes = discovery.Volumes();
  ASSERT_TRUE(volumes) << volumes.error()->Text();
  ASSERT_EQ(disks->size(), 2u);

  // The inventory with IDs, the backed-up volumes tied to their partitions.
  const std::map<std::string, std::string> letterOf = {{c, "D"}, {e, "E"}, {f, "F"}, {g, "G"}};
  cbk::VolumesAndDisks vd;
  // Where each volume lies, from the machine's own volume table.
  std::map<std::string, std::shared_ptr<dtypes::VolumeInfo>> byGUID;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> placed;  // GUID -> disk number, offset
  for (const auto& v : *volumes) byGUID[v->GUID] = v;
  const json table = json::parse(simOK({"disk", "list"}));
  for (const auto& v : table["volumes"]) {
    if (v["extents"].empty()) continue;
    placed[v["guid"].get<std::string>()] = {v["extents"][0]["disk"].get<std::int64_t>(),
                                            v["extents"][0]["offset"].get<std::int64_t>()};
  }
  for (const auto& d : *disks) {
    cbk::DiskInfoWithID dw;
    dw.DiskInfo = d;
    dw.DiskID = id::DiskID("d_disk0000000" + std::to_string(d->PhysicalDiskNumber));
    int n = 0;
    for (const auto& p : d->Partitions) {
      cbk::PartitionInfoWithID pw;
      pw.PartitionInfo = p;
      pw.PartitionID = id::PartitionID("p_part" + std::to_string(d->PhysicalDiskNumber) + "000000" + std::to_string(n++));
      for (const auto& [guid, letter] : letterOf) {
        auto it = byGUID.find(guid);
        if (it == byGUID.end()) continue;
        if (placed[guid] == std::pair<std::int64_t, std::int64_t>{d->PhysicalDiskNumber, p->PartitionDataBytePosition}) {
          pw.VolumeID = id::VolumeID("v_vol" + letter + "0000000");
          cbk::VolumeInfoWithID vw;
          vw.VolumeInfo = it->second;
          vw.VolumeID = pw.VolumeID;
          vw.DiskID = dw.DiskID;
          vw.PartitionID = pw.PartitionID;
          vd.Volumes.push_back(vw);
        }
      }
      dw.Partitions.push_back(pw);
    }
    vd.Disks.push_back(dw);
  }
  ASSERT_EQ(vd.Volumes.size(), 4u);

  ImageDevice box;
  api::testing::PairOptions po;
  po.streams.push_back(api::DialOptionStream{.Purpose = api::PurposeBackupData, .Count = 2});
  po.server_routes = [&](api::Router& r) { box.routes(r); };
  auto pair = api::testing::NewPair(std::move(po));
  ASSERT_TRUE(pair) << pair.error()->Text();
  ConnClient client((*pair)->client);
  BackupStartRequest req;
  req.IncludePrePartitionData = req.IncludeNonVolumePartitions = true;
  BackupDeps deps{&client, nullptr, tasks_, &common::util::SystemTime(), nullptr, nullptr, {}, slog::Default(),
                  {.fileSystem = fileSystem}};
  auto b = NewBackup(std::move(deps), id::AgentID("a_aaaaaaaaaaaa"), id::BackupID("b_bbbbbbbbbbbb"), req, vd, false,
                     nullptr);
  for (const auto& dw : vd.Disks) {
    auto bd = std::make_shared<backupDisk>();
    bd->info = dw;
    for (const auto& p : dw.Partitions) {
      auto bp = std::make_shared<backupPartition>();
      bp->info = p;
      bd->backupPartitions.push_back(bp);
    }
    b->addDisk(bd);
  }
  std::vector<device::Handle> handles;
  for (const auto& vw : vd.Volumes) {
    auto v = std::make_shared<backupVolume>();
    v->volumeID = vw.VolumeID;
    v->info = vw;
    v->backupType = cbk::BackupType(cbk::BackupTypeFull);
    v->volumeState = cbk::VolumeStatePending;
    b->addVolume(v);
    auto sv = std::make_shared<snapshotVolume>();
    sv->volume = v;
    auto file = fileSystem->OpenFileReadOnly("\\\\?\\Volume{" + vw->GUID + "}");
    ASSERT_TRUE(file) << file.error()->Text();
    std::shared_ptr<common::fs::File> shared(std::move(*file));
    sv->readAt = [shared](std::span<char> buf, std::int64_t off) { return shared->ReadAt(buf, off); };
    sv->readPieces = [shared](std::span<common::fs::ReadPiece> pieces) { shared->ReadPieces(pieces); };
    auto h = dev->CreateFileW("\\\\?\\Volume{" + vw->GUID + "}\\", device::GenericRead, device::FileShareReadWrite,
                              device::OpenExisting, 0);
    ASSERT_TRUE(h) << h.error()->Text();
    handles.push_back(*h);
    const blk::DeviceFile df{dev, *h};
    sv->freeClusters = [df] { return blk::NewFreeRanger(blk::NewVolumeBitmapGetter(slog::Default(), df)); };
    const std::string letter = vw.VolumeID.Text().substr(5, 1);
    if (letter == "D") sv->excludedFiles.push_back(blk::NewFileRanger(dev, "D:\\hiberfil.sys"));
    b->addSnapshotVolume(sv);
  }

  ASSERT_TRUE(transferESPData(*b, sync::Context::Background()));
  auto st = transferData(*b, sync::Context::Background());
  ASSERT_TRUE(st) << st.error()->Text();
  for (auto h : handles) EXPECT_TRUE(dev->CloseHandle(h));

  for (int n : {0, 1}) {
    SCOPED_TRACE("disk " + std::to_string(n));
    const auto& dw = vd.Disks[static_cast<size_t>(n)];
    const std::string image = imageOf(n);
    std::string raw = box.disks[dw.DiskID.Text()];
    raw.resize(image.size(), '\0');
    auto same = [&](std::int64_t off, std::int64_t len, const std::string& what) {
      EXPECT_TRUE(raw.compare(static_cast<size_t>(off), static_cast<size_t>(len), image, static_cast<size_t>(off),
                              static_cast<size_t>(len)) == 0)
          << what << " at " << off << " over " << len;
    };
    same(0, 1 << 20, "the area before the first partition");
    std::string rebuilt = raw;
    for (const auto& p : dw.Partitions) {
      if (p.PartitionInfo->PartitionRole == dtypes::PartitionRoleLogical) {
        same(p.PartitionInfo->StartBytePosition, 512, "EBR");
      }
      if (p.VolumeID.Empty()) {
        if (p.PartitionInfo->PartitionRole != dtypes::PartitionRoleExtended) {
          same(p.PartitionInfo->PartitionDataBytePosition, p.PartitionInfo->LengthBytes, "partition without volume");
        }
        continue;
      }
      // The volume: its copy passes ntfsfix, gives back every sample file,
      // and matches the disk on every cluster its own bitmap calls used
      // but the hibernation file's, which was left out.
      SCOPED_TRACE(p.VolumeID.Text());
      std::string copy = box.volumes[p.VolumeID.Text()];
      const auto start = static_cast<size_t>(p.PartitionInfo->PartitionDataBytePosition);
      const auto length = static_cast<size_t>(p.PartitionInfo->LengthBytes);
      // The partition as a restore lays it out: the volume's bytes, then
      // the backup boot sector that came as raw disk data.
      copy.resize(length, '\0');
      EXPECT_EQ(raw.substr(start + length - 512, 512), copy.substr(0, 512)) << "backup boot sector";
      copy.replace(length - 512, 512, raw.substr(start + length - 512, 512));
      const std::string copyPath = writeFile("copy-" + p.VolumeID.Text(), copy);
      EXPECT_EQ(run("ntfsfix", {"-n", copyPath}).second, 0);
      const std::string letter = p.VolumeID.Text().substr(5, 1);
      for (const auto& [name, bytes] : samples[letter]) {
        std::string unix = name;
        std::replace(unix.begin(), unix.end(), '\\', '/');
        auto cat = run("ntfscat", {copyPath, unix});
        EXPECT_EQ(cat.second, 0);
        EXPECT_TRUE(cat.first == bytes) << name;
      }
      auto bitmap = run("icat", {copyPath, "6"});
      ASSERT_EQ(bitmap.second, 0) << bitmap.first;
      const size_t cluster = 4096;
      size_t left = 0;
      for (size_t cl = 0; cl < (length - 512) / cluster; ++cl) {
        if (!((static_cast<std::uint8_t>(bitmap.first[cl / 8]) >> (cl % 8)) & 1)) continue;
        if (copy.compare(cl * cluster, cluster, image, start + cl * cluster, cluster) == 0) continue;
        EXPECT_EQ(image.substr(start + cl * cluster, cluster), std::string(cluster, 'H')) << "cluster " << cl;
        EXPECT_EQ(copy.substr(cl * cluster, cluster), std::string(cluster, '\0')) << "cluster " << cl;
        ++left;
      }
      EXPECT_EQ(left * cluster, letter == "D" ? hiber.size() : 0u);
      // The holes (applied above, so a hole on data also breaks the
      // comparison) cover whole clusters that are free and inside the volume.
      EXPECT_GT(box.holeBytes[p.VolumeID.Text()], 0);
      for (const auto& [off, len] : box.holes[p.VolumeID.Text()]) {
        ASSERT_EQ(off % 4096, 0) << off;
        ASSERT_EQ(len % 4096, 0) << len;
        for (auto cl = static_cast<size_t>(off) / cluster; cl < static_cast<size_t>(off + len) / cluster; ++cl) {
          ASSERT_LT(cl, (length - 512) / cluster) << "hole past the volume's end, from " << off << " over " << len;
          ASSERT_FALSE((static_cast<std::uint8_t>(bitmap.first[cl / 8]) >> (cl % 8)) & 1)
              << "hole on used cluster " << cl << ", from " << off << " over " << len;
        }
      }
      rebuilt.replace(start, copy.size(), copy);
    }
    if (dw->PartitionLayout == dtypes::PartitionLayoutGPT) {
      same(static_cast<std::int64_t>(image.size()) - dw->GPTSpace, dw->GPTSpace, "backup GPT");
      const std::string rebuiltPath = writeFile("rebuilt" + std::to_string(n), rebuilt);
      auto verify = run("sgdisk", {"-v", rebuiltPath});
      EXPECT_EQ(verify.second, 0) << verify.first;
      EXPECT_NE(verify.first.find("No problems found"), std::string::npos) << verify.first;
    }
  }
  // Every volume ended with the holes it reported.
  for (const auto& v : b->volumes()) {
    std::shared_lock lock(v->mu);
    EXPECT_EQ(v->volumeState, cbk::VolumeStateSucceeded);
    EXPECT_EQ(v->holePunchBytesSent, box.holeBytes[v->volumeID.Text()]);
  }

  // Changes to D: after the full backup: files and raw writes to clusters
  // no file holds; then the incremental's snapshot, with what the first
  // copy saved by then as the record of every write since the base.
  samples["D"]["\\a.bin"] = std::string(70000, 'n');
  simOK({"file", "put", "D", "\\a.bin", "--from", writeFile("changed-a", samples["D"]["\\a.bin"])});
  samples["D"]["\\new.txt"] = std::string(30000, 'w');
  simOK({"file", "put", "D", "\\new.txt", "--from", writeFile("new", samples["D"]["\\new.txt"])});
  simOK({"volume", "write", "D", std::to_string(4000 * 4096), "a7a7a7a7"});
  std::set<std::uint64_t> written;
  const Shadow second =
      snapshot(dVolume, "11111111-0000-4000-8000-000000000002", [&] { written = savedClusters(first.number); });
  ASSERT_FALSE(second.trackingID.empty());
  ASSERT_TRUE(written.count(4000));

  // The store as the first backup's finalization left it.
  auto store = db::DB::New((dir_ / "agent.db").string(), common::event::NewBus());
  ASSERT_TRUE(store) << store.error()->Text();
  const cbk::VolumeInfoWithID* dInfo = nullptr;
  for (const auto& vw : vd.Volumes) {
    if (vw.VolumeID.Text() == "v_volD0000000") dInfo = &vw;
  }
  ASSERT_NE(dInfo, nullptr);
  ASSERT_TRUE((*store)->AddVolume(dInfo->VolumeID, c, "D:\\", (*dInfo)->Size));
  ASSERT_TRUE((*store)->UpdateTrackingInfoByGUID(first.trackingID, (*dInfo)->Size, "", c));
  ProbeTracker tracker;
  auto borrowedTracker = [](cbt::Tracker& t) { return std::shared_ptr<cbt::Tracker>(std::shared_ptr<void>(), &t); };
  tracker.probe = [this](std::vector<std::string> args) { return probe(std::move(args)); };

  // The incremental, then a differential, both of D: from the second copy.
  auto secondCopy = fileSystem->OpenFileReadOnly(second.device);
  ASSERT_TRUE(secondCopy) << second.device << ": " << secondCopy.error()->Text();
  std::shared_ptr<common::fs::File> copyFile(std::move(*secondCopy));
  auto copyHandle = dev->CreateFileW(second.device, device::GenericRead, device::FileShareReadWrite,
                                     device::OpenExisting, 0);
  ASSERT_TRUE(copyHandle) << copyHandle.error()->Text();
  std::set<std::uint64_t> incrementalClusters;
  std::string dAfterIncremental;
  for (std::string_view type : {cbk::BackupTypeIncremental, cbk::BackupTypeDifferential}) {
    SCOPED_TRACE(std::string(type));
    BackupDeps later{&client, store->get(), tasks_, &common::util::SystemTime(), nullptr, nullptr, {}, slog::Default(),
                     {.fileSystem = fileSystem, .tracker = borrowedTracker(tracker)}};
    BackupStartRequest none;
    cbk::VolumesAndDisks onlyD{{*dInfo}, {vd.Disks[0]}};
    auto lb = NewBackup(std::move(later), id::AgentID("a_aaaaaaaaaaaa"), id::BackupID("b_bbbbbbbbbbb2"), none, onlyD,
                        false, nullptr);
    auto set = std::make_shared<TargetSet>();
    set->target = second.trackingID;
    lb->setSnapshotSet(set);
    auto bd = std::make_shared<backupDisk>();
    bd->info = vd.Disks[0];
    lb->addDisk(bd);
    auto v = std::make_shared<backupVolume>();
    v->volumeID = dInfo->VolumeID;
    v->info = *dInfo;
    v->backupType = cbk::BackupType(type);
    v->volumeState = cbk::VolumeStatePending;
    lb->addVolume(v);
    auto sv = std::make_shared<snapshotVolume>();
    sv->volume = v;
    sv->readAt = [copyFile](std::span<char> buf, std::int64_t off) { return copyFile->ReadAt(buf, off); };
    sv->readPieces = [copyFile](std::span<common::fs::ReadPiece> pieces) { copyFile->ReadPieces(pieces); };
    // What a differential leaves out, read from the copy.
    sv->freeClusters = [df = blk::DeviceFile{dev, *copyHandle}] {
      return blk::NewFreeRanger(blk::NewVolumeBitmapGetter(slog::Default(), df));
    };
    sv->excludedFiles.push_back(blk::NewFileRanger(dev, second.device + "\\hiberfil.sys"));
    lb->addSnapshotVolume(sv);
    // What the device receives for D: from here on.
    {
      std::lock_guard lock(box.mu);
      box.log.clear();
    }
    auto st2 = transferData(*lb, sync::Context::Background());
    ASSERT_TRUE(st2) << st2.error()->Text();
    std::shared_lock lock(v->mu);
    EXPECT_EQ(v->volumeState, cbk::VolumeStateSucceeded);
    EXPECT_EQ(v->backupType, type) << v->diffMergeReason;
    std::lock_guard held(box.mu);
    if (type == cbk::BackupTypeIncremental) {
      for (const auto& [off, len] : box.log) {
        for (std::int64_t cl = off / 4096; cl < (off + len) / 4096; ++cl) incrementalClusters.insert(static_cast<std::uint64_t>(cl));
      }
      EXPECT_EQ(incrementalClusters, written);
      EXPECT_EQ(v->bytesTotal, static_cast<std::int64_t>(written.size() * 4096));
      dAfterIncremental = box.volumes["v_volD0000000"];
    } else {
      EXPECT_TRUE(box.log.empty()) << "a differential after the incremental finds nothing changed";
      EXPECT_TRUE(box.volumes["v_volD0000000"] == dAfterIncremental);
    }
  }
  // What the device holds of D: equals the second copy on every cluster
  // the copy's own bitmap calls used, the hibernation file apart.
  {
    const auto& part = [&]() -> const cbk::PartitionInfoWithID& {
      for (const auto& p : vd.Disks[0].Partitions) {
        if (p.VolumeID == dInfo->VolumeID) return p;
      }
      return vd.Disks[0].Partitions[0];
    }();
    const auto length = static_cast<size_t>(part.PartitionInfo->LengthBytes);
    std::string want(length - 512, '\0');
    size_t got = 0;
    while (got < want.size()) {
      auto n = copyFile->ReadAt(std::span<char>(want.data() + got, want.size() - got), static_cast<std::int64_t>(got));
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    std::string copy = box.volumes["v_volD0000000"];
    copy.resize(length, '\0');
    copy.replace(length - 512, 512, box.disks[vd.Disks[0].DiskID.Text()].substr(part.PartitionInfo->PartitionDataBytePosition + length - 512, 512));
    const std::string copyPath = writeFile("copy-incremental", copy);
    EXPECT_EQ(run("ntfsfix", {"-n", copyPath}).second, 0);
    for (const auto& [name, bytes] : samples["D"]) {
      std::string unix = name;
      std::replace(unix.begin(), unix.end(), '\\', '/');
      auto cat = run("ntfscat", {copyPath, unix});
      EXPECT_TRUE(cat.first == bytes) << name;
    }
    auto bitmap = run("icat", {copyPath, "6"});
    ASSERT_EQ(bitmap.second, 0) << bitmap.first;
    size_t left = 0;
    for (size_t cl = 0; cl < want.size() / 4096; ++cl) {
      if (!((static_cast<std::uint8_t>(bitmap.first[cl / 8]) >> (cl % 8)) & 1)) continue;
      if (copy.compare(cl * 4096, 4096, want, cl * 4096, 4096) == 0) continue;
      EXPECT_EQ(want.substr(cl * 4096, 4096), std::string(4096, 'H')) << "cluster " << cl;
      ++left;
    }
    EXPECT_EQ(left * 4096, hiber.size());
  }
  copyFile.reset();
  EXPECT_TRUE(dev->CloseHandle(*copyHandle));
  (*pair)->Shutdown();
  simOK({"power", "off"});

}

}  // namespace
}  // namespace kelvo::agent::backup
