#include "common/disk/discovery.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/disk/dasd.h"
#include "common/disk/device/device_posix.h"
#include "common/disk/discovery_posix.h"
#include "common/fs/fs_posix.h"
#include "common/slog/handler.h"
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

// Disk 0 GPT (E:, also mounted in a folder; a folder-only volume; a BitLocker-locked B:, the start
// of the spanned S:), disk 1 MBR (D:, two logical volumes L: and M: in the
// extended chain, the rest of S:, an unformatted U:), disk 2 a removable
// USB disk (R:), disk 3 raw, and X: a drive without media.
class DiscoveryTest : public sk::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    addDisk("gpt", 128 * MiB);
    addDisk("mbr", 128 * MiB);
    sk::DiskParams usb;
    usb.size = 64 * MiB, usb.style = "mbr", usb.bus = "usb", usb.model = "Stick", usb.serial = " SN 42 ";
    ASSERT_TRUE(sk::Storage(m_).AddDisk(usb));
    addDisk("raw", 32 * MiB);
    vol({.disk = 0, .size = 8 * MiB, .letter = "E", .mountPoints = {"C:\\mnt\\e\\"}, .label = "Data"});
    vol({.disk = 0, .size = 4 * MiB, .mountPoints = {"C:\\mnt\\data\\"}});
    vol({.disk = 0, .size = 4 * MiB, .letter = "B", .bitlockerLocked = true});
    vol({.disk = 0, .size = 4 * MiB, .span = {{1, 4 * MiB}}, .letter = "S"});
    vol({.disk = 1, .size = 8 * MiB, .letter = "D"});
    vol({.disk = 1, .size = 4 * MiB, .kind = "logical", .letter = "L"});
    vol({.disk = 1, .size = 4 * MiB, .kind = "logical", .letter = "M", .fileSystem = "FAT32"});
    vol({.disk = 0, .size = 4 * MiB, .letter = "U", .fileSystem = ""});
    vol({.disk = 2, .size = 8 * MiB, .letter = "R"});
    vol({.disk = 2, .size = 4 * MiB, .letter = "F", .fileSystem = "ReFS"});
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
    sk::VolumeParams s;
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
       {{"primary", 7}, {"primary", 7}}},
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
  // Every handle was closed, also after the failed queries.
  EXPECT_EQ(kernel_->OpenHandles(), 0u);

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

TEST_F(DiscoveryTest, OddTablesKeepWhatReadsAndNeverReachPastTheDisk) {
  auto dev = device::NewOnMachine(m_);
  auto write = [&](std::uint32_t disk, std::int64_t offset, std::span<const std::uint8_t> bytes) {
    auto h = dev->CreateFileW("\\\\.\\PhysicalDrive" + std::to_string(disk), device::GenericRead | device::GenericWrite,
                              device::FileShareReadWrite, device::OpenExisting, 0);
    ASSERT_TRUE(h);
    ASSERT_TRUE(dev->WriteFile(*h, bytes, offset));
    ASSERT_TRUE(dev->CloseHandle(*h));
  };
  auto read = [&](std::uint32_t disk, std::int64_t offset, size_t n) {
    std::vector<std::uint8_t> b(n);
    auto h = dev->CreateFileW("\\\\.\\PhysicalDrive" + std::to_string(disk), device::GenericRead,
                              device::FileShareReadWrite, device::OpenExisting, 0);
    EXPECT_TRUE(h);
    EXPECT_TRUE(dev->ReadFile(*h, b, offset));
    EXPECT_TRUE(dev->CloseHandle(*h));
    return b;
  };
  auto put32 = [](std::vector<std::uint8_t>& b, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // Disk 2 loses its boot sector: no table reads, the disk stays listed.
  std::vector<std::uint8_t> zeros(512, 0);
  write(2, 0, zeros);
  // Disk 1's first extended boot record links to itself: the chain loops.
  auto t = tables();
  std::int64_t ebr = -1;
  for (const auto& p : t.Disk(1)->partitions) {
    if (p.logical && (ebr < 0 || p.start < ebr)) ebr = p.start - MiB;
  }
  ASSERT_GT(ebr, 0);
  // The link entry's start counts from the extended partition, which begins
  // at the first boot record: a start of 0 points back at it.
  const std::uint8_t selfLink[4] = {0, 0, 0, 0};
  write(1, ebr + 446 + 16 + 8, selfLink);
  // Disk 4 (MBR, 16 MiB): a second entry that starts inside the disk and
  // ends 4 MiB past it.
  auto added = [&](sk::DiskParams p, std::int64_t volume) {
    auto n = kernel_->Admin(sk::DiskParamsToJSON(p));
    EXPECT_EQ(n.status, 0u);
    sk::VolumeParams v;
    v.disk = nlohmann::json::parse(n.data.begin(), n.data.end()).at("number").get<std::uint32_t>();
    v.size = volume, v.fileSystem = "";
    EXPECT_EQ(kernel_->Admin(sk::VolumeParamsToJSON(v)).status, 0u);
    return *v.disk;
  };
  sk::DiskParams mbr;
  mbr.style = "mbr", mbr.size = 16 * MiB;
  const std::uint32_t pastEnd = added(mbr, 4 * MiB);
  std::vector<std::uint8_t> entry(16, 0);
  entry[4] = 0x07;
  put32(entry, 8, (12 * MiB) / 512);
  put32(entry, 12, (8 * MiB) / 512);
  write(pastEnd, 446 + 16, entry);
  // Disk 5 (GPT, 4096-byte sectors): a header that announces 4 entries, so
  // the array is 512 bytes long, less than a sector.
  sk::DiskParams gpt;
  gpt.style = "gpt", gpt.size = 16 * MiB, gpt.sectorSize = 4096;
  const std::uint32_t shortArray = added(gpt, 4 * MiB);
  auto header = read(shortArray, 4096, 4096);
  auto array = read(shortArray, 8192, 4096);
  put32(header, 80, 4);
  put32(header, 88, static_cast<std::uint32_t>(crc32(0, array.data(), 4 * 128)));
  put32(header, 16, 0);
  put32(header, 16, static_cast<std::uint32_t>(crc32(0, header.data(), 92)));
  write(shortArray, 4096, header);

  common::slog::HandlerPtr prev;
  auto logs = std::make_shared<slog::StringWriter>();
  prev = slog::SetDefaultHandler(slog::NewJSONHandler(logs, {slog::LevelDebug}));
  Discovery d(MachineOn(m_));
  auto disks = d.Disks();
  slog::SetDefaultHandler(prev);
  ASSERT_TRUE(disks);
  std::map<std::uint32_t, std::shared_ptr<types::DiskInfo>> byNumber;
  for (const auto& x : *disks) byNumber[x->PhysicalDiskNumber] = x;
  ASSERT_EQ(byNumber.size(), 5u) << "only the raw disk 3 is left out" << logs->String();
  EXPECT_FALSE(byNumber.contains(3));

  const auto& blank = *byNumber.at(2);
  EXPECT_TRUE(blank.Valid);
  EXPECT_EQ(blank.PartitionLayout.String(), "");
  EXPECT_TRUE(blank.Partitions.empty());
  EXPECT_FALSE(blank.Serial.empty());

  // The looping chain: the disk stays, with the partitions read before the
  // loop (the first logical partition, once), and a warning says why.
  std::vector<std::pair<std::string, std::int64_t>> parts;
  for (const auto& p : byNumber.at(1)->Partitions) {
    parts.emplace_back(p->PartitionRole.String(), p->PartitionDataBytePosition);
  }
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[3], (std::pair<std::string, std::int64_t>{"logical", ebr + MiB}));
  EXPECT_NE(logs->String().find("\"msg\":\"Unable to read the whole extended partition chain\""), std::string::npos);
  EXPECT_NE(logs->String().find("extended partition chain did not terminate"), std::string::npos);

  // The entry past the end is left out, with a warning; the volume's stays.
  ASSERT_EQ(byNumber.at(pastEnd)->Partitions.size(), 1u);
  EXPECT_EQ(byNumber.at(pastEnd)->Partitions[0]->LengthBytes, 4 * MiB);
  EXPECT_NE(logs->String().find("\"msg\":\"Partition lies past the end of the disk, leaving it out\""),
            std::string::npos);

  // The short array reads through whole sectors.
  ASSERT_EQ(byNumber.at(shortArray)->PartitionLayout.String(), "GPT");
  ASSERT_EQ(byNumber.at(shortArray)->Partitions.size(), 1u);
  EXPECT_EQ(byNumber.at(shortArray)->Partitions[0]->PartitionDataBytePosition,
            tables().Disk(shortArray)->partitions[0].start);
  EXPECT_EQ(kernel_->OpenHandles(), 0u);
}

TEST_F(DiscoveryTest, AllowExtendedDASDOnTheMachinesDevices) {
  auto files = fs::NewFSOnMachine(m_);
  // A volume device opened through the file facility, as the backup engine
  // opens the device it reads; reads go on in whole sectors after the call.
  auto e = files->OpenFileReadOnly("\\\\.\\E:");
  ASSERT_TRUE(e) << e.error()->Text();
  EXPECT_TRUE(AllowExtendedDASD(**e, "v_aaaaaaaaaaaa"));
  std::vector<char> b(4096);
  auto n = (*e)->ReadAt(b, 4096);
  ASSERT_TRUE(n) << n.error()->Text();
  EXPECT_EQ(*n, b.size());

  // The control's failure, and a file with no device beneath it (a host
  // file): both refused, labelled with the volume.
  fault("FSCTL_ALLOW_EXTENDED_DASD_IO", "\\\\.\\E:", 5);
  auto host = files->OpenFile("C:\\ProgramData\\dasd.txt", fs::OpenCreate | fs::OpenReadWrite, 0644);
  ASSERT_TRUE(host) << host.error()->Text();
  struct Case {
    fs::File& file;
    std::uint32_t code;
  } cases[] = {{**e, 5}, {**host, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto s = AllowExtendedDASD(c.file, "v_aaaaaaaaaaaa");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error()->Text().starts_with("unable to set FSCTL_ALLOW_EXTENDED_DASD_IO: ")) << s.error()->Text();
    auto coded = errs::Nearest(s.error());
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->Fields().at("volume_id").Text(), "v_aaaaaaaaaaaa");
    EXPECT_EQ(sk::testing::code(s.error()), c.code);
  }
  EXPECT_TRUE((*e)->Close());
  EXPECT_TRUE((*host)->Close());
  EXPECT_EQ(kernel_->OpenHandles(), 0u);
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
namespace kelvo::common::disk {
namespace {
TEST_F(DiscoveryTest, BackupVolumesAndAllVolumes) {
  Discovery d(MachineOn(m_));
  auto backup = d.Volumes();
  ASSERT_TRUE(backup) << backup.error()->Text();
  auto all = d.AllVolumes();
  ASSERT_TRUE(all) << all.error()->Text();
  auto find = [](const VolumeList& l, const std::string& root) -> std::shared_ptr<types::VolumeInfo> {
    for (const auto& v : l) {
      if (v->RootPath == root || (!v->MountPoints.empty() && v->MountPoints[0] == root)) return v;
    }
    return nullptr;
  };
  const std::string folder = "C:\\mnt\\data\\";
  struct Want {
    std::string root;  // a drive root, or the folder of a folder-only mount
    bool inBackup;
    bool recognisedBackup, recognisedAll;
    std::int64_t disk;
    bool notReady, bitLocker, noDisk, cdrom;
  };
  // root          backup recB   recA   disk notReady bitlocker noDisk cdrom
  const std::vector<Want> wants = {
      {"E:\\", true, true, true, 0, false, false, false, false},
      {"D:\\", true, true, true, 1, false, false, false, false},
      {"L:\\", true, true, true, 1, false, false, false, false},   // logical partition
      {"R:\\", true, true, true, 2, false, false, false, false},   // USB disk, fixed media
      {"M:\\", true, false, true, 1, false, false, false, false},  // FAT32: only NTFS is sized for backup
      {"F:\\", true, false, true, 2, false, false, false, false},  // ReFS: listed for backup, not sized
      {"B:\\", true, false, false, 0, false, true, false, false},  // BitLocker-locked
      {"S:\\", true, true, true, 0, false, false, false, false},    // spanned: starts on disk 0
      {folder, true, true, true, 0, false, false, false, false},
      {"U:\\", false, false, false, 0, false, false, false, false},  // no file system
      {"X:\\", false, false, false, -1, true, false, true, true},   // drive without media
  };
  EXPECT_EQ(backup->size(), 9u);
  EXPECT_EQ(all->size(), wants.size());
  for (const auto& w : wants) {
    SCOPED_TRACE(w.root);
    auto b = find(*backup, w.root);
    auto a = find(*all, w.root);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(b != nullptr, w.inBackup);
    for (const auto& v : {b, a}) {
      if (!v) continue;
      const bool isAll = v == a;
      EXPECT_EQ(v->FileSystemRecognized, isAll ? w.recognisedAll : w.recognisedBackup);
      EXPECT_EQ(v->PhysicalDiskNumber, w.disk);
      EXPECT_EQ(v->NotReady, isAll && w.notReady);
      EXPECT_EQ(v->BitLockerLocked, isAll && w.bitLocker);
      EXPECT_EQ(v->NoDisk, isAll && w.noDisk);
      EXPECT_EQ(v->CDROM, w.cdrom);
      EXPECT_EQ(v->GUID.size(), 36u);
      EXPECT_EQ(v->FullVolumePath, "\\\\?\\Volume{" + v->GUID + "}\\");
      EXPECT_TRUE(v->VolumeDeviceName.starts_with("\\Device\\HarddiskVolume")) << v->VolumeDeviceName;
      EXPECT_EQ(v->SerialNumberString.size(), 8u);
      if (v->FileSystemRecognized) {
        EXPECT_GT(v->Size, 0u);
        EXPECT_EQ(v->BlockSize, v->BytesPerSector * v->SectorsPerBlock);
      } else if (!isAll || !w.recognisedAll) {
        EXPECT_EQ(v->Size, 0u);
      }
      // Only a volume of several pieces carries them; the first is where it
      // starts.
      if (w.root == "S:\\") {
        const auto t = tables();
        const auto* rec = t.Volume(v->GUID);
        ASSERT_NE(rec, nullptr);
        ASSERT_EQ(v->DiskExtents.size(), rec->extents.size());
        ASSERT_EQ(rec->extents.size(), 2u);
        for (size_t i = 0; i < rec->extents.size(); ++i) {
          EXPECT_EQ(v->DiskExtents[i]->PhysicalDiskNumber, rec->extents[i].disk);
          EXPECT_EQ(v->DiskExtents[i]->StartBytePosition, rec->extents[i].offset);
          EXPECT_EQ(v->DiskExtents[i]->LengthBytes, rec->extents[i].length);
        }
        EXPECT_EQ(v->StartExtentBytePosition, rec->extents[0].offset);
      } else {
        EXPECT_TRUE(v->DiskExtents.empty());
      }
    }
  }
  // The extent and clustered-volume queries closed their handles, also for
  // the spanned volume whose extent query was made twice.
  EXPECT_EQ(kernel_->OpenHandles(), 0u);
  // The folder-only volume is listed under its GUID path.
  auto f = find(*backup, folder);
  EXPECT_FALSE(f->DriveLetterMount);
  EXPECT_EQ(f->RootPath, f->FullVolumePath);
  EXPECT_EQ(f->MountPoints, std::vector<std::string>{folder});
  // A volume with a drive letter and a folder is listed once, under its
  // letter.
  EXPECT_EQ(find(*backup, "E:\\")->MountPoints.size(), 2u);
  // Where the volumes start: E: at the first partition of disk 0.
  EXPECT_EQ(find(*backup, "E:\\")->StartExtentBytePosition, tables().Disk(0)->partitions[0].start);
}

TEST_F(DiscoveryTest, SystemAndBootVolumeAndFailures) {
  auto t = tables();
  std::string eGUID;
  for (const auto& v : t.volumes) {
    if (v.letter == "E") eGUID = v.guid;
  }
  int queries = 0;
  Machine m = MachineOn(m_);
  m.systemVolume = [&]() -> errs::Result<std::string> {
    ++queries;
    return "\\\\?\\Volume{" + eGUID + "}\\";
  };
  Discovery d(m);
  for (int i = 0; i < 2; ++i) {
    auto vs = d.Volumes();
    ASSERT_TRUE(vs);
    for (const auto& v : *vs) EXPECT_EQ(v->SystemVolume, v->RootPath == "E:\\") << v->RootPath;
  }
  // Asked once per process; the system drive of this machine is C:, which
  // holds no volume.
  EXPECT_EQ(queries, 1);

  // A failed system-volume query marks no volume.
  m.systemVolume = []() -> errs::Result<std::string> { return std::unexpected(errs::New("no WMI")); };
  Discovery failing(m);
  auto vs = failing.Volumes();
  ASSERT_TRUE(vs);
  for (const auto& v : *vs) EXPECT_FALSE(v->SystemVolume);

  // The device name of a volume not found: the backup listing fails, the
  // full listing goes on without the name.
  fault("QueryDosDevice", "Volume{" + eGUID + "}", 2);
  Discovery d2(MachineOn(m_));
  auto b = d2.Volumes();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error()->Text().starts_with("error getting device name from drive letter")) << b.error()->Text();
  auto a = d2.AllVolumes();
  ASSERT_TRUE(a);
  for (const auto& v : *a) EXPECT_EQ(v->VolumeDeviceName.empty(), v->GUID == eGUID) << v->RootPath;

  auto free = d2.GetDiskFreeSpace("E:\\");
  ASSERT_TRUE(free);
  EXPECT_EQ(free->sectorsPerCluster * free->bytesPerSector * free->totalClusters, 8u * MiB);
  auto none = d2.GetDiskFreeSpace("Q:\\");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error()->Text().starts_with("error getting disk free space")) << none.error()->Text();
}

TEST_F(DiscoveryTest, DisksFromVolumesAndTheDynamicFixUp) {
  Discovery d(MachineOn(m_));
  auto vs = d.Volumes();
  ASSERT_TRUE(vs);
  auto numbers = [](const DiskList& l) {
    std::vector<std::uint32_t> n;
    for (const auto& x : l) n.push_back(x->PhysicalDiskNumber);
    std::sort(n.begin(), n.end());
    return n;
  };
  auto disks = d.DisksFromVolumes(slog::Default(), *vs, false);
  ASSERT_TRUE(disks);
  EXPECT_EQ(numbers(*disks), (std::vector<std::uint32_t>{0, 1, 2}));
  // Not from the registry: the USB disk is not removable here, and no
  // record is Valid.
  for (const auto& x : *disks) {
    EXPECT_FALSE(x->Valid);
    EXPECT_FALSE(x->Removable);
  }
  // Only unrecognised volumes on a disk: with skipping on, the disk goes.
  VolumeList onlyB;
  for (const auto& v : *vs) {
    if (v->RootPath == "B:\\" || v->RootPath == "R:\\") onlyB.push_back(v);
  }
  disks = d.DisksFromVolumes(slog::Default(), onlyB, true);
  ASSERT_TRUE(disks);
  EXPECT_EQ(numbers(*disks), (std::vector<std::uint32_t>{2}));

  // Disk 1 is a dynamic MBR disk (the spanned volume's piece is 0x42); its
  // first volume by start is D: (NTFS), whose start and size the first 0x42
  // partition takes.
  auto all = d.Disks();
  ASSERT_TRUE(all);
  auto d1 = (*all)[1];
  auto part = d1->Partitions[0];
  ASSERT_EQ(part->PartitionCode, 0x42);
  const auto start = part->StartBytePosition;
  auto dvol = *std::find_if(vs->begin(), vs->end(), [](auto& v) { return v->RootPath == "D:\\"; });
  AlterMBRPartitionOnDynamicDisks(slog::Default(), *all, *vs);
  EXPECT_EQ(part->PartitionRole.String(), "dynamic");
  EXPECT_EQ(part->PartitionDataBytePosition, dvol->StartExtentBytePosition);
  EXPECT_EQ(part->LengthBytes, static_cast<std::int64_t>(dvol->Size));
  EXPECT_EQ(part->StartBytePosition, start);
  // The GPT disk is left alone.
  for (const auto& p : (*all)[0]->Partitions) EXPECT_NE(p->PartitionRole.String(), "dynamic");
}

}  // namespace
}  // namespace kelvo::common::disk
