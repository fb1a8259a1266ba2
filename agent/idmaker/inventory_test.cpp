#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "agent/db/testing_test.h"
#include "agent/idmaker/idmaker.h"
#include "common/disk/discovery_posix.h"
#include "platform/simkernel/protocol.h"
#include "platform/simkernel/server.h"
#include "platform/simkernel/testing.h"

namespace kelvo::agent::idmaker {
namespace {

namespace sk = platform::simkernel;
using db::testing_::TempDir;
using sk::testing::MiB;

// Disk 0 GPT with E: and an unformatted U:, disk 1 MBR with D: and a
// logical L: in the extended chain, disk 2 MBR with F:.
class InventoryTest : public sk::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    addDisk("gpt", 64 * MiB);
    addDisk("mbr", 64 * MiB);
    addDisk("mbr", 64 * MiB);
    add(0, "E", "basic", "NTFS");
    add(0, "U", "basic", "");
    add(1, "D", "basic", "NTFS");
    add(1, "L", "logical", "NTFS");
    add(2, "F", "basic", "NTFS");
    kernel_ = std::make_shared<sk::Kernel>(m_);
    ASSERT_TRUE(kernel_->Boot());
    server_ = std::make_unique<sk::Server>(kernel_, sk::SocketPath(*m_));
    ASSERT_TRUE(server_->Listen());
    thread_ = std::thread([this] { server_->Serve(); });
    auto store = db::DB::New(tmp_.File("agent.db"), nullptr);
    ASSERT_TRUE(store) << store.error()->Text();
    store_ = std::move(*store);
    discovery_ = std::make_shared<common::disk::Discovery>(common::disk::MachineOn(m_));
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
    MachineFixture::TearDown();
  }
  void add(std::uint32_t disk, const std::string& letter, const std::string& kind, const std::string& fs) {
    sk::VolumeParams s;
    s.disk = disk, s.size = 8 * MiB, s.letter = letter, s.kind = kind, s.fileSystem = fs;
    addVolume(s);
  }
  DiskIDMaker maker() { return DiskIDMaker(*store_, common::slog::Default(), discovery_, &attachments_); }

  // Powers the machine off, changes its tables, and powers it on again.
  void offline(const std::function<void()>& change) {
    server_->Stop();
    thread_.join();
    kernel_->Shutdown();
    change();
    kernel_ = std::make_shared<sk::Kernel>(m_);
    ASSERT_TRUE(kernel_->Boot());
    server_ = std::make_unique<sk::Server>(kernel_, sk::SocketPath(*m_));
    ASSERT_TRUE(server_->Listen());
    thread_ = std::thread([this] { server_->Serve(); });
  }

  // Every identifier and link of an inventory by object: "disk1",
  // "disk1.part<start>", "vol D:\".
  static std::map<std::string, std::string> flatten(const backup::VolumesAndDisks& inv) {
    std::map<std::string, std::string> out;
    for (const auto& d : inv.Disks) {
      const std::string key = "disk" + std::to_string(d->PhysicalDiskNumber);
      out[key] = d.DiskID.String();
      for (const auto& p : d.Partitions) {
        out[key + ".part" + std::to_string(p->PartitionDataBytePosition)] =
            p.PartitionID.String() + " " + p.VolumeID.String() + " " + p.VolumeName;
      }
    }
    for (const auto& v : inv.Volumes) {
      out["vol " + v->RootPath] = v.VolumeID.String() + " " + v.DiskID.String() + " " + v.PartitionID.String();
    }
    return out;
  }

  TempDir tmp_;
  std::unique_ptr<db::DB> store_;
  std::shared_ptr<common::disk::Discovery> discovery_;
  diskattachments::Registry attachments_;
  std::shared_ptr<sk::Kernel> kernel_;
  std::unique_ptr<sk::Server> server_;
  std::thread thread_;
};

const backup::VolumeInfoWithID* volume(const backup::VolumesAndDisks& inv, const std::string& root) {
  for (const auto& v : inv.Volumes) {
    if (v->RootPath == root) return &v;
  }
  return nullptr;
}
const backup::DiskInfoWithID* diskOf(const backup::VolumesAndDisks& inv, std::uint32_t n) {
  for (const auto& d : inv.Disks) {
    if (d->PhysicalDiskNumber == n) return &d;
  }
  return nullptr;
}

TEST_F(InventoryTest, EnumerationsAgreeAndVolumesSitInTheirPartitions) {
  auto first = maker().AllHolisticVolumesPartitionsAndDisks();
  ASSERT_TRUE(first) << first.error()->Text();
  auto second = maker().AllHolisticVolumesPartitionsAndDisks();
  ASSERT_TRUE(second) << second.error()->Text();
  EXPECT_EQ(flatten(*first), flatten(*second));
  ASSERT_EQ(first->Disks.size(), 3u);
  ASSERT_EQ(first->Volumes.size(), 5u);

  // Each volume starts in a partition of its disk; the logical volume sits
  // in its logical partition, never in the extended container.
  for (const auto& [root, disk] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"E:\\", 0}, {"U:\\", 0}, {"D:\\", 1}, {"L:\\", 1}, {"F:\\", 2}}) {
    SCOPED_TRACE(root);
    auto* v = volume(*first, root);
    ASSERT_NE(v, nullptr);
    auto* d = diskOf(*first, disk);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(v->DiskID, d->DiskID);
    ASSERT_FALSE(v->PartitionID.Empty());
    const backup::PartitionInfoWithID* p = nullptr;
    for (const auto& x : d->Partitions) {
      if (x.PartitionID == v->PartitionID) p = &x;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((*p)->PartitionDataBytePosition, (*v)->StartExtentBytePosition);
    EXPECT_NE((*p)->PartitionRole.String(), "extended");
    EXPECT_EQ(p->VolumeID, v->VolumeID);
    EXPECT_EQ(p->VolumeName, root);
  }

  // The backup set: the unformatted U: is left out, the identifiers agree.
  auto backupSet = maker().HolisticVolumesPartitionsAndDisks();
  ASSERT_TRUE(backupSet) << backupSet.error()->Text();
  EXPECT_EQ(volume(*backupSet, "U:\\"), nullptr);
  EXPECT_EQ(backupSet->Volumes.size(), 4u);
  EXPECT_EQ(backupSet->Disks.size(), 3u);
  for (const auto& v : backupSet->Volumes) {
    auto* same = volume(*first, v->RootPath);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(v.VolumeID, same->VolumeID);
    EXPECT_EQ(v.PartitionID, same->PartitionID);
  }
}

TEST_F(InventoryTest, SelfAttachedDiskLeavesOnlyTheFullInventory) {
  attachments_.Lock();
  attachments_.Register(2);
  attachments_.Unlock();
  auto all = maker().AllHolisticVolumesPartitionsAndDisks();
  ASSERT_TRUE(all) << all.error()->Text();
  EXPECT_EQ(diskOf(*all, 2), nullptr);
  EXPECT_EQ(volume(*all, "F:\\"), nullptr);
  EXPECT_NE(diskOf(*all, 1), nullptr);
  auto backupSet = maker().HolisticVolumesPartitionsAndDisks();
  ASSERT_TRUE(backupSet);
  EXPECT_NE(diskOf(*backupSet, 2), nullptr);
  EXPECT_NE(volume(*backupSet, "F:\\"), nullptr);
}

TEST_F(InventoryTest, DiscoveryFailuresFailTheInventory) {
  ASSERT_TRUE(platform::winsim::Registry(m_).DeleteValue("HKLM\\SYSTEM\\CurrentControlSet\\Services\\disk\\Enum",
                                                          "Count"));
  auto all = maker().AllHolisticVolumesPartitionsAndDisks();
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error()->Text().starts_with("failed to discover disks: ")) << all.error()->Text();
  // The backup set does not read the registry.
  EXPECT_TRUE(maker().HolisticVolumesPartitionsAndDisks());
}

TEST_F(InventoryTest, DiskKeepsItsIdentifierInBothFormsAsACloneComesAndGoes) {
  // An offline clone of disk 0: a disk that reports disk 0's GPT GUID (so
  // its serial) and holds no volume, so that only the full inventory lists
  // it. Its product serial stays the same each time it comes back.
  std::uint32_t cloneNumber = 0;
  auto attachClone = [&] {
    offline([&] {
      sk::DiskParams p;
      p.style = "gpt", p.size = 64 * MiB, p.serial = "CLONE-1";
      auto n = sk::Storage(m_).AddDisk(p);
      ASSERT_TRUE(n);
      cloneNumber = *n;
      auto t = sk::Storage(m_).Load();
      ASSERT_TRUE(t);
      for (auto& d : t->disks) {
        if (d.number == cloneNumber) d.tableId = t->Disk(0)->tableId;
      }
      std::ofstream(m_->File("disks/disks.json")) << sk::TablesToJSON(*t).dump();
    });
  };
  auto detachClone = [&] { offline([&] { ASSERT_TRUE(sk::Storage(m_).RemoveDisk(cloneNumber)); }); };
  // Disk 0's identifiers (the disk's and its partitions'), and the clone's.
  auto idsOf = [](const backup::VolumesAndDisks& inv, std::uint32_t n) {
    std::vector<std::string> out;
    for (const auto& d : inv.Disks) {
      if (d->PhysicalDiskNumber != n) continue;
      out.push_back(d.DiskID.String());
      for (const auto& p : d.Partitions) out.push_back(p.PartitionID.String());
    }
    return out;
  };

  auto first = maker().HolisticVolumesPartitionsAndDisks();
  ASSERT_TRUE(first) << first.error()->Text();
  const auto disk0 = idsOf(*first, 0);
  ASSERT_FALSE(disk0.empty());
  std::vector<std::string> clone;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    attachClone();
    auto all = maker().AllHolisticVolumesPartitionsAndDisks();
    ASSERT_TRUE(all) << all.error()->Text();
    EXPECT_EQ(idsOf(*all, 0), disk0);
    auto c = idsOf(*all, cloneNumber);
    ASSERT_FALSE(c.empty());
    EXPECT_NE(c.front(), disk0.front());
    if (round == 0) clone = c;
    EXPECT_EQ(c, clone) << "the clone keeps its own identifiers";
    auto backupSet = maker().HolisticVolumesPartitionsAndDisks();
    ASSERT_TRUE(backupSet);
    EXPECT_EQ(idsOf(*backupSet, 0), disk0);
    EXPECT_TRUE(idsOf(*backupSet, cloneNumber).empty());

    detachClone();
    all = maker().AllHolisticVolumesPartitionsAndDisks();
    ASSERT_TRUE(all);
    EXPECT_EQ(idsOf(*all, 0), disk0);
    backupSet = maker().HolisticVolumesPartitionsAndDisks();
    ASSERT_TRUE(backupSet);
    EXPECT_EQ(idsOf(*backupSet, 0), disk0);
  }
}

TEST_F(InventoryTest, SpannedVolumeIsInTheBackupSetWithBothExtents) {
  // S: spans two GPT disks added to the running machine: 8 MiB on disk 3,
  // then 4 MiB on disk 4.
  for (int i = 0; i < 2; ++i) {
    sk::DiskParams p;
    p.style = "gpt", p.size = 32 * MiB;
    ASSERT_EQ(kernel_->Admin(sk::DiskParamsToJSON(p)).status, 0u);
  }
  sk::VolumeParams s;
  s.disk = 3, s.size = 8 * MiB, s.span = {{4, 4 * MiB}}, s.letter = "S";
  ASSERT_EQ(kernel_->Admin(sk::VolumeParamsToJSON(s)).status, 0u);

  auto backupSet = maker().HolisticVolumesPartitionsAndDisks();
  ASSERT_TRUE(backupSet) << backupSet.error()->Text();
  auto* v = volume(*backupSet, "S:\\");
  ASSERT_NE(v, nullptr) << "a spanned volume is backed up";
  ASSERT_EQ(v->Extents.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& e = v->Extents[i];
    auto* d = diskOf(*backupSet, 3 + i);
    ASSERT_NE(d, nullptr) << "both disks are in the backup set";
    EXPECT_EQ(e.DiskID, d->DiskID);
    EXPECT_EQ(e.BackingKind, "partition");
    EXPECT_EQ(e.VolumeOffsetBytes, i == 0 ? 0 : 8 * MiB);
    EXPECT_EQ(e.LengthBytes, static_cast<std::uint64_t>(i == 0 ? 8 * MiB : 4 * MiB));
    EXPECT_FALSE(e.ExtentID.Empty());
    const backup::PartitionInfoWithID* p = nullptr;
    for (const auto& x : d->Partitions) {
      if (x.PartitionID == e.PartitionID) p = &x;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((*p)->PartitionDataBytePosition, e.BackingOffsetBytes);
    EXPECT_EQ(p->VolumeID, v->VolumeID);
  }
  EXPECT_EQ(v->DiskID, v->Extents[0].DiskID);
  EXPECT_EQ(v->PartitionID, v->Extents[0].PartitionID);

  // The full inventory ties it the same way.
  auto all = maker().AllHolisticVolumesPartitionsAndDisks();
  ASSERT_TRUE(all);
  auto* same = volume(*all, "S:\\");
  ASSERT_NE(same, nullptr);
  ASSERT_EQ(same->Extents.size(), 2u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(same->Extents[i].ExtentID, v->Extents[i].ExtentID);
}

// Mapping of volumes that carry disk extents, on records made here.
TEST(MapVolumesTest, ExtentsSkipMissingDisksAndFallBackToTheRawDisk) {
  TempDir tmp;
  auto store = db::DB::New(tmp.File("agent.db"), nullptr);
  ASSERT_TRUE(store);
  auto d = std::make_shared<types::DiskInfo>();
  d->PhysicalDiskNumber = 0;
  d->Serial = "1234";
  auto part = std::make_shared<types::PartitionInfo>();
  part->PartitionDataBytePosition = part->StartBytePosition = MiB;
  part->LengthBytes = 8 * MiB;
  d->Partitions.push_back(part);
  auto disks = DiskIDMaker(**store, common::slog::Default()).CreateOrRetrieveDiskIDs({d});
  ASSERT_TRUE(disks);

  auto v = std::make_shared<types::VolumeInfo>();
  v->RootPath = "S:\\";
  v->GUID = "11111111-2222-3333-4444-555555555555";
  v->FileSystemRecognized = true;
  v->VGName = "group";
  auto ext = [](std::int64_t disk, std::int64_t start, std::int64_t len) {
    auto e = std::make_shared<types::DiskExtent>();
    e->PhysicalDiskNumber = disk, e->StartBytePosition = start, e->LengthBytes = len;
    return e;
  };
  // In the partition; on a missing disk; past the partition on disk 0.
  v->DiskExtents = {ext(0, 2 * MiB, 3 * MiB), ext(7, MiB, 5 * MiB), ext(0, 20 * MiB, 4 * MiB)};
  auto volumes = VolumeIDMaker(**store).CreateOrRetrieveAllVolumeIDs({v});
  ASSERT_TRUE(volumes);
  VolumeIDMaker(**store).MapVolumes(*volumes, *disks);
  const auto& got = (*volumes)[0];
  const auto& p = (*disks)[0].Partitions[0];
  ASSERT_EQ(got.Extents.size(), 2u);
  struct Want {
    std::string kind;
    std::int64_t volumeOffset, backing;
    int index;
    bool partitioned;
  };
  const std::vector<Want> wants = {{"partition", 0, 2 * MiB, 0, true}, {"disk", 3 * MiB, 20 * MiB, 2, false}};
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = got.Extents[i];
    EXPECT_EQ(e.BackingKind, wants[i].kind);
    EXPECT_EQ(e.VolumeOffsetBytes, wants[i].volumeOffset);
    EXPECT_EQ(e.BackingOffsetBytes, wants[i].backing);
    EXPECT_EQ(e.ExtentIndex, wants[i].index);
    EXPECT_EQ(e.PartitionID.Empty(), !wants[i].partitioned);
    EXPECT_EQ(e.DiskID, (*disks)[0].DiskID);
    EXPECT_FALSE(e.ExtentID.Empty());
  }
  EXPECT_EQ(got.PartitionID, p.PartitionID);
  EXPECT_EQ(got.DiskID, (*disks)[0].DiskID);
  EXPECT_EQ(p.VolumeID, got.VolumeID);
  EXPECT_EQ(p->VGName, "group");

  // A volume whose disk is unknown keeps no links; one past every partition
  // keeps its disk only.
  auto lost = std::make_shared<types::VolumeInfo>(*v);
  lost->DiskExtents.clear();
  lost->PhysicalDiskNumber = 9;
  auto raw = std::make_shared<types::VolumeInfo>(*lost);
  raw->PhysicalDiskNumber = 0, raw->StartExtentBytePosition = 40 * MiB;
  raw->GUID = "11111111-2222-3333-4444-666666666666";
  lost->GUID = "11111111-2222-3333-4444-777777777777";
  auto more = VolumeIDMaker(**store).CreateOrRetrieveAllVolumeIDs({lost, raw});
  ASSERT_TRUE(more);
  VolumeIDMaker(**store).MapVolumes(*more, *disks);
  EXPECT_TRUE((*more)[0].DiskID.Empty());
  EXPECT_TRUE((*more)[0].PartitionID.Empty());
  EXPECT_EQ((*more)[1].DiskID, (*disks)[0].DiskID);
  EXPECT_TRUE((*more)[1].PartitionID.Empty());
}

}  // namespace
}  // namespace kelvo::agent::idmaker
