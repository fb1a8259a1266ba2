/*
 * Checks how Storage changes a machine's tables, disk images, registry and facts, both when it
 * refuses a request and when it carries one out. Each test starts on the fixture's fresh machine,
 * adds disks and volumes through the fixture's helpers or Storage, and reads the result back.
 * Storage is built anew for each call, so what one call leaves for the next lives in the machine's
 * files. Disks get their numbers from 0 in the order they are added, and the cases refer to them
 * by those numbers.
 */
#include "platform/simkernel/storage.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/simkernel/testing.h"
#include "platform/winsim/state_file.h"

namespace kelvo::platform::simkernel {
namespace {

using testing::MiB;

// SetUp names the machine's directory after the process and the test, so tests do not share tables
// or images.
class StorageTest : public testing::MachineFixture {};

TEST_F(StorageTest, RefusedVolumesLeaveTablesAndImagesAlone) {
  addDisk("gpt", 32 * MiB);
  addDisk("mbr", 32 * MiB);
  addDisk("raw", 16 * MiB);
  VolumeParams d;
  d.disk = 0, d.size = 8 * MiB, d.letter = "D";
  addVolume(d);
  // Starts from a request that fits disk 0 and lets the case spoil it, so the expected error comes
  // from that edit.
  auto params = [](auto edit) {
    VolumeParams s;
    s.disk = 0, s.size = 4 * MiB;
    edit(s);
    return s;
  };
  // Disk 0 has 32 MiB less the 8 MiB of volume D and 2 MiB kept free, so 22 MiB remain and 23 is
  // refused; the empty MBR disk keeps back 1 MiB and has 31. The lower-case "d" must clash with
  // the "D" in use.
  struct Case {
    const char* name;
    VolumeParams params;
    const char* error;
  } cases[] = {
      {"letter in use", params([](VolumeParams& s) { s.letter = "d"; }), "drive letter in use: D"},
      {"two letters", params([](VolumeParams& s) { s.letter = "DE"; }), "drive letter must be one letter"},
      {"mount point without backslash", params([](VolumeParams& s) { s.mountPoints = {"C:\\mnt"}; }),
       "mount point must be a folder path ending in a backslash: C:\\mnt"},
      {"logical on GPT", params([](VolumeParams& s) { s.kind = "logical"; }), "logical partitions need an MBR disk"},
      {"EFI on MBR", params([](VolumeParams& s) { s.disk = 1, s.kind = "efi"; }),
       "an EFI system partition needs a GPT disk"},
      {"raw disk", params([](VolumeParams& s) { s.disk = 2; }), "disk 2 has no partition table"},
      {"no such disk", params([](VolumeParams& s) { s.disk = 7; }), "no disk 7"},
      {"unaligned size", params([](VolumeParams& s) { s.size = 1000; }),
       "volume size must be positive and a multiple of the sector size"},
      // The GPT keeps its last MiB for the backup header.
      {"disk full", params([](VolumeParams& s) { s.size = 23 * MiB; }),
       "disk 0 has room for 22 MiB more; the volume needs 23 MiB"},
      {"second extent does not fit", params([](VolumeParams& s) { s.span = {{1, 64 * MiB}}; }),
       "disk 1 has room for 31 MiB more; the volume needs 64 MiB"},
      {"no disk, yet ready", params([](VolumeParams& s) { s.disk.reset(); }), "a volume without a disk must be not ready"},
  };
  auto before = Storage(m_).Load();
  // In the span case the first extent fits and the second does not, so an entry written to disk 0
  // before all extents were checked would show up here.
  auto image0 = imageBytes(0, 0, 64 * 1024), image1 = imageBytes(1, 0, 64 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Storage(m_).AddVolume(c.params);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error()->Text(), c.error);
  }
  auto after = Storage(m_).Load();
  EXPECT_EQ(TablesToJSON(*after), TablesToJSON(*before));
  EXPECT_EQ(imageBytes(0, 0, 64 * 1024), image0);
  EXPECT_EQ(imageBytes(1, 0, 64 * 1024), image1);
}

// Formatted with a PATH that lacks the system directories, as an ordinary
// user's does: the formatter is found there all the same.
TEST_F(StorageTest, TheEFISystemPartitionIsTheSystemVolume) {
  addDisk("gpt", 32 * MiB);
  VolumeParams esp;
  esp.disk = 0, esp.size = 8 * MiB, esp.kind = "efi", esp.fileSystem = "FAT32";
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // A failure is recorded and an empty GUID returned, so PATH is restored even then.
  std::string g = addVolume(esp);
  ::setenv("PATH", path.c_str(), 1);
  auto facts = winsim::StateFile(m_->File("machine.json")).Read();
  ASSERT_TRUE(facts);
  EXPECT_EQ((*facts)["system_volume"], "\\\\?\\Volume{" + g + "}\\");
  EXPECT_EQ((*facts)["host_name"], "KELVO-SIM") << "the other facts stay";
}

TEST_F(StorageTest, DisksAndTheRegistryEnumeration) {
  // 8 MiB + 512 divides by 512 but not by the 4096 given. 3 TiB in 512-byte sectors makes
  // 6442450944 of them, above the 4294967296 of 2^32.
  struct Case {
    DiskParams params;
    const char* error;
  } refused[] = {
      {{4 * MiB}, "disk size must be at least 8M and a multiple of the sector size"},
      {{8 * MiB + 512, "gpt", 4096}, "disk size must be at least 8M and a multiple of the sector size"},
      {{8 * MiB, "gpt", 1024}, "sector size must be 512 or 4096"},
      {{8 * MiB, "apm"}, "disk style must be mbr, gpt or raw"},
      {{std::int64_t{3} << 40, "mbr"}, "an MBR disk holds at most 2^32 sectors"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.error);
    auto n = Storage(m_).AddDisk(c.params);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error()->Text(), c.error);
  }
  addDisk("gpt", 16 * MiB);
  DiskParams usb;
  usb.size = 16 * MiB, usb.bus = "usb", usb.serial = "S1", usb.model = "Stick";
  ASSERT_EQ(Storage(m_).AddDisk(usb).value_or(9), 1u);
  VolumeParams v;
  v.disk = 0, v.size = 4 * MiB;
  addVolume(v);
  winsim::Registry reg(m_);
  const char* key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\disk\\Enum";
  EXPECT_EQ(reg.GetInteger(key, "Count").value_or(0), 2u);
  EXPECT_EQ(reg.GetString(key, "1").value_or(""), "USBSTOR\\Disk&Ven_Kelvo&Prod_Stick&Rev_1.0\\S1&0");
  ASSERT_TRUE(Storage(m_).RemoveDisk(0));
  EXPECT_EQ(reg.GetInteger(key, "Count").value_or(0), 1u);
  // The disk left has number 1, yet the value "1" is gone: entries are named by position, not by
  // disk number.
  EXPECT_FALSE(reg.GetString(key, "1"));
  auto t = Storage(m_).Load();
  EXPECT_TRUE(t->volumes.empty()) << "the disk's volumes went with it";
  // The freed number is taken again.
  EXPECT_EQ(addDisk("mbr", 16 * MiB), 0u);
  EXPECT_FALSE(Storage(m_).RemoveDisk(5));
}

}  // namespace
}  // namespace kelvo::platform::simkernel
