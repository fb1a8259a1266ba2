// Volume discovery.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "common/disk/discovery.h"
#include "common/disk/ioctl/ioctl.h"
#include "common/disk/ioctl/records.h"
#include "common/fs/utf16.h"

namespace kelvo::common::disk {

namespace {

std::uint32_t win32Code(const errs::Err& e) {
  auto s = errs::As<errs::SysError>(e);
  return s ? static_cast<std::uint32_t>(s->code()) : 0;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const std::regex& windowsVolumeRegex() {
  static const std::regex re(
      R"(^\\\\\?\\Volume\{([a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12})\})");
  return re;
}

// The 261-unit buffer of the mount-path query.
constexpr std::uint32_t maxPathBuffer = 261;

void setDriveType(types::VolumeInfo& v, std::uint32_t t) {
  v.InvalidPath = t == device::DriveUnknown;
  v.NoRootDir = t == device::DriveNoRootDir;
  v.Removable = t == device::DriveRemovable;
  v.Fixed = t == device::DriveFixed;
  v.Remote = t == 4;
  v.CDROM = t == device::DriveCDROM;
  v.RAMDisk = t == 6;
}

}  // namespace

errs::Result<std::vector<std::string>> Discovery::enumeratedVolumes() {
  std::vector<std::string> out;
  auto first = m_.devices->FindFirstVolumeW();
  if (!first) {
    if (win32Code(first.error()) == device::ErrorNoMoreFiles) return out;
    return std::unexpected(first.error());
  }
  auto [search, name] = *first;
  out.push_back(name);
  errs::Status result;
  for (;;) {
    auto next = m_.devices->FindNextVolumeW(search);
    if (!next) {
      if (win32Code(next.error()) != device::ErrorNoMoreFiles) result = std::unexpected(next.error());
      break;
    }
    out.push_back(*next);
  }
  if (auto c = m_.devices->FindVolumeClose(search); !c) {
    slog::Default().Warn("Error closing file volume handle", "error", c.error());
  }
  if (!result) return std::unexpected(result.error());
  return out;
}

errs::Result<std::vector<Discovery::Candidate>> Discovery::candidates(bool all) {
  auto letters = m_.devices->GetLogicalDriveStringsW();
  if (!letters) return std::unexpected(letters.error());
  std::vector<Candidate> list;
  for (const auto& root : *letters) list.push_back({root, true, true});
  auto names = enumeratedVolumes();
  if (!names) return std::unexpected(names.error());
  for (const auto& v : *names) {
    if (!fs::ValidUTF8(v)) {
      slog::Default().Warn(all ? "AllDriveLettersPlusEnumeratedVolumes is unable to parse rootPathName"
                               : "DriveLetterPlusEnumeratedVolumes is unable to parse rootPathName",
                           "root_path_name", v);
      continue;
    }
    bool valid = true;
    auto r = getVolumeGUIDAndMountPoints(v, valid);
    if (!all && (!valid || r.mountPoints.empty())) continue;
    bool atListedRoot = std::any_of(r.mountPoints.begin(), r.mountPoints.end(), [&](const std::string& mp) {
      return std::any_of(list.begin(), list.end(), [&](const Candidate& c) { return equalFold(mp, c.rootPath); });
    });
    if (atListedRoot) continue;
    list.push_back({v, false, all ? valid : true});
  }
  return list;
}

Discovery::Resolved Discovery::getVolumeGUIDAndMountPoints(const std::string& root, bool& valid) {
  auto logger = slog::Default();
  Resolved r;
  auto name = m_.devices->GetVolumeNameForVolumeMountPointW(root);
  if (!name) {
    logger.WithKV(fieldsFromError(name.error(), {"root_path_name", root}))
        .Info("Error from GetVolumeNameForVolumeMountPoint for volume");
    valid = false;
    return {};
  }
  r.fullVolumePath = name->substr(0, name->find('\0'));
  std::smatch m;
  if (std::regex_search(r.fullVolumePath, m, windowsVolumeRegex())) {
    r.guid = m[1].str();
  } else {
    logger.Info("Error parsing guid", "root_path_name", root, "volume_string", r.fullVolumePath);
    valid = false;
  }
  auto paths = m_.devices->GetVolumePathNamesForVolumeNameW(r.fullVolumePath, maxPathBuffer);
  if (!paths) {
    logger.WithKV(fieldsFromError(paths.error(), {"root_path_name", root}))
        .Info("Error from GetVolumePathNamesForVolumeName for volume");
    return r;
  }
  for (const auto& p : *paths) {
    if (p.empty()) break;
    r.mountPoints.push_back(p);
  }
  return r;
}

errs::Result<std::vector<types::DiskExtent>> Discovery::getPhysicalDiskNumberAndStartExtent(
    const std::string& root, bool driveLetterMount) {
  auto logger = slog::Default();
  std::string path;
  if (driveLetterMount) {
    path = "\\\\.\\" + root;
  } else {
    path = root;
    if (auto at = path.find("\\\\?\\"); at != std::string::npos) path.replace(at, 4, "\\\\.\\");
  }
  if (!path.empty()) path.pop_back();
  if (!fs::ValidUTF8(path)) {
    logger.Error("Unable to parse RootPathName", "fullRootPathName", path);
    return std::unexpected(errs::Plain("invalid UTF-8 path"));
  }
  auto h = m_.devices->CreateFileW(path, ioctl::GenericRead, ioctl::ShareReadWrite, ioctl::OpenExisting,
                                   ioctl::NoBufferingRandomAccess);
  if (!h) {
    logger.Info("Error opening file handle (are you running with administrator privileges?)", "full_root_path_name",
                path, "error", h.error());
    return std::unexpected(h.error());
  }
  // Room for one extent first. A spanned or striped volume has more: Windows
  // then answers ERROR_MORE_DATA with the count filled in, and the call is
  // made again with room for that many (a volume that grew in between asks
  // once more).
  std::vector<std::uint8_t> out(ioctl::volumeDiskExtentsSize, 0);
  auto n = m_.devices->DeviceIoControl(*h, ioctl::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, out);
  for (int again = 0; again < 4 && !n && win32Code(n.error()) == device::ErrorMoreData && out.size() >= 4; ++again) {
    const std::uint32_t count = out[0] | out[1] << 8 | out[2] << 16 | static_cast<std::uint32_t>(out[3]) << 24;
    const size_t needed = ioctl::VolumeDiskExtentsSize(count);
    if (needed <= out.size()) break;
    out.assign(needed, 0);
    n = m_.devices->DeviceIoControl(*h, ioctl::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, out);
  }
  if (auto c = m_.devices->CloseHandle(*h); !c) {
    logger.Warn("Error closing file handle", "root_path_name", root, "error", c.error());
  }
  if (!n) return std::unexpected(errs::WrapMessage("error getting volume disk extents", n.error()));
  std::vector<ioctl::VolumeDiskExtent> extents;
  if (!ioctl::DecodeAllVolumeDiskExtents(std::span(out).first(std::min<size_t>(*n, out.size())), extents)) {
    return std::unexpected(errs::New("error getting volume disk extents"));
  }
  std::vector<types::DiskExtent> list;
  for (const auto& e : extents) list.push_back({e.DiskNumber, e.StartingOffset, e.ExtentLength});
  return list;
}

errs::Status Discovery::isClusteredSharedVolume(const std::string& guid, bool& clustered) {
  const std::string path = "\\\\.\\" + fmt::format("Volume{{{}}}", guid);
  auto h = ioctl::Open(m_.devices, path);
  if (!h) return std::unexpected(errs::WrapMessage("error opening volume for ioctl", h.error(), "volume_path", path));
  auto c = h->IsClusteredSharedVolume();
  (void)h->Close();  // logged by Close
  if (!c) {
    return std::unexpected(
        errs::WrapMessage("error getting clustered shared volume properties", c.error(), "volume_path", path));
  }
  clustered = *c;
  return {};
}

errs::Result<std::string> Discovery::systemDriveLetter() {
  auto dir = m_.devices->GetSystemDirectoryW();
  if (!dir) return std::unexpected(dir.error());
  if (dir->size() <= 2) return std::unexpected(errs::NewCode("", "system directory is too short", "system_directory", *dir));
  return dir->substr(0, 3);
}

errs::Result<std::string> Discovery::systemVolume() {
  std::call_once(systemVolumeOnce_, [this] {
    systemVolume_ = m_.systemVolume ? m_.systemVolume()
                                    : errs::Result<std::string>(std::unexpected(errs::New("no system volume query")));
  });
  return *systemVolume_;
}

errs::Result<Discovery::FreeSpace> Discovery::GetDiskFreeSpace(const std::string& rootPath) {
  if (!fs::ValidUTF8(rootPath)) return std::unexpected(errs::Plain("invalid UTF-8 path"));
  auto f = m_.devices->GetDiskFreeSpaceW(rootPath);
  if (!f) {
    return std::unexpected(errs::WrapMessage("error getting disk free space", errs::Plain(f.error()->Text()),
                                             "root_path_name", rootPath));
  }
  return FreeSpace{f->sectorsPerCluster, f->bytesPerSector, f->freeClusters, f->totalClusters};
}

errs::Result<VolumeList> Discovery::Volumes() { return listVolumes(false); }
errs::Result<VolumeList> Discovery::AllVolumes() { return listVolumes(true); }

errs::Result<VolumeList> Discovery::listVolumes(bool all) {
  auto logger = slog::Default();
  auto cands = candidates(all);
  if (!cands) return std::unexpected(cands.error());
  auto systemRoot = systemDriveLetter();
  if (!systemRoot) return std::unexpected(systemRoot.error());
  VolumeList out;
  for (const auto& c : *cands) {
    const std::string& root = c.rootPath;
    bool valid = true;
    auto v = std::make_shared<types::VolumeInfo>();
    v->RootPath = root;
    v->DriveLetterMount = c.driveLetterMount;
    if (!fs::ValidUTF8(root)) {
      logger.Error("Unable to parse rootPathName", "root_path_name", root);
      v->RootPathValid = false;
      v->InvalidPath = true;
      v->NoDisk = all;
      v->SerialNumberString = "00000000";
      out.push_back(v);
      continue;
    }
    const std::uint32_t driveType = m_.devices->GetDriveTypeW(root);
    if (!all && driveType != device::DriveFixed) continue;
    bool recognised = false, sizeIt = false;
    device::VolumeInformation info;
    auto vi = m_.devices->GetVolumeInformationW(root);
    if (vi) {
      info = *vi;
      if (all || info.fileSystem == "NTFS") {
        sizeIt = true;
      } else {
        logger.Debug("Unsupported file system", "root_path_name", root, "file_system", info.fileSystem);
      }
    } else {
      auto sys = errs::As<errs::SysError>(vi.error());
      const std::uint32_t code = win32Code(vi.error());
      if (code == device::ErrorUnrecognizedVolume && sys) {
        if (!all) {
          logger.Debug("Unrecognized filesystem for volume", "root_path_name", root);
          continue;
        }
        logger.Debug("Unrecognized volume", "root_path_name", root);
      } else if (code == device::ErrorNotReady && sys) {
        logger.Debug("Volume not ready", "root_path_name", root);
        v->NotReady = all;
      } else if (all && code == device::FveELockedVolume && sys) {
        logger.Debug("Volume is BitLocker locked", "root_path_name", root);
        v->BitLockerLocked = true;
      } else if (!all) {
        logger.WithKV(fieldsFromError(vi.error(), {"root_path_name", root}))
            .Debug("Error from GetVolumeInformation for volume");
      } else if (sys) {
        logger.WithKV(fieldsFromError(vi.error(), {"root_path_name", root, "error_code_hex", fmt::format("{:#x}", code)}))
            .Debug("Error from GetVolumeInformation for volume with code");
      } else {
        logger.WithKV(fieldsFromError(vi.error(), {"root_path_name", root}))
            .Debug("Error from GetVolumeInformation for volume without code");
      }
    }
    if (sizeIt) {
      auto ex = m_.devices->GetDiskFreeSpaceExW(root);
      if (!ex) {
        logger.WithKV(fieldsFromError(ex.error(), {"root_path_name", root}))
            .Info("Error from GetDiskFreeSpaceEx for volume");
      }
      auto fs = m_.devices->GetDiskFreeSpaceW(root);
      if (!fs) {
        logger.WithKV(fieldsFromError(errs::Plain(fs.error()->Text()), {"root_path_name", root}))
            .Info("Error from GetDiskFreeSpaceW for volume");
      } else {
        v->BytesPerSector = fs->bytesPerSector;
        v->SectorsPerBlock = fs->sectorsPerCluster;
        v->BlockSize = fs->sectorsPerCluster * fs->bytesPerSector;
        v->Size = v->BlockSize * fs->totalClusters;
        recognised = true;
        if (ex) {
          if (v->Size != ex->totalBytes) {
            logger.Debug("Calculated volume size does not match GetDiskFreeSpaceEx volume size", "root_path_name", root,
                         "calculatedVolumeSize", v->Size, "GetDiskFreeSpaceEx", ex->totalBytes);
          }
          if (fs->freeClusters * v->BlockSize != ex->freeBytesAvailableToCaller) {
            logger.Debug("Volume numberOfFreeClusters does not match GetDiskFreeSpaceEx free space", "root_path_name",
                         root, "numberOfFreeClusters", fs->freeClusters * v->BlockSize,
                         "GetDiskFreeSpaceEx-freeBytesAvailableToCaller", ex->freeBytesAvailableToCaller);
          }
        }
      }
      v->ReadOnly = (info.flags & device::FileReadOnlyVolume) != 0;
      if (ex) v->FreeSize = ex->totalFreeBytes;
    }
    auto r = getVolumeGUIDAndMountPoints(root, valid);
    if (all && !valid) continue;
    v->GUID = r.guid;
    v->MountPoints = r.mountPoints;
    v->FullVolumePath = r.fullVolumePath;
    v->PhysicalDiskNumber = unknownDiskNumber;
    v->StartExtentBytePosition = unknownDiskNumber;
    auto pos = getPhysicalDiskNumberAndStartExtent(root, c.driveLetterMount);
    if (pos) {
      v->PhysicalDiskNumber = pos->front().PhysicalDiskNumber;
      v->StartExtentBytePosition = pos->front().StartBytePosition;
      // A volume of several pieces (spanned, striped) carries them all, so
      // that the inventory maps each piece to its disk.
      if (pos->size() > 1) {
        for (const auto& e : *pos) v->DiskExtents.push_back(std::make_shared<types::DiskExtent>(e));
      }
    } else {
      const std::uint32_t code = win32Code(pos.error());
      if (code == 5) {
        logger.Info("Access denied getting physical disk number and start extent", "root_path_name", root);
      } else if (code == 1) {
        logger.Info("Invalid function getting physical disk number and start extent", "root_path_name", root);
      } else {
        logger.WithKV(fieldsFromError(pos.error(), {"root_path_name", root}))
            .Info("Error getting physical disk number and start extent");
      }
      recognised = false;
      if (all) v->NoDisk = true;
    }
    bool clustered = false;
    if (!r.guid.empty()) {
      auto dos = m_.devices->QueryDosDeviceW(fmt::format("Volume{{{}}}", r.guid));
      if (!dos || dos->empty()) {
        auto err = dos ? errs::New("no DOS device") : dos.error();
        if (!all) {
          return std::unexpected(
              errs::WrapCodeMessage("", "error getting device name from drive letter", err, "root_path_name", root));
        }
        logger.Info("Error getting device name from GUID", "root_path_name", root, "error", err);
      } else {
        const std::string& first = dos->front();
        v->VolumeDeviceName = first.substr(0, first.find('\0'));
      }
      if (auto s = isClusteredSharedVolume(r.guid, clustered); !s) {
        logger.Warn("Error checking if volume is a clustered shared volume", "root_path_name", root, "error", s.error());
        clustered = false;
      }
    }
    v->BootVolume = equalFold(root, *systemRoot);
    if (auto sv = systemVolume(); sv) {
      v->SystemVolume = v->FullVolumePath == *sv;
    } else {
      logger.Warn("Error checking if volume is the system volume", "full_volume_path", v->FullVolumePath, "error",
                  sv.error());
    }
    if (clustered && !all) {
      logger.Debug("Skipping clustered shared volume", "root_path_name", root);
      continue;
    }
    v->RootPathValid = valid;
    v->Name = info.label;
    v->SerialNumberString = fmt::format("{:08X}", info.serial);
    v->FileSystemRecognized = recognised;
    v->FileSystem = types::FileSystem{info.fileSystem};
    setDriveType(*v, driveType);
    v->ClusteredSharedVolume = all && clustered;
    if (v->ClusteredSharedVolume) v->FreeSize = 0;
    out.push_back(v);
  }
  return out;
}

Discovery& ProcessDiscovery() {
  static Discovery d(DefaultMachine());
  return d;
}

errs::Result<DiskList> Disks() { return ProcessDiscovery().Disks(); }
errs::Result<DiskList> DisksFromVolumes(const slog::Logger& logger, const VolumeList& volumes, bool skipEmptyDisks) {
  return ProcessDiscovery().DisksFromVolumes(logger, volumes, skipEmptyDisks);
}
errs::Result<VolumeList> Volumes() { return ProcessDiscovery().Volumes(); }
errs::Result<VolumeList> AllVolumes() { return ProcessDiscovery().AllVolumes(); }

}  // namespace kelvo::common::disk
