#include "common/disk/types/types.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace kelvo::common::disk::types {

namespace {

using json = nlohmann::ordered_json;

bool isSep(char c) { return c == '\\' || c == '/'; }

// The length of the volume name at the start of a Windows path: "C:", a
// device path prefix with its first component ("\\?\Volume{...}"), or a UNC
// host and share; 0 when there is none.
size_t volumeNameLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() < 3 || !isSep(p[0]) || !isSep(p[1]) || isSep(p[2])) return 0;
  // \\?\X or \\.\X: the prefix and one component; \\host\share: two.
  size_t components = (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && isSep(p[3])) ? 1 : 2;
  size_t i = (components == 1) ? 4 : 2;
  for (size_t c = 0; c < components; ++c) {
    if (c > 0) {
      if (i >= p.size()) return 0;
      ++i;  // the separator between host and share
    }
    size_t start = i;
    while (i < p.size() && !isSep(p[i])) ++i;
    if (i == start) return 0;
  }
  return i;
}

json partitionJSON(const PartitionInfo& p) {
  json j;
  j["PhysicalDiskNumber"] = p.PhysicalDiskNumber;
  j["PartitionCode"] = p.PartitionCode;
  j["PartitionType"] = p.PartitionType;
  j["PartitionName"] = p.PartitionName;
  j["PartitionRole"] = p.PartitionRole.value;
  j["StartBytePosition"] = p.StartBytePosition;
  j["PartitionDataBytePosition"] = p.PartitionDataBytePosition;
  j["LengthBytes"] = p.LengthBytes;
  j["GUID"] = p.GUID;
  j["Bootable"] = p.Bootable;
  j["PartitionNumber"] = p.PartitionNumber;
  j["VGName"] = p.VGName;
  return j;
}

}  // namespace

std::string CleanWindowsPath(std::string_view path) {
  size_t vl = volumeNameLen(path);
  std::string vol(path.substr(0, vl));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(vl);
  bool rooted = !rest.empty() && isSep(rest[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !isSep(rest[i])) ++i;
    std::string_view part = rest.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = vol;
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  if (out.size() == vol.size()) out += '.';
  return out;
}

std::string ShallowestMountPoint(std::span<const std::string> paths) {
  const std::string* best = nullptr;
  size_t bestCount = 0;
  for (const auto& p : paths) {
    size_t vl = volumeNameLen(p);
    if (p.empty() || vl == 0 || vl >= p.size() || !isSep(p[vl])) continue;
    std::string clean = CleanWindowsPath(p);
    if (!clean.empty() && clean.back() == '\\') clean.pop_back();
    size_t count = 1;
    for (char c : clean) count += c == '\\';
    if (!best || count < bestCount) {
      best = &p;
      bestCount = count;
    }
  }
  return best ? *best : std::string();
}

std::int32_t GPTPartitionCode(std::string_view typeGUID) {
  static constexpr std::array<std::pair<std::string_view, std::int32_t>, 11> codes{{
      {"00000000-0000-0000-0000-000000000000", 0},
      {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", 0x82},
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", 0x83},
      {"21686148-6449-6E6F-744E-656564454649", 0},
      {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", 0x42},
      {"AF9B60A0-1431-4F62-BC68-3311714A69AD", 0x42},
      {"BC13C2FF-59E6-4262-A352-B275FD6F7172", 0x85},
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0xEF},
      {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", 0x27},
      {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", 0},
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0},
  }};
  for (const auto& [guid, code] : codes) {
    if (guid == typeGUID) return code;
  }
  return 0;
}

// Labels, serials and names come from the machine and may hold bytes that
// are not UTF-8: they become U+FFFD rather than failing the encoding.
std::string PartitionInfo::JSON() const {
  return partitionJSON(*this).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::shared_ptr<DiskInfo> DiskInfo::Clone() const { return std::make_shared<DiskInfo>(*this); }

std::string DiskInfo::JSON() const {
  json j;
  j["PhysicalDiskNumber"] = PhysicalDiskNumber;
  j["Device"] = Device;
  j["Serial"] = Serial;
  j["PartitionLayout"] = PartitionLayout.value;
  j["Size"] = Size;
  j["LogicalBlockSize"] = LogicalBlockSize;
  j["PhysicalBlockSize"] = PhysicalBlockSize;
  json parts = json::array();
  for (const auto& p : Partitions) parts.push_back(p ? partitionJSON(*p) : json());
  j["Partitions"] = parts;
  j["GPTSpace"] = GPTSpace;
  j["Valid"] = Valid;
  j["Dynamic"] = Dynamic;
  j["Removable"] = Removable;
  j["ProductModel"] = ProductModel;
  j["ProductSerial"] = ProductSerial;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::int64_t VolumeInfo::PrimaryDiskNumber() const {
  return DiskExtents.empty() || !DiskExtents.front() ? PhysicalDiskNumber : DiskExtents.front()->PhysicalDiskNumber;
}

std::int64_t VolumeInfo::PrimaryStartPosition() const {
  return DiskExtents.empty() || !DiskExtents.front() ? StartExtentBytePosition
                                                     : DiskExtents.front()->StartBytePosition;
}

std::string VolumeInfo::ShallowestMountPoint() const { return types::ShallowestMountPoint(MountPoints); }

std::string VolumeInfo::JSON() const {
  json j;
  j["RootPath"] = RootPath;
  j["RootPathValid"] = RootPathValid;
  j["DriveLetterMount"] = DriveLetterMount;
  j["Name"] = Name;
  j["SerialNumberString"] = SerialNumberString;
  j["FileSystemRecognized"] = FileSystemRecognized;
  j["FileSystem"] = FileSystem.value;
  j["BytesPerSector"] = BytesPerSector;
  j["SectorsPerBlock"] = SectorsPerBlock;
  j["BlockSize"] = BlockSize;
  j["Size"] = Size;
  j["FreeSize"] = FreeSize;
  j["InvalidPath"] = InvalidPath;
  j["NoRootDir"] = NoRootDir;
  j["Removable"] = Removable;
  j["Fixed"] = Fixed;
  j["Remote"] = Remote;
  j["CDROM"] = CDROM;
  j["RAMDisk"] = RAMDisk;
  j["GUID"] = GUID;
  j["MountPoints"] = MountPoints;
  json extents = json::array();
  for (const auto& e : DiskExtents) {
    if (!e) {
      extents.push_back(json());
      continue;
    }
    json x;
    x["PhysicalDiskNumber"] = e->PhysicalDiskNumber;
    x["StartBytePosition"] = e->StartBytePosition;
    x["LengthBytes"] = e->LengthBytes;
    extents.push_back(x);
  }
  j["DiskExtents"] = extents;
  j["PhysicalDiskNumber"] = PhysicalDiskNumber;
  j["StartExtentBytePosition"] = StartExtentBytePosition;
  j["VolumeDeviceName"] = VolumeDeviceName;
  j["BootVolume"] = BootVolume;
  j["SystemVolume"] = SystemVolume;
  j["ReadOnly"] = ReadOnly;
  j["FullVolumePath"] = FullVolumePath;
  j["NoDisk"] = NoDisk;
  j["NotReady"] = NotReady;
  j["BitLockerLocked"] = BitLockerLocked;
  j["EncryptionLocked"] = EncryptionLocked;
  j["ClusteredSharedVolume"] = ClusteredSharedVolume;
  j["VGName"] = VGName;
  j["LVName"] = LVName;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kelvo::common::disk::types
