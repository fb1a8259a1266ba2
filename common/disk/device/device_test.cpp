/*
 * These tests drive a Devices object built on a simulated machine and check its results against
 * the machine's own state. The fixture lays out disks and volumes while the machine is off. Tests
 * that open devices or volumes first call powerOn, which boots a kernel in this process and serves
 * it on a socket from a second thread, while the volume calls are tested without it. Errors are
 * compared as Windows codes, and some are forced through the machine's fault list.
 */
#include "common/disk/device/device.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/disk/device/device_posix.h"
#include "common/disk/device/geometry.h"
#include "common/disk/diskfs/odirect/odirect.h"
#include "platform/simkernel/protocol.h"
#include "platform/simkernel/server.h"
#include "platform/simkernel/testing.h"

namespace kelvo::common::disk::device {
namespace {

namespace sk = platform::simkernel;
using sk::testing::MiB;

// An error that carries no SysError gives 0xFFFFFFFF, which matches none of the codes expected
// here, so a failure of another kind can't pass for the right one.
std::uint32_t code(const errs::Err& e) {
  auto s = errs::As<errs::SysError>(e);
  return s ? static_cast<std::uint32_t>(s->code()) : 0xFFFFFFFF;
}

// A removable MBR disk with D:, mounted also at C:\mnt\d\, a raw-file-system
// volume R:, a BitLocker-locked B:, a drive without media X: and a fixed
// GPT disk with E:.
class DeviceTest : public sk::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    // Disks are numbered in the order they are added: the USB disk is 0 and the GPT disk 1. The
    // disk fields below and the PhysicalDrive names in the tests depend on that order.
    sk::DiskParams usb;
    usb.size = 64 * MiB, usb.style = "mbr", usb.bus = "usb", usb.removable = true;
    ASSERT_TRUE(sk::Storage(m_).AddDisk(usb));
    addDisk("gpt", 64 * MiB);
    sk::VolumeParams d;
    d.disk = 0, d.size = 16 * MiB, d.letter = "D", d.mountPoints = {"C:\\mnt\\d\\"}, d.label = "Data";
    d_ = addVolume(d);
    sk::VolumeParams r;
    r.disk = 1, r.size = 4 * MiB, r.letter = "R", r.fileSystem = "";
    addVolume(r);
    sk::VolumeParams b;
    b.disk = 1, b.size = 4 * MiB, b.letter = "B", b.bitlockerLocked = true;
    addVolume(b);
    sk::VolumeParams x;
    x.letter = "X", x.notReady = true;
    addVolume(x);
    sk::VolumeParams e;
    e.disk = 1, e.size = 8 * MiB, e.letter = "E", e.readOnly = true;
    addVolume(e);
    // Made before any kernel runs, so that a test can watch the same object fail with the power
    // off and work after powerOn.
    dev_ = NewOnMachine(m_);
  }
  void TearDown() override {
    // server_ is null in tests that never called powerOn. Stop has to come before join, which
    // waits until Serve returns, and the thread must end before the members it uses are destroyed.
    if (server_) {
      server_->Stop();
      thread_.join();
    }
    MachineFixture::TearDown();
  }
  // Listen is done before the thread starts, so the socket already accepts connections when
  // powerOn returns.
  void powerOn() {
    kernel_ = std::make_shared<sk::Kernel>(m_);
    ASSERT_TRUE(kernel_->Boot());
    server_ = std::make_unique<sk::Server>(kernel_, sk::SocketPath(*m_));
    ASSERT_TRUE(server_->Listen());
    thread_ = std::thread([this] { server_->Serve(); });
  }

  // The id of D: without braces; the tests put it into Volume{...} names themselves.
  std::string d_;
  std::shared_ptr<Devices> dev_;
  // Shared with the server, so that tests can ask the kernel directly which handles it holds.
  std::shared_ptr<sk::Kernel> kernel_;
  std::unique_ptr<sk::Server> server_;
  std::thread thread_;
};

TEST_F(DeviceTest, DevicesNeedTheRunningKernel) {
  auto h = dev_->CreateFileW("\\\\.\\PhysicalDrive0", GenericRead, FileShareReadWrite, OpenExisting, 0);
  ASSERT_FALSE(h);
  EXPECT_EQ(code(h.error()), ErrorFileNotFound);
  powerOn();
  h = dev_->CreateFileW("\\\\.\\PhysicalDrive0", GenericRead, FileShareReadWrite, OpenExisting, 0);
  ASSERT_TRUE(h);
  EXPECT_TRUE(dev_->CloseHandle(*h));
  // The first close ended the handle, so the same number is refused the second time.
  EXPECT_FALSE(dev_->CloseHandle(*h));
}

TEST_F(DeviceTest, ReadWriteAndUnbufferedAlignment) {
  powerOn();
  auto h = dev_->CreateFileW("\\\\?\\Volume{" + d_ + "}\\", GenericRead | GenericWrite, FileShareReadWrite,
                             OpenExisting, FlagNoBuffering | FlagRandomAccess);
  ASSERT_TRUE(h) << h.error()->Text();
  auto buf = diskfs::odirect::Alloc(2 * MiB, 4096);
  ASSERT_TRUE(buf);
  std::span<std::uint8_t> b(reinterpret_cast<std::uint8_t*>(buf->data()), 2 * MiB);
  // 251 is prime, so the pattern does not line up with sectors: 512 bytes further on the value
  // differs by 10 (modulo 251), and data moved by a sector would be noticed.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_EQ(dev_->WriteFile(*h, b, MiB).value_or(0), b.size());
  // Looks into the disk image instead of reading through the device, so that a wrong offset shared
  // by write and read can't cancel out. Offset 1 MiB of the volume is byte 2 MiB of the disk.
  auto img = imageBytes(0, MiB + MiB, b.size());  // the partition starts at 1 MiB
  EXPECT_TRUE(std::equal(img.begin(), img.end(), b.begin()));
  std::vector<std::uint8_t> copy(b.begin(), b.end());
  // Cleared so that the comparison below can only succeed with bytes that ReadFile brought in.
  std::fill(b.begin(), b.end(), 0);
  ASSERT_EQ(dev_->ReadFile(*h, b, MiB).value_or(0), b.size());
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), b.begin()));
  // Each case breaks one rule of unbuffered access and keeps the other two: an address 8 bytes
  // past an aligned one, a file offset of 100, and a length of 1000, which is no multiple of 512.
  struct Case {
    const char* name;
    size_t bufOffset, length;
    std::int64_t offset;
  } cases[] = {{"buffer", 8, 4096, 0}, {"offset", 0, 4096, 100}, {"length", 0, 1000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dev_->ReadFile(*h, b.subspan(c.bufOffset, c.length), c.offset);
    ASSERT_FALSE(r);
    EXPECT_EQ(code(r.error()), ErrorInvalidParameter);
    auto wr = dev_->WriteFile(*h, b.subspan(c.bufOffset, c.length), c.offset);
    ASSERT_FALSE(wr);
    EXPECT_EQ(code(wr.error()), ErrorInvalidParameter);
  }
  EXPECT_TRUE(dev_->CloseHandle(*h));
}

TEST_F(DeviceTest, DriveGeometryByNumber) {
  EXPECT_EQ(code(DriveGeometry(*dev_, 0).error()), ErrorFileNotFound) << "the machine is off";
  // Becomes disk 2, the only one with 4096-byte sectors.
  addDisk("gpt", 32 * MiB, 4096);
  powerOn();
  struct Case {
    std::uint32_t disk;
    std::int64_t size;
    // The removable disk 0 is expected to report media 11, the two others 12.
    std::uint32_t sector, media;
  } cases[] = {{0, 64 * MiB, 512, 11}, {1, 64 * MiB, 512, 12}, {2, 32 * MiB, 4096, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk);
    auto g = DriveGeometry(*dev_, c.disk);
    ASSERT_TRUE(g) << g.error()->Text();
    EXPECT_EQ(g->DiskSize, c.size);
    EXPECT_EQ(g->BytesPerSector, c.sector);
    EXPECT_EQ(g->MediaType, c.media);
  }
  EXPECT_EQ(code(DriveGeometry(*dev_, 3).error()), ErrorFileNotFound);
  // The same query on disk 1 succeeded in the loop above, so the error 21 can only come from this
  // fault. It hits the control call and not the open, so DriveGeometry fails while it holds a
  // handle; the count of open handles below shows that it still closes it.
  auto f = platform::winsim::FaultFromJSON(
      nlohmann::json::parse(R"({"op":"IOCTL_DISK_GET_DRIVE_GEOMETRY_EX","object":"\\\\.\\PhysicalDrive1","error":21})"));
  ASSERT_TRUE(m_->Faults().Add(*f));
  EXPECT_EQ(code(DriveGeometry(*dev_, 1).error()), ErrorNotReady);
  EXPECT_EQ(kernel_->OpenHandles(), 0u) << "closed on every path";
}

TEST_F(DeviceTest, ScsiPassThroughFillsTheCallersBuffer) {
  powerOn();
  auto h = dev_->CreateFileW("\\\\.\\PhysicalDrive1", GenericRead | GenericWrite, FileShareReadWrite, OpenExisting,
                             0);
  ASSERT_TRUE(h);
  // Filled with 0xEE, so that a 0 or 1 found later must have been written by the call.
  std::vector<std::uint8_t> data(4096, 0xEE);
  // A 64-bit SCSI_PASS_THROUGH_DIRECT of 56 bytes followed by 32 bytes of sense data, 88 in all.
  // Byte 6 is the length of the command, 7 that of the sense data, 8 the direction (1 reads from
  // the device), and 16 the timeout in seconds.
  std::vector<std::uint8_t> sptd(88, 0);
  sptd[0] = 56, sptd[6] = 16, sptd[7] = 32, sptd[8] = 1;
  sptd[12] = 0x00, sptd[13] = 0x10;  // 4096 bytes
  sptd[16] = 30;
  std::uint8_t* p = data.data();
  // The structure holds the address of data, not the data: the reply must reach this separate
  // buffer through the pointer at offset 24.
  std::memcpy(sptd.data() + 24, &p, sizeof p);
  // The sense data begins right behind the structure.
  sptd[32] = 56;
  // The command is GET LBA STATUS. Its allocation length is big-endian in command bytes 10 to 13,
  // so a 0x10 in byte 12 means 4096, while the same length at sptd[12] above is little-endian.
  sptd[36] = 0x9E, sptd[37] = 0x12;
  sptd[36 + 10] = 0, sptd[36 + 12] = 0x10;
  auto n = dev_->DeviceIoControl(*h, 0x4D014, sptd, sptd);
  ASSERT_TRUE(n) << n.error()->Text();
  EXPECT_EQ(sptd[2], 0);  // GOOD
  // The call puts the number of bytes really transferred back into the length field.
  std::uint32_t got = sptd[12] | sptd[13] << 8;
  ASSERT_GE(got, 24u);
  // Only the tables were written: the disk starts mapped, then a hole.
  EXPECT_EQ(data[8 + 12], 0);
  // The reply has an 8-byte header and then 16-byte descriptors with the status in their byte 12.
  // The second descriptor therefore starts at 24, and its 1 marks the hole.
  EXPECT_EQ(data[24 + 12], 1);
  EXPECT_TRUE(dev_->CloseHandle(*h));
}

TEST_F(DeviceTest, VolumeCalls) {
  auto drives = dev_->GetLogicalDriveStringsW();
  ASSERT_TRUE(drives);
  // Sorted by letter, although the fixture added them as D, R, B, X, E.
  EXPECT_EQ(*drives, (std::vector<std::string>{"B:\\", "D:\\", "E:\\", "R:\\", "X:\\"}));

  auto first = dev_->FindFirstVolumeW();
  ASSERT_TRUE(first);
  // FindFirstVolumeW already returned one volume, so four more must follow.
  size_t count = 1;
  for (;;) {
    auto next = dev_->FindNextVolumeW(first->first);
    if (!next) {
      EXPECT_EQ(code(next.error()), ErrorNoMoreFiles);
      break;
    }
    ++count;
  }
  EXPECT_EQ(count, 5u);
  EXPECT_TRUE(dev_->FindVolumeClose(first->first));

  std::string guidPath = "\\\\?\\Volume{" + d_ + "}\\";
  EXPECT_EQ(dev_->GetVolumeNameForVolumeMountPointW("D:\\").value_or(""), guidPath);
  // Mount points are found whatever the case of their letters.
  EXPECT_EQ(dev_->GetVolumeNameForVolumeMountPointW("c:\\MNT\\d\\").value_or(""), guidPath);
  EXPECT_EQ(code(dev_->GetVolumeNameForVolumeMountPointW("Q:\\").error()), ErrorFileNotFound);
  EXPECT_EQ(code(dev_->GetVolumeNameForVolumeMountPointW("C:\\other\\").error()), 4390u);

  auto paths = dev_->GetVolumePathNamesForVolumeNameW(guidPath, 261);
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<std::string>{"D:\\", "C:\\mnt\\d\\"}));
  // The size counts characters with their terminators: "D:\" takes 4, "C:\mnt\d\" takes 10 and the
  // closing empty entry 1, so 15 is the smallest buffer that fits.
  EXPECT_EQ(code(dev_->GetVolumePathNamesForVolumeNameW(guidPath, 14).error()), ErrorMoreData);
  EXPECT_TRUE(dev_->GetVolumePathNamesForVolumeNameW(guidPath, 15));

  struct Case {
    std::string root;
    std::uint32_t type;
    // Expected from both GetVolumeInformationW and GetDiskFreeSpaceW, with 0 for success. The
    // drive type is answered even where these two fail.
    std::uint32_t infoError;
  } cases[] = {{"D:\\", DriveRemovable, 0},         {"E:\\", DriveFixed, 0},
               {"R:\\", DriveFixed, ErrorUnrecognizedVolume}, {"B:\\", DriveFixed, FveELockedVolume},
               {"X:\\", DriveCDROM, ErrorNotReady}, {"Q:\\", DriveNoRootDir, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(dev_->GetDriveTypeW(c.root), c.type);
    auto info = dev_->GetVolumeInformationW(c.root);
    EXPECT_EQ(info ? 0u : code(info.error()), c.infoError);
    auto free = dev_->GetDiskFreeSpaceW(c.root);
    EXPECT_EQ(free ? 0u : code(free.error()), c.infoError);
  }
  auto info = dev_->GetVolumeInformationW("D:\\");
  EXPECT_EQ(info->label, "Data");
  EXPECT_EQ(info->fileSystem, "NTFS");
  EXPECT_EQ(info->flags & FileReadOnlyVolume, 0u);
  EXPECT_NE(dev_->GetVolumeInformationW("E:\\")->flags & FileReadOnlyVolume, 0u);
  auto free = dev_->GetDiskFreeSpaceW("D:\\");
  auto freeEx = dev_->GetDiskFreeSpaceExW("D:\\");
  EXPECT_EQ(free->sectorsPerCluster * free->bytesPerSector * free->totalClusters, freeEx->totalBytes);
  EXPECT_EQ(freeEx->totalBytes, static_cast<std::uint64_t>(16 * MiB));

  // The expected device name is taken from the stored layout, not from another device call.
  auto t = sk::Storage(m_).Load();
  auto dos = dev_->QueryDosDeviceW("Volume{" + d_ + "}");
  ASSERT_TRUE(dos);
  EXPECT_EQ(dos->front(), t->Volume(d_)->DeviceName());
  EXPECT_EQ(code(dev_->QueryDosDeviceW("Volume{nothing}").error()), ErrorFileNotFound);
  EXPECT_EQ(dev_->GetSystemDirectoryW().value_or(""), "C:\\Windows\\System32");
}

TEST_F(DeviceTest, FaultsReachTheVolumeCalls) {
  auto add = [&](const std::string& j) {
    auto f = platform::winsim::FaultFromJSON(nlohmann::json::parse(j));
    ASSERT_TRUE(f);
    ASSERT_TRUE(m_->Faults().Add(*f));
  };
  // Only the second FindNextVolume is to fail, so the first one below still succeeds.
  add(R"({"op":"FindNextVolume","call":2,"error":5})");
  add(R"({"op":"GetVolumeInformation","object":"D:\\","error":1005})");
  auto first = dev_->FindFirstVolumeW();
  ASSERT_TRUE(first);
  EXPECT_TRUE(dev_->FindNextVolumeW(first->first));
  EXPECT_EQ(code(dev_->FindNextVolumeW(first->first).error()), 5u);
  EXPECT_EQ(code(dev_->GetVolumeInformationW("D:\\").error()), ErrorUnrecognizedVolume);
}

}  // namespace
}  // namespace kelvo::common::disk::device

namespace kelvo::common::disk::device {
namespace {

// The handles a process gets are the kernel's own numbers, and the kernel
// knows whose they are: a driver can resolve a value a caller passes it.
TEST_F(DeviceTest, HandlesAreTheKernelsAndKnowTheirProcess) {
  powerOn();
  // A second Devices in the same process: both must draw their handles from the one kernel, so the
  // two numbers differ.
  auto other = NewOnMachine(m_);
  auto a = dev_->CreateFileW("\\\\.\\D:", GenericRead, FileShareReadWrite, OpenExisting, 0);
  auto b = other->CreateFileW("\\\\.\\D:", GenericRead, FileShareReadWrite, OpenExisting, 0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (Handle h : {*a, *b}) {
    auto t = kernel_->ResolveHandle(::getpid(), h);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->volume, d_);
    EXPECT_EQ(t->access, GenericRead);
  }
  // The same number means nothing under another process id.
  EXPECT_FALSE(kernel_->ResolveHandle(::getpid() + 1, *a));
  auto search = dev_->FindFirstVolumeW();
  ASSERT_TRUE(search);
  EXPECT_FALSE(kernel_->ResolveHandle(::getpid(), search->first)) << "a search is this process's own";
  EXPECT_TRUE(dev_->FindVolumeClose(search->first));
  EXPECT_TRUE(dev_->CloseHandle(*a));
  EXPECT_FALSE(kernel_->ResolveHandle(::getpid(), *a));
  EXPECT_TRUE(other->CloseHandle(*b));
}

}  // namespace
}  // namespace kelvo::common::disk::device
