// A program built on the agent's device calls that prints what the machine
// it finds answers about its disks and volumes, as one JSON object, for the
// black-box tests. Errors print as their Win32 numbers.
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/disk/device/device.h"
#include "common/disk/ioctl/ioctl.h"
#include "common/disk/ioctl/records.h"
#include "platform/winsim/registry.h"

namespace device = kelvo::common::disk::device;
namespace rec = kelvo::common::disk::ioctl;
namespace errs = kelvo::common::errs;
namespace winsim = kelvo::platform::winsim;
using nlohmann::json;

namespace {

// System errors become JSON numbers and others their text, so a test can compare with a Win32 code
// such as 21 and still see what an unexpected error said.
json code(const errs::Err& e) {
  auto s = errs::As<errs::SysError>(e);
  return s ? json(static_cast<std::uint32_t>(s->code())) : json(e->Text());
}

// Two digits a byte in stored order, 32 in all, without the dashes or the field order of a GUID's
// usual text.
std::string hexGUID(const std::array<std::uint8_t, 16>& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Failures become members of the object, and only a failed open ends the work early. One query
// that fails does not hide the others' answers.
json disk(device::Devices& d, const std::string& name) {
  json j{{"name", name}};
  auto h = d.CreateFileW(name, device::GenericRead, device::FileShareReadWrite, device::OpenExisting,
                         device::FlagNoBuffering | device::FlagRandomAccess);
  if (!h) {
    j["open_error"] = code(h.error());
    return j;
  }
  std::vector<std::uint8_t> layout(rec::driveLayoutSize);
  if (auto n = d.DeviceIoControl(*h, rec::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, layout); n) {
    rec::DriveLayout l;
    rec::DecodeDriveLayout(layout, l);
    j["style"] = l.PartitionStyle;
    j["partitions"] = l.PartitionCount;
    // The style decides which identity exists: a signature on MBR, a GUID on GPT. A raw disk gets
    // neither member.
    if (l.PartitionStyle == rec::PARTITION_STYLE_MBR) j["signature"] = fmt::format("{:08x}", l.Signature);
    if (l.PartitionStyle == rec::PARTITION_STYLE_GPT) j["disk_guid"] = hexGUID(l.GUID);
  } else {
    j["layout_error"] = code(n.error());
  }
  std::vector<std::uint8_t> geo(rec::diskGeometryExSize);
  // A failure here adds no error member; the three geometry members are just absent.
  if (auto n = d.DeviceIoControl(*h, rec::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, geo); n) {
    rec::DiskGeometry g;
    rec::DecodeDiskGeometryEx(geo, g);
    j["media_type"] = g.MediaType;
    j["bytes_per_sector"] = g.BytesPerSector;
    j["size"] = g.DiskSize;
  }
  // The one query here with an input: q goes in, and desc receives the descriptor.
  auto q = rec::EncodeStoragePropertyQuery();
  std::vector<std::uint8_t> desc(rec::storageDescriptorBufferSize);
  if (auto n = d.DeviceIoControl(*h, rec::IOCTL_STORAGE_QUERY_PROPERTY, q, desc); n) {
    auto p = rec::DecodeStorageDeviceDescriptor(desc);
    j["model"] = p.ProductModel;
    j["serial"] = p.ProductSerial;
  }
  // Closed before the disk is opened a second time through the other interface below.
  if (auto c = d.CloseHandle(*h); !c) j["close_error"] = code(c.error());
  // The query handle of disk discovery gives the same texts.
  if (auto q = rec::Open(name); q) {
    if (auto p = q->DiskProperties(); p) j["ioctl_model"] = p->ProductModel;
    (void)q->Close();
  }
  return j;
}

json volume(device::Devices& d, const std::string& guidPath) {
  json j{{"guid_path", guidPath}};
  auto paths = d.GetVolumePathNamesForVolumeNameW(guidPath, 261);
  j["paths"] = paths ? json(*paths) : json::array();
  // Cuts the four characters in front and the closing backslash: "\\?\Volume{x}\" has 14
  // characters, and substr(4, 9) leaves "Volume{x}".
  std::string inner = guidPath.substr(4, guidPath.size() - 5);  // Volume{...}
  if (auto dos = d.QueryDosDeviceW(inner); dos) j["device"] = dos->front();
  j["drive_type"] = d.GetDriveTypeW(guidPath);
  auto info = d.GetVolumeInformationW(guidPath);
  if (info) {
    j["file_system"] = info->fileSystem;
    j["label"] = info->label;
    j["read_only"] = (info->flags & device::FileReadOnlyVolume) != 0;
    if (auto f = d.GetDiskFreeSpaceExW(guidPath); f) j["total_bytes"] = f->totalBytes;
  } else {
    j["info_error"] = code(info.error());
  }
  // Without the closing backslash the path names the volume device itself and not its root folder,
  // as the control codes below need.
  auto h = d.CreateFileW("\\\\.\\" + inner, device::GenericRead, device::FileShareReadWrite, device::OpenExisting,
                         device::FlagNoBuffering | device::FlagRandomAccess);
  if (!h) {
    j["open_error"] = code(h.error());
    return j;
  }
  std::vector<std::uint8_t> ext(rec::volumeDiskExtentsSize);
  if (auto n = d.DeviceIoControl(*h, rec::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, ext); n) {
    rec::VolumeDiskExtent e;
    rec::DecodeVolumeDiskExtents(ext, e);
    // One extent is decoded. A volume spread over two disks answers with an error instead, and
    // lands in extents_error.
    j["extent"] = {{"disk", e.DiskNumber}, {"offset", e.StartingOffset}, {"length", e.ExtentLength}};
  } else {
    j["extents_error"] = code(n.error());
  }
  // The answer is success or failure, with no data: true when clustered, otherwise the error's
  // number.
  auto c = d.DeviceIoControl(*h, rec::IoctlVolumeIsClustered, {}, {});
  j["clustered"] = c ? json(true) : code(c.error());
  d.CloseHandle(*h);
  if (auto q = rec::Open("\\\\.\\" + inner); q) {
    auto csv = q->IsClusteredSharedVolume();
    // An error here prints as text, not as a number like the others.
    j["csv"] = csv ? json(*csv) : json(csv.error()->Text());
    (void)q->Close();
  }
  return j;
}

}  // namespace

int main() {
  auto d = device::Default();
  json out;
  auto reg = winsim::Registry(winsim::Machine::Default());
  const char* key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\disk\\Enum";
  auto count = reg.GetInteger(key, "Count");
  out["disk_count"] = count ? json(*count) : code(count.error());
  out["disks"] = json::array();
  // The count is tested in the loop's condition, so a failed read leaves an empty array beside the
  // error in disk_count.
  for (std::uint64_t i = 0; count && i < *count; ++i) {
    json j = disk(*d, "\\\\.\\PhysicalDrive" + std::to_string(i));
    // The Enum key names its values by disk index, "0", "1" and so on.
    if (auto id = reg.GetString(key, std::to_string(i)); id) j["instance_id"] = *id;
    out["disks"].push_back(j);
  }
  auto drives = d->GetLogicalDriveStringsW();
  out["drives"] = drives ? json(*drives) : code(drives.error());
  out["volumes"] = json::array();
  auto first = d->FindFirstVolumeW();
  if (!first) {
    out["find_error"] = code(first.error());
  } else {
    // The first call returns the search handle together with a volume, so that volume is reported
    // before the loop asks for the next.
    out["volumes"].push_back(volume(*d, first->second));
    for (;;) {
      auto next = d->FindNextVolumeW(first->first);
      if (!next) {
        // The walk ends with an error in any case. Its number is printed so that a test can tell
        // the normal end, 18 (ERROR_NO_MORE_FILES), from a real failure.
        out["find_end"] = code(next.error());
        break;
      }
      out["volumes"].push_back(volume(*d, *next));
    }
    d->FindVolumeClose(first->first);
  }
  std::cout << out.dump(2) << '\n';
  // Device errors do not change the exit code; a test finds them in the JSON.
  return 0;
}
