// The library's platform calls on Windows: the Win32 calls themselves.
#include <windows.h>

#include "Src/KelvoDll/os.h"

namespace kelvo::Src::KelvoDll {

namespace {

std::uint32_t lastError() {
  DWORD e = GetLastError();
  return e != 0 ? e : kErrorGenFailure;
}

HANDLE native(Handle h) { return reinterpret_cast<HANDLE>(h); }

class win32Os final : public Os {
 public:
  std::uint32_t OpenFile(const char16_t* name, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                           std::uint32_t flags, Handle* out) override {
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(name), access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    *out = reinterpret_cast<Handle>(h);
    return 0;
  }

  void CloseHandle(Handle h) override { ::CloseHandle(native(h)); }

  std::uint32_t DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                                std::uint32_t outLength, std::uint32_t* returned) override {
    DWORD got = 0;
    BOOL ok = ::DeviceIoControl(native(h), code, const_cast<void*>(in), in != nullptr ? inLength : 0, out,
                                out != nullptr ? outLength : 0, &got, nullptr);
    *returned = got;
    return ok ? 0 : lastError();
  }

  std::uint32_t ReadFile(Handle h, std::uint64_t offset, void* buffer, std::uint32_t length,
                         std::uint32_t* read) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    BOOL ok = ::ReadFile(native(h), buffer, length, &got, &at);
    *read = got;
    if (!ok) {
      DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF) return 0;
      return e != 0 ? e : kErrorGenFailure;
    }
    return 0;
  }

  std::uint32_t SetFileLength(Handle h, std::uint64_t length) override {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFilePointerEx(native(h), to, nullptr, FILE_BEGIN)) return lastError();
    if (!SetEndOfFile(native(h))) return lastError();
    to.QuadPart = 0;
    if (!SetFilePointerEx(native(h), to, nullptr, FILE_BEGIN)) return lastError();
    return 0;
  }

  std::uint32_t SetFileValidData(Handle h, std::uint64_t length) override {
    return ::SetFileValidData(native(h), static_cast<LONGLONG>(length)) ? 0 : lastError();
  }

  std::uint32_t GetFileInformation(Handle h, FileFacts* out) override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(native(h), &info)) return lastError();
    out->attributes = info.dwFileAttributes;
    out->links = info.nNumberOfLinks;
    out->fileIndex = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    return 0;
  }

  std::uint32_t GetVolumeTotalBytes(const char16_t* root, std::uint64_t* out) override {
    ULARGE_INTEGER total{};
    if (!GetDiskFreeSpaceExW(reinterpret_cast<LPCWSTR>(root), nullptr, &total, nullptr)) return lastError();
    *out = total.QuadPart;
    return 0;
  }

  std::uint32_t ManageVolumePrivilegeEnabled(bool* enabled) override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return lastError();
    PRIVILEGE_SET set{};
    set.PrivilegeCount = 1;
    set.Control = PRIVILEGE_SET_ALL_NECESSARY;
    BOOL has = FALSE;
    std::uint32_t rc = 0;
    if (!LookupPrivilegeValueW(nullptr, L"SeManageVolumePrivilege", &set.Privilege[0].Luid) ||
        !PrivilegeCheck(token, &set, &has)) {
      rc = lastError();
    }
    ::CloseHandle(token);
    if (rc == 0) *enabled = has != FALSE;
    return rc;
  }

  std::uint32_t AdjustManageVolumePrivilege(bool enable) override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return lastError();
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    std::uint32_t rc = 0;
    if (!LookupPrivilegeValueW(nullptr, L"SeManageVolumePrivilege", &tp.Privileges[0].Luid)) {
      rc = lastError();
    } else if (!AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr)) {
      rc = lastError();
    } else if (GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
      // The token does not hold the privilege at all.
      rc = ERROR_NOT_ALL_ASSIGNED;
    }
    ::CloseHandle(token);
    return rc;
  }

  void* Allocate(std::size_t bytes) override {
    if (bytes == 0) return nullptr;
    return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  }

  bool Free(void* p) override { return p != nullptr && VirtualFree(p, 0, MEM_RELEASE) != FALSE; }
};

}  // namespace

Os& DefaultOs() {
  static win32Os os;
  return os;
}

}  // namespace kelvo::Src::KelvoDll

// The library's entry point has nothing to set up.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
