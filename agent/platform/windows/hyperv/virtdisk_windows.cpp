// The virtual disk API on Windows. Every procedure is bound by name from
// virtdisk.dll in the system directory on its first call, so a Windows
// version without one fails that call only (ERROR_PROC_NOT_FOUND), never
// the program's start.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "agent/platform/windows/hyperv/virtdisk.h"

namespace kelvo::agent::platform::windows::hyperv {

namespace {

// The records of the calls, as the SDK lays them out.
struct virtualStorageType {
  ULONG DeviceId;
  GUID VendorId;
};
// Passed to the system by address, so the order and types of the fields are part of the call's
// contract and must not be rearranged.
struct openParametersV2 {
  ULONG Version;  // 2
  BOOL GetInfoOnly;
  BOOL ReadOnly;
  GUID ResiliencyGuid;
  GUID SnapshotId;  // room for the largest version of the union
};
struct attachParametersV1 {
  ULONG Version;  // 1
  ULONG Reserved;
};

using openFn = DWORD(WINAPI*)(virtualStorageType*, PCWSTR, int, int, openParametersV2*, PHANDLE);
using attachFn = DWORD(WINAPI*)(HANDLE, PSECURITY_DESCRIPTOR, int, ULONG, attachParametersV1*, LPOVERLAPPED);
using physicalPathFn = DWORD(WINAPI*)(HANDLE, PULONG, PWSTR);
using detachFn = DWORD(WINAPI*)(HANDLE, int, ULONG);
using infoFn = DWORD(WINAPI*)(HANDLE, PULONG, void*, PULONG);
using queryChangesFn = DWORD(WINAPI*)(HANDLE, PCWSTR, ULONG64, ULONG64, int, queryChangesRange*, PULONG, PULONG64);

// One procedure of virtdisk.dll, resolved on its first call.
class lazyProc {
 public:
  // Only the pointer is stored, so the name has to outlive the object, as the string literals
  // below do.
  explicit lazyProc(const char* name) : name_(name) {}
  // void (*)(void) is the generic function pointer the casts go through.
  void (*get())() {
    // Concurrent first callers wait for a single lookup. A failed one is final too: proc_ stays
    // null and later calls do not try again. The library is never unloaded, which keeps the
    // returned pointer valid.
    std::call_once(once_, [&] {
      HMODULE dll = ::LoadLibraryExW(L"virtdisk.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (dll) proc_ = ::GetProcAddress(dll, name_);
    });
    return reinterpret_cast<void (*)()>(proc_);
  }

 private:
  const char* name_;
  std::once_flag once_;
  FARPROC proc_ = nullptr;
};

// Construction only stores the names. The library is not touched before the first get().
lazyProc procOpen("OpenVirtualDisk"), procAttach("AttachVirtualDisk"),
    procPhysicalPath("GetVirtualDiskPhysicalPath"), procDetach("DetachVirtualDisk"),
    procInfo("GetVirtualDiskInformation"), procQueryChanges("QueryChangesVirtualDisk");

// The first conversion measures and the second fills. Empty input returns early because the system
// call rejects a length of zero, which would otherwise look like a failure.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  // With length -1 the count includes the terminator: "C:" gives 3 and a string of 2. A count of 1
  // is an empty string and 0 a failed conversion, and both return empty.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

errs::Err win32Err(DWORD code) {
  char buf[512] = {};
  // IGNORE_INSERTS is needed because some system messages hold placeholders such as %1 and no
  // arguments are supplied for them.
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             sizeof buf, nullptr);
  // The trailing line break and full stop are stripped so the text can sit inside a longer
  // message. An unknown code gives n = 0 and falls back to its number.
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  if (text.empty()) text = "Win32 error " + std::to_string(code);
  return std::make_shared<errs::SysError>(static_cast<int>(code), "", text);
}

// Holds no state of its own: a VirtualDiskHandle is the Windows HANDLE cast to an integer. Each
// disk call resolves its procedure first and reports ERROR_PROC_NOT_FOUND when that yields null,
// so the pointer is never called unchecked.
class winVirtDisk final : public VirtDisk {
 public:
  errs::Result<VirtualDiskHandle> OpenVirtualDisk(const std::string& path) override {
    auto fn = reinterpret_cast<openFn>(procOpen.get());
    if (!fn) return std::unexpected(errs::WrapMessage("failed to open virtual disk", win32Err(ERROR_PROC_NOT_FOUND)));
    virtualStorageType type{};  // device 0 and the zero vendor: VHD and VHDX alike
    openParametersV2 params{};
    // The version tells the system which layout follows. Read-only access is requested through
    // this record, since the access mask in the call is zero.
    params.Version = 2;
    params.ReadOnly = TRUE;
    HANDLE h = nullptr;
    std::wstring w = widen(path);
    DWORD rc = fn(&type, w.c_str(), 0 /* no access mask */, 0 /* no flags */, &params, &h);
    if (rc != ERROR_SUCCESS) return std::unexpected(errs::WrapMessage("failed to open virtual disk", win32Err(rc)));
    return reinterpret_cast<VirtualDiskHandle>(h);
  }

  std::uint32_t GetVirtualDiskInformation(VirtualDiskHandle h, std::span<std::uint8_t> info) override {
    auto fn = reinterpret_cast<infoFn>(procInfo.get());
    if (!fn) return ERROR_PROC_NOT_FOUND;
    // The buffer goes both ways: the caller's version word in it selects the record, and the
    // answer overwrites the rest. The length used is not passed back.
    ULONG size = static_cast<ULONG>(info.size()), used = 0;
    return fn(reinterpret_cast<HANDLE>(h), &size, info.data(), &used);
  }

  errs::Status AttachVirtualDisk(VirtualDiskHandle h, std::uint32_t flags) override {
    auto fn = reinterpret_cast<attachFn>(procAttach.get());
    DWORD rc = ERROR_PROC_NOT_FOUND;
    if (fn) {
      attachParametersV1 params{};
      params.Version = 1;
      // The null last argument means no overlapped operation, so the attach has finished or failed
      // when the call returns.
      rc = fn(reinterpret_cast<HANDLE>(h), nullptr, static_cast<int>(flags), 0, &params, nullptr);
    }
    if (rc != ERROR_SUCCESS) return std::unexpected(errs::WrapMessage("failed to attach virtual disk", win32Err(rc)));
    return {};
  }

  errs::Result<std::string> GetVirtualDiskPhysicalPath(VirtualDiskHandle h) override {
    auto fn = reinterpret_cast<physicalPathFn>(procPhysicalPath.get());
    wchar_t buf[256] = {};
    // The size is in bytes, not characters: 256 wide characters of two bytes make 512.
    ULONG size = sizeof buf;
    DWORD rc = fn ? fn(reinterpret_cast<HANDLE>(h), &size, buf) : ERROR_PROC_NOT_FOUND;
    if (rc != ERROR_SUCCESS) {
      return std::unexpected(errs::WrapMessage("failed to get disk physical path", win32Err(rc)));
    }
    // narrow() reads up to a terminator, so one is forced into the last slot to keep it inside the
    // buffer.
    buf[255] = L'\0';
    return narrow(buf);
  }

  errs::Status DetachVirtualDisk(VirtualDiskHandle h) override {
    auto fn = reinterpret_cast<detachFn>(procDetach.get());
    DWORD rc = fn ? fn(reinterpret_cast<HANDLE>(h), 0, 0) : ERROR_PROC_NOT_FOUND;
    if (rc != ERROR_SUCCESS) return std::unexpected(errs::WrapMessage("failed to detach virtual disk", win32Err(rc)));
    return {};
  }

  void CloseHandle(VirtualDiskHandle h) override { ::CloseHandle(reinterpret_cast<HANDLE>(h)); }

  std::uint32_t QueryChangesVirtualDisk(VirtualDiskHandle h, const std::u16string& baseline, std::uint64_t offset,
                                        std::uint64_t length, std::span<queryChangesRange> ranges, std::uint32_t& count,
                                        std::uint64_t& processed) override {
    auto fn = reinterpret_cast<queryChangesFn>(procQueryChanges.get());
    if (!fn) return ERROR_PROC_NOT_FOUND;
    // wchar_t is 16 bits on Windows, so copying unit by unit keeps the UTF-16 text intact.
    std::wstring id(baseline.begin(), baseline.end());
    // The system learns the buffer's capacity from count alone, so the caller must not pass more
    // than ranges.size().
    ULONG n = count;
    ULONG64 done = 0;
    DWORD rc = fn(reinterpret_cast<HANDLE>(h), id.c_str(), offset, length, 0, ranges.data(), &n, &done);
    // Both outputs are copied back whatever the result, because ERROR_MORE_DATA comes with filled
    // ranges that the caller still needs.
    count = n;
    processed = done;
    return rc;
  }

  // The change is made on the process's own token, so the privilege stays enabled after the token
  // handle is closed.
  errs::Status EnableManageVolumePrivilege() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
      return std::unexpected(win32Err(::GetLastError()));
    }
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD rc = ERROR_SUCCESS;
    // The lookup has to come first, as it fills in the Luid that the adjustment uses. If it fails,
    // the adjustment is skipped.
    if (!::LookupPrivilegeValueW(nullptr, L"SeManageVolumePrivilege", &tp.Privileges[0].Luid) ||
        !::AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr)) {
      rc = ::GetLastError();
    } else {
      // AdjustTokenPrivileges returns success even when it could not grant the privilege, and only
      // the last error shows it. It is read before CloseHandle, which could overwrite it.
      rc = ::GetLastError();  // ERROR_NOT_ALL_ASSIGNED: the account lacks it
    }
    ::CloseHandle(token);
    if (rc != ERROR_SUCCESS) return std::unexpected(win32Err(rc));
    return {};
  }

  errs::Err SystemError(std::uint32_t code) override { return win32Err(code); }
};

}  // namespace

std::shared_ptr<VirtDisk> DefaultVirtDisk() {
  // Created on first use and shared by all callers. Initialisation of a local static is
  // thread-safe.
  static auto v = std::make_shared<winVirtDisk>();
  return v;
}

}  // namespace kelvo::agent::platform::windows::hyperv
