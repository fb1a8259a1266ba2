// The firmware calls on Windows: NtEnumerateSystemEnvironmentValuesEx from
// ntdll (not in the import libraries, so looked up at run time) and
// GetFirmwareEnvironmentVariableExW, after enabling
// SeSystemEnvironmentPrivilege in the process token.
#include <windows.h>

#include "agent/util/uefi/uefi.h"
#include "common/fs/win32_windows.h"

namespace kelvo::agent::util::uefi {

namespace {

namespace win32 = common::fs::win32;

using NtEnumerateFn = LONG(WINAPI*)(ULONG, PVOID, PULONG);

// Implements the firmware interface with the real Windows calls. The privilege has to be enabled
// before names are enumerated or values read, and it then stays enabled for the whole process,
// since it is set in the process token. Statuses and byte counts go back unjudged; the caller
// decides what they mean.
class winFirmware final : public Firmware {
 public:
  errs::Status EnablePrivilege() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
      return std::unexpected(win32::LastError("OpenProcessToken"));
    }
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueW(nullptr, L"SeSystemEnvironmentPrivilege", &tp.Privileges[0].Luid)) {
      // Taken before CloseHandle, which may overwrite the thread's last error.
      auto e = win32::LastError("LookupPrivilegeValue");
      ::CloseHandle(token);
      return std::unexpected(e);
    }
    // AdjustTokenPrivileges succeeds also when the privilege is not held;
    // only GetLastError tells (ERROR_NOT_ALL_ASSIGNED).
    BOOL ok = ::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
    // Must directly follow the adjustment: closing the token first could replace the code.
    DWORD err = ::GetLastError();
    ::CloseHandle(token);
    if (!ok || err != ERROR_SUCCESS) return std::unexpected(win32::Error(err, "AdjustTokenPrivileges"));
    return errs::Ok();
  }

  std::uint32_t EnumerateValues(std::uint32_t infoClass, std::uint8_t* buf, std::uint32_t* len) override {
    // Looked up once, at the first call; a null result is kept as well, and then each call answers
    // statusNotImplemented, which the reader reports as a system not booted with UEFI.
    static const auto fn = reinterpret_cast<NtEnumerateFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtEnumerateSystemEnvironmentValuesEx")));
    if (!fn) return statusNotImplemented;
    // ULONG and uint32_t are distinct types, so the size passes through a local instead of a cast
    // pointer.
    ULONG n = *len;
    LONG status = fn(infoClass, buf, &n);
    *len = n;
    // NTSTATUS is signed; as unsigned it compares equal to constants such as 0xC0000023.
    return static_cast<std::uint32_t>(status);
  }

  std::uint32_t GetVariable(const std::u16string& name, const std::u16string& guid, std::span<std::uint8_t> buf,
                            std::uint32_t* attr) override {
    DWORD a = 0;
    DWORD n = ::GetFirmwareEnvironmentVariableExW(reinterpret_cast<LPCWSTR>(name.c_str()),
                                                  reinterpret_cast<LPCWSTR>(guid.c_str()), buf.data(),
                                                  static_cast<DWORD>(buf.size()), &a);
    if (attr) *attr = a;
    return n;
  }
};

}  // namespace

std::shared_ptr<Firmware> SystemFirmware() { return std::make_shared<winFirmware>(); }

}  // namespace kelvo::agent::util::uefi
