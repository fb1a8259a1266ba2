// The Win32 calls themselves.
#include "common/disk/device/device.h"
#include "common/fs/rights_windows.h"
#include "common/fs/win32_windows.h"

#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <set>
#include <utility>

namespace kelvo::common::disk::device {

namespace win32 = fs::win32;

namespace {

// For text that can't be converted to wide characters. No system call was made at that point, so
// there is no last error to read and the code is chosen here.
errs::Err badText(std::string_view what) { return win32::Error(ERROR_INVALID_PARAMETER, what); }

// A NUL-separated list that ends with an empty entry.
std::vector<std::string> splitMulti(const wchar_t* p, size_t n) {
  // Each NUL closes the entry that began at start, and a NUL right at start is the empty entry
  // that ends the list. For "C:\", NUL, "D:\", NUL, NUL the entries close at 3 and 7, and at 8 the
  // loop stops. Characters after the last NUL are dropped, and an entry that can't be narrowed
  // becomes an empty string.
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

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
std::uint64_t fileTime(const FILETIME& t) { return static_cast<std::uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime; }

using NtCreateFileFn = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, LARGE_INTEGER*, ULONG,
                                    ULONG, ULONG, ULONG, void*, ULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(LONG);

// The native API, from ntdll.dll of the system directory, resolved once.
struct native {
  // Both pointers stay null when the library or the function can't be found, so each user tests
  // the one it needs.
  NtCreateFileFn create = nullptr;
  RtlNtStatusToDosErrorFn toDos = nullptr;
};

// The static is initialized once even when threads race for it. A failure is kept as well: the
// null pointers stay for the life of the process and loading is not tried again. The module is
// never freed, as the pointers lead into it.
const native& nativeAPI() {
  static native n = [] {
    native out;
    wchar_t dir[MAX_PATH + 1] = {};
    UINT len = ::GetSystemDirectoryW(dir, MAX_PATH + 1);
    // When the buffer is too small the call returns the size it needs and not a length, so a value
    // above MAX_PATH means that dir holds no path.
    if (len == 0 || len > MAX_PATH) return out;
    std::wstring path = std::wstring(dir, len) + L"\\ntdll.dll";
    HMODULE m = ::LoadLibraryExW(path.c_str(), nullptr, 0);
    if (!m) return out;
    out.create = reinterpret_cast<NtCreateFileFn>(reinterpret_cast<void*>(::GetProcAddress(m, "NtCreateFile")));
    out.toDos = reinterpret_cast<RtlNtStatusToDosErrorFn>(
        reinterpret_cast<void*>(::GetProcAddress(m, "RtlNtStatusToDosError")));
    return out;
  }();
  return n;
}

// Passes each call on to Win32 or the native API. Names are converted to wide characters first,
// and a failure is turned into an error right after the call, before another one can replace the
// thread's last error. Calls that use a file or device handle first go through need, which looks
// the handle up in exact_; NtCreateFile adds to that set and CloseHandle removes from it. Handles
// travel as plain numbers and the caller must close them.
class winDevices final : public Devices {
 public:
  errs::Result<FileInformation> GetFileInformationByHandle(Handle h) override {
    if (errs::Err denied = need(h, FILE_READ_ATTRIBUTES, 0, "GetFileInformationByHandle")) {
      return std::unexpected(denied);
    }
    BY_HANDLE_FILE_INFORMATION i{};
    if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(h), &i)) {
      return std::unexpected(win32::LastError("GetFileInformationByHandle"));
    }
    FileInformation f;
    f.attributes = i.dwFileAttributes;
    f.creationTime = fileTime(i.ftCreationTime);
    f.lastAccessTime = fileTime(i.ftLastAccessTime);
    f.lastWriteTime = fileTime(i.ftLastWriteTime);
    f.volumeSerial = i.dwVolumeSerialNumber;
    // Sizes come in two 32-bit halves: high 1 and low 0 make 4294967296.
    f.size = static_cast<std::uint64_t>(i.nFileSizeHigh) << 32 | i.nFileSizeLow;
    f.links = i.nNumberOfLinks;
    f.fileIndex = static_cast<std::uint64_t>(i.nFileIndexHigh) << 32 | i.nFileIndexLow;
    return f;
  }

  // Win32 cuts or extends a file at the handle's file pointer, so the pointer is moved to length
  // first. It stays there afterwards.
  errs::Status SetEndOfFile(Handle h, std::int64_t length) override {
    if (errs::Err denied = need(h, FILE_WRITE_DATA, 0, "SetEndOfFile")) return std::unexpected(denied);
    LARGE_INTEGER at;
    at.QuadPart = length;
    if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(h), at, nullptr, FILE_BEGIN)) {
      return std::unexpected(win32::LastError("SetFilePointerEx"));
    }
    if (!::SetEndOfFile(reinterpret_cast<HANDLE>(h))) return std::unexpected(win32::LastError("SetEndOfFile"));
    return {};
  }

  // Moves the valid length forward without zeroing, so whatever the disk held in that range
  // becomes readable. Windows asks for the SeManageVolumePrivilege besides write access;
  // AdjustPrivilege can enable it if the token holds it.
  errs::Status SetFileValidData(Handle h, std::int64_t validDataLength) override {
    if (errs::Err denied = need(h, FILE_WRITE_DATA, 0, "SetFileValidData")) return std::unexpected(denied);
    if (!::SetFileValidData(reinterpret_cast<HANDLE>(h), validDataLength)) {
      return std::unexpected(win32::LastError("SetFileValidData"));
    }
    return {};
  }

  // Only marks the file: it goes away once its handles are closed, and until then a call with
  // false takes the mark back. The errors carry the name of the Win32 function that does the work.
  errs::Status SetDeleteDisposition(Handle h, bool deleteFile) override {
    if (errs::Err denied = need(h, DELETE, 0, "SetFileInformationByHandle")) return std::unexpected(denied);
    FILE_DISPOSITION_INFO d{};
    d.DeleteFile = deleteFile ? TRUE : FALSE;
    if (!::SetFileInformationByHandle(reinterpret_cast<HANDLE>(h), FileDispositionInfo, &d, sizeof d)) {
      return std::unexpected(win32::LastError("SetFileInformationByHandle"));
    }
    return {};
  }

  errs::Result<std::uint32_t> GetFileAttributesW(const std::string& path) override {
    auto w = win32::Wide(path);
    // The path never reached the system, so the code is set by hand; the other path calls below do
    // the same.
    if (!w) return std::unexpected(win32::Error(ERROR_INVALID_NAME, "GetFileAttributesW"));
    DWORD a = ::GetFileAttributesW(w->c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return std::unexpected(win32::LastError("GetFileAttributesW"));
    return static_cast<std::uint32_t>(a);
  }

  errs::Status SetFileAttributesW(const std::string& path, std::uint32_t attributes) override {
    auto w = win32::Wide(path);
    if (!w) return std::unexpected(win32::Error(ERROR_INVALID_NAME, "SetFileAttributesW"));
    if (!::SetFileAttributesW(w->c_str(), attributes)) return std::unexpected(win32::LastError("SetFileAttributesW"));
    return {};
  }

  errs::Status CreateDirectoryW(const std::string& path) override {
    auto w = win32::Wide(path);
    if (!w) return std::unexpected(win32::Error(ERROR_INVALID_NAME, "CreateDirectoryW"));
    if (!::CreateDirectoryW(w->c_str(), nullptr)) return std::unexpected(win32::LastError("CreateDirectoryW"));
    return {};
  }

  errs::Status RemoveDirectoryW(const std::string& path) override {
    auto w = win32::Wide(path);
    if (!w) return std::unexpected(win32::Error(ERROR_INVALID_NAME, "RemoveDirectoryW"));
    if (!::RemoveDirectoryW(w->c_str())) return std::unexpected(win32::LastError("RemoveDirectoryW"));
    return {};
  }

  errs::Status DeleteFileW(const std::string& path) override {
    auto w = win32::Wide(path);
    if (!w) return std::unexpected(win32::Error(ERROR_INVALID_NAME, "DeleteFileW"));
    if (!::DeleteFileW(w->c_str())) return std::unexpected(win32::LastError("DeleteFileW"));
    return {};
  }

  errs::Status MoveFileExW(const std::string& from, const std::string& to, std::uint32_t flags) override {
    auto a = win32::Wide(from), b = win32::Wide(to);
    // Both names are converted before the move, so one bad name leaves the files untouched.
    if (!a || !b) return std::unexpected(win32::Error(ERROR_INVALID_NAME, "MoveFileExW"));
    if (!::MoveFileExW(a->c_str(), b->c_str(), flags)) return std::unexpected(win32::LastError("MoveFileExW"));
    return {};
  }

  // Runs the whole search and returns it as one list, so callers have no search handle to close.
  errs::Result<std::vector<FindData>> FindFiles(const std::string& pattern) override {
    auto w = win32::Wide(pattern);
    if (!w) return std::unexpected(win32::Error(ERROR_INVALID_NAME, "FindFirstFileW"));
    WIN32_FIND_DATAW d{};
    HANDLE f = ::FindFirstFileW(w->c_str(), &d);
    // A pattern that matches nothing ends here as an error, not as an empty list.
    if (f == INVALID_HANDLE_VALUE) return std::unexpected(win32::LastError("FindFirstFileW"));
    std::vector<std::pair<std::wstring, FindData>> found;
    // FindFirstFileW has already filled d with the first match, so the body runs before
    // FindNextFileW is asked.
    do {
      FindData e;
      e.attributes = d.dwFileAttributes;
      e.size = static_cast<std::uint64_t>(d.nFileSizeHigh) << 32 | d.nFileSizeLow;
      e.lastWriteTime = fileTime(d.ftLastWriteTime);
      e.name = win32::Narrow(d.cFileName).value_or("");
      std::wstring key = d.cFileName;
      // The sort uses upper-case keys, so b.txt falls between A.txt and C.txt. Names that differ
      // only in case have equal keys and keep the order the file system gave, since the sort is
      // stable.
      for (auto& c : key) c = static_cast<wchar_t>(std::towupper(c));
      found.emplace_back(std::move(key), std::move(e));
    } while (::FindNextFileW(f, &d));
    // Read before FindClose, which may set an error of its own.
    DWORD last = ::GetLastError();
    ::FindClose(f);
    // The loop ends on every failure, and only this code means that the list is complete. With
    // another one the entries found so far are discarded.
    if (last != ERROR_NO_MORE_FILES) return std::unexpected(win32::Error(last, "FindNextFileW"));
    // In name order whatever the file system's own order.
    std::stable_sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<FindData> out;
    for (auto& [k, e] : found) out.push_back(std::move(e));
    return out;
  }

  // Returns the raw NTSTATUS instead of a Result; RtlNtStatusToDosError translates it. The handle
  // in out is 0 unless the status is 0.
  std::uint32_t NtCreateFile(const std::string& ntPath, std::uint32_t access, std::uint32_t attributes,
                             std::uint32_t share, std::uint32_t disposition, std::uint32_t options,
                             Handle& out) override {
    out = 0;
    const native& n = nativeAPI();
    if (!n.create) return 0xC0000002;  // STATUS_NOT_IMPLEMENTED
    auto w = win32::Wide(ntPath);
    // A UNICODE_STRING keeps its length in bytes in 16 bits. 0xFFFE bytes are 32767 characters;
    // one more would make 65536, which the cast below would turn into 0.
    if (!w || w->size() * sizeof(wchar_t) > 0xFFFE) return 0xC0000033;  // STATUS_OBJECT_NAME_INVALID
    UNICODE_STRING name;
    // The string is not copied, so w must live until the call is over. The length counts bytes and
    // leaves out the terminator, which the native API doesn't need.
    name.Buffer = w->data();
    name.Length = static_cast<USHORT>(w->size() * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    // Synchronous access needs SYNCHRONIZE on the handle, so both are added to what the caller
    // asked for. The calls on this handle then return only when they are finished.
    LONG st = n.create(&h, access | SYNCHRONIZE, &oa, &io, nullptr, attributes, share, disposition,
                       options | 0x20 /* FILE_SYNCHRONOUS_IO_NONALERT */, nullptr, 0);
    if (st == 0) {
      out = reinterpret_cast<Handle>(h);
      // Recorded before the caller learns the number, so that even its first use is checked by
      // need.
      std::lock_guard l(exactMu_);
      exact_.insert(out);
    }
    return static_cast<std::uint32_t>(st);
  }

  std::uint32_t RtlNtStatusToDosError(std::uint32_t status) override {
    const native& n = nativeAPI();
    // Without the native function only success can be translated; every failure becomes the same
    // general code.
    if (!n.toDos) return status == 0 ? 0 : ERROR_INVALID_FUNCTION;
    return static_cast<std::uint32_t>(n.toDos(static_cast<LONG>(status)));
  }

  // Answers whether the privilege is switched on in the process token. False covers both a
  // privilege that is held but disabled and one the token lacks, so it doesn't tell whether
  // AdjustPrivilege would succeed.
  errs::Result<bool> PrivilegeEnabled(std::string_view privilege) override {
    LUID luid;
    if (auto s = lookup(privilege, luid); !s) return std::unexpected(s.error());
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return std::unexpected(win32::LastError("OpenProcessToken"));
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    // The call above has no buffer and is expected to fail; it only reports the size needed. If it
    // reports none, the buffer still has room for one TOKEN_PRIVILEGES and the second call
    // decides.
    std::vector<std::uint8_t> buf(size ? size : sizeof(TOKEN_PRIVILEGES));
    BOOL ok = ::GetTokenInformation(token, TokenPrivileges, buf.data(), static_cast<DWORD>(buf.size()), &size);
    // Saved before CloseHandle, which could change it.
    DWORD e = ::GetLastError();
    ::CloseHandle(token);
    if (!ok) return std::unexpected(win32::Error(e, "GetTokenInformation"));
    auto* tp = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
    for (DWORD i = 0; i < tp->PrivilegeCount; ++i) {
      const auto& p = tp->Privileges[i];
      if (p.Luid.LowPart == luid.LowPart && p.Luid.HighPart == luid.HighPart) {
        return (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
      }
    }
    return false;
  }

  // Changes the token of the process, so the effect reaches beyond the calling thread and lasts
  // until it is changed back.
  errs::Status AdjustPrivilege(std::string_view privilege, bool enable) override {
    LUID luid;
    if (auto s = lookup(privilege, luid); !s) return s;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
      return std::unexpected(win32::LastError("OpenProcessToken"));
    }
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Luid = luid;
    // An attribute of 0 disables the privilege but leaves it in the token, so it can be enabled
    // again. Privileges not listed in tp keep their state.
    tp.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    BOOL ok = ::AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
    // Success that did not assign the privilege is a failure too.
    DWORD e = ::GetLastError();
    ::CloseHandle(token);
    if (!ok || e == ERROR_NOT_ALL_ASSIGNED) return std::unexpected(win32::Error(e, "AdjustTokenPrivileges"));
    return {};
  }

  // The handle is not entered in exact_, so need lets it through and Windows alone judges each
  // call. Without security attributes, child processes don't inherit it.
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
    // The rights needed depend on the control code. Where ControlRights gives 0, need passes the
    // handle without looking it up.
    if (errs::Err denied = need(h, win32::ControlRights(code), 0, "DeviceIoControl")) return std::unexpected(denied);
    DWORD returned = 0;
    // The Win32 parameter for the input isn't const, hence the cast. The result is the number of
    // bytes the call put into out, which may be fewer than its size.
    if (!::DeviceIoControl(reinterpret_cast<HANDLE>(h), code, const_cast<std::uint8_t*>(in.data()),
                           static_cast<DWORD>(in.size()), out.data(), static_cast<DWORD>(out.size()), &returned,
                           nullptr)) {
      return std::unexpected(win32::LastError("DeviceIoControl"));
    }
    return static_cast<std::uint32_t>(returned);
  }

  errs::Result<size_t> ReadFile(Handle h, std::span<std::uint8_t> buf, std::int64_t offset) override {
    if (errs::Err denied = need(h, FILE_READ_DATA, 0, "ReadFile")) return std::unexpected(denied);
    // The offset travels with the call, so the read doesn't depend on where the file pointer
    // stands. It is split into halves: 0x100000200 becomes Offset 0x200 and OffsetHigh 1.
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD n = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(h), buf.data(), static_cast<DWORD>(buf.size()), &n, &o)) {
      DWORD e = GetLastError();
      // Reading at or past the end counts as success with 0 bytes, so callers see the end of a
      // file as an empty read and not as an error.
      if (e == ERROR_HANDLE_EOF) return size_t{0};
      return std::unexpected(win32::Error(e, "ReadFile"));
    }
    return static_cast<size_t>(n);
  }

  errs::Result<size_t> WriteFile(Handle h, std::span<const std::uint8_t> buf, std::int64_t offset) override {
    // Either right is enough here, as Windows also accepts a write on a handle that may only
    // append.
    if (errs::Err denied = need(h, 0, FILE_WRITE_DATA | FILE_APPEND_DATA, "WriteFile")) return std::unexpected(denied);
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
    {
      // Forgotten before it is closed: once closed, the number may be given out again at once, and
      // a later erase could remove the entry of a new handle that another thread got from
      // NtCreateFile. The lock is released before the system call.
      std::lock_guard l(exactMu_);
      exact_.erase(h);
    }
    if (!::CloseHandle(reinterpret_cast<HANDLE>(h))) return std::unexpected(win32::LastError("CloseHandle"));
    return {};
  }

  errs::Result<std::vector<std::string>> GetLogicalDriveStringsW() override {
    // Without a buffer the call returns the room needed, including the final NUL.
    DWORD n = ::GetLogicalDriveStringsW(0, nullptr);
    if (n == 0) return std::unexpected(win32::LastError("GetLogicalDriveStringsW"));
    std::wstring buf(n, L'\0');
    DWORD got = ::GetLogicalDriveStringsW(n, buf.data());
    if (got == 0) return std::unexpected(win32::LastError("GetLogicalDriveStringsW"));
    return splitMulti(buf.data(), got + 1);
  }

  // The handle belongs to a volume search and must be ended with FindVolumeClose, not CloseHandle.
  errs::Result<std::pair<Handle, std::string>> FindFirstVolumeW() override {
    wchar_t name[MAX_PATH + 1] = {};
    HANDLE h = ::FindFirstVolumeW(name, MAX_PATH + 1);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::LastError("FindFirstVolumeW"));
    return std::make_pair(reinterpret_cast<Handle>(h), win32::Narrow(name).value_or(""));
  }

  // The end of the list arrives as the error ERROR_NO_MORE_FILES. The search stays open after it,
  // and the caller still has to close it.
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

  // Windows expects the mount point with its trailing backslash, and the volume name it returns
  // ends with one too.
  errs::Result<std::string> GetVolumeNameForVolumeMountPointW(const std::string& mountPoint) override {
    auto w = win32::Wide(mountPoint);
    if (!w) return std::unexpected(badText("GetVolumeNameForVolumeMountPointW"));
    wchar_t name[MAX_PATH + 1] = {};
    if (!::GetVolumeNameForVolumeMountPointW(w->c_str(), name, MAX_PATH + 1)) {
      return std::unexpected(win32::LastError("GetVolumeNameForVolumeMountPointW"));
    }
    return win32::Narrow(name).value_or("");
  }

  // The caller chooses the buffer size in characters, terminators included. If it is too small the
  // call fails with ERROR_MORE_DATA, and the needed size is not passed on.
  errs::Result<std::vector<std::string>> GetVolumePathNamesForVolumeNameW(const std::string& volumeName,
                                                                         std::uint32_t bufferChars) override {
    auto w = win32::Wide(volumeName);
    if (!w) return std::unexpected(badText("GetVolumePathNamesForVolumeNameW"));
    std::wstring buf(bufferChars, L'\0');
    DWORD needed = 0;
    if (!::GetVolumePathNamesForVolumeNameW(w->c_str(), buf.data(), bufferChars, &needed)) {
      return std::unexpected(win32::LastError("GetVolumePathNamesForVolumeNameW"));
    }
    // The whole buffer can be handed over, since splitMulti stops at the empty entry. A volume
    // that is mounted nowhere gives an empty list.
    return splitMulti(buf.data(), buf.size());
  }

  std::uint32_t GetDriveTypeW(const std::string& root) override {
    auto w = win32::Wide(root);
    // This call has no way to return an error, so a name that can't be converted counts as a drive
    // of unknown type.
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
    // The first value is what the calling user may still use. With quotas it can be smaller than
    // the free space of the whole volume, which is the third.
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
    // The free and total values count clusters. With 8 sectors of 512 bytes per cluster, 1000
    // clusters are 4096000 bytes.
    return FreeSpace{spc, bps, freeC, totalC};
  }

  errs::Result<std::vector<std::string>> QueryDosDeviceW(const std::string& name) override {
    auto w = win32::Wide(name);
    if (!w) return std::unexpected(badText("QueryDosDeviceW"));
    wchar_t buf[MAX_PATH + 1] = {};
    DWORD n = ::QueryDosDeviceW(w->c_str(), buf, MAX_PATH + 1);
    if (n == 0) return std::unexpected(win32::LastError("QueryDosDeviceW"));
    // Here the returned length already includes the final NUL, so nothing is added, unlike for the
    // drive strings.
    return splitMulti(buf, n);
  }

  errs::Result<std::string> GetSystemDirectoryW() override {
    wchar_t buf[MAX_PATH + 1] = {};
    UINT n = ::GetSystemDirectoryW(buf, MAX_PATH + 1);
    if (n == 0) return std::unexpected(win32::LastError("GetSystemDirectoryW"));
    return win32::Narrow(std::wstring_view(buf, n)).value_or("");
  }

 private:
  // Turns the name of a privilege into the number this system uses for it. The number is only
  // valid until the next restart, so it is looked up on each use and not stored. An unconvertible
  // name is reported as an unknown privilege.
  static errs::Status lookup(std::string_view privilege, LUID& luid) {
    auto w = win32::Wide(privilege);
    if (!w) return std::unexpected(win32::Error(ERROR_NO_SUCH_PRIVILEGE, "LookupPrivilegeValueW"));
    if (!::LookupPrivilegeValueW(nullptr, w->c_str(), &luid)) {
      return std::unexpected(win32::LastError("LookupPrivilegeValueW"));
    }
    return {};
  }

  // A handle NtCreateFile opened has exactly the rights its caller asked
  // (the callers choose them, so they are not in its type): each call on
  // one first checks that the system granted it the right the call needs
  // (every right of all, and one of any when given), and fails as Windows
  // would when not. CreateFileW's handles, which always get more, are not
  // checked.
  errs::Err need(Handle h, ACCESS_MASK all, ACCESS_MASK any, const std::string& op) {
    // A null error means that the call may go on.
    if (all == 0 && any == 0) return nullptr;
    {
      // Held only for the lookup, not while the system is asked about the handle. A number that
      // isn't in the set, a closed one included, passes here and is left for the Win32 call to
      // judge.
      std::lock_guard l(exactMu_);
      if (!exact_.contains(h)) return nullptr;
    }
    return win32::CheckGranted(reinterpret_cast<HANDLE>(h), all, any, op);
  }

  // Guards exact_, because one object serves all threads that use Default.
  std::mutex exactMu_;
  std::set<Handle> exact_;  // the handles NtCreateFile opened, until closed
};

}  // namespace

// One object for the whole process, created on first use. Sharing it matters: a handle opened by
// NtCreateFile through one pointer is found in exact_ when it is used or closed through another.
std::shared_ptr<Devices> Default() {
  static auto d = std::make_shared<winDevices>();
  return d;
}

}  // namespace kelvo::common::disk::device
