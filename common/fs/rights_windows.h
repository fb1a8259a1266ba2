// Windows only: handles opened with exact rights, the rights in their type.
//
// A handle NtCreateFile opens has exactly the rights it asked for (unlike
// CreateFileW's, which always get FILE_READ_ATTRIBUTES and SYNCHRONIZE
// besides), and every call on it needs the right Microsoft documents for
// that call: a call without it fails with access denied on Windows, while
// wine answers most of them regardless. So each such handle is a
// Handle<Rights>, Rights the mask asked at its open, and the calls on it go
// through the wrappers below, each stating the right its call needs: a call
// the handle was not opened for does not compile (the mingw-w64 check).
//
// A handle whose rights are chosen at run time, or that leaves the Windows
// code as a plain native handle and comes back (the data folder's items),
// is checked at run time instead: Checked asks the system for the rights it
// was granted (NtQueryObject) before the call.
#pragma once

#include <windows.h>
#include <winternl.h>
#include <aclapi.h>

#include <string>
#include <utility>

#include "common/errs/errors.h"
#include "common/fs/ntopen_windows.h"
#include "common/fs/win32_windows.h"

namespace kelvo::common::fs::win32 {

// The file-specific rights a mask stands for on a file: the generic rights
// as the file system maps them at the open, and SYNCHRONIZE, which NtOpen
// always asks.
constexpr ACCESS_MASK FileRights(ACCESS_MASK asked) {
  constexpr ACCESS_MASK generic = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;
  ACCESS_MASK out = (asked & ~generic) | SYNCHRONIZE;
  if (asked & GENERIC_READ) out |= FILE_GENERIC_READ;
  if (asked & GENERIC_WRITE) out |= FILE_GENERIC_WRITE;
  if (asked & GENERIC_EXECUTE) out |= FILE_GENERIC_EXECUTE;
  if (asked & GENERIC_ALL) out |= FILE_ALL_ACCESS;
  return out;
}

// Whether a handle opened with Asked has every right of Need, or one of Any.
template <ACCESS_MASK Asked, ACCESS_MASK Need>
concept HasAll = (FileRights(Asked) & Need) == Need;
template <ACCESS_MASK Asked, ACCESS_MASK Any>
concept HasAny = (FileRights(Asked) & Any) != 0;

// A handle opened with the rights Asked, not owned. Handle<Asked> is one.
template <ACCESS_MASK Asked>
class Ref {
 public:
  static constexpr ACCESS_MASK kRights = FileRights(Asked);
  explicit Ref(HANDLE h) : h_(h) {}
  // For what needs no right of the handle: the folder of a relative open,
  // the type of the file, the wait on an asynchronous call's end.
  HANDLE Root() const { return h_; }
  // The handle for a call that needs Need; the wrappers below state it.
  template <ACCESS_MASK Need>
    requires HasAll<Asked, Need>
  HANDLE For() const {
    return h_;
  }
  template <ACCESS_MASK Any>
    requires HasAny<Asked, Any>
  HANDLE ForAny() const {
    return h_;
  }

 protected:
  HANDLE h_;
};

// A handle opened with the rights Asked, closed with it.
template <ACCESS_MASK Asked>
class Handle : public Ref<Asked> {
 public:
  Handle() : Ref<Asked>(nullptr) {}
  // A handle already opened with exactly Asked (or, by CreateFileW, with
  // Asked and what it adds).
  explicit Handle(HANDLE h) : Ref<Asked>(h) {}
  Handle(Handle&& o) noexcept : Ref<Asked>(o.Release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Close();
      this->h_ = o.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }

  bool Valid() const { return this->h_ != nullptr && this->h_ != INVALID_HANDLE_VALUE; }
  // The handle, no longer closed here: where it leaves for code that keeps
  // plain handles, its rights leave the type, and calls there use Checked.
  HANDLE Release() { return std::exchange(this->h_, nullptr); }
  void Close() {
    if (Valid()) ::CloseHandle(this->h_);
    this->h_ = nullptr;
  }
};

// NtOpen with the rights Asked, the result in out's type.
template <ACCESS_MASK Asked>
NTSTATUS NtOpenAs(Handle<Asked>& out, HANDLE root, const std::wstring& name, ULONG disposition, ULONG options,
                  ULONG share, PSECURITY_DESCRIPTOR sd = nullptr) {
  HANDLE h = nullptr;
  const NTSTATUS st = NtOpen(h, root, name, Asked, disposition, options, share, sd);
  if (NT_SUCCESS(st)) out = Handle<Asked>(h);
  return st;
}

// The rights h was granted, as the system keeps them for the handle.
inline errs::Result<ACCESS_MASK> GrantedAccess(HANDLE h) {
  PUBLIC_OBJECT_BASIC_INFORMATION info{};
  const NTSTATUS st = ::NtQueryObject(h, ObjectBasicInformation, &info, sizeof info, nullptr);
  if (!NT_SUCCESS(st)) return std::unexpected(Error(::RtlNtStatusToDosError(st), "NtQueryObject"));
  return info.GrantedAccess;
}

// Null when h was granted every right of all and, when any is not 0, one of
// any; else access denied, as the call op would fail on Windows.
inline errs::Err CheckGranted(HANDLE h, ACCESS_MASK all, ACCESS_MASK any, const std::string& op) {
  auto granted = GrantedAccess(h);
  if (!granted) return granted.error();
  if ((*granted & all) != all || (any != 0 && (*granted & any) == 0)) return Error(ERROR_ACCESS_DENIED, op);
  return nullptr;
}

// h seen as a handle with the rights Asked, for a handle whose rights are
// not in its type: fails with access denied (as the call would on Windows)
// when it was granted less. op names the call for the message.
template <ACCESS_MASK Asked>
errs::Result<Ref<Asked>> Checked(HANDLE h, const std::string& op) {
  if (errs::Err denied = CheckGranted(h, FileRights(Asked) & ~SYNCHRONIZE, 0, op)) return std::unexpected(denied);
  return Ref<Asked>(h);
}

// The calls made on such handles, each with the right its documentation
// names. They answer as the calls they wrap.

// GetFileInformationByHandle reads the file's basic and standard
// information: FILE_READ_ATTRIBUTES.
template <ACCESS_MASK R>
  requires HasAll<R, FILE_READ_ATTRIBUTES>
BOOL GetInformation(Ref<R> h, BY_HANDLE_FILE_INFORMATION& info) {
  return ::GetFileInformationByHandle(h.template For<FILE_READ_ATTRIBUTES>(), &info);
}

// The owner, the group or the access list: READ_CONTROL.
template <ACCESS_MASK R>
  requires HasAll<R, READ_CONTROL>
DWORD GetSecurity(Ref<R> h, SECURITY_INFORMATION what, PSID* owner, PACL* dacl, PSECURITY_DESCRIPTOR* sd) {
  return ::GetSecurityInfo(h.template For<READ_CONTROL>(), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr, sd);
}

// A new access list: WRITE_DAC.
template <ACCESS_MASK R>
  requires HasAll<R, WRITE_DAC>
BOOL SetAccessList(Ref<R> h, PSECURITY_DESCRIPTOR sd) {
  return ::SetKernelObjectSecurity(h.template For<WRITE_DAC>(),
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
}

// A rename (FileRenameInformation and its Ex class) or a removal
// (FileDispositionInformation and its Ex class): DELETE.
template <ACCESS_MASK R>
  requires HasAll<R, DELETE>
NTSTATUS SetNameInformation(Ref<R> h, void* info, ULONG size, FILE_INFORMATION_CLASS cls) {
  IO_STATUS_BLOCK io{};
  return ::NtSetInformationFile(h.template For<DELETE>(), &io, info, size, cls);
}
template <ACCESS_MASK R>
  requires HasAll<R, DELETE>
BOOL SetDisposition(Ref<R> h, bool remove) {
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = remove ? TRUE : FALSE;
  return ::SetFileInformationByHandle(h.template For<DELETE>(), FileDispositionInfo, &gone, sizeof gone);
}

// A hard link to the file (FileLinkInformation): no right of the file's
// handle is named for it; the folder's own list decides.
template <ACCESS_MASK R>
NTSTATUS SetLinkInformation(Ref<R> h, void* info, ULONG size) {
  IO_STATUS_BLOCK io{};
  return ::NtSetInformationFile(h.Root(), &io, info, size, static_cast<FILE_INFORMATION_CLASS>(11));
}

// The file's end moved (FileEndOfFileInformation): FILE_WRITE_DATA.
template <ACCESS_MASK R>
  requires HasAll<R, FILE_WRITE_DATA>
BOOL SetEnd(Ref<R> h, LONGLONG size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  return ::SetFileInformationByHandle(h.template For<FILE_WRITE_DATA>(), FileEndOfFileInfo, &end, sizeof end);
}

// ReadFile: FILE_READ_DATA.
template <ACCESS_MASK R>
  requires HasAll<R, FILE_READ_DATA>
BOOL Read(Ref<R> h, void* buf, DWORD n, DWORD* done, OVERLAPPED* ov) {
  return ::ReadFile(h.template For<FILE_READ_DATA>(), buf, n, done, ov);
}

// WriteFile: FILE_WRITE_DATA, or FILE_APPEND_DATA for a write at the end.
template <ACCESS_MASK R>
  requires HasAny<R, FILE_WRITE_DATA | FILE_APPEND_DATA>
BOOL Write(Ref<R> h, const void* buf, DWORD n, DWORD* done, OVERLAPPED* ov) {
  return ::WriteFile(h.template ForAny<FILE_WRITE_DATA | FILE_APPEND_DATA>(), buf, n, done, ov);
}

// FlushFileBuffers: FILE_WRITE_DATA or FILE_APPEND_DATA.
template <ACCESS_MASK R>
  requires HasAny<R, FILE_WRITE_DATA | FILE_APPEND_DATA>
BOOL Flush(Ref<R> h) {
  return ::FlushFileBuffers(h.template ForAny<FILE_WRITE_DATA | FILE_APPEND_DATA>());
}

// A folder's entries (GetFileInformationByHandleEx's directory classes,
// NtQueryDirectoryFile below it): FILE_LIST_DIRECTORY.
template <ACCESS_MASK R>
  requires HasAll<R, FILE_LIST_DIRECTORY>
BOOL ListFolder(Ref<R> h, FILE_INFO_BY_HANDLE_CLASS cls, void* buf, DWORD size) {
  return ::GetFileInformationByHandleEx(h.template For<FILE_LIST_DIRECTORY>(), cls, buf, size);
}

// The right a device control code needs, for a code chosen at run time.
constexpr ACCESS_MASK ControlRights(DWORD code) {
  return (((code >> 14) & 1) ? FILE_READ_DATA : 0) | (((code >> 14) & 2) ? FILE_WRITE_DATA : 0);
}

}  // namespace kelvo::common::fs::win32
