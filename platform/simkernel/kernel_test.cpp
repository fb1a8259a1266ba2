#include "platform/simkernel/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/disk/ioctl/records.h"
#include "common/disk/testing/image.h"
#include "platform/simkernel/testing.h"

namespace kelvo::platform::simkernel {
namespace {

namespace rec = common::disk::ioctl;
using testing::MiB;

std::vector<std::uint8_t> pattern(size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// GPT disk 0: EFI system partition and D:; MBR disk 1: a primary volume and
// two logical ones; disks 2 and 3 carry a spanned volume S:.
class KernelTest : public testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    addDisk("gpt", 64 * MiB);
    addDisk("mbr", 64 * MiB);
    addDisk("gpt", 16 * MiB);
    addDisk("mbr", 16 * MiB, 4096);
    VolumeParams esp;
    esp.disk = 0, esp.size = 8 * MiB, esp.kind = "efi", esp.fileSystem = "FAT32";
    addVolume(esp);
    VolumeParams d;
    d.disk = 0, d.size = 16 * MiB, d.letter = "D";
    data_ = addVolume(d);
    VolumeParams p;
    p.disk = 1, p.size = 8 * MiB, p.letter = "E";
    addVolume(p);
    for (const char* l : {"F", "G"}) {
      VolumeParams lv;
      lv.disk = 1, lv.size = 8 * MiB, lv.kind = "logical", lv.letter = l;
      addVolume(lv);
    }
    VolumeParams s;
    s.disk = 2, s.size = 4 * MiB, s.span = {{3, 4 * MiB}}, s.letter = "S";
    spanned_ = addVolume(s);
    k_ = std::make_unique<Kernel>(m_);
    ASSERT_TRUE(k_->Boot());
    session_ = k_->NewSession();
  }
  std::uint64_t open(const std::string& name, std::uint32_t flags = 0) {
    Reply r = k_->Open(session_, name, kGenericRead | kGenericWrite, flags);
    EXPECT_EQ(r.status, 0u) << name;
    return r.value;
  }

  std::string data_, spanned_;
  std::unique_ptr<Kernel> k_;
  std::uint64_t session_ = 0;
};

TEST_F(KernelTest, DeviceNames) {
  auto t = Storage(m_).Load();
  std::uint32_t dNumber = t->Volume(data_)->number;
  struct Case {
    std::string name;
    std::uint32_t status;
  } cases[] = {
      {"\\\\.\\PhysicalDrive0", 0},
      {"\\\\.\\physicaldrive3", 0},
      {"\\\\.\\PhysicalDrive9", kErrFileNotFound},
      {"\\\\.\\PhysicalDrive", kErrFileNotFound},
      {"\\\\.\\D:", 0},
      {"\\\\?\\d:", 0},
      {"\\\\.\\Z:", kErrFileNotFound},
      {"\\\\.\\D:\\", kErrFileNotFound},
      {"\\\\?\\Volume{" + data_ + "}\\", 0},
      {"\\\\.\\Volume{" + data_ + "}", 0},
      {"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", kErrFileNotFound},
      {"\\\\?\\Volume{nonsense}\\", kErrFileNotFound},
      {"\\Device\\HarddiskVolume" + std::to_string(dNumber), 0},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume" + std::to_string(dNumber), 0},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume999", kErrFileNotFound},
      {"C:\\Windows", kErrFileNotFound},
      {"", kErrFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(k_->Open(session_, c.name, kGenericRead, 0).status, c.status);
  }
}

TEST_F(KernelTest, VolumeWritesPassTheFiltersPhysicalOnesDoNot) {
  auto t = Storage(m_).Load();
  std::int64_t start = t->Volume(data_)->extents[0].offset;
  std::uint64_t h = open("\\\\.\\D:");
  auto bytes = pattern(8192, 1);
  Reply w = k_->Write(session_, h, 4096, bytes);
  ASSERT_EQ(w.status, 0u);
  EXPECT_EQ(w.value, bytes.size());
  EXPECT_EQ(imageBytes(0, start + 4096, bytes.size()), bytes);
  EXPECT_EQ(k_->Read(session_, h, 4096, 8192).data, bytes);

  std::uint64_t p = open("\\\\.\\PhysicalDrive0");
  auto other = pattern(512, 99);
  ASSERT_EQ(k_->Write(session_, p, start + 65536, other).status, 0u);
  EXPECT_EQ(imageBytes(0, start + 65536, 512), other);

  auto rec = recorded();
  size_t writes = 0;
  for (const auto& j : rec) {
    if (j["event"] == "write") {
      ++writes;
      EXPECT_EQ(j["volume"], data_);
      EXPECT_EQ(j["offset"], 4096);
      EXPECT_EQ(j["length"], 8192);
    }
  }
  EXPECT_EQ(writes, 1u);
}

TEST_F(KernelTest, SpannedVolumeSplitsAtTheExtentBoundary) {
  auto t = Storage(m_).Load();
  const VolumeRec* v = t->Volume(spanned_);
  ASSERT_EQ(v->extents.size(), 2u);
  std::uint64_t h = open("\\\\.\\S:");
  auto bytes = pattern(8192, 5);
  ASSERT_EQ(k_->Write(session_, h, 4 * MiB - 4096, bytes).status, 0u);
  EXPECT_EQ(imageBytes(2, v->extents[0].offset + 4 * MiB - 4096, 4096),
            std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4096));
  EXPECT_EQ(imageBytes(3, v->extents[1].offset, 4096), std::vector<std::uint8_t>(bytes.begin() + 4096, bytes.end()));
  EXPECT_EQ(k_->Read(session_, h, 4 * MiB - 4096, 8192).data, bytes);
  // Past the end: a read is short, a write refused.
  EXPECT_EQ(k_->Read(session_, h, 8 * MiB - 512, 4096).value, 512u);
  EXPECT_EQ(k_->Write(session_, h, 8 * MiB - 512, bytes).status, kErrInvalidParameter);
}

TEST_F(KernelTest, DeviceReadsTakeWholeSectorsOnEveryHandle) {
  // 4096-byte sectors: disk 3, and the volume whose only extent lies there.
  VolumeParams v;
  v.disk = 3, v.size = 4 * MiB, v.letter = "V", v.fileSystem = "";
  ASSERT_EQ(k_->Admin(VolumeParamsToJSON(v)).status, 0u);
  struct Handle {
    const char* name;
    std::uint32_t flags;
  } handles[] = {{"\\\\.\\PhysicalDrive3", kFlagNoBuffering},
                 {"\\\\.\\PhysicalDrive3", 0},
                 {"\\\\.\\V:", kFlagNoBuffering},
                 {"\\\\.\\V:", 0}};
  struct Case {
    std::int64_t offset;
    std::uint32_t length;
    bool aligned;
  } cases[] = {{0, 4096, true}, {4096, 8192, true}, {512, 4096, false}, {0, 512, false}, {0, 4097, false}};
  for (const auto& hd : handles) {
    std::uint64_t h = open(hd.name, hd.flags);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(hd.name) + (hd.flags ? " unbuffered " : " buffered ") + std::to_string(c.offset) +
                   "+" + std::to_string(c.length));
      EXPECT_EQ(k_->Read(session_, h, c.offset, c.length).status, c.aligned ? 0u : kErrInvalidParameter);
      // Writes keep their own rule: only unbuffered handles refuse.
      const bool refused = !c.aligned && hd.flags;
      EXPECT_EQ(k_->Write(session_, h, c.offset, std::vector<std::uint8_t>(c.length)).status,
                refused ? kErrInvalidParameter : 0u);
    }
  }
}

TEST_F(KernelTest, ControlAnswersInWindowsLayouts) {
  std::uint64_t disk = open("\\\\.\\PhysicalDrive0");
  Reply g = k_->Ioctl(session_, disk, kIoctlDiskGetDriveGeometryEx, {}, 256);
  ASSERT_EQ(g.status, 0u);
  rec::DiskGeometry geo;
  ASSERT_TRUE(rec::DecodeDiskGeometryEx(g.data, geo));
  EXPECT_EQ(geo.DiskSize, 64 * MiB);
  EXPECT_EQ(geo.BytesPerSector, 512u);
  EXPECT_EQ(geo.MediaType, 12u);
  EXPECT_EQ(k_->Ioctl(session_, disk, kIoctlDiskGetDriveGeometryEx, {}, 16).status, kErrInsufficientBuffer);

  Reply l = k_->Ioctl(session_, disk, kIoctlDiskGetDriveLayoutEx, {}, rec::driveLayoutSize);
  ASSERT_EQ(l.status, 0u);
  rec::DriveLayout layout;
  ASSERT_TRUE(rec::DecodeDriveLayout(l.data, layout));
  EXPECT_EQ(layout.PartitionStyle, rec::PARTITION_STYLE_GPT);
  EXPECT_EQ(layout.PartitionCount, 2u);

  auto q = rec::EncodeStoragePropertyQuery();
  Reply d = k_->Ioctl(session_, disk, kIoctlStorageQueryProperty, q, 4096);
  ASSERT_EQ(d.status, 0u);
  auto props = rec::DecodeStorageDeviceDescriptor(d.data);
  EXPECT_EQ(props.ProductModel, "Kelvo Test Disk");
  EXPECT_FALSE(props.ProductSerial.empty());
  std::vector<std::uint8_t> adapter(q.begin(), q.end());
  adapter[0] = 1;
  Reply a = k_->Ioctl(session_, disk, kIoctlStorageQueryProperty, adapter, 32);
  ASSERT_EQ(a.status, 0u);
  EXPECT_EQ(a.data[16], 0xFF);  // alignment mask 511
  EXPECT_EQ(k_->Ioctl(session_, disk, kIoctlStorageQueryProperty, {}, 4096).status, kErrInvalidParameter);

  std::uint64_t vol = open("\\\\.\\D:");
  Reply e = k_->Ioctl(session_, vol, kIoctlVolumeGetVolumeDiskExtents, {}, 32);
  ASSERT_EQ(e.status, 0u);
  rec::VolumeDiskExtent ext;
  ASSERT_TRUE(rec::DecodeVolumeDiskExtents(e.data, ext));
  EXPECT_EQ(ext.DiskNumber, 0u);
  EXPECT_EQ(ext.ExtentLength, 16 * MiB);
  EXPECT_EQ(k_->Ioctl(session_, vol, kIoctlVolumeIsClustered, {}, 0).status, kErrInvalidFunction);
  EXPECT_EQ(k_->Ioctl(session_, vol, kIoctlDiskGetDriveLayoutEx, {}, rec::driveLayoutSize).status,
            kErrInvalidFunction);
  EXPECT_EQ(k_->Ioctl(session_, vol, 0x12345, {}, 0).status, kErrInvalidFunction);

  // A volume on two disks does not fit the one-extent record.
  std::uint64_t span = open("\\\\.\\S:");
  Reply s = k_->Ioctl(session_, span, kIoctlVolumeGetVolumeDiskExtents, {}, 32);
  EXPECT_EQ(s.status, kErrMoreData);
  ASSERT_GE(s.data.size(), 4u);
  EXPECT_EQ(s.data[0], 2);
  EXPECT_EQ(k_->Ioctl(session_, span, kIoctlVolumeGetVolumeDiskExtents, {}, 56).status, 0u);
}

TEST_F(KernelTest, LBAStatusFollowsTheImagesHoles) {
  std::uint64_t disk = open("\\\\.\\PhysicalDrive1");
  auto t = Storage(m_).Load();
  // Fill the first 4 MiB, then punch 1 MiB out of it.
  ASSERT_EQ(k_->Write(session_, disk, 0, pattern(4 * MiB, 3)).status, 0u);
  ASSERT_TRUE(Storage(m_).Punch(1, MiB, MiB));
  std::vector<std::uint8_t> cdb(kScsiWireInput, 0);
  cdb[0] = 0x9E, cdb[1] = 0x12;
  cdb[16] = 0xF8, cdb[17] = 0xFF;  // 65528 bytes
  Reply r = k_->Ioctl(session_, disk, kIoctlScsiPassThroughDirect, cdb, 0);
  ASSERT_EQ(r.status, 0u);
  ASSERT_EQ(r.data[0], 0);  // GOOD
  std::span<const std::uint8_t> p(r.data.data() + 1 + kScsiSenseBytes, r.data.size() - 1 - kScsiSenseBytes);
  auto be = [&](size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[at + i];
    return v;
  };
  std::uint64_t count = (be(0, 4) - 4) / 16;
  ASSERT_GE(count, 3u);
  struct Want {
    std::uint64_t lba, blocks, status;
  } want[] = {{0, 2048, 0}, {2048, 2048, 1}, {4096, 4096, 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(be(8 + 16 * i, 8), want[i].lba);
    EXPECT_EQ(be(16 + 16 * i, 4), want[i].blocks);
    EXPECT_EQ(p[8 + 16 * i + 12], want[i].status);
  }
  // Another command is refused as a SCSI device refuses it.
  cdb[0] = 0x28;
  r = k_->Ioctl(session_, disk, kIoctlScsiPassThroughDirect, cdb, 0);
  EXPECT_EQ(r.data[0], 2);
  EXPECT_EQ(r.data[1 + 2], 5);
}

TEST_F(KernelTest, PowerNotificationsAndSessions) {
  k_->Shutdown();
  auto rec = recorded();
  auto t = Storage(m_).Load();
  size_t volumes = t->volumes.size();
  ASSERT_EQ(rec.size(), 2 * volumes);
  for (size_t i = 0; i < volumes; ++i) {
    EXPECT_EQ(rec[i]["event"], "start");
    EXPECT_EQ(rec[volumes + i]["event"], "shutdown");
  }
  EXPECT_EQ(k_->Open(session_, "\\\\.\\D:", kGenericRead, 0).status, kErrNotReady);

  Kernel k(m_);
  ASSERT_TRUE(k.Boot());
  auto s1 = k.NewSession(), s2 = k.NewSession();
  auto h = k.Open(s1, "\\\\.\\D:", kGenericRead, 0).value;
  k.Open(s2, "\\\\.\\E:", kGenericRead, 0);
  EXPECT_EQ(k.Read(s2, h, 0, 512).status, kErrInvalidHandle);  // another session's handle
  EXPECT_EQ(k.Write(s1, h, 0, pattern(512, 0)).status, kErrAccessDenied);
  EXPECT_EQ(k.OpenHandles(), 2u);
  k.EndSession(s1);
  EXPECT_EQ(k.OpenHandles(), 1u);
  EXPECT_EQ(k.Close(s2, h).status, kErrInvalidHandle);
}

TEST_F(KernelTest, VolumeFlagsAndFaults) {
  VolumeParams ro;
  ro.disk = 0, ro.size = 4 * MiB, ro.letter = "R", ro.readOnly = true;
  addVolume(ro);
  VolumeParams cd;
  cd.letter = "X", cd.notReady = true;
  addVolume(cd);
  VolumeParams csv;
  csv.disk = 1, csv.size = 4 * MiB, csv.kind = "logical", csv.clusterShared = true, csv.letter = "Q";
  addVolume(csv);
  Kernel k(m_);
  ASSERT_TRUE(k.Boot());
  auto s = k.NewSession();
  EXPECT_EQ(k.Open(s, "\\\\.\\R:", kGenericRead | kGenericWrite, 0).status, kErrWriteProtect);
  auto x = k.Open(s, "\\\\.\\X:", kGenericRead, 0).value;
  EXPECT_EQ(k.Read(s, x, 0, 2048).status, kErrNotReady);
  EXPECT_EQ(k.Ioctl(s, x, kIoctlVolumeGetVolumeDiskExtents, {}, 32).status, kErrNotReady);
  auto q = k.Open(s, "\\\\.\\Q:", kGenericRead, 0).value;
  EXPECT_EQ(k.Ioctl(s, q, kIoctlVolumeIsClustered, {}, 0).status, 0u);

  auto add = [&](const std::string& j) {
    auto f = winsim::FaultFromJSON(nlohmann::json::parse(j));
    ASSERT_TRUE(f);
    ASSERT_TRUE(m_->Faults().Add(*f));
  };
  add(R"({"op":"CreateFile","object":"\\\\.\\PhysicalDrive1","call":2,"error":"ERROR_ACCESS_DENIED"})");
  add(R"({"op":"IOCTL_VOLUME_IS_CLUSTERED","object":"\\\\.\\Q:","error":31})");
  add(R"({"op":"ReadFile","object":"\\\\.\\PhysicalDrive0","short_read":100})");
  EXPECT_EQ(k.Open(s, "\\\\.\\PhysicalDrive1", kGenericRead, 0).status, 0u);
  EXPECT_EQ(k.Open(s, "\\\\.\\PhysicalDrive1", kGenericRead, 0).status, kErrAccessDenied);
  EXPECT_EQ(k.Open(s, "\\\\.\\PhysicalDrive1", kGenericRead, 0).status, 0u);
  EXPECT_EQ(k.Ioctl(s, q, kIoctlVolumeIsClustered, {}, 0).status, 31u);
  auto p = k.Open(s, "\\\\.\\PhysicalDrive0", kGenericRead, 0).value;
  EXPECT_EQ(k.Read(s, p, 0, 4096).value, 100u);
}

TEST_F(KernelTest, IndependentToolsReadTheTables) {
  auto gpt = common::disk::testing::Run("sgdisk -p " + image(0));
  EXPECT_EQ(gpt.status, 0) << gpt.output;
  EXPECT_NE(gpt.output.find("EF00"), std::string::npos) << gpt.output;
  EXPECT_NE(gpt.output.find("0700"), std::string::npos) << gpt.output;
  EXPECT_EQ(gpt.output.find("Problem"), std::string::npos) << gpt.output;
  auto v = common::disk::testing::Run("sgdisk -v " + image(0));
  EXPECT_NE(v.output.find("No problems found"), std::string::npos) << v.output;
  auto mbr = common::disk::testing::Run("sfdisk --dump " + image(1));
  EXPECT_EQ(mbr.status, 0) << mbr.output;
  // The primary, the extended partition and the two logical ones.
  EXPECT_NE(mbr.output.find("1 : start=        2048, size=       16384, type=7"), std::string::npos) << mbr.output;
  EXPECT_NE(mbr.output.find("type=f"), std::string::npos) << mbr.output;
  EXPECT_NE(mbr.output.find("5 : start=       20480, size=       16384, type=7"), std::string::npos) << mbr.output;
  EXPECT_NE(mbr.output.find("6 : start=       38912, size=       16384, type=7"), std::string::npos) << mbr.output;
}

}  // namespace
}  // namespace kelvo::platform::simkernel

namespace kelvo::platform::simkernel {
namespace {

// A held volume keeps its writes off the disk until the release; the hold
// is answered only once earlier writes reached the disk; a hold past its
// bound lets writes go on and its release reports the time-out.
TEST_F(KernelTest, VolumeHoldsKeepWritesUntilReleased) {
  std::uint64_t h = open("\\\\.\\D:");
  auto before = pattern(4096, 1), held = pattern(4096, 2);
  ASSERT_EQ(k_->Write(session_, h, 0, before).status, 0u);
  ASSERT_EQ(k_->SendVolumeControl(data_, kIoctlVolsnapFlushAndHoldWrites, {}, 0).status, 0u);
  EXPECT_EQ(k_->SendVolumeControl(data_, kIoctlVolsnapFlushAndHoldWrites, {}, 0).status, kErrBusy);

  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_EQ(k_->Write(session_, h, 0, held).status, 0u);
    written = true;
  });
  // Other volumes and reads go on meanwhile.
  EXPECT_EQ(k_->Write(session_, open("\\\\.\\E:"), 0, held).status, 0u);
  EXPECT_EQ(k_->Read(session_, h, 0, 4096).data, before);
  EXPECT_FALSE(written.load());
  ASSERT_EQ(k_->SendVolumeControl(data_, kIoctlVolsnapReleaseWrites, {}, 0).status, 0u);
  writer.join();
  EXPECT_EQ(k_->Read(session_, h, 0, 4096).data, held);
  EXPECT_EQ(k_->SendVolumeControl(data_, kIoctlVolsnapReleaseWrites, {}, 0).status, kErrInvalidParameter);

  k_->SetHoldBound(std::chrono::milliseconds(1));
  ASSERT_EQ(k_->SendVolumeControl(data_, kIoctlVolsnapFlushAndHoldWrites, {}, 0).status, 0u);
  EXPECT_EQ(k_->Write(session_, h, 0, before).status, 0u);  // goes on once the bound ran out
  EXPECT_EQ(k_->SendVolumeControl(data_, kIoctlVolsnapReleaseWrites, {}, 0).status, kErrTimeout);
}

// A write that a hold stopped was handed down before the next hold: it
// reaches the disk before that hold is granted, even when the next hold
// comes the moment the first one ends (else it would land after the second
// snapshot's moment while counted before it).
TEST(WriteHoldsTest, WritesStoppedByAHoldLandBeforeTheNextHold) {
  WriteHolds holds;
  ASSERT_EQ(holds.Hold("v"), 0u);
  std::atomic<bool> landed{false};
  std::thread writer([&] {
    holds.Enter("v");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // on its way to the disk
    landed = true;
    holds.Leave("v");
  });
  while (holds.Waiting("v") == 0) std::this_thread::yield();
  ASSERT_EQ(holds.Release("v"), 0u);
  ASSERT_EQ(holds.Hold("v"), 0u);
  EXPECT_TRUE(landed.load());
  // Writes that come during the second hold wait for its release.
  std::thread late([&] {
    holds.Enter("v");
    holds.Leave("v");
  });
  while (holds.Waiting("v") == 0) std::this_thread::yield();
  ASSERT_EQ(holds.Release("v"), 0u);
  late.join();
  writer.join();
}

TEST_F(KernelTest, VolumeStackControls) {
  std::uint64_t h = open("\\\\.\\D:");
  // Without the change-tracking filter nobody answers its controls.
  EXPECT_EQ(k_->Ioctl(session_, h, 0xAC792004, {}, 4).status, kErrInvalidFunction);
  // A process cannot hold a volume through its handle.
  EXPECT_EQ(k_->Ioctl(session_, h, kIoctlVolsnapFlushAndHoldWrites, {}, 0).status, kErrInvalidFunction);
  // The copy is done below the filters, volume-relative.
  auto bytes = pattern(8192, 9);
  ASSERT_EQ(k_->Write(session_, h, 0, bytes).status, 0u);
  std::vector<std::uint8_t> copy(32, 0);
  std::int64_t params[3] = {0, 1 << 20, 8192};
  std::memcpy(copy.data(), params, 24);
  ASSERT_EQ(k_->SendVolumeControl(data_, kIoctlDiskCopyData, copy, 0).status, 0u);
  EXPECT_EQ(k_->Read(session_, h, 1 << 20, 8192).data, bytes);
  EXPECT_EQ(k_->SendVolumeControl(data_, 0x12345, {}, 0).status, kErrInvalidFunction);
}

// One disk with a volume D: and no file system.
class SmallMachineTest : public testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    addDisk("gpt", 16 * MiB);
    VolumeParams d;
    d.disk = 0, d.size = 4 * MiB, d.letter = "D", d.fileSystem = "none";
    addVolume(d);
  }
};

// A state file that is cut short, holds a field of the wrong type or a value
// the kernel cannot work with keeps the machine off, and the error names
// the file.
TEST_F(SmallMachineTest, DamagedStateFileFailsPowerOnNamingIt) {
  const std::string disks = m_->File("disks/disks.json"), shadows = m_->File("vss/shadows.json");
  std::string table;
  {
    std::ifstream in(disks);
    table.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto changed = [&](const std::function<void(nlohmann::json&)>& fn) {
    auto j = nlohmann::json::parse(table);
    fn(j);
    return j.dump();
  };
  struct Case {
    const char* what;
    std::string file, content;
  } cases[] = {
      {"disk table cut short", disks, table.substr(0, table.size() / 2)},
      {"sector size as text", disks, changed([](auto& j) { j["disks"][0]["sector_size"] = "512"; })},
      {"sector size zero", disks, changed([](auto& j) { j["disks"][0]["sector_size"] = 0; })},
      {"negative disk number", disks, changed([](auto& j) { j["disks"][0]["number"] = -1; })},
      {"extent past its disk", disks, changed([](auto& j) { j["volumes"][0]["extents"][0]["length"] = 1LL << 40; })},
      {"shadow index cut short", shadows, R"({"next": 2, "shadows": [{"id": )"},
      {"next as text", shadows, R"({"next": "2", "shadows": []})"},
      {"copy number as text", shadows,
       R"({"next": 2, "shadows": [{"id": "{A}", "volume": "v", "number": "1", "length": 4096}]})"},
      {"copies not a list", shadows, R"({"next": 2, "shadows": {}})"},
  };
  std::filesystem::create_directories(m_->File("vss"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(disks, std::ios::trunc) << (c.file == disks ? c.content : table);
    if (c.file == shadows) std::ofstream(shadows, std::ios::trunc) << c.content;
    Kernel k(m_);
    auto s = k.Boot();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error()->Text().find(c.file), std::string::npos) << s.error()->Text();
    std::filesystem::remove(shadows);
  }
  std::ofstream(disks, std::ios::trunc) << table;
  EXPECT_TRUE(Kernel(m_).Boot());
}

// A write the host's disk has no room for is the simulated disk's full
// disk (ERROR_DISK_FULL), through a volume's stack and a physical disk.
TEST_F(SmallMachineTest, WriteToAFullHostDiskIsDiskFull) {
  std::filesystem::remove(image(0));
  std::filesystem::create_symlink("/dev/full", image(0));
  Kernel k(m_);
  ASSERT_TRUE(k.Boot());
  std::uint64_t session = k.NewSession();
  std::vector<std::uint8_t> data(4096, 1);
  for (const char* name : {"\\\\.\\D:", "\\\\.\\PhysicalDrive0"}) {
    SCOPED_TRACE(name);
    Reply h = k.Open(session, name, kGenericRead | kGenericWrite, 0);
    ASSERT_EQ(h.status, 0u);
    EXPECT_EQ(k.Write(session, h.value, 1 << 20, data).status, kErrDiskFull);
  }
}

}  // namespace
}  // namespace kelvo::platform::simkernel
