// The Win32 calls themselves.
#include "common/disk/device/device.h"
#include "common/fs/win32_windows.h"

#include <windows.h>
#include <winioctl.h>

#include <utility>

namespace kelvo::common::disk::device {

namespace win32 = fs::win32;

namespace {

errs::Err badText(std::string_view what) { return win32::Error(ERROR_INVALID_PARAMETER, what); }

// A NUL-separated list that ends with an empty entry.
std::vector<std::string> splitMulti(const wchar_t* p, size_t n) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != L'\0') continue;
    if (i == start) break;
    out.push_back(win32::Narrow(std::wstring_view(p + start, i - start)).value_or(""));
    start = i + 1;
  }
  return out;
}

class winDevices final : public Devices {
 public:
  errs::Result<Handle> CreateFileW(const std::string& name, std::uint32_t access, std::uint32_t share,
                                  std::uint32_t disposition, std::uint32_t flags) override {
    auto w = win32::Wide(name);
    if (!w) return std::unexpected(badText("CreateFileW"));
    HANDLE h = ::CreateFileW(w->c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::LastError("CreateFileW"));
    return reinterpret_cast<Handle>(h);
  }

  errs::Result<std::uint32_t> DeviceIoControl(Handle h, std::uint32_t code, std::span<const std::uint8_t> in,
                                              std::span<std::uint8_t> out) override {
    DWORD returned = 0;
    if (!::DeviceIoControl(reinterpret_cast<HANDLE>(h), code, const_cast<std::uint8_t*>(in.data()),
                           static_cast<DWORD>(in.size()), out.data(), static_cast<DWORD>(out.size()), &returned,
                           nullptr)) {
      return std::unexpected(win32::LastError("DeviceIoControl"));
    }
    return static_cast<std::uint32_t>(returned);
  }

  errs::Result<size_t> ReadFile(Handle h, std::span<std::uint8_t> buf, std::int64_t offset) override {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD n = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(h), buf.data(), static_cast<DWORD>(buf.size()), &n, &o)) {
      DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF) return size_t{0};
      return std::unexpected(win32::Error(e, "ReadFile"));
    }
    return static_cast<size_t>(n);
  }

  errs::Result<size_t> WriteFile(Handle h, std::span<const std::uint8_t> buf, std::int64_t offset) override {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD n = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(h), buf.data(), static_cast<DWORD>(buf.size()), &n, &o)) {
      return std::unexpected(win32::LastError("WriteFile"));
    }
    return static_cast<size_t>(n);
  }

  errs::Status CloseHandle(Handle h) override {
    if (!::CloseHandle(reinterpret_cast<HANDLE>(h))) return std::unexpected(win32::LastError("CloseHandle"));
    return {};
  }

  errs::Result<std::vector<std::string>> GetLogicalDriveStringsW() override {
    DWORD n = ::GetLogicalDriveStringsW(0, nullptr);
    if (n == 0) return std::unexpected(win32::LastError("GetLogicalDriveStringsW"));
    std::wstring buf(n, L'\0');
    DWORD got = ::GetLogicalDriveStringsW(n, buf.data());
    if (got == 0) return std::unexpected(win32::LastError("GetLogicalDriveStringsW"));
    return splitMulti(buf.data(), got + 1);
  }

  errs::Result<std::pair<Handle, std::string>> FindFirstVolumeW() override {
    wchar_t name[MAX_PATH + 1] = {};
    HANDLE h = ::FindFirstVolumeW(name, MAX_PATH + 1);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::LastError("FindFirstVolumeW"));
    return std::make_pair(reinterpret_cast<Handle>(h), win32::Narrow(name).value_or(""));
  }

  errs::Result<std::string> FindNextVolumeW(Handle search) override {
    wchar_t name[MAX_PATH + 1] = {};
    if (!::FindNextVolumeW(reinterpret_cast<HANDLE>(search), name, MAX_PATH + 1)) {
      return std::unexpected(win32::LastError("FindNextVolumeW"));
    }
    return win32::Narrow(name).value_or("");
  }

  errs::Status FindVolumeClose(Handle search) override {
    if (!::FindVolumeClose(reinterpret_cast<HANDLE>(search))) {
      return std::unexpected(win32::LastError("FindVolumeClose"));
    }
    return {};
  }

  errs::Result<std::string> GetVolumeNameForVolumeMountPointW(const std::string& mountPoint) override {
    auto w = win32::Wide(mountPoint);
    if (!w) return std::unexpected(badText("GetVolumeNameForVolumeMountPointW"));
    wchar_t name[MAX_PATH + 1] = {};
    if (!::GetVolumeNameForVolumeMountPointW(w->c_str(), name, MAX_PATH + 1)) {
      return std::unexpected(win32::LastError("GetVolumeNameForVolumeMountPointW"));
    }
    return win32::Narrow(name).value_or("");
  }

  errs::Result<std::vector<std::string>> GetVolumePathNamesForVolumeNameW(const std::string& volumeName,
                                                                         std::uint32_t bufferChars) override {
    auto w = win32::Wide(volumeName);
    if (!w) return std::unexpected(badText("GetVolumePathNamesForVolumeNameW"));
    std::wstring buf(bufferChars, L'\0');
    DWORD needed = 0;
    if (!::GetVolumePathNamesForVolumeNameW(w->c_str(), buf.data(), bufferChars, &needed)) {
      return std::unexpected(win32::LastError("GetVolumePathNamesForVolumeNameW"));
    }
    return splitMulti(buf.data(), buf.size());
  }

  std::uint32_t GetDriveTypeW(const std::string& root) override {
    auto w = win32::Wide(root);
    if (!w) return DriveUnknown;
    return ::GetDriveTypeW(w->c_str());
  }

  errs::Result<VolumeInformation> GetVolumeInformationW(const std::string& root) override {
    auto w = win32::Wide(root);
    if (!w) return std::unexpected(badText("GetVolumeInformationW"));
    wchar_t label[MAX_PATH + 1] = {}, fsName[MAX_PATH + 1] = {};
    DWORD serial = 0, maxComponent = 0, flags = 0;
    if (!::GetVolumeInformationW(w->c_str(), label, MAX_PATH + 1, &serial, &maxComponent, &flags, fsName,
                               MAX_PATH + 1)) {
      return std::unexpected(win32::LastError("GetVolumeInformationW"));
    }
    return VolumeInformation{win32::Narrow(label).value_or(""), serial, maxComponent, flags,
                             win32::Narrow(fsName).value_or("")};
  }

  errs::Result<FreeSpaceEx> GetDiskFreeSpaceExW(const std::string& root) override {
    auto w = win32::Wide(root);
    if (!w) return std::unexpected(badText("GetDiskFreeSpaceExW"));
    ULARGE_INTEGER caller{}, total{}, free{};
    if (!::GetDiskFreeSpaceExW(w->c_str(), &caller, &total, &free)) {
      return std::unexpected(win32::LastError("GetDiskFreeSpaceExW"));
    }
    return FreeSpaceEx{caller.QuadPart, total.QuadPart, free.QuadPart};
  }

  errs::Result<FreeSpace> GetDiskFreeSpaceW(const std::string& root) override {
    auto w = win32::Wide(root);
    if (!w) return std::unexpected(badText("GetDiskFreeSpaceW"));
    DWORD spc = 0, bps = 0, freeC = 0, totalC = 0;
    if (!::GetDiskFreeSpaceW(w->c_str(), &spc, &bps, &freeC, &totalC)) {
      return std::unexpected(win32::LastError("GetDiskFreeSpaceW"));
    }
    return FreeSpace{spc, bps, freeC, totalC};
  }

  errs::Result<std::vector<std::string>> QueryDosDeviceW(const std::string& name) override {
    auto w = win32::Wide(name);
    if (!w) return std::unexpected(badText("QueryDosDeviceW"));
    wchar_t buf[MAX_PATH + 1] = {};
    DWORD n = ::QueryDosDeviceW(w->c_str(), buf, MAX_PATH + 1);
    if (n == 0) return std::unexpected(win32::LastError("QueryDosDeviceW"));
    return splitMulti(buf, n);
  }

  errs::Result<std::string> GetSystemDirectoryW() override {
    wchar_t buf[MAX_PATH + 1] = {};
    UINT n = ::GetSystemDirectoryW(buf, MAX_PATH + 1);
    if (n == 0) return std::unexpected(win32::LastError("GetSystemDirectoryW"));
    return win32::Narrow(std::wstring_view(buf, n)).value_or("");
  }
};

}  // namespace

std::shared_ptr<Devices> Default() {
  static auto d = std::make_shared<winDevices>();
  return d;
}

}  // namespace kelvo::common::disk::device
