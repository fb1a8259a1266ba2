// The snapshot stage, the totals and finalization over a real store file, the
// file layer of a simulated machine (its fault table included) and host
// files standing in for the snapshot devices. The shadow-copy service is an
// outside peer here: a scripted snapshot-set maker whose sets answer from
// the test's tables and record what happens to them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/backup/send.h"
#include "agent/backup/service.h"
#include "agent/backup/stages.h"
#include "agent/backup/testing/fake_client.h"
#include "agent/blk/sources.h"
#include "agent/blk/testing/fake_devices.h"
#include "agent/cbt/tracker.h"
#include "agent/db/db.h"
#include "agent/snap/snap.h"
#include "agent/util/eventlog/eventlog.h"
#include "agent/util/eventlog/eventlog_posix.h"
#include "common/command/command.h"
#include "common/disk/diskfs/util/le.h"
#include "common/event/event.h"
#include "common/fs/fs.h"
#include "common/fs/fs_posix.h"
#include "common/slog/handler.h"
#include "devicepb/agent/v1/device_agent.pb.h"
#include "platform/winsim/eventlog.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/init.h"
#include "platform/simkernel/cbt_filter.h"
#include "platform/simkernel/filter.h"
#include "platform/winsim/registry.h"
#include "common/disk/device/device_posix.h"
#include "tools/kelvo-sim/testing.h"

namespace kelvo::agent::backup::snapstage {
namespace {

namespace winsim = kelvo::platform::winsim;
namespace types = common::disk::types;
namespace sfs = std::filesystem;
using std::chrono::seconds;

constexpr std::uint64_t kCluster = 4096;
const std::string kC = "v_aaaaaaaaaaa1", kE = "v_aaaaaaaaaaa2";
const std::string kGuidC = "11111111-1111-1111-1111-111111111111", kGuidE = "22222222-2222-2222-2222-222222222222";
const std::string kDisk = "disk_aaaaaaaaaaa1";
const std::string kTrackC = "{AAAAAAAA-0000-0000-0000-00000000000C}";
const std::string kZero = "{00000000-0000-0000-0000-000000000000}";

// One volume of the test: its clusters, the clusters in use (bit set), and
// a snapshot device file holding recognisable bytes.
struct volumeFixture {
  std::string id, guid, letter;
  std::uint64_t clusters;
  std::vector<std::uint8_t> bitmap;  // one bit per cluster, set = in use
};

class fakeBitmap final : public blk::BitmapProvider {
 public:
  fakeBitmap(std::vector<std::uint8_t> bits, std::uint64_t clusters) : bits_(std::move(bits)), clusters_(clusters) {}
  errs::Result<std::optional<std::span<const std::uint8_t>>> Bitmap(std::uint64_t& startBlock,
                                                                     std::uint64_t& blocksRead) override {
    if (startBlock >= clusters_) return std::nullopt;
    startBlock = 0;
    blocksRead = clusters_;
    return std::span<const std::uint8_t>(bits_);
  }

 private:
  std::vector<std::uint8_t> bits_;
  std::uint64_t clusters_;
};

// What happened to the sets, in order: "make N", "close N", "delete N",
// "clear".
struct setJournal {
  std::mutex mu;
  std::vector<std::string> log;
  void note(std::string s) {
    std::lock_guard l(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> all() {
    std::lock_guard l(mu);
    return log;
  }
  int count(const std::string& s) {
    auto a = all();
    return static_cast<int>(std::count(a.begin(), a.end(), s));
  }
};

class fakeSet final : public snap::SnapshotSet {
 public:
  struct volume {
    std::string devicePath, mountPath;
    std::vector<std::string> storageFiles;
    std::optional<std::string> trackingID;
  };
  fakeSet(int n, id::SnapshotID sid, std::map<id::VolumeID, volume> vols, std::shared_ptr<setJournal> j)
      : n_(n), sid_(std::move(sid)), vols_(std::move(vols)), j_(std::move(j)) {}

  void BackupSuccess() override { j_->note("success " + std::to_string(n_)); }
  errs::Status Close() override {
    if (!closed_.exchange(true)) j_->note("close " + std::to_string(n_));
    return {};
  }
  errs::Result<std::string> SnapshotDevicePath(const id::VolumeID& v) const override {
    auto it = vols_.find(v);
    if (it == vols_.end() || it->second.devicePath.empty()) return std::unexpected(errs::New("no snapshot of volume"));
    return it->second.devicePath;
  }
  std::vector<std::string> SnapshotFiles(const id::VolumeID& v) const override {
    auto it = vols_.find(v);
    return it == vols_.end() ? std::vector<std::string>{} : it->second.storageFiles;
  }
  id::SnapshotID SnapshotID() const override { return sid_; }
  errs::Result<std::string> SnapshotMountPath(const id::VolumeID& v) const override {
    if (auto p = SnapshotDevicePath(v); !p) return p;
    return vols_.at(v).mountPath;
  }
  std::string SnapshotSetID() const override { return "{5E7" + std::to_string(n_) + "}"; }
  errs::Result<std::string> TrackingID(const id::VolumeID& v) const override {
    auto it = vols_.find(v);
    if (it == vols_.end() || !it->second.trackingID) {
      return std::unexpected(errs::NewCode("e_agent_cbt_volume_tracking_unavailable", "no tracking ID"));
    }
    return *it->second.trackingID;
  }

 private:
  int n_;
  id::SnapshotID sid_;
  std::map<id::VolumeID, volume> vols_;
  std::shared_ptr<setJournal> j_;
  std::atomic<bool> closed_{false};
};

class fakeMaker final : public snap::SnapshotSetMaker {
 public:
  explicit fakeMaker(std::shared_ptr<setJournal> j) : j_(std::move(j)) {}
  // Per attempt (from 0): an error instead of a set.
  std::map<int, errs::Err> failAttempt;
  std::map<id::VolumeID, fakeSet::volume> volumes;
  std::vector<std::vector<id::VolumeID>> asked;  // the volumes of each attempt

  // Deletes every set still there, as the sweep of the recorded sets does.
  void ClearSnapshotSets(const slog::Logger&) override {
    j_->note("clear");
    std::lock_guard l(mu_);
    for (int n : live_) j_->note("delete " + std::to_string(n));
    live_.clear();
  }
  errs::Status DeleteSnapshotSet(const slog::Logger&, const std::string& setID) override {
    const std::string n = setID.substr(4, setID.size() - 5);
    j_->note("delete " + n);
    std::lock_guard l(mu_);
    live_.erase(std::stoi(n));
    return {};
  }
  snap::NewSetResult NewSnapshotSet(const slog::Logger&, const id::SnapshotID& sid, common::fs::FS*,
                                    const std::vector<cbk::VolumeInfoWithID>& vols, errs::Duration timeout,
                                    const std::vector<cbk::VSSWriterConfig>&, snap::SnapshotTracker&,
                                    common::command::Runner&, util::GatherWriterMetadataProvider&) override {
    EXPECT_EQ(timeout, seconds(420));
    int attempt;
    {
      std::lock_guard l(mu_);
      attempt = made_++;
      asked.emplace_back();
      for (const auto& v : vols) asked.back().push_back(v.VolumeID);
    }
    if (auto it = failAttempt.find(attempt); it != failAttempt.end()) {
      return {nullptr, cbk::ErrorCreatingSnapshotSet, it->second};
    }
    j_->note("make " + std::to_string(attempt));
    {
      std::lock_guard l(mu_);
      live_.insert(attempt);
    }
    return {std::make_shared<fakeSet>(attempt, sid, volumes, j_), cbk::NoError, nullptr};
  }

 private:
  std::shared_ptr<setJournal> j_;
  std::mutex mu_;
  int made_ = 0;
  std::set<int> live_;
};

class noTracker final : public snap::SnapshotTracker {
 public:
  errs::Status PrepareForSnapshot(const std::string&, const std::string&, std::uint32_t) override { return {}; }
  errs::Result<std::string> EndSnapshot(const std::string&, const std::string&, bool) override { return ""; }
};
class noGather final : public util::GatherWriterMetadataProvider {
 public:
  errs::Result<util::ReleaseFunc> GatherWriterMetadata(std::uintptr_t) override { return util::ReleaseFunc([] {}); }
};

// The change tracker as finalization meets it: the volumes it reset.
class resetRecorder final : public cbt::Tracker {
 public:
  std::vector<std::string> resets;
  errs::Status Reset(const std::string& volumePath, const cbt::TrackingID&) override {
    resets.push_back(volumePath);
    return {};
  }
  errs::Result<cbt::ChangeFileDescription> ChangeFileInfo(const std::string&) override { return no(); }
  errs::Status DeleteTrackingID(const std::string&, const cbt::TrackingID&) override { return no(); }
  errs::Status Disable(const std::string&) override { return no(); }
  errs::Status DisableShutdownTracking(const std::string&) override { return no(); }
  errs::Result<cbt::TrackingID> EndSnapshot(const std::string&, const cbt::SnapshotSetID&, bool) override {
    return no();
  }
  errs::Result<cbt::IncrementalRanges> Incremental(const cbk::VolumeInfoWithID&, const std::string&,
                                                   const cbt::TrackingID&, const cbt::TrackingID&) override {
    return no();
  }
  errs::Status PrepareForSnapshot(const std::string&, const cbt::SnapshotSetID&, std::uint32_t) override {
    return no();
  }
  errs::Result<std::string> State(const std::string&) override { return no(); }
  errs::Result<std::vector<cbt::TrackingID>> TrackingIDs(const std::string&) override { return no(); }
  errs::Result<cbt::TrackingRecord> TrackingInfo(const std::string&, const cbt::TrackingID&) override { return no(); }

 private:
  static std::unexpected<errs::Err> no() { return std::unexpected(errs::Err(errs::New("not used"))); }
};

struct logCapture {
  std::shared_ptr<slog::StringWriter> w = std::make_shared<slog::StringWriter>();
  slog::Logger logger = slog::NewWithLogger(slog::NewJSONHandler(w, {.level = slog::LevelTrace}));
  int count(const std::string& msg) const {
    const std::string text = w->String(), needle = "\"msg\":\"" + msg + "\"";
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

class SnapshotStageTest : public ::testing::Test {
 public:  // the cases of a table arrange the fixture from lambdas
  void SetUp() override {
    root_ = sfs::temp_directory_path() / ("snapstage-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    sfs::remove_all(root_);
    ASSERT_TRUE(winsim::InitMachine(root_.string()));
    m_ = std::make_shared<const winsim::Machine>(root_.string());
    fs_ = common::fs::NewFSOnMachine(m_);
    logs_ = logCapture();
    journal_ = std::make_shared<setJournal>();
    maker_ = std::make_unique<fakeMaker>(journal_);
    devices_ = std::make_shared<blk::testing::FakeDevices>();
    resets_ = std::make_shared<resetRecorder>();
    bitmapCalls_ = 0;
    failBitmapFrom_.reset();
    featureResets_ = 0;
    events_ = std::make_shared<util::eventlog::Writer>(util::eventlog::NewApiOnMachine(m_), logs_.logger);
    auto opened = db::DB::New((root_ / "agent.db").string(), common::event::NewBus());
    ASSERT_TRUE(opened) << opened.error()->Text();
    db_ = std::move(*opened);
    tasks_ = task::NewService({});

    // C: 64 clusters, in use 0-39 of which hiberfil.sys holds 10-14 and a
    // storage file 20-21; free 40-63 (24 clusters, under 1 MiB: no hole).
    // E: 512 clusters, in use 0-7, free 8-511 (2 MiB: one hole).
    vols_ = {{kC, kGuidC, "C", 64, bits(64, 40)}, {kE, kGuidE, "E", 512, bits(512, 8)}};
    // The copies' devices and files live on a plain folder of the machine.
    ASSERT_TRUE(fs_->MkdirAll("D:\\copies", 0755));
    for (const auto& v : vols_) {
      writeDevice(device(v.letter), v.clusters * kCluster);
      const std::string mount = "D:\\copies\\mount-" + v.letter;
      ASSERT_TRUE(fs_->MkdirAll(mount, 0755));
      maker_->volumes[id::VolumeID(v.id)] = {device(v.letter), mount, {}, std::nullopt};
    }
    ASSERT_TRUE(fs_->WriteFile("D:\\copies\\mount-C\\hiberfil.sys", "h", 0644));
    maker_->volumes[id::VolumeID(kC)].storageFiles = {"D:\\copies\\mount-C\\System Volume Information\\{x}{3808876b-c176-4e48-b7ae-04046e6cc752}"};
    maker_->volumes[id::VolumeID(kC)].trackingID = kTrackC;
    devices_->ioctl = [d = devices_.get()](common::disk::device::Handle, std::uint32_t code,
                                           std::span<const std::uint8_t>,
                                           std::span<std::uint8_t> out) -> errs::Result<std::uint32_t> {
      using common::disk::diskfs::util::PutLE;
      if (code != common::disk::device::FsctlGetRetrievalPointers) return std::unexpected(blk::testing::Win32(1));
      // A file's layout is read right after it is opened.
      const bool hiber = d->ntOpens.back().path.ends_with("hiberfil.sys");
      PutLE<std::uint32_t>(out, 0, 1);
      PutLE<std::int64_t>(out, 8, 0);
      PutLE<std::int64_t>(out, 16, hiber ? 5 : 2);
      PutLE<std::int64_t>(out, 24, hiber ? 10 : 20);
      return 32u;
    };
  }
  void TearDown() override {
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), seconds(20));
    EXPECT_TRUE(tasks_->Stop(ctx));
    cancel();
    db_.reset();
    sfs::remove_all(root_);
  }

  static std::vector<std::uint8_t> bits(std::uint64_t clusters, std::uint64_t used) {
    std::vector<std::uint8_t> b((clusters + 7) / 8, 0);
    for (std::uint64_t i = 0; i < used; ++i) b[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    return b;
  }
  void writeDevice(const std::string& path, std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + (i / kCluster) % 26);
    ASSERT_TRUE(fs_->WriteFile(path, bytes, 0644));
  }
  void fault(const std::string& text) {
    auto f = winsim::FaultFromJSON(nlohmann::json::parse(text));
    ASSERT_TRUE(f);
    ASSERT_TRUE(m_->Faults().Add(*f));
  }
  static std::string device(const std::string& letter) { return "D:\\copies\\shadow-" + letter + ".img"; }

  SnapshotParts parts() {
    SnapshotParts p;
    p.fileSystem = fs_;
    p.devices = devices_;
    p.bitmapProvider = [this](const slog::Logger&, const std::shared_ptr<common::fs::File>&,
                              const std::string& path) -> errs::Result<std::shared_ptr<blk::BitmapProvider>> {
      int n = bitmapCalls_++;
      if (failBitmapFrom_ && n >= *failBitmapFrom_) return std::unexpected(errs::New("bitmap refused"));
      for (const auto& v : vols_) {
        if (path == device(v.letter)) return std::make_shared<fakeBitmap>(v.bitmap, v.clusters);
      }
      return std::unexpected(errs::New("unknown device"));
    };
    p.snapshotTracker = &tracker_;
    p.runner = runner_.get();
    p.gatherProvider = &gather_;
    p.tracker = resets_;
    p.osFeatureVersion = [] { return errs::Result<std::string>("10.0.19045.1"); };
    return p;
  }

  cbk::VolumesAndDisks inventory() {
    cbk::VolumesAndDisks vd;
    cbk::DiskInfoWithID d;
    d.DiskInfo = std::make_shared<types::DiskInfo>();
    d.DiskInfo->PartitionLayout = types::PartitionLayoutGPT;
    d.DiskInfo->LogicalBlockSize = 512;
    d.DiskInfo->GPTSpace = 16896;
    d.DiskID = id::DiskID(kDisk);
    auto part = [&](const std::string& pid, std::int64_t at, std::int64_t len, const std::string& vol) {
      cbk::PartitionInfoWithID p;
      p.PartitionInfo = std::make_shared<types::PartitionInfo>();
      p.PartitionInfo->PartitionRole = types::PartitionRolePrimary;
      p.PartitionInfo->PartitionDataBytePosition = at;
      p.PartitionInfo->LengthBytes = len;
      p.PartitionID = id::PartitionID(pid);
      if (!vol.empty()) p.VolumeID = id::VolumeID(vol);
      return p;
    };
    // An EFI system partition without a volume, then C: and E:.
    d.Partitions = {part("part_aaaaaaaaaaa1", 1 << 20, 1 << 20, ""), part("part_aaaaaaaaaaa2", 2 << 20, 64 * kCluster, kC),
                    part("part_aaaaaaaaaaa3", 4 << 20, 512 * kCluster, kE)};
    vd.Disks.push_back(d);
    for (const auto& v : vols_) {
      cbk::VolumeInfoWithID vi;
      vi.VolumeInfo = std::make_shared<types::VolumeInfo>();
      vi.VolumeInfo->RootPath = v.letter + ":\\";
      vi.VolumeInfo->GUID = v.guid;
      vi.VolumeInfo->FileSystem = types::FileSystem("NTFS");
      vi.VolumeInfo->BytesPerSector = 512;
      vi.VolumeInfo->SectorsPerBlock = 8;
      vi.VolumeInfo->BlockSize = kCluster;
      vi.VolumeInfo->Size = v.clusters * kCluster;
      vi.VolumeInfo->FreeSize = kCluster;
      vi.VolumeID = id::VolumeID(v.id);
      vi.DiskID = id::DiskID(kDisk);
      vd.Volumes.push_back(vi);
      EXPECT_TRUE(db_->AddVolume(vi.VolumeID, v.guid, v.letter, vi->Size));
    }
    return vd;
  }

  // A backup of both volumes (C: incremental, E: full) with its records
  // built as validation builds them; its stage bodies are called by the
  // test on its own thread.
  std::shared_ptr<Backup> backup(bool featureChanged = false) {
    auto vd = inventory();
    BackupStartRequest req;
    req.BackupID = "b_aaaaaaaaaaa1";
    req.SnapshotID = "s_aaaaaaaaaaa1";
    BackupDeps d{&device_, db_.get(), tasks_, &clock_, events_, maker_.get(), DefaultStageBodies(), logs_.logger,
                 parts()};
    auto b = NewBackup(std::move(d), id::AgentID("a_aaaaaaaaaaaa"), id::BackupID(req.BackupID), req, vd,
                       featureChanged, [this] { ++featureResets_; });
    b->setSnapshotID(id::SnapshotID(req.SnapshotID));
    for (const auto& vi : vd.Volumes) {
      auto v = std::make_shared<backupVolume>();
      v->volumeID = vi.VolumeID;
      v->info = vi;
      v->backupType = cbk::BackupType(vi.VolumeID.Text() == kC ? cbk::BackupTypeIncremental : cbk::BackupTypeFull);
      b->addVolume(v);
    }
    auto disk = std::make_shared<backupDisk>();
    disk->info = vd.Disks[0];
    b->addDisk(disk);
    return b;
  }
  std::shared_ptr<backupVolume> volumeOf(Backup& b, const std::string& vid) {
    for (auto& v : b.volumes()) {
      if (v->volumeID.Text() == vid) return v;
    }
    return nullptr;
  }

  sfs::path root_;
  std::shared_ptr<const winsim::Machine> m_;
  logCapture logs_;
  std::shared_ptr<util::eventlog::Writer> events_;
  std::unique_ptr<db::DB> db_;
  task::ServicePtr tasks_;
  testing::FakeClient device_;
  common::util::ManualClock clock_;
  std::shared_ptr<common::fs::FS> fs_;
  std::shared_ptr<setJournal> journal_;
  std::unique_ptr<fakeMaker> maker_;
  std::vector<volumeFixture> vols_;
  std::shared_ptr<blk::testing::FakeDevices> devices_;
  noTracker tracker_;
  noGather gather_;
  std::shared_ptr<common::command::Runner> runner_ = common::command::NewRunner();
  std::shared_ptr<resetRecorder> resets_;
  std::atomic<int> bitmapCalls_{0};
  std::optional<int> failBitmapFrom_;
  int featureResets_ = 0;
};

TEST_F(SnapshotStageTest, OneSetOfTheVolumesReadableWithTheirTotals) {
  auto b = backup();
  const auto ctx = sync::Context::Background();
  ASSERT_TRUE(createSnapshots(*b, ctx));
  EXPECT_EQ(b->backupStatus(), cbk::BackupStatusCreatingVSS);
  EXPECT_EQ(journal_->all(), std::vector<std::string>{"make 0"});
  ASSERT_EQ(maker_->asked.size(), 1u);
  EXPECT_EQ(maker_->asked[0], (std::vector<id::VolumeID>{id::VolumeID(kC), id::VolumeID(kE)}));

  auto svs = b->snapshotVolumes();
  ASSERT_EQ(svs.size(), 2u);
  // The transfer reads the snapshot device's bytes at byte offsets.
  std::string buf(3, '\0');
  auto n = svs[1]->readAt(buf, 2 * kCluster - 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf, "BCC");
  EXPECT_EQ(svs[0]->excludedFiles.size(), 2u);  // hiberfil.sys and the storage file
  EXPECT_EQ(svs[1]->excludedFiles.size(), 0u);

  ASSERT_TRUE(updateDiskAndVolumesBytesTotal(*b, ctx));
  auto c = volumeOf(*b, kC), e = volumeOf(*b, kE);
  // C: 40 clusters in use less hiberfil.sys (5) and the storage file (2),
  // plus the backup boot sector (one logical block).
  EXPECT_EQ(c->bytesTotal, 33 * 4096 + 512);
  EXPECT_EQ(c->holePunchCountTotal, 0);
  EXPECT_EQ(e->bytesTotal, 8 * 4096 + 512);
  EXPECT_EQ(e->holePunchBytesTotal, 504 * 4096);
  EXPECT_EQ(e->holePunchCountTotal, 1);
  // The disk: the area before the first partition (1 MiB), the backup GPT,
  // the partition without a volume, and the volumes.
  auto disk = b->disks()[0];
  EXPECT_EQ(disk->bytesTotal, (1 << 20) + 16896 + (1 << 20) + c->bytesTotal + e->bytesTotal);
  EXPECT_EQ(disk->holePunchBytesTotal, 504 * 4096);

  // The rollback closes the files and the set and deletes that set alone;
  // a second one finds nothing to do.
  ASSERT_TRUE(rollbackCreateSnapshots(*b, ctx));
  EXPECT_FALSE(svs[0]->file);
  EXPECT_FALSE(svs[0]->readAt(buf, 0).has_value());
  ASSERT_TRUE(rollbackCreateSnapshots(*b, ctx));
  EXPECT_EQ(journal_->all(), (std::vector<std::string>{"make 0", "close 0", "delete 0"}));
}

TEST_F(SnapshotStageTest, UsedBytesFallBackToTheEstimateAndHolesToNone) {
  auto b = backup();
  const auto ctx = sync::Context::Background();
  ASSERT_TRUE(createSnapshots(*b, ctx));
  for (auto& sv : b->snapshotVolumes()) {
    sv->freeClusters = nullptr;  // no bitmap to count from
  }
  ASSERT_TRUE(updateDiskAndVolumesBytesTotal(*b, ctx));
  auto c = volumeOf(*b, kC);
  EXPECT_EQ(c->bytesTotal, 63 * 4096 + 512);  // Size - FreeSize, plus the boot sector
  EXPECT_EQ(c->holePunchCountTotal, 0);
  EXPECT_EQ(logs_.count("Error finding volume total used bytes, falling back to estimate"), 2);
  EXPECT_EQ(logs_.count("Error finding volume hole punch sizes"), 2);
}

// Each failure of the stage: three attempts, each rolled back, and the
// backup fails with the first attempt's code, through the volume it named.
TEST_F(SnapshotStageTest, FailureTable) {
  struct Case {
    std::string name;
    std::function<void(SnapshotStageTest&)> arrange;
    cbk::ErrorCode code;
    std::string volume;   // the failing volume; empty: none
    std::string message;  // in the volume's (or the backup's) error text
    int sets;             // sets made (each then closed and deleted)
  };
  std::vector<Case> cases = {
      {"device path unknown", [](SnapshotStageTest& t) { t.maker_->volumes[id::VolumeID(kE)].devicePath = ""; },
       cbk::ErrorGettingSnapshotDevicePath, kE, "error getting snapshot device path for volume", 3},
      {"device does not open",
       [](SnapshotStageTest& t) {
         t.fault(nlohmann::json{{"op", "OpenFile"}, {"object", t.device("C")}, {"error", "ERROR_ACCESS_DENIED"}}.dump());
       },
       cbk::ErrorOpeningSnapshotDevicePath, kC, "error opening snapshot device path", 3},
      {"short read",
       [](SnapshotStageTest& t) {
         t.fault(nlohmann::json{{"op", "Read"}, {"object", t.device("E")}, {"short_read", 100}}.dump());
       },
       cbk::ErrorCheckReadingSourceData, kE, "short read from snapshot device", 3},
      {"read fails",
       [](SnapshotStageTest& t) {
         t.fault(nlohmann::json{{"op", "Read"}, {"object", t.device("E")}, {"error", 23}}.dump());
       },
       cbk::ErrorCheckReadingSourceData, kE, "error reading from snapshot device", 3},
      {"set fails, then bitmaps fail",
       [](SnapshotStageTest& t) {
         t.maker_->failAttempt[0] = errs::New("writer timed out");
         t.failBitmapFrom_ = 0;
       },
       cbk::ErrorCreatingSnapshotSet, "", "error creating snapshot set", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(*this);
    auto b = backup(true);
    const auto ctx = sync::Context::Background();
    ASSERT_TRUE(db_->UpdateTrackingInfoByGUID(kTrackC, 64 * kCluster, "", kGuidC));

    EXPECT_FALSE(createSnapshots(*b, ctx));
    EXPECT_EQ(maker_->asked.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i);
      const bool made = journal_->count("make " + n) == 1;
      EXPECT_EQ(journal_->count("close " + n), made ? 1 : 0) << n;
      EXPECT_EQ(journal_->count("delete " + n), made ? 1 : 0) << n;
    }
    EXPECT_EQ(journal_->count("clear"), 0);
    EXPECT_EQ(std::count_if(journal_->log.begin(), journal_->log.end(),
                            [](const std::string& s) { return s.starts_with("make"); }),
              c.sets);
    auto st = b->StatusRequest();
    EXPECT_EQ(st->ErrorCode, c.code);
    EXPECT_EQ(st->BackupStatus, cbk::BackupStatusFailing);
    EXPECT_NE(st->ErrorMessage.find(c.message), std::string::npos) << st->ErrorMessage;
    for (const auto& v : st->Volume) {
      const bool failing = v.VolumeID.Text() == c.volume;
      EXPECT_EQ(v.ErrorCode, failing ? c.code : cbk::NoError) << v.VolumeID.Text();
      if (failing) {
        EXPECT_NE(v.ErrorMessage.find(c.message), std::string::npos) << v.ErrorMessage;
      }
    }
    // The feature-version flag clears the stored tracking IDs once, before
    // the first attempt.
    EXPECT_EQ(logs_.count("OS feature version changed, clearing tracking_ids for all volumes"), 1);
    auto info = db_->TrackingInfoByGUID(kGuidC);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->TrackingID, "");
    // No snapshot file stays open.
    for (const auto& sv : b->snapshotVolumes()) EXPECT_FALSE(sv->file);
  }
}

// A snapshot device that fails its reads after the stage opened and
// tested it has gone away under the backup: the volume fails with 14010,
// not as one bad read (14000), and the error names the device.
TEST_F(SnapshotStageTest, ADeviceGoneDuringTheTransferFailsWith14010) {
  auto b = backup();
  const auto ctx = sync::Context::Background();
  ASSERT_TRUE(createSnapshots(*b, ctx));
  fault(nlohmann::json{{"op", "Read"}, {"object", device("E")}, {"error", 23}}.dump());
  auto svs = b->snapshotVolumes();
  ASSERT_EQ(svs.size(), 2u);
  EXPECT_FALSE(transferVolume(*b, ctx, *svs[1]));
  auto st = b->StatusRequest();
  EXPECT_EQ(st->ErrorCode, cbk::ErrorVSSFileNoLongerAvailable);
  for (const auto& v : st->Volume) {
    if (v.VolumeID.Text() != kE) continue;
    EXPECT_EQ(v.ErrorCode, cbk::ErrorVSSFileNoLongerAvailable);
    EXPECT_NE(v.ErrorMessage.find("file is no longer available"), std::string::npos) << v.ErrorMessage;
    EXPECT_NE(v.ErrorMessage.find("shadow-E.img"), std::string::npos) << v.ErrorMessage;
  }
  ASSERT_TRUE(rollbackCreateSnapshots(*b, ctx));
}

TEST_F(SnapshotStageTest, FinalizationMakesTheBackupTheBase) {
  auto b = backup();
  const auto ctx = sync::Context::Background();
  // A set of another backup, recorded: finalization leaves it alone.
  ASSERT_TRUE(db_->AddShadowCopyID("{5E7OTHER}"));
  ASSERT_TRUE(db_->AddShadowCopyID("{5E70}"));
  ASSERT_TRUE(createSnapshots(*b, ctx));
  ASSERT_TRUE(finalize(*b, ctx));

  EXPECT_EQ(journal_->all(), (std::vector<std::string>{"make 0", "success 0", "close 0", "delete 0"}));
  EXPECT_EQ(*db_->ShadowCopyIDs(), std::vector<std::string>{"{5E7OTHER}"});
  // C: gets the set's tracking ID; E:, without one, the all-zero ID. Both
  // finalizing marks are cleared.
  EXPECT_EQ(db_->TrackingInfoByGUID(kGuidC)->TrackingID, kTrackC);
  EXPECT_EQ(db_->TrackingInfoByGUID(kGuidE)->TrackingID, kZero);
  EXPECT_EQ(db_->FinalizingTrackingIDByGUID(kGuidC).value_or("?"), "");
  EXPECT_EQ(db_->FinalizingTrackingIDByGUID(kGuidE).value_or("?"), "");
  // The full volume's change files are reset, the incremental's kept.
  EXPECT_EQ(resets_->resets, std::vector<std::string>{"\\\\?\\Volume{" + kGuidE + "}\\"});
  EXPECT_EQ(db_->OSFeatureVersion().value_or(""), "10.0.19045.1");
  EXPECT_EQ(featureResets_, 1);
  bool ending = false;
  auto events = winsim::ReadEvents(*m_, "Application");
  ASSERT_TRUE(events);
  for (const auto& ev : *events) {
    ending |= ev.id == 56282 && !ev.strings.empty() && ev.strings[0] == "Kelvo Agent ending backup with ID: b_aaaaaaaaaaa1";
  }
  EXPECT_TRUE(ending);
  for (const auto& sv : b->snapshotVolumes()) EXPECT_FALSE(sv->file);
}

// An orphan that a new start cancelled waits out its verdict wait, then
// rolls back: it deletes its own set, never the new backup's, which
// succeeds.
TEST_F(SnapshotStageTest, AnOrphanRollingBackLeavesTheNewBackupsSet) {
  auto vd = inventory();
  std::atomic<std::size_t> waitersWithLoop{0};
  StageBodies bodies = DefaultStageBodies();
  bodies.validateRequest = [this, vd](Backup& b, const sync::Context&) -> errs::Status {
    b.setSnapshotID(id::SnapshotID("s_aaaaaaaaaaa1"));
    for (const auto& vi : vd.Volumes) {
      auto v = std::make_shared<backupVolume>();
      v->volumeID = vi.VolumeID;
      v->info = vi;
      v->backupType = cbk::BackupType(cbk::BackupTypeFull);
      b.addVolume(v);
    }
    auto disk = std::make_shared<backupDisk>();
    disk->info = vd.Disks[0];
    b.addDisk(disk);
    return {};
  };
  // Stage 8 ends once the status loop has armed its interval, so the
  // clock's pending waits are known when the verdict wait starts (the
  // interval stays pending on the clock until it passes).
  bodies.transferData = [this, &waitersWithLoop](Backup&, const sync::Context&) -> errs::Status {
    EXPECT_TRUE(clock_.WaitForWaiters(waitersWithLoop));
    return {};
  };
  ServiceDeps d;
  d.device = &device_;
  d.db = db_.get();
  d.tasks = tasks_;
  d.clock = &clock_;
  d.events = events_;
  d.snapshotSetMaker = maker_.get();
  d.agentID = id::AgentID("a_aaaaaaaaaaaa");
  d.bodies = bodies;
  d.logger = logs_.logger;
  d.snapshot = parts();
  auto service = NewService(std::move(d));
  const std::string earlier = "{BBBBBBBB-0000-0000-0000-00000000000C}";
  ASSERT_TRUE(db_->UpdateTrackingInfoByGUID(earlier, 64 * kCluster, "", kGuidC));
  BackupStartRequest req;
  req.SnapshotID = "s_aaaaaaaaaaa1";
  const id::BackupID first("b_aaaaaaaaaaa1"), second("b_aaaaaaaaaaa2");
  auto ended = [this](const id::BackupID& bid) {
    return device_.WaitFor([&](const std::vector<testing::FakeClient::Record>& rs) {
      return std::any_of(rs.begin(), rs.end(), [&](const testing::FakeClient::Record& r) {
        return r.type == "devicepb.agent.v1.BackupAgentCompleteRequest" &&
               static_cast<const devicepb::agent::v1::BackupAgentCompleteRequest&>(*r.msg).backup_id() == bid.Text();
      });
    });
  };
  // The n-th transfer-complete went out and its verdict wait is armed.
  auto reachedVerdictWait = [&](std::size_t n, std::size_t waiters) {
    ASSERT_TRUE(device_.WaitFor([&](const std::vector<testing::FakeClient::Record>& rs) {
      return static_cast<std::size_t>(std::count_if(rs.begin(), rs.end(), [](const testing::FakeClient::Record& r) {
               return r.type == "devicepb.agent.v1.BackupTransferCompleteRequest";
             })) == n;
    }));
    ASSERT_TRUE(clock_.WaitForWaiters(waiters));
  };

  // The first: its stage-2 deadline, its status loop's interval, then its
  // verdict wait.
  waitersWithLoop = 2;
  auto b1 = service->Start(first, req, vd);
  ASSERT_TRUE(b1);
  ASSERT_TRUE(service->StartDataTransfer(first, false));
  reachedVerdictWait(1, 3);
  clock_.Advance(seconds(60));  // the interval passes

  // The second cancels the first, which goes on waiting for its verdict.
  waitersWithLoop = 4;
  auto b2 = service->Start(second, req, vd);
  ASSERT_TRUE(b2);
  ASSERT_TRUE(service->StartDataTransfer(second, false));
  reachedVerdictWait(2, 5);
  EXPECT_EQ((*b1)->backupStatus(), cbk::BackupStatusCanceling);

  clock_.Advance(seconds(60));  // the first's verdict wait is over
  ASSERT_TRUE(ended(first));
  EXPECT_EQ((*b1)->backupStatus(), cbk::BackupStatusFailed);
  EXPECT_EQ(journal_->all(), (std::vector<std::string>{"make 0", "make 1", "close 0", "delete 0"}));
  // Rolled back without a code: the base stays, no failure event.
  EXPECT_EQ((*b1)->StatusRequest()->ErrorCode, cbk::NoError);
  EXPECT_EQ(db_->TrackingInfoByGUID(kGuidC)->TrackingID, earlier);

  ASSERT_TRUE(service->BackupCompleteMoveToFinalizeStage(second, true));
  ASSERT_TRUE(ended(second));
  EXPECT_EQ((*b2)->backupStatus(), cbk::BackupStatusSucceeded);
  EXPECT_EQ(journal_->count("delete 1"), 1);
  EXPECT_EQ(journal_->count("clear"), 0);
  EXPECT_EQ(db_->TrackingInfoByGUID(kGuidC)->TrackingID, kTrackC);
  auto events = winsim::ReadEvents(*m_, "Application");
  ASSERT_TRUE(events);
  for (const auto& ev : *events) EXPECT_NE(ev.id, 56281u);
}

// ---------------------------------------------------------------------------
// On a powered machine: a GPT disk with an EFI system partition and NTFS C:
// and E:, one shadow-copy set of both made by the machine's shadow-copy
// service; stage 5 opens the copies' devices through the file layer and
// reads their allocation bitmaps through the devices' own handles, stage 7
// counts. What the copy holds is found independently on its bytes, by the
// Sleuth Kit.

class SnapshotMachineTest : public tools::sim::testing::SimMachineFixture {
 protected:
  SnapshotMachineTest() : SimMachineFixture("bks") {}

  std::vector<std::uint64_t> numbers(const std::string& text) {
    std::vector<std::uint64_t> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
      if (!w.empty() && std::all_of(w.begin(), w.end(), ::isdigit)) out.push_back(std::stoull(w));
    }
    return out;
  }
  // The clusters of a file's unnamed data stream, as istat lists them.
  std::uint64_t dataClusters(const std::string& image, const std::string& name) {
    auto fls = runner_->RunWithOutput("fls", {image});
    EXPECT_TRUE(fls) << fls.output;
    std::string inode;
    std::istringstream in(fls.output);
    for (std::string line; std::getline(in, line);) {
      auto tab = line.find(":\t");
      if (tab == std::string::npos || line.substr(tab + 2) != name) continue;
      inode = line.substr(line.find(' ') + 1, tab - line.find(' ') - 1);
    }
    EXPECT_FALSE(inode.empty()) << name << " not in " << fls.output;
    auto istat = runner_->RunWithOutput("istat", {image, inode});
    EXPECT_TRUE(istat) << istat.output;
    auto at = istat.output.find("Type: $DATA");
    EXPECT_NE(at, std::string::npos) << istat.output;
    auto body = istat.output.substr(istat.output.find('\n', at) + 1);
    auto end = body.find("Type: ");
    return numbers(body.substr(0, end)).size();
  }
};

TEST_F(SnapshotMachineTest, CopiesAreReadThroughTheFileLayerAndCounted) {
  simOK({"disk", "add", "--size", "96M", "--style", "gpt"});
  simOK({"volume", "add", "--disk", "0", "--size", "8M", "--kind", "efi"});
  std::map<std::string, std::string> guids = {
      {"C", simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "C"})},
      {"E", simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "E"})}};
  simOK({"power", "on"});
  auto put = [&](const std::string& letter, const std::string& name, std::size_t size, char fill) {
    const auto host = dir_ / name;
    std::ofstream(host, std::ios::binary) << std::string(size, fill);
    simOK({"file", "put", letter, "\\" + name, "--from", host.string()});
  };
  put("C", "hiberfil.sys", 409600, 'h');
  put("C", "pagefile.sys", 204800, 'p');
  auto set = nlohmann::json::parse(simOK({"vss", "create", "C", "E"}));
  ASSERT_EQ(set["shadows"].size(), 2u) << set.dump();
  put("C", "later.bin", 1 << 20, 'l');  // after the copy: not in it

  auto m = std::make_shared<const winsim::Machine>(machine_);
  auto devices = common::disk::device::NewOnMachine(m);
  auto journal = std::make_shared<setJournal>();
  fakeMaker maker(journal);
  cbk::VolumesAndDisks vd;
  cbk::DiskInfoWithID disk;
  disk.DiskInfo = std::make_shared<types::DiskInfo>();
  disk.DiskInfo->LogicalBlockSize = 512;
  disk.DiskID = id::DiskID(kDisk);
  vd.Disks.push_back(disk);
  for (const auto& [letter, guid] : guids) {
    auto space = devices->GetDiskFreeSpaceW(letter + ":\\");
    ASSERT_TRUE(space);
    cbk::VolumeInfoWithID vi;
    vi.VolumeInfo = std::make_shared<types::VolumeInfo>();
    vi.VolumeInfo->RootPath = letter + ":\\";
    vi.VolumeInfo->GUID = guid;
    vi.VolumeInfo->FileSystem = types::FileSystem("NTFS");
    vi.VolumeInfo->BytesPerSector = space->bytesPerSector;
    vi.VolumeInfo->SectorsPerBlock = space->sectorsPerCluster;
    vi.VolumeInfo->BlockSize = space->bytesPerSector * space->sectorsPerCluster;
    vi.VolumeInfo->Size = space->totalClusters * vi.VolumeInfo->BlockSize;
    vi.VolumeInfo->FreeSize = space->freeClusters * vi.VolumeInfo->BlockSize;
    vi.VolumeID = id::VolumeID(letter == "C" ? kC : kE);
    vi.DiskID = id::DiskID(kDisk);
    for (const auto& sh : set["shadows"]) {
      std::string v = sh["volume"];
      if (std::equal(v.begin(), v.end(), guid.begin(), guid.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        maker.volumes[vi.VolumeID] = {sh["device_object"], sh["device_object"], {}, std::nullopt};
      }
    }
    ASSERT_TRUE(maker.volumes.contains(vi.VolumeID)) << letter;
    vd.Volumes.push_back(vi);
  }

  auto opened = db::DB::New((dir_ / "agent.db").string(), common::event::NewBus());
  ASSERT_TRUE(opened);
  auto store = std::move(*opened);
  task::ServicePtr tasks = task::NewService({});
  testing::FakeClient client;
  common::util::ManualClock clock;
  noTracker tracker;
  noGather gather;
  auto runner = common::command::NewRunner();
  SnapshotParts parts;
  parts.fileSystem = common::fs::NewFSOnMachine(m);
  parts.devices = devices;  // the bitmap comes through the copy's own handle
  parts.snapshotTracker = &tracker;
  parts.runner = runner.get();
  parts.gatherProvider = &gather;
  BackupDeps d{&client, store.get(), tasks, &clock, nullptr, &maker, DefaultStageBodies(), slog::Default(), parts};
  auto b = NewBackup(std::move(d), id::AgentID("a_aaaaaaaaaaaa"), id::BackupID("b_aaaaaaaaaaa1"), {}, vd, false,
                     nullptr);
  b->setSnapshotID(id::SnapshotID("s_aaaaaaaaaaa1"));
  for (const auto& vi : vd.Volumes) {
    auto v = std::make_shared<backupVolume>();
    v->volumeID = vi.VolumeID;
    v->info = vi;
    b->addVolume(v);
  }
  auto bd = std::make_shared<backupDisk>();
  bd->info = disk;
  b->addDisk(bd);

  const auto ctx = sync::Context::Background();
  ASSERT_TRUE(createSnapshots(*b, ctx));
  ASSERT_TRUE(updateDiskAndVolumesBytesTotal(*b, ctx));
  auto svs = b->snapshotVolumes();
  ASSERT_EQ(svs.size(), 2u);
  for (const auto& sv : svs) {
    const std::string letter = sv->volume->info->RootPath.substr(0, 1);
    SCOPED_TRACE(letter);
    // The copy's bytes, read at byte offsets as the transfer reads them.
    const auto image = dir_ / ("copy-" + letter + ".img");
    {
      std::ofstream out(image, std::ios::binary);
      std::string buf(1 << 20, '\0');
      for (std::int64_t at = 0;; at += static_cast<std::int64_t>(buf.size())) {
        auto n = sv->readAt(buf, at);
        ASSERT_TRUE(n) << n.error()->Text();
        out.write(buf.data(), static_cast<std::streamsize>(*n));
        if (*n < buf.size()) break;
      }
    }
    EXPECT_EQ(sfs::file_size(image), 32u << 20);
    const std::uint64_t cluster = sv->volume->info->BlockSize;
    auto allocated = runner_->RunWithOutput("blkls", {"-a", image.string()});
    ASSERT_TRUE(allocated);
    std::uint64_t excluded = 0;
    if (letter == "C") {
      excluded = dataClusters(image.string(), "hiberfil.sys") + dataClusters(image.string(), "pagefile.sys");
      EXPECT_GE(excluded, (409600 + 204800) / cluster);
      auto fls = runner_->RunWithOutput("fls", {image.string()});
      EXPECT_EQ(fls.output.find("later.bin"), std::string::npos);
    }
    EXPECT_EQ(sv->volume->bytesTotal,
              static_cast<std::int64_t>(allocated.output.size() - excluded * cluster + 512));
  }
  ASSERT_TRUE(rollbackCreateSnapshots(*b, ctx));
  for (const auto& sv : svs) EXPECT_FALSE(sv->file);
  auto [stopCtx, cancel] = sync::WithTimeout(sync::Context::Background(), seconds(20));
  EXPECT_TRUE(tasks->Stop(stopCtx));
  cancel();
}

// The service's own parts on a powered machine with change tracking on:
// one set of both volumes while the set is open and none after; the stored
// tracking IDs are the set's, the finalizing marks cleared, the full
// volume's change files reset and the incremental's kept, the feature
// version stored, and the backup's own set record dropped.
class SnapshotProbeTest : public tools::sim::testing::SimMachineFixture {
 protected:
  SnapshotProbeTest() : SimMachineFixture("bkp", {{KELVO_SNAPSHOT_PROBE, "backup-snapshot-probe"}}) {}

  // The machine with change tracking on and its two volumes, powered; the
  // probe's answer.
  nlohmann::json run(std::vector<std::string> extra = {},
                     const std::function<void()>& beforeProbe = nullptr) {
    auto m = std::make_shared<const winsim::Machine>(machine_);
    winsim::RegValue filter;
    filter.type = winsim::RegType::MultiSz;
    filter.strings = {platform::simkernel::kChangeTrackingFilter};
    EXPECT_TRUE(
        winsim::Registry(m).Set(platform::simkernel::kVolumeClassKey, platform::simkernel::kUpperFilters, filter));
    sfs::copy_file(KELVO_DLL, sfs::path(machine_) / "Program Files/kelvo/agent/KelvoCBT.dll");
    simOK({"disk", "add", "--size", "96M", "--style", "gpt"});
    simOK({"volume", "add", "--disk", "0", "--size", "8M", "--kind", "efi"});
    const std::string c = simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "C"});
    const std::string e = simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "E"});
    simOK({"power", "on"});
    if (beforeProbe) beforeProbe();
    std::vector<std::string> args = {(dir_ / "agent.db").string(), c, e};
    args.insert(args.end(), extra.begin(), extra.end());
    auto out = runner_->RunWithOutput((dir_ / "bin" / "backup-snapshot-probe").string(), args);
    std::string last = out.output;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.rfind('\n') + 1);
    auto r = nlohmann::json::parse(last, nullptr, false);
    EXPECT_TRUE(out && r.is_object() && !r.contains("error")) << out.output;
    return r.is_object() ? r : nlohmann::json::object();
  }
};

TEST_F(SnapshotProbeTest, OneSetWhileOpenNoneAfterAndTheBaseStored) {
  auto r = run();
  ASSERT_EQ(r["during"].size(), 2u) << r.dump();
  for (const auto& sh : r["during"]) EXPECT_EQ(sh["set"], r["set"]);
  EXPECT_EQ(r["after"].size(), 0u) << r.dump();
  for (const std::string letter : {"C", "E"}) {
    SCOPED_TRACE(letter);
    EXPECT_NE(r["set_tracking"][letter], "");
    EXPECT_EQ(r["stored"][letter], r["set_tracking"][letter]);
    EXPECT_EQ(r["finalizing"][letter], "");
  }
  EXPECT_EQ(r["recorded"].size(), 0u) << r.dump();
  EXPECT_EQ(r["feature_version"], "10.0.22631.1");
  // C: was incremental: its change files stay; E:'s were reset.
  EXPECT_EQ(r["old_change_file"]["C"], true);
  EXPECT_EQ(r["old_change_file"]["E"], false);
}

// The shadow-copy service refusing every set: three attempts, each with the
// set's own tries, end in 8000 without a volume and leave no copy behind.
TEST_F(SnapshotProbeTest, ARefusedSetFailsWith8000AndLeavesNoCopy) {
  auto r = run({"--expect-failure"}, [this] { simOK({"vss", "operation", "DoSnapshotSet", "--result", "0x8004230F"}); });
  EXPECT_EQ(r["code"], 8000) << r.dump();
  EXPECT_NE(r["message"].get<std::string>().find("error creating snapshot set"), std::string::npos) << r.dump();
  EXPECT_EQ(r["after"].size(), 0u) << r.dump();
}

}  // namespace
}  // namespace kelvo::agent::backup::snapstage
