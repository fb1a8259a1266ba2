#include "common/disk/discovery.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include <gtest/gtest.h>

#include "common/disk/discovery_posix.h"
#include "platform/simkernel/protocol.h"
#include "platform/simkernel/server.h"
#include "platform/simkernel/testing.h"
#include "platform/winsim/faults.h"

namespace kelvo::common::disk {
namespace {

namespace sk = platform::simkernel;
using sk::testing::MiB;

// The serial that disk discovery makes of a GPT disk GUID: lower case, the
// last two groups as 8-8.
std::string gptSerial(std::string usual) {
  for (auto& c : usual) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string tail = usual.substr(19, 4) + usual.substr(24);
  return usual.substr(0, 19) + tail.substr(0, 8) + "-" + tail.substr(8);
}

// Disk 0 GPT (E:, a folder-mounted volume, a BitLocker-locked B:, the start
// of the spanned S:), disk 1 MBR (D:, two logical volumes L: and M: in the
// extended chain, the rest of S:, an unformatted U:), disk 2 a removable
// USB disk (R:), disk 3 raw, and X: a drive without media.
class DiscoveryTest : public sk::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    addDisk("gpt", 128 * MiB);
    addDisk("mbr", 128 * MiB);
    sk::DiskSpec usb;
    usb.size = 64 * MiB, usb.style = "mbr", usb.bus = "usb", usb.model = "Stick", usb.serial = " SN 42 ";
    ASSERT_TRUE(sk::Storage(m_).AddDisk(usb));
    addDisk("raw", 32 * MiB);
    vol({.disk = 0, .size = 8 * MiB, .letter = "E", .label = "Data"});
    vol({.disk = 0, .size = 4 * MiB, .mountPoints = {"C:\\mnt\\data\\"}});
    vol({.disk = 0, .size = 4 * MiB, .letter = "B", .bitlockerLocked = true});
    vol({.disk = 0, .size = 4 * MiB, .span = {{1, 4 * MiB}}, .letter = "S"});
    vol({.disk = 1, .size = 8 * MiB, .letter = "D"});
    vol({.disk = 1, .size = 4 * MiB, .kind = "logical", .letter = "L"});
    vol({.disk = 1, .size = 4 * MiB, .kind = "logical", .letter = "M", .fileSystem = "FAT32"});
    vol({.disk = 0, .size = 4 * MiB, .letter = "U", .fileSystem = ""});
    vol({.disk = 2, .size = 8 * MiB, .letter = "R"});
    vol({.letter = "X", .notReady = true});
    kernel_ = std::make_shared<sk::Kernel>(m_);
    ASSERT_TRUE(kernel_->Boot());
    server_ = std::make_unique<sk::Server>(kernel_, sk::SocketPath(*m_));
    ASSERT_TRUE(server_->Listen());
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
    MachineFixture::TearDown();
  }
  // Designated initialisers need the fields in declaration order.
  struct V {
    std::optional<std::uint32_t> disk;
    std::int64_t size = 0;
    std::string kind = "basic";
    std::vector<std::pair<std::uint32_t, std::int64_t>> span;
    std::string letter;
    std::vector<std::string> mountPoints;
    std::string label, fileSystem = "NTFS";
    bool notReady = false, bitlockerLocked = false;
  };
  void vol(const V& v) {
    sk::VolumeSpec s;
    s.disk = v.disk, s.size = v.size, s.kind = v.kind, s.span = v.span, s.letter = v.letter;
    s.mountPoints = v.mountPoints, s.label = v.label, s.fileSystem = v.fileSystem;
    s.notReady = v.notReady, s.bitlockerLocked = v.bitlockerLocked;
    addVolume(s);
  }
  sk::Tables tables() const { return *sk::Storage(m_).Load(); }
  void fault(const std::string& op, const std::string& object, std::uint32_t code) {
    platform::winsim::Fault f;
    f.op = op, f.object = object, f.code = code;
    ASSERT_TRUE(m_->Faults().Add(f));
  }

  std::shared_ptr<sk::Kernel> kernel_;
  std::unique_ptr<sk::Server> server_;
  std::thread thread_;
};

TEST_F(DiscoveryTest, DisksCarrySerialsSizesAndPartitions) {
  Discovery d(MachineOn(m_));
  auto disks = d.Disks();
  ASSERT_TRUE(disks) << disks.error()->Text();
  auto t = tables();
  // The raw disk 3 has no partition style and is left out.
  ASSERT_EQ(disks->size(), 3u);

  struct Want {
    std::uint32_t number;
    std::string serial, layout;
    bool removable;
    std::string model, productSerial;
    // (role, code) of each partition in list order.
    std::vector<std::pair<std::string, std::int32_t>> parts;
  };
  // Basic data partitions of a GPT have code 0; the spanned volume's pieces
  // are dynamic (0x42), which marks both disks Dynamic.
  const std::vector<Want> wants = {
      {0, gptSerial(t.Disk(0)->tableId), "GPT", false, "Kelvo Test Disk", t.Disk(0)->serial,
       {{"primary", 0}, {"primary", 0}, {"primary", 0}, {"primary", 0x42}, {"primary", 0}}},
      {1, std::to_string(std::stoul(t.Disk(1)->tableId, nullptr, 16)), "MBR", false, "Kelvo Test Disk",
       t.Disk(1)->serial, {{"primary", 0x42}, {"primary", 7}, {"extended", 15}, {"logical", 7}, {"logical", 0x0C}}},
      {2, std::to_string(std::stoul(t.Disk(2)->tableId, nullptr, 16)), "MBR", true, "Stick", "SN 42",
       {{"primary", 7}}},
  };
  for (size_t i = 0; i < wants.size(); ++i) {
    const auto& w = wants[i];
    const auto& got = *(*disks)[i];
    SCOPED_TRACE(w.number);
    EXPECT_EQ(got.PhysicalDiskNumber, w.number);
    EXPECT_EQ(got.Device, "\\\\.\\PhysicalDrive" + std::to_string(w.number));
    EXPECT_EQ(got.Serial, w.serial);
    EXPECT_EQ(got.PartitionLayout.String(), w.layout);
    EXPECT_EQ(got.Size, t.Disk(w.number)->size);
    EXPECT_EQ(got.LogicalBlockSize, 512u);
    EXPECT_TRUE(got.Valid);
    EXPECT_EQ(got.Removable, w.removable);
    EXPECT_EQ(got.Dynamic, w.number < 2);
    EXPECT_EQ(got.ProductModel, w.model);
    EXPECT_EQ(got.ProductSerial, w.productSerial);
    std::vector<std::pair<std::string, std::int32_t>> parts;
    for (const auto& p : got.Partitions) {
      parts.emplace_back(p->PartitionRole.String(), p->PartitionCode);
      EXPECT_GT(p->LengthBytes, 0);
      EXPECT_EQ(p->PhysicalDiskNumber, w.number);
    }
    EXPECT_EQ(parts, w.parts);
  }
  // Partitions lie where the machine put them: every GPT partition, and the
  // logical ones behind their boot records.
  for (const auto& rec : t.Disk(0)->partitions) {
    auto& ps = (*disks)[0]->Partitions;
    EXPECT_TRUE(std::any_of(ps.begin(), ps.end(), [&](auto& p) {
      return p->PartitionDataBytePosition == rec.start && p->LengthBytes == rec.length;
    })) << rec.start;
  }
  EXPECT_GT((*disks)[0]->GPTSpace, 0u);
}

TEST_F(DiscoveryTest, DiskFailuresLeaveOnlyThatDiskOut) {
  // The registry counts a disk that is not there: it fails to open and the
  // listing goes on.
  platform::winsim::RegValue count;
  count.type = platform::winsim::RegType::Dword;
  count.number = 5;
  ASSERT_TRUE(platform::winsim::Registry(m_).Set("HKLM\\SYSTEM\\CurrentControlSet\\Services\\disk\\Enum", "Count",
                                                  count));
  fault("IOCTL_STORAGE_QUERY_PROPERTY", "\\\\.\\PhysicalDrive1", 31);
  fault("IOCTL_DISK_GET_DRIVE_LAYOUT_EX", "\\\\.\\PhysicalDrive2", 5);
  Discovery d(MachineOn(m_));
  auto disks = d.Disks();
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 2u);
  EXPECT_EQ((*disks)[0]->PhysicalDiskNumber, 0u);
  // Storage properties are optional: disk 1 stays, without product facts.
  EXPECT_EQ((*disks)[1]->PhysicalDiskNumber, 1u);
  EXPECT_EQ((*disks)[1]->ProductModel, "");

  auto raw = std::make_shared<types::DiskInfo>();
  auto s = d.loadDiskInfo(3, raw, nullptr);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error()->Text().find("unknown partition style"), std::string::npos) << s.error()->Text();

  ASSERT_TRUE(platform::winsim::Registry(m_).DeleteValue("HKLM\\SYSTEM\\CurrentControlSet\\Services\\disk\\Enum",
                                                          "Count"));
  auto none = d.Disks();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error()->Text().substr(0, 42), "error getting disk count from registry key");
}

TEST(PhysicalDiskNumber, Paths) {
  struct Case {
    std::string path;
    std::optional<std::uint32_t> number;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"\\\\.\\physicaldrive12", 12, ""},
      {"\\\\.\\PhysicalDrive0", 0, ""},
      {"\\\\.\\PhysicalDrive", std::nullopt, "parse physical disk path \"\\\\\\\\.\\\\PhysicalDrive\": "},
      {"\\\\.\\PhysicalDriv", std::nullopt, "unexpected physical disk path \"\\\\\\\\.\\\\PhysicalDriv\""},
      {"\\\\.\\PhysicalDrive4294967296", std::nullopt, "parse physical disk path "},
      {"\\\\.\\PhysicalDrive1x", std::nullopt, "parse physical disk path "},
  };
  for (const auto& c : cases) {
    auto n = PhysicalDiskNumber(c.path);
    if (c.number) {
      ASSERT_TRUE(n) << c.path;
      EXPECT_EQ(*n, *c.number);
    } else {
      ASSERT_FALSE(n) << c.path;
      EXPECT_TRUE(n.error()->Text().starts_with(c.error)) << n.error()->Text();
    }
  }
}

TEST(GUIDText, EightFourFourEightEight) {
  GUID g{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(g.String(), "01234567-89ab-cdef-01234567-89abcdef");
}

}  // namespace
}  // namespace kelvo::common::disk
