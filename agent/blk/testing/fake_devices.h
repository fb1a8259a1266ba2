// A stand-in for the machine's device calls in unit tests: device controls
// answered by a test's function, native opens recorded, and volume files
// kept in a host folder (the volume GUID path maps to it) with their
// attributes beside them.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/disk/device/device.h"

namespace kelvo::agent::blk::testing {

namespace device = common::disk::device;
namespace errs = common::errs;

inline errs::Err Win32(std::uint32_t code, std::string op = "call") {
  return std::make_shared<errs::SysError>(static_cast<int>(code), std::move(op), "error " + std::to_string(code));
}

class FakeDevices : public device::Devices {
 public:
  using Ioctl = std::function<errs::Result<std::uint32_t>(device::Handle, std::uint32_t code,
                                                          std::span<const std::uint8_t> in,
                                                          std::span<std::uint8_t> out)>;
  struct NtOpen {
    std::string path;
    std::uint32_t access, attributes, share, disposition, options;
  };

  Ioctl ioctl;
  std::uint32_t ntStatus = 0;     // NtCreateFile's answer
  errs::Err createError;          // CreateFileW's failure, if any
  std::vector<NtOpen> ntOpens;
  std::vector<std::string> created;  // CreateFileW names
  std::vector<device::Handle> closed;
  errs::Err closeError;
  // Volume files: "\\?\Volume{...}\" is this host folder.
  std::string volumeRoot;
  std::filesystem::path hostRoot;
  std::map<std::string, std::uint32_t> attributes;  // by host path

  errs::Result<device::Handle> CreateFileW(const std::string& name, std::uint32_t, std::uint32_t, std::uint32_t,
                                          std::uint32_t) override {
    std::lock_guard l(mu_);
    created.push_back(name);
    if (createError) return std::unexpected(createError);
    return next_++;
  }
  errs::Result<std::uint32_t> DeviceIoControl(device::Handle h, std::uint32_t code, std::span<const std::uint8_t> in,
                                              std::span<std::uint8_t> out) override {
    if (!ioctl) return std::unexpected(Win32(1, "DeviceIoControl"));
    return ioctl(h, code, in, out);
  }
  errs::Result<size_t> ReadFile(device::Handle, std::span<std::uint8_t>, std::int64_t) override { return none(); }
  errs::Result<size_t> WriteFile(device::Handle, std::span<const std::uint8_t>, std::int64_t) override {
    return none();
  }
  errs::Status CloseHandle(device::Handle h) override {
    std::lock_guard l(mu_);
    closed.push_back(h);
    if (closeError) return std::unexpected(closeError);
    return {};
  }
  errs::Result<std::vector<std::string>> GetLogicalDriveStringsW() override { return none(); }
  errs::Result<std::pair<device::Handle, std::string>> FindFirstVolumeW() override { return none(); }
  errs::Result<std::string> FindNextVolumeW(device::Handle) override { return none(); }
  errs::Status FindVolumeClose(device::Handle) override { return none(); }
  errs::Result<std::string> GetVolumeNameForVolumeMountPointW(const std::string&) override { return none(); }
  errs::Result<std::vector<std::string>> GetVolumePathNamesForVolumeNameW(const std::string&,
                                                                         std::uint32_t) override {
    return none();
  }
  std::uint32_t GetDriveTypeW(const std::string&) override { return device::DriveUnknown; }
  errs::Result<device::VolumeInformation> GetVolumeInformationW(const std::string&) override { return none(); }
  errs::Result<device::FreeSpaceEx> GetDiskFreeSpaceExW(const std::string&) override { return none(); }
  errs::Result<device::FreeSpace> GetDiskFreeSpaceW(const std::string&) override { return none(); }
  errs::Result<std::vector<std::string>> QueryDosDeviceW(const std::string&) override { return none(); }
  errs::Result<std::string> GetSystemDirectoryW() override { return std::string("C:\\Windows\\System32"); }

  std::uint32_t NtCreateFile(const std::string& ntPath, std::uint32_t access, std::uint32_t attrs,
                             std::uint32_t share, std::uint32_t disposition, std::uint32_t options,
                             device::Handle& out) override {
    std::lock_guard l(mu_);
    ntOpens.push_back({ntPath, access, attrs, share, disposition, options});
    if (ntStatus != 0) return ntStatus;
    out = next_++;
    return 0;
  }
  std::uint32_t RtlNtStatusToDosError(std::uint32_t status) override { return status == 0 ? 0 : 5; }

  // Volume files in the host folder.
  std::filesystem::path Host(const std::string& path) const {
    std::string rest = path.substr(volumeRoot.size());
    for (auto& c : rest) {
      if (c == '\\') c = '/';
    }
    return hostRoot / rest;
  }
  errs::Result<std::uint32_t> GetFileAttributesW(const std::string& path) override {
    auto p = Host(path);
    if (!std::filesystem::exists(p)) return std::unexpected(Win32(device::ErrorFileNotFound, "GetFileAttributesW"));
    std::lock_guard l(mu_);
    auto it = attributes.find(p.string());
    if (it != attributes.end()) return it->second;
    return std::filesystem::is_directory(p) ? device::FileAttributeDirectory : device::FileAttributeArchive;
  }
  errs::Status SetFileAttributesW(const std::string& path, std::uint32_t attrs) override {
    auto p = Host(path);
    if (!std::filesystem::exists(p)) return std::unexpected(Win32(device::ErrorFileNotFound, "SetFileAttributesW"));
    std::lock_guard l(mu_);
    attributes[p.string()] = attrs | (std::filesystem::is_directory(p) ? device::FileAttributeDirectory : 0);
    return {};
  }
  errs::Status CreateDirectoryW(const std::string& path) override {
    std::error_code ec;
    if (!std::filesystem::create_directory(Host(path), ec)) return std::unexpected(Win32(183, "CreateDirectoryW"));
    return {};
  }
  errs::Status RemoveDirectoryW(const std::string& path) override {
    std::error_code ec;
    if (!std::filesystem::remove(Host(path), ec)) return std::unexpected(Win32(2, "RemoveDirectoryW"));
    return {};
  }
  errs::Status DeleteFileW(const std::string& path) override {
    std::error_code ec;
    if (!std::filesystem::remove(Host(path), ec)) return std::unexpected(Win32(2, "DeleteFileW"));
    std::lock_guard l(mu_);
    attributes.erase(Host(path).string());
    return {};
  }
  // Patterns of the form "dir\*.ext" or "dir\*".
  errs::Result<std::vector<device::FindData>> FindFiles(const std::string& pattern) override {
    auto slash = pattern.rfind('\\');
    std::string dir = pattern.substr(0, slash), glob = pattern.substr(slash + 1);
    std::string suffix = glob.substr(1);
    std::vector<device::FindData> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Host(dir), ec)) {
      std::string name = e.path().filename().string();
      if (!name.ends_with(suffix)) continue;
      device::FindData d;
      d.name = name;
      d.attributes = e.is_directory() ? device::FileAttributeDirectory : device::FileAttributeArchive;
      out.push_back(d);
    }
    if (ec) return std::unexpected(Win32(3, "FindFirstFileW"));
    if (out.empty()) return std::unexpected(Win32(device::ErrorFileNotFound, "FindFirstFileW"));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }

 private:
  static std::unexpected<errs::Err> none() { return std::unexpected(Win32(1)); }
  std::mutex mu_;
  device::Handle next_ = 0x100;
};

}  // namespace kelvo::agent::blk::testing
