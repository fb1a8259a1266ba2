// Disk and partition discovery.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>

#include "common/disk/diskfs/disk/disk.h"
#include "common/disk/diskfs/partition/gpt/gpt.h"
#include "common/disk/diskfsdetail/diskfsdetail.h"
#include "common/disk/discovery.h"
#include "common/disk/device/geometry.h"
#include "common/disk/ioctl/ioctl.h"
#include "common/disk/ioctl/records.h"
#include "common/disk/mbr.h"
#include "common/fs/utf16.h"

namespace kelvo::common::disk {

namespace {

constexpr std::string_view physicalDrivePrefix = "\\\\.\\PhysicalDrive";

// A physical drive opened as a plain read-only file, seen by the
// partition-table readers as their random-access file. Reads go through the
// device calls: the file-system layer maps only file paths, never device
// names. Windows refuses a disk read whose offset or length is not a
// multiple of the sector size on any handle, buffered ones included, while
// the table readers ask for what a table says (a GPT array of any entry
// count): each read takes the whole sectors around the request.
class deviceFile final : public diskfs::util::File {
 public:
  deviceFile(device::Devices& d, device::Handle h, std::int64_t size, std::uint32_t sector)
      : d_(d), h_(h), size_(size), sector_(sector ? sector : 512) {}
  errs::Result<size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    if (offset < 0) return std::unexpected(errs::New("negative offset", "offset", offset));
    if (offset >= size_) return size_t{0};
    auto want = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size_ - offset));
    const std::int64_t first = offset / sector_ * sector_;
    const std::int64_t last = (offset + static_cast<std::int64_t>(want) + sector_ - 1) / sector_ * sector_;
    std::vector<std::uint8_t> sectors;
    std::span<std::uint8_t> into(reinterpret_cast<std::uint8_t*>(buf.data()), want);
    if (first != offset || last - first != static_cast<std::int64_t>(want)) {
      sectors.resize(static_cast<size_t>(last - first));
      into = sectors;
    }
    size_t done = 0;
    while (done < into.size()) {
      auto n = d_.ReadFile(h_, into.subspan(done), first + static_cast<std::int64_t>(done));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      done += *n;
    }
    if (sectors.empty()) return done;
    const auto skip = static_cast<size_t>(offset - first);
    if (done <= skip) return size_t{0};
    const size_t got = std::min(want, done - skip);
    std::memcpy(buf.data(), sectors.data() + skip, got);
    return got;
  }
  errs::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    std::int64_t base = whence == 0 ? 0 : whence == 1 ? pos_ : size_;
    if (base + offset < 0) return std::unexpected(errs::New("invalid seek", "offset", offset));
    pos_ = base + offset;
    return pos_;
  }
  errs::Result<size_t> WriteAt(std::span<const char>, std::int64_t) override {
    return std::unexpected(errs::New("physical disk opened read-only"));
  }

 private:
  device::Devices& d_;
  device::Handle h_;
  std::int64_t size_;
  std::int64_t sector_;
  std::int64_t pos_ = 0;
};

std::string toUpper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

errs::Err errorf(std::string prefix, const errs::Err& cause) { return diskfs::util::Errorf(std::move(prefix), cause); }

}  // namespace

std::string GUID::String() const {
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}", Data1, Data2, Data3,
                     Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
}

std::int32_t lookupPartitionTypeCodeByGUID(const std::string& typeGUID) {
  if (typeGUID.size() != 36) return 0;
  return types::GPTPartitionCode(typeGUID);
}

errs::KV fieldsFromError(const errs::Err& err, errs::KV kv) {
  if (auto e = errs::Nearest(err)) {
    for (auto& [k, v] : e->Fields()) {
      kv.emplace_back(k == "error" ? std::string("error_message") : k);
      kv.emplace_back(v.Text());
    }
    return kv;
  }
  errs::KV out{errs::Value("error_message"), errs::Value(err ? err->Text() : std::string())};
  out.insert(out.end(), kv.begin(), kv.end());
  return out;
}

Discovery::Discovery(Machine m) : m_(std::move(m)) {}

errs::Result<DiskList> Discovery::Disks() {
  auto logger = slog::Default();
  auto key = m_.openDiskEnum();
  if (!key) return std::unexpected(errs::WrapCodeMessage("", "error opening registry key", key.error()));
  auto count = (*key)->Count();
  DiskList disks;
  if (!count) {
    auto err = errs::WrapCodeMessage("", "error getting disk count from registry key", count.error());
    (void)(*key)->Close();
    return std::unexpected(err);
  }
  for (std::uint64_t n = 0; n < *count && n <= 0xFFFFFFFFu; ++n) {
    auto d = std::make_shared<types::DiskInfo>();
    auto s = loadDiskInfo(static_cast<std::uint32_t>(n), d, key->get());
    if (!s) {
      logger.WithKV(fieldsFromError(s.error(), {"physical_disk_number", n})).Warn("Error loading disk info");
      continue;
    }
    d->Valid = true;
    disks.push_back(std::move(d));
  }
  if (auto c = (*key)->Close(); !c) {
    logger.Error("Error closing registry", errs::WrapMessage("error closing registry key", c.error()));
  }
  return disks;
}

errs::Status Discovery::loadDiskInfo(std::uint32_t n, const std::shared_ptr<types::DiskInfo>& disk,
                                     DiskEnumKey* key) {
  disk->PhysicalDiskNumber = n;
  disk->Device = std::string(physicalDrivePrefix) + std::to_string(n);
  if (auto s = loadDiskInfoFromDevice(*disk); !s) {
    return std::unexpected(errs::WrapCodeMessage("", "error loading disk info from device", s.error()));
  }
  if (auto s = loadPartitionInfoFromDevice(disk); !s) {
    return std::unexpected(errs::WrapCodeMessage("", "error loading partition info from device", s.error()));
  }
  if (key == nullptr || disk->Removable) return {};
  auto logger = slog::Default();
  auto id = key->InstanceID(n);
  if (!id) {
    logger.Debug("Error getting device instance id from registry key", "disk_number", n, "error", id.error());
    return {};
  }
  logger.Debug("Device instance id from registry key", "disk_number", n, "device_instance_id", *id);
  // Covers USBSTOR\ and USB\ alike.
  if (toUpper(*id).starts_with("USB")) disk->Removable = true;
  return {};
}

errs::Status Discovery::loadDiskInfoFromDevice(types::DiskInfo& disk) {
  auto serial = physicalDiskID(disk);
  if (!serial) return std::unexpected(serial.error());
  disk.Serial = *serial;
  auto capacity = device::DriveGeometry(*m_.devices, disk.PhysicalDiskNumber);
  if (!capacity) return std::unexpected(errorf("error getting disk capacity: ", capacity.error()));
  disk.Size = capacity->DiskSize;
  auto geometry = device::DriveGeometry(*m_.devices, disk.PhysicalDiskNumber);
  if (!geometry) return std::unexpected(errorf("error getting disk geometry: ", geometry.error()));
  disk.LogicalBlockSize = geometry->BytesPerSector;
  disk.PhysicalBlockSize = geometry->BytesPerSector;
  disk.Removable = geometry->MediaType == ioctl::RemovableMedia;
  if (auto s = loadDiskInfoFromDiskProperties(disk); !s) {
    slog::Default()
        .WithKV(fieldsFromError(s.error(), {"disk_path", disk.Device}))
        .Warn("Error loading disk info from properties");
  }
  return {};
}

errs::Status Discovery::loadDiskInfoFromDiskProperties(types::DiskInfo& disk) {
  auto h = ioctl::Open(m_.devices, disk.Device);
  if (!h) return std::unexpected(errs::WrapCodeMessage("", "error opening disk for ioctl", h.error()));
  auto p = h->DiskProperties();
  (void)h->Close();  // logged by Close
  if (!p) return std::unexpected(errs::WrapCodeMessage("", "error getting disk properties", p.error()));
  disk.ProductModel = p->ProductModel;
  disk.ProductSerial = p->ProductSerial;
  return {};
}

errs::Result<std::string> Discovery::physicalDiskID(const types::DiskInfo& disk) {
  if (!fs::ValidUTF8(disk.Device)) {
    return std::unexpected(errs::WrapCodeMessage("", "unable to parse diskPathName", errs::Plain("invalid UTF-8"),
                                                 "diskPathName", disk.Device));
  }
  auto h = m_.devices->CreateFileW(disk.Device, ioctl::GenericRead, ioctl::ShareReadWrite, ioctl::OpenExisting,
                                   ioctl::NoBufferingRandomAccess);
  if (!h) {
    return std::unexpected(errs::WrapCodeMessage("", "error opening file handle (are you running with admin?)",
                                                 h.error(), "diskPathName", disk.Device));
  }
  std::vector<std::uint8_t> out(ioctl::driveLayoutSize, 0);
  auto n = m_.devices->DeviceIoControl(*h, ioctl::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, out);
  if (auto c = m_.devices->CloseHandle(*h); !c) {
    slog::Default().Warn("Error closing file handle", "disk_path_name", disk.Device, "error", c.error());
  }
  if (!n) {
    return std::unexpected(errs::WrapCodeMessage("", "error getting disk drive layout information", n.error(),
                                                 "disk_path_name", disk.Device));
  }
  ioctl::DriveLayout l;
  if (!ioctl::DecodeDriveLayout(out, l)) {
    return std::unexpected(errs::NewCode("", "error getting disk drive layout information", "disk_path_name",
                                         disk.Device));
  }
  switch (l.PartitionStyle) {
    case ioctl::PARTITION_STYLE_MBR:
      return std::to_string(l.Signature);
    case ioctl::PARTITION_STYLE_GPT: {
      GUID g;
      const auto& b = l.GUID;
      g.Data1 = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
      g.Data2 = static_cast<std::uint16_t>(b[4] | b[5] << 8);
      g.Data3 = static_cast<std::uint16_t>(b[6] | b[7] << 8);
      std::copy(b.begin() + 8, b.end(), g.Data4);
      return g.String();
    }
    default:
      return std::unexpected(errs::NewCode("", "unknown partition style", "partition_style", l.PartitionStyle));
  }
}

namespace {

// A partition that ends past the disk's end is not listed: nothing can read
// it whole, and a backup of it would read beyond the disk.
bool fitsDisk(const types::DiskInfo& disk, const types::PartitionInfo& p) {
  if (disk.Size <= 0) return true;  // size unknown
  return p.PartitionDataBytePosition < disk.Size && p.LengthBytes <= disk.Size - p.PartitionDataBytePosition;
}

void refusePastTheEnd(const types::DiskInfo& disk, const types::PartitionInfo& p) {
  slog::Default().Warn("Partition lies past the end of the disk, leaving it out", "disk", disk.Device,
                       "partition_number", p.PartitionNumber, "start_byte", p.PartitionDataBytePosition,
                       "length_bytes", p.LengthBytes, "disk_size", disk.Size);
}

errs::Status loadPartitionInfo(diskfs::util::File& file, const std::shared_ptr<types::DiskInfo>& disk) {
  disk->Partitions.clear();
  auto f = std::shared_ptr<diskfs::util::File>(&file, [](diskfs::util::File*) {});
  diskfs::disk::Disk d;
  d.File = f;
  d.Type = diskfs::disk::Type::Device;
  d.Size = disk->Size;
  d.LogicalBlocksize = disk->LogicalBlockSize;
  d.PhysicalBlocksize = disk->PhysicalBlockSize;
  auto table = getPartitionTable(d);
  // No readable table: listed with an empty layout.
  if (!table) return {};
  if (disk->Serial.empty()) disk->Serial = (*table)->UUID();
  const std::string kind = (*table)->Type();
  if (kind == "mbr") {
    disk->PartitionLayout = types::PartitionLayoutMBR;
  } else if (kind == "gpt") {
    disk->PartitionLayout = types::PartitionLayoutGPT;
    auto detail = diskfsdetail::Read(file, static_cast<int>(disk->LogicalBlockSize),
                                     static_cast<int>(disk->PhysicalBlockSize));
    if (!detail) {
      slog::Default().Warn("Unable to read gpt table for a second time", "error", detail.error());
    } else {
      auto [start, size] = detail->CalculatePartitionArrayLocations();
      disk->GPTSpace = static_cast<std::uint32_t>(start + size);
    }
  } else {
    disk->PartitionLayout = types::PartitionLayoutUnknown;
  }
  const Partition* extended = nullptr;
  for (const auto& entry : (*table)->GetPartitions()) {
    if (!entry) continue;
    // A GPT entry whose block addresses lie past the disk would wrap when
    // turned into bytes.
    bool pastTheEnd = false;
    if (auto* g = dynamic_cast<const diskfs::partition::gpt::Partition*>(entry.get())) {
      const std::uint64_t lss = disk->LogicalBlockSize ? disk->LogicalBlockSize : 512;
      pastTheEnd = disk->Size > 0 && g->Type != diskfs::partition::gpt::emptyPartitionType &&
                   (g->End < g->Start || g->End >= static_cast<std::uint64_t>(disk->Size) / lss);
    }
    auto p = std::make_shared<types::PartitionInfo>();
    if (disk->PartitionLayout == types::PartitionLayoutMBR) {
      auto* m = dynamic_cast<const Partition*>(entry.get());
      if (m == nullptr) continue;
      p->PartitionCode = m->Type;
      p->PartitionType = std::to_string(m->Type);
      p->PartitionNumber = static_cast<std::uint64_t>(m->Number);
      if (m->Type == 5 || m->Type == 15) {
        p->PartitionRole = types::PartitionRoleExtended;
        extended = m;
      } else {
        p->PartitionRole = types::PartitionRolePrimary;
      }
      if (m->Type == 0x42) disk->Dynamic = true;
    } else if (disk->PartitionLayout == types::PartitionLayoutGPT) {
      auto* g = dynamic_cast<const diskfs::partition::gpt::Partition*>(entry.get());
      if (g == nullptr) {
        slog::Default().Warn("Partition is not a gpt partition", "partition", entry->UUID());
        continue;
      }
      p->PartitionCode = lookupPartitionTypeCodeByGUID(g->Type);
      p->PartitionType = g->Type;
      p->PartitionName = g->Name;
      p->PartitionNumber = static_cast<std::uint64_t>(g->Number);
      p->PartitionRole = types::PartitionRolePrimary;
      if (p->PartitionCode == 0x42) disk->Dynamic = true;
    } else {
      p->PartitionType = "Unknown";
      p->PartitionRole = types::PartitionRolePrimary;
    }
    p->PhysicalDiskNumber = disk->PhysicalDiskNumber;
    p->StartBytePosition = entry->GetStart();
    p->PartitionDataBytePosition = entry->GetStart();
    p->LengthBytes = entry->GetSize();
    p->GUID = entry->UUID();
    p->Bootable = entry->IsBootable();
    p->Disk = disk;
    if (p->LengthBytes > 0 && p->StartBytePosition > 0 && !fitsDisk(*disk, *p)) pastTheEnd = true;
    if (pastTheEnd) {
      refusePastTheEnd(*disk, *p);
      continue;
    }
    if (p->LengthBytes > 0 && p->StartBytePosition > 0) disk->Partitions.push_back(std::move(p));
  }
  if (extended == nullptr) return {};
  // A broken chain of extended boot records (a loop, too many records, one
  // that does not read) keeps the disk and what was read before the fault.
  const size_t before = disk->Partitions.size();
  auto chain = addExtendedPartitions(file, *extended, disk);
  if (!chain) {
    slog::Default()
        .WithKV(fieldsFromError(chain.error(), {"disk", disk->Device, "logical_partitions",
                                                disk->Partitions.size() - before}))
        .Warn("Unable to read the whole extended partition chain");
  }
  // The entries of the walk that lie past the disk's end are refused like
  // primary ones.
  for (size_t i = before; i < disk->Partitions.size();) {
    const auto& p = *disk->Partitions[i];
    if (fitsDisk(*disk, p)) {
      ++i;
      continue;
    }
    refusePastTheEnd(*disk, p);
    disk->Partitions.erase(disk->Partitions.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return {};
}

}  // namespace

errs::Status Discovery::loadPartitionInfoFromDevice(const std::shared_ptr<types::DiskInfo>& disk) {
  // A plain read-only file: no unbuffered flag.
  auto h = m_.devices->CreateFileW(disk->Device, ioctl::GenericRead, ioctl::ShareReadWrite, ioctl::OpenExisting, 0);
  if (!h) {
    return std::unexpected(errs::Plain("Unable to open physical disk " + disk->Device + ": " + h.error()->Text() +
                                       " are you running with admin privileges?"));
  }
  deviceFile file(*m_.devices, *h, disk->Size, disk->LogicalBlockSize);
  auto s = loadPartitionInfo(file, disk);
  if (auto c = m_.devices->CloseHandle(*h); !c) {
    slog::Default().Warn("Error closing physical disk", "disk", disk->Device, "error", c.error());
  }
  return s;
}

errs::Result<DiskList> Discovery::DisksFromVolumes(const slog::Logger& logger, const VolumeList& volumes,
                                                   bool skipEmptyDisks) {
  std::map<std::int64_t, std::shared_ptr<types::DiskInfo>> byNumber;
  for (const auto& v : volumes) {
    // A volume of several pieces needs every disk it lies on, so that each
    // piece maps to its disk.
    std::vector<std::int64_t> numbers{v->PrimaryDiskNumber()};
    for (size_t i = 1; i < v->DiskExtents.size(); ++i) {
      if (v->DiskExtents[i]) numbers.push_back(v->DiskExtents[i]->PhysicalDiskNumber);
    }
    for (const std::int64_t n : numbers) {
      if (n == unknownDiskNumber || n < 0 || n > 0xFFFFFFFF || byNumber.contains(n)) continue;
      if (skipEmptyDisks && !v->FileSystemRecognized) {
        logger.Debug("Skipping volume with unrecognized filesystem", "volume", v->RootPath, "filesystem",
                     v->FileSystem.String());
        break;
      }
      auto d = std::make_shared<types::DiskInfo>();
      if (auto s = loadDiskInfo(static_cast<std::uint32_t>(n), d, nullptr); !s) {
        logger.WithKV(fieldsFromError(s.error(), {"physical_disk_number", n})).Warn("Error loading disk info");
        continue;
      }
      logger.Debug("Including disk from volume", "disk", d->Device, "volume", v->RootPath, "physical_disk_number", n);
      byNumber[n] = std::move(d);
    }
  }
  DiskList out;
  for (auto& [n, d] : byNumber) out.push_back(d);
  return out;
}

void AlterMBRPartitionOnDynamicDisks(const slog::Logger& logger, const DiskList& disks, const VolumeList& volumes) {
  for (const auto& d : disks) {
    if (d->PartitionLayout != types::PartitionLayoutMBR || !d->Dynamic) continue;
    if (d->Partitions.empty()) {
      logger.Debug("Dynamic MBR disk has no partitions, skipping alter partition table", "disk_number",
                   d->PhysicalDiskNumber);
      continue;
    }
    std::shared_ptr<types::VolumeInfo> first;
    for (const auto& v : volumes) {
      if (v->PrimaryDiskNumber() != std::int64_t{d->PhysicalDiskNumber}) continue;
      if (!first || v->PrimaryStartPosition() < first->PrimaryStartPosition()) first = v;
    }
    if (!first) {
      logger.Debug("No volume found on dynamic MBR disk, skipping alter partition table", "disk_number",
                   d->PhysicalDiskNumber);
      continue;
    }
    if (first->FileSystem.String() != "NTFS") {
      logger.Debug("First volume is not NTFS, skipping alter partition table", "disk_number", d->PhysicalDiskNumber,
                   "file_system", first->FileSystem.String());
      continue;
    }
    for (const auto& p : d->Partitions) {
      if (p->PartitionCode != 0x42) continue;
      auto log = [&](std::string_view msg) {
        logger.Debug(msg, "disk_number", d->PhysicalDiskNumber, "partition_code", p->PartitionCode,
                     "partition_start_byte_position", p->StartBytePosition, "partition_data_byte_position",
                     p->PartitionDataBytePosition, "partition_length", p->LengthBytes, "partition_role",
                     p->PartitionRole.String());
      };
      log("Before altering partition table for dynamic disk MBR volume");
      p->PartitionDataBytePosition = first->PrimaryStartPosition();
      p->LengthBytes = static_cast<std::int64_t>(first->Size);
      p->PartitionRole = types::PartitionRoleDynamic;
      log("Altered partition table");
      break;
    }
  }
}

errs::Result<std::uint32_t> PhysicalDiskNumber(const std::string& path) {
  auto quoted = fmt::format("{:?}", path);
  if (path.size() <= 16 || toUpper(path.substr(0, 17)) != toUpper(std::string(physicalDrivePrefix))) {
    return std::unexpected(errs::Plain("unexpected physical disk path " + quoted));
  }
  std::string_view rest(path);
  rest.remove_prefix(17);
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) {
    const bool syntax = rest.empty() || ec == std::errc::invalid_argument || end != rest.data() + rest.size();
    return std::unexpected(errorf("parse physical disk path " + quoted + ": ",
                                  errs::Plain(fmt::format("{:?}", std::string(rest)) +
                                              (syntax ? ": not an unsigned decimal number" : ": out of range"))));
  }
  return n;
}

}  // namespace kelvo::common::disk
