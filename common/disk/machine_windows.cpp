// Discovery's machine on Windows: the Win32 device calls, the disk driver's
// registry key and the management query for the system volume.
#include <windows.h>

#include <utility>
#include <vector>

#include "common/disk/discovery.h"
#include "common/fs/win32_windows.h"
#include "common/os/os.h"

namespace kelvo::common::disk {

namespace {

namespace win32 = fs::win32;

class winDiskEnum final : public DiskEnumKey {
 public:
  explicit winDiskEnum(HKEY key) : key_(key) {}
  ~winDiskEnum() override { (void)Close(); }
  errs::Result<std::uint64_t> Count() override {
    DWORD value = 0, size = sizeof(value), type = 0;
    LSTATUS rc = RegQueryValueExW(key_, L"Count", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (rc != ERROR_SUCCESS) return std::unexpected(win32::Error(static_cast<DWORD>(rc), "RegQueryValueEx"));
    if (type != REG_DWORD) return std::unexpected(win32::Error(ERROR_UNSUPPORTED_TYPE, "RegQueryValueEx"));
    return value;
  }
  errs::Result<std::string> InstanceID(std::uint32_t n) override {
    auto name = win32::Wide(std::to_string(n));
    std::vector<wchar_t> buf(1024, 0);
    DWORD size = static_cast<DWORD>((buf.size() - 1) * sizeof(wchar_t)), type = 0;
    LSTATUS rc = RegQueryValueExW(key_, name->c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    if (rc != ERROR_SUCCESS) return std::unexpected(win32::Error(static_cast<DWORD>(rc), "RegQueryValueEx"));
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      return std::unexpected(win32::Error(ERROR_UNSUPPORTED_TYPE, "RegQueryValueEx"));
    }
    auto text = win32::Narrow(std::wstring(buf.data()));
    if (!text) return std::unexpected(win32::Error(ERROR_INVALID_DATA, "RegQueryValueEx"));
    return *text;
  }
  errs::Status Close() override {
    if (key_ == nullptr) return {};
    LSTATUS rc = RegCloseKey(std::exchange(key_, nullptr));
    if (rc != ERROR_SUCCESS) return std::unexpected(win32::Error(static_cast<DWORD>(rc), "RegCloseKey"));
    return {};
  }

 private:
  HKEY key_;
};

}  // namespace

Machine DefaultMachine() {
  Machine m;
  m.devices = device::Default();
  m.openDiskEnum = []() -> errs::Result<std::unique_ptr<DiskEnumKey>> {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\disk\\Enum", 0,
                               KEY_QUERY_VALUE, &key);
    if (rc != ERROR_SUCCESS) return std::unexpected(win32::Error(static_cast<DWORD>(rc), "RegOpenKeyEx"));
    return std::make_unique<winDiskEnum>(key);
  };
  m.systemVolume = [] { return os::SystemVolume(); };
  return m;
}

}  // namespace kelvo::common::disk
