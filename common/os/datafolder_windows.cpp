#define NOMINMAX
#include <windows.h>
#include <winternl.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/fs/fs.h"
#include "common/fs/ntopen_windows.h"
#include "common/fs/rights_windows.h"
#include "common/fs/utf16.h"
#include "common/fs/win32_windows.h"
#include "common/os/datafile.h"
#include "common/os/datafolder.h"
#include "common/os/datafolder_sys.h"
#include "common/os/security_windows.h"
#include "common/os/wide_windows.h"

namespace kelvo::common::os {

namespace detail {

void CloseNative(OwnedHandle::Native h) { ::CloseHandle(reinterpret_cast<HANDLE>(h)); }

}  // namespace detail

// Its own namespace: the unity build puts the other files of this package
// beside it.
namespace dfw {
namespace {

namespace w32 = fs::win32;

// Each handle opened here carries the rights it was opened with in its
// type, and each call on it states the right it needs (rights_windows.h).
template <ACCESS_MASK Rights>
using handle = w32::Handle<Rights>;

HANDLE native(const OwnedHandle& h) { return reinterpret_cast<HANDLE>(h.Get()); }
OwnedHandle owned(HANDLE h) {
  return OwnedHandle(h == INVALID_HANDLE_VALUE ? OwnedHandle::kNone : reinterpret_cast<OwnedHandle::Native>(h));
}
// The handle as the portable code keeps it: its rights leave its type, and
// a call on it there checks them at run time (w32::Checked).
template <ACCESS_MASK Rights>
OwnedHandle owned(handle<Rights>&& h) {
  return owned(h.Release());
}

// The statuses told apart here (ntstatus.h clashes with windows.h).
constexpr NTSTATUS kNameCollision = fs::win32::kStatusNameCollision;
constexpr NTSTATUS kAccessDenied = fs::win32::kStatusAccessDenied;
constexpr NTSTATUS kSharingViolation = static_cast<NTSTATUS>(0xC0000043L);
constexpr NTSTATUS kFileLockConflict = static_cast<NTSTATUS>(0xC0000054L);
constexpr NTSTATUS kLockNotGranted = static_cast<NTSTATUS>(0xC0000055L);
constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056L);
constexpr NTSTATUS kOplockNotGranted = static_cast<NTSTATUS>(0xC00000E2L);
constexpr NTSTATUS kUserMappedFile = static_cast<NTSTATUS>(0xC0000243L);
constexpr NTSTATUS kStoppedOnSymlink = static_cast<NTSTATUS>(0x8000002DL);
constexpr NTSTATUS kReparseTagNotHandled = static_cast<NTSTATUS>(0xC0000279L);
constexpr NTSTATUS kNameInvalid = fs::win32::kStatusNameInvalid;
// What a system answers for an information class it does not have.
constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002L);
constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003L);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);
constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BBL);
// A success: the open started another open's lock break and did not wait.
constexpr NTSTATUS kOplockBreakInProgress = static_cast<NTSTATUS>(0x00000108L);
// Its Win32 error (winerror.h of mingw-w64 lacks it).
constexpr DWORD kErrorOplockBreakInProgress = 742;

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A reparse point at the name is opened itself, never followed; a folder
// opens too (backup intent), to be judged no file.
constexpr ULONG kItemOptions = FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT;
// What the judgement of an item reads: its security and its attributes.
// No sharing mode refuses an open that asks for nothing else (sharing
// governs reading, writing and deleting the data), so a reader's handle
// that shares nothing leaves the judgement as it is.
constexpr ACCESS_MASK kJudgeAccess = READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Every open here goes through NtCreateFile with FILE_COMPLETE_IF_OPLOCKED
// (fs::win32::NtOpen): a reader of another account (the tray's user reads
// the certificate and the CAs) may hold an opportunistic lock and never
// acknowledge its break, and no open of the service's waits for that. The
// other way, an open that cannot break the lock (FILE_OPEN_REQUIRING_OPLOCK),
// fails on every file a reader merely caches and holds the service to
// requesting a lock of its own after each open. The bytes are then read with
// a bound (readBounded): a read waits for a break still in progress. name is
// a path when root is null, else a name in the folder open as root (empty:
// the object open as root itself, opened again).
// The handle's rights are those of its type.
template <ACCESS_MASK Rights>
NTSTATUS ntOpen(handle<Rights>& out, HANDLE root, const std::wstring& name, ULONG disposition, ULONG options,
                ULONG share = kShareAll, PSECURITY_DESCRIPTOR sd = nullptr) {
  return w32::NtOpenAs(out, root, name, disposition, options, share, sd);
}

// A copy of the process's token with the backup and the restore privilege
// enabled, made once; null when the process cannot enable both (a local
// user's program: the tray), whose opens stay what the items' lists allow.
HANDLE backupToken() {
  static const HANDLE token = []() -> HANDLE {
    HANDLE process = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process)) return nullptr;
    HANDLE dup = nullptr;
    const BOOL copied = ::DuplicateTokenEx(process, TOKEN_IMPERSONATE | TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, nullptr,
                                           SecurityImpersonation, TokenImpersonation, &dup);
    ::CloseHandle(process);
    if (!copied) return nullptr;
    std::vector<std::uint64_t> buf((sizeof(TOKEN_PRIVILEGES) + sizeof(LUID_AND_ATTRIBUTES) + 7) / 8);
    auto* tp = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
    tp->PrivilegeCount = 2;
    bool enabled = ::LookupPrivilegeValueW(nullptr, L"SeBackupPrivilege", &tp->Privileges[0].Luid) &&
                   ::LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &tp->Privileges[1].Luid);
    if (enabled) {
      tp->Privileges[0].Attributes = tp->Privileges[1].Attributes = SE_PRIVILEGE_ENABLED;
      // Success with ERROR_NOT_ALL_ASSIGNED: the token lacks one of them.
      enabled = ::AdjustTokenPrivileges(dup, FALSE, tp, 0, nullptr, nullptr) && ::GetLastError() == ERROR_SUCCESS;
    }
    if (!enabled) {
      ::CloseHandle(dup);
      return nullptr;
    }
    return dup;
  }();
  return token;
}

// The backup and the restore privilege in force on this thread alone, for
// the opens that judge and set aside an item in the vendor and the data
// folder: with them and backup intent (kItemOptions) no access list refuses
// those opens, so a folder a user made and gave only themselves rights on
// is judged and set aside as any other, where its own list would refuse
// the service. Only this thread acts with them (it impersonates the copy
// of the process's token that backupToken made), and only for the open:
// every other open of the process, on every other thread, keeps what its
// lists give, and no process-wide switch has to be serialised. A thread
// that already acts for another account is left as it is.
class backupPrivileges {
 public:
  backupPrivileges() {
    const HANDLE token = backupToken();
    if (token == nullptr) return;
    HANDLE current = nullptr;
    if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &current)) {
      ::CloseHandle(current);
      return;
    }
    active_ = ::SetThreadToken(nullptr, token) != FALSE;
  }
  ~backupPrivileges() {
    if (active_) ::RevertToSelf();
  }
  backupPrivileges(const backupPrivileges&) = delete;
  backupPrivileges& operator=(const backupPrivileges&) = delete;
  // Whether the privileges are in force: an open they cannot pass is then
  // refused by no list of the item's.
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// A judging open refused with the privileges in force: no list refuses
// such an open of an item of the service's, so the item is not its
// (something of another account's, or of no account the service knows).
bool refusedDespitePrivileges(NTSTATUS st, const backupPrivileges& privileges) {
  return st == kAccessDenied && privileges.active();
}

// The Win32 error of st, as CreateFileW gives it.
DWORD win32Of(NTSTATUS st) { return st == kNameCollision ? ERROR_FILE_EXISTS : ::RtlNtStatusToDosError(st); }
errs::Err ntError(NTSTATUS st, const std::string& op) { return fs::win32::Error(win32Of(st), op); }

// An open refused for what another open holds: its sharing mode, a
// byte-range lock, an opportunistic lock, a mapping, a pending delete.
bool heldOff(NTSTATUS st) {
  return st == kSharingViolation || st == kFileLockConflict || st == kLockNotGranted || st == kOplockNotGranted ||
         st == kUserMappedFile || st == kDeletePending;
}
// The same for what a Win32 call returned, and a lock's break that an open
// started (a rename through that open would wait for it).
bool heldOffWin32(DWORD e) {
  return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_OPLOCK_NOT_GRANTED ||
         e == ERROR_USER_MAPPED_FILE || e == ERROR_DELETE_PENDING || e == kErrorOplockBreakInProgress;
}

errs::Err itemError(NTSTATUS st, const std::string& path) {
  if (st == kStoppedOnSymlink || st == kReparseTagNotHandled) return detail::Refused("not a plain file", path);
  return ntError(st, "open " + path);
}

errs::Err inUse(const std::string& path) {
  return detail::InUse("file is in use by another open (a sharing mode, a lock or an opportunistic lock)", path);
}

// The protected descriptors the service's folders are made with, and set
// to: full control for SYSTEM and the Administrators, passed on to all
// they hold; local users enter the vendor and the data folder (to reach
// the certificate) without listing them, nothing passed on (0711 here),
// or list and read a folder every account reads, passed on (0755).
const wchar_t* folderSDDL(std::uint32_t mode) {
  if (mode & 04) return L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
  if (mode & 01) return L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a0;;;BU)";
  return L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}
// A file's: the service's account's alone, or read by local users too
// (the certificate the tray reads).
const wchar_t* fileSDDL(std::uint32_t perm) {
  if (perm & 04) return L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";
  return L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
}

struct descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~descriptor() {
    if (sd) ::LocalFree(sd);
  }
};

errs::Status parse(const wchar_t* sddl, descriptor& out) {
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &out.sd, nullptr)) {
    return std::unexpected(fs::win32::LastError("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  }
  return {};
}

// Sets the access list of sddl on the object open as h (reopened with
// WRITE_DAC), with nothing inherited from its folder. Nothing below a
// folder is visited: the items of the service's are narrowed one by one,
// through their own handles, and a tree another account made is never in
// a folder of the service's.
errs::Status setList(HANDLE h, const wchar_t* sddl, const std::string& path) {
  descriptor d;
  if (auto st = parse(sddl, d); !st) return st;
  handle<WRITE_DAC | READ_CONTROL> w;
  const NTSTATUS st = ntOpen(w, h, L"", FILE_OPEN, kItemOptions);
  if (!NT_SUCCESS(st)) return std::unexpected(ntError(st, "reopen " + path));
  if (!w32::SetAccessList(w, d.sd)) {
    return std::unexpected(fs::win32::LastError("set access list " + path));
  }
  return {};
}

// SYSTEM or the Administrators. The wine probe (tools/datafolder-probe,
// built with KELVO_WINE_PROBE) counts its own user too: wine gives every
// file the user it runs as for owner, whoever made it, and keeps no other
// owner, so no file there could pass as the service's otherwise.
bool serviceAccount(PSID sid) {
#ifdef KELVO_WINE_PROBE
  static const std::vector<BYTE> self = [] {
    std::vector<BYTE> out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD n = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    std::vector<BYTE> buf(n);
    if (n && ::GetTokenInformation(token, TokenUser, buf.data(), n, &n)) {
      PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
      out.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + ::GetLengthSid(user));
    }
    ::CloseHandle(token);
    return out;
  }();
  if (sid != nullptr && !self.empty() && ::EqualSid(sid, const_cast<BYTE*>(self.data()))) return true;
#endif
  return IsServiceAccount(sid);
}

// Why another account than the service's could have changed what is open
// as h, by its owner and access list: "<what> is owned by another
// account", "<what> may be written by another account"; null when no other
// account could.
template <ACCESS_MASK Rights>
errs::Err judgeSecurity(w32::Ref<Rights> h, const std::string& path, std::string_view what) {
  constexpr ACCESS_MASK writeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                      FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = w32::GetSecurity(h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, &dacl, &sd);
  if (rc != ERROR_SUCCESS) return fs::win32::Error(rc, "GetSecurityInfo " + path);
  std::unique_ptr<void, decltype(&::LocalFree)> keep(sd, &::LocalFree);
  if (!serviceAccount(owner)) {
    return errs::NewCode(kUntrustedCode, std::string(what) + " is owned by another account", "path", path);
  }
  bool writable = dacl == nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount && !writable; ++i) {
    LPVOID ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    writable = (allowed->Mask & writeRights) && !serviceAccount(reinterpret_cast<PSID>(&allowed->SidStart));
  }
  if (writable) {
    return errs::NewCode(kUntrustedCode, std::string(what) + " may be written by another account", "path", path);
  }
  return nullptr;
}

// The folder at path, opened itself (a reparse point is opened, never
// followed) for its judgement, every sharing allowed: no other open refuses
// it, and with the backup privileges no list of its own does. One that
// refuses it all the same is not the service's (a refusal). A folder of the
// service's is then held by holdFolder.
errs::Result<handle<kJudgeAccess>> openFolder(const std::string& path) {
  handle<kJudgeAccess> h;
  backupPrivileges privileges;
  const NTSTATUS st = ntOpen(h, nullptr, Wide(path), FILE_OPEN, kItemOptions);
  if (refusedDespitePrivileges(st, privileges)) {
    return std::unexpected(detail::Refused("folder refuses the service's account", path));
  }
  if (!NT_SUCCESS(st)) return std::unexpected(ntError(st, "open " + path));
  return h;
}

// The folder judged as h, held without letting anyone rename or delete it:
// while the service holds it, the paths through it name what the service
// judged. Listing it needs another handle (Names), so that local users,
// who may only enter the vendor and the data folder, can open them too.
// Only the service's own account could hold a folder of the service's
// open for deleting, which refuses this open; it is tried again for about
// a second.
errs::Result<handle<kJudgeAccess>> holdFolder(const handle<kJudgeAccess>& judged, const std::string& path) {
  for (int tries = 1;; ++tries) {
    handle<kJudgeAccess> h;
    const NTSTATUS st = ntOpen(h, judged.Root(), L"", FILE_OPEN,
                               FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                               FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (NT_SUCCESS(st)) return h;
    if (!heldOff(st) || tries >= detail::kHeldTries) {
      return std::unexpected(errs::WrapMessage("folder is held open by another program", ntError(st, "open " + path),
                                               "path", path));
    }
    ::Sleep(detail::kHeldPauseMs);
  }
}

template <ACCESS_MASK Rights>
errs::Err judgeFolder(w32::Ref<Rights> h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!w32::GetInformation(h, info)) return fs::win32::LastError("stat " + path);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return detail::Refused("not a folder", path);
  }
  return judgeSecurity(h, path, "folder");
}

// A plain file of the service's, with no other name.
template <ACCESS_MASK Rights>
errs::Err judgeFile(w32::Ref<Rights> h, const std::string& path) {
  // The type of the file needs no right of the handle.
  if (::GetFileType(h.Root()) != FILE_TYPE_DISK) return detail::Refused("not a plain file", path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!w32::GetInformation(h, info)) return fs::win32::LastError("stat " + path);
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    return detail::Refused("not a plain file", path);
  }
  if (errs::Err bad = judgeSecurity(h, path, "file")) return bad;
  if (info.nNumberOfLinks != 1) {
    return errs::NewCode(kUntrustedCode, "file has other links", "path", path, "links",
                         static_cast<std::int64_t>(info.nNumberOfLinks));
  }
  return nullptr;
}

// The item name in the folder open as root, judged on a handle that no
// sharing mode refuses (kJudgeAccess, every sharing allowed) and, with the
// backup privileges, no list of the item's own: not the service's is a
// refusal, whatever holds it, and so is an item that refuses the open all
// the same. Only a pending delete refuses this open; that is tried again for
// about a second, then in use.
errs::Result<handle<kJudgeAccess>> judgedItem(HANDLE root, const std::wstring& name, const std::string& path) {
  for (int tries = 1;; ++tries) {
    handle<kJudgeAccess> h;
    NTSTATUS st = 0;
    {
      backupPrivileges privileges;
      st = ntOpen(h, root, name, FILE_OPEN, kItemOptions);
      if (refusedDespitePrivileges(st, privileges)) {
        return std::unexpected(detail::Refused("file refuses the service's account", path));
      }
    }
    if (NT_SUCCESS(st)) {
      if (errs::Err bad = judgeFile(h, path)) return std::unexpected(bad);
      return h;
    }
    if (!heldOff(st)) return std::unexpected(itemError(st, path));
    if (tries >= detail::kHeldTries) return std::unexpected(inUse(path));
    ::Sleep(detail::kHeldPauseMs);
  }
}

// The file judged as judged, opened again (the same file, whatever now
// lies at its name) with the rights Access; what another open holds is
// tried again for about a second, then in use: a file of the service's is
// never set aside for it.
template <ACCESS_MASK Access>
errs::Result<handle<Access>> reopen(const handle<kJudgeAccess>& judged, ULONG options, const std::string& path) {
  for (int tries = 1;; ++tries) {
    handle<Access> h;
    const NTSTATUS st = ntOpen(h, judged.Root(), L"", FILE_OPEN, options | FILE_NON_DIRECTORY_FILE);
    if (NT_SUCCESS(st)) return h;
    if (!heldOff(st)) return std::unexpected(itemError(st, path));
    if (tries >= detail::kHeldTries) return std::unexpected(inUse(path));
    ::Sleep(detail::kHeldPauseMs);
  }
}

// The whole content of the file open for asynchronous reading as h, each
// read waiting at most kHeldReadMs: a read waits for an opportunistic
// lock's break that the open started (FILE_COMPLETE_IF_OPLOCKED) until the
// lock's holder acknowledges it, which another account's program need
// never do. A read that outlasts the bound is cancelled, and the file is in
// use.
template <ACCESS_MASK Rights>
errs::Result<std::string> readBounded(w32::Ref<Rights> h, const std::string& path) {
  OwnedHandle event = owned(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.Valid() || event.Get() == 0) return std::unexpected(fs::win32::LastError("CreateEvent"));
  std::string data;
  char buf[16384];
  for (std::uint64_t at = 0;;) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    ov.hEvent = native(event);
    DWORD n = 0;
    if (!w32::Read(h, buf, sizeof buf, nullptr, &ov)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      if (e != ERROR_IO_PENDING) return std::unexpected(fs::win32::Error(e, "read " + path));
      if (::WaitForSingleObject(native(event), detail::kHeldReadMs) != WAIT_OBJECT_0) {
        ::CancelIoEx(h.Root(), &ov);
        // The buffer is the read's until it ends.
        ::GetOverlappedResult(h.Root(), &ov, &n, TRUE);
        return std::unexpected(inUse(path));
      }
    }
    if (!::GetOverlappedResult(h.Root(), &ov, &n, FALSE)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      return std::unexpected(fs::win32::Error(e, "read " + path));
    }
    if (n == 0) break;
    data.append(buf, n);
    at += n;
  }
  return data;
}

// FILE_RENAME_INFORMATION as the Ex class takes it: a flags word where the
// older class has its ReplaceIfExists byte, the rest alike.
struct renameInformation {
  ULONG flags;
  HANDLE root;
  ULONG length;
  WCHAR name[1];
};
static_assert(offsetof(renameInformation, root) == offsetof(FILE_RENAME_INFORMATION, RootDirectory));
static_assert(offsetof(renameInformation, name) == offsetof(FILE_RENAME_INFORMATION, FileName));
constexpr auto kFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr ULONG kRenameReplaceIfExists = 0x1;
constexpr ULONG kRenamePosixSemantics = 0x2;
constexpr auto kFileDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);
constexpr auto kFileDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;

// A system without the Ex classes (older than Windows 10 1709, or another
// file system) refuses them with one of these.
bool classRefused(NTSTATUS st) {
  return st == kInvalidInfoClass || st == kNotSupported || st == kInvalidParameter || st == kNotImplemented;
}

// Renames the item open (with DELETE) as h to to: a name in the folder open
// as folder, or an NT path when folder is null. With replace, a file at to
// goes, also while other handles hold it, where the system can: with POSIX
// semantics the name is taken from it at once and its holders keep the
// file they opened, as a rename does here; the older class, which the
// system falls back to, refuses a target any handle holds.
template <ACCESS_MASK Rights>
NTSTATUS renameTo(w32::Ref<Rights> h, HANDLE folder, std::wstring_view to, bool replace) {
  const size_t bytes = to.size() * sizeof(WCHAR);
  std::vector<std::uint64_t> buf((offsetof(renameInformation, name) + bytes + sizeof(WCHAR) + 7) / 8);
  auto* info = reinterpret_cast<renameInformation*>(buf.data());
  info->root = folder;
  info->length = static_cast<ULONG>(bytes);
  std::memcpy(info->name, to.data(), bytes);
  const auto size = static_cast<ULONG>(buf.size() * 8);
  if (replace) {
    info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    const NTSTATUS st = w32::SetNameInformation(h, info, size, kFileRenameInformationEx);
    if (!classRefused(st)) return st;
  }
  // ReplaceIfExists, the first byte.
  info->flags = replace ? 1 : 0;
  return w32::SetNameInformation(h, info, size, FileRenameInformation);
}

// Removes the file open (with DELETE) as h: with POSIX semantics its name
// goes at once, also while other handles that share deleting hold it;
// where the system lacks them, when the last handle closes.
template <ACCESS_MASK Rights>
NTSTATUS removeOpen(w32::Ref<Rights> h) {
  ULONG flags = kDispositionDelete | kDispositionPosixSemantics;
  const NTSTATUS st = w32::SetNameInformation(h, &flags, sizeof flags, kFileDispositionInformationEx);
  if (!classRefused(st)) return st;
  BOOLEAN gone = TRUE;
  return w32::SetNameInformation(h, &gone, sizeof gone, kFileDispositionInformation);
}

// The Win32 error of a rename's or a removal's st, as MoveFileExW and
// DeleteFileW give it (an existing target: ERROR_ALREADY_EXISTS).
errs::Err moveError(NTSTATUS st, const std::string& op) { return fs::win32::Error(::RtlNtStatusToDosError(st), op); }

// Renames what lies at name in folder to a fresh name beside it, never
// replacing anything (a name another account made beforehand stays its).
// The item is opened for the rename as any open here (ntOpen): no
// opportunistic lock of its holds the service's open. An open of it that
// shares no deleting refuses the rename (a sharing violation), as does,
// for a folder, an open of anything in it (access denied). An open that
// started the break of another open's handle-caching lock (a user's program
// caching the folder it shows) is held too: the rename would wait for that
// break's acknowledgement, which the lock's holder need never give, so it
// is not tried, and the caller tries again (the break may have ended) or
// reports the item held.
errs::Result<std::string> setAsideFresh(const std::string& folder, std::string_view name) {
  const std::string from = detail::JoinPath(folder, name);
  handle<DELETE> h;
  NTSTATUS st = 0;
  {
    // Whatever the item's own list says (backupPrivileges).
    backupPrivileges privileges;
    st = ntOpen(h, nullptr, Wide(from), FILE_OPEN, kItemOptions);
  }
  if (st == kOplockBreakInProgress) {
    return std::unexpected(fs::win32::Error(kErrorOplockBreakInProgress, "set aside " + from));
  }
  if (!NT_SUCCESS(st)) return std::unexpected(ntError(st, "set aside " + from));
  for (int i = 0; i < detail::kMakeTries; ++i) {
    const std::string fresh = std::string(name) + detail::FreshSuffix();
    UNICODE_STRING to{};
    if (!::RtlDosPathNameToNtPathName_U(Wide(detail::JoinPath(folder, fresh)).c_str(), &to, nullptr, nullptr)) {
      return std::unexpected(ntError(kNameInvalid, "set aside " + from));
    }
    st = renameTo(h, nullptr, std::wstring_view(to.Buffer, to.Length / sizeof(WCHAR)), false);
    ::RtlFreeUnicodeString(&to);
    if (NT_SUCCESS(st)) return fresh;
    if (st != kNameCollision) return std::unexpected(ntError(st, "set aside " + from));
  }
  return std::unexpected(fs::win32::Error(ERROR_ALREADY_EXISTS, "set aside " + from));
}

// Why the set-aside of a folder failed, when another open may end it: an
// open of another program's that shares no deleting, or a lock of one
// whose break the rename would wait for, holds the folder (held), or the
// system denies the rename, as it does while anything in the
// folder is open (denied).
enum class setAsideBlock { none, held, denied };
setAsideBlock folderBlocked(const errs::Err& err) {
  auto se = errs::As<errs::SysError>(err);
  if (!se) return setAsideBlock::none;
  if (heldOffWin32(static_cast<DWORD>(se->code()))) return setAsideBlock::held;
  if (se->code() == ERROR_ACCESS_DENIED) return setAsideBlock::denied;
  return setAsideBlock::none;
}

// The folder name in folderPath (held open by the caller), made with the
// protected descriptor of mode from its creation when missing; one that is
// not the service's is set aside whole when mayTake, else refused. A
// folder of the service's gets the descriptor of mode (its own list only).
// A folder whose judging open is refused, even with the backup privileges,
// is not the service's either. A folder to set aside that another open
// holds (a command prompt whose current folder it is, a program that
// caches it under an opportunistic lock) is tried again for
// about three seconds, then reported plainly, by what stopped it: the start
// and the install step fail on it, and the next start tries again.
errs::Result<OwnedHandle> makeFolder(const std::string& folderPath, const std::string& name, std::uint32_t mode,
                                     SetAsides* setAside, bool mayTake) {
  const std::string path = detail::JoinPath(folderPath, name);
  for (int i = 0, held = 0; i < detail::kMakeTries;) {
    errs::Err reason;
    {
      auto h = openFolder(path);
      if (h) {
        reason = judgeFolder(*h, path);
        if (!reason) {
          auto kept = holdFolder(*h, path);
          if (!kept) return std::unexpected(kept.error());
          if (auto st = setList(kept->Root(), folderSDDL(mode), path); !st) return std::unexpected(st.error());
          return owned(std::move(*kept));
        }
        if (!errs::HasCode(reason, kUntrustedCode)) return std::unexpected(reason);
      } else if (IsUntrusted(h.error())) {
        reason = h.error();
      } else if (fs::IsNotExist(h.error())) {
        ++i;
        descriptor d;
        if (auto st = parse(folderSDDL(mode), d); !st) return std::unexpected(st.error());
        handle<FILE_READ_ATTRIBUTES> made;
        const NTSTATUS st = ntOpen(made, nullptr, Wide(path), FILE_CREATE,
                                   FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                                   kShareAll, d.sd);
        if (NT_SUCCESS(st) || st == kNameCollision) continue;
        return std::unexpected(ntError(st, "mkdir " + path));
      } else {
        return std::unexpected(h.error());
      }
    }
    if (!mayTake) return std::unexpected(reason);
    auto fresh = setAsideFresh(folderPath, name);
    if (!fresh) {
      if (fs::IsNotExist(fresh.error())) {
        ++i;
        continue;
      }
      if (const setAsideBlock block = folderBlocked(fresh.error()); block != setAsideBlock::none) {
        if (++held < detail::kHeldFolderTries) {
          ::Sleep(detail::kHeldPauseMs);
          continue;
        }
        return std::unexpected(errs::WrapMessage(
            block == setAsideBlock::held
                ? "folder that another account made is held open by another program, it cannot be set aside"
                : "folder that another account made cannot be set aside, the system denies its rename",
            fresh.error(), "path", path, "reason", reason->Text()));
      }
      return std::unexpected(fresh.error());
    }
    ++i;
    if (setAside) setAside->push_back({path, detail::JoinPath(folderPath, *fresh), reason});
  }
  return std::unexpected(
      errs::New("another account keeps making the folder's name", "path", path, "tries",
                static_cast<std::int64_t>(detail::kMakeTries)));
}

// Renames from to to in the folder open as folder, through a handle of from
// (the item itself, a link never followed) opened for the rename alone, so
// that it waits for no opportunistic lock; with replace a file at to is
// replaced (renameTo). The handle writes through: the rename is on the disk
// when this returns, which a flush of the folder would give elsewhere.
errs::Status renameIn(HANDLE folder, std::string_view from, std::string_view to, bool replace,
                      const std::string& path) {
  handle<DELETE> h;
  NTSTATUS st =
      ntOpen(h, folder, Wide(from), FILE_OPEN,
             FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH);
  if (NT_SUCCESS(st)) st = renameTo(h, folder, Wide(to), replace);
  if (!NT_SUCCESS(st)) return std::unexpected(moveError(st, "rename " + path));
  return {};
}

errs::Result<OwnedHandle> openJudgedFolder(const std::string& path) {
  auto h = openFolder(path);
  if (!h) return std::unexpected(h.error());
  if (errs::Err bad = judgeFolder(*h, path)) return std::unexpected(bad);
  auto held = holdFolder(*h, path);
  if (!held) return std::unexpected(held.error());
  return owned(std::move(*held));
}

// The file name in the folder open as root, opened with the rights Access,
// sharing nothing: no other open holds it while this handle lives, and so
// no other open's lock can (a lock lives on its holder's handle). A file
// another open holds, or whose lock's break this open started, is in use at
// once.
template <ACCESS_MASK Access>
errs::Result<handle<Access>> openUnheld(HANDLE root, std::string_view name, const std::string& path,
                                        ULONG disposition, PSECURITY_DESCRIPTOR sd = nullptr) {
  handle<Access> h;
  const NTSTATUS st =
      ntOpen(h, root, Wide(name), disposition, kItemOptions | FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH, 0, sd);
  if (st == kOplockBreakInProgress || heldOff(st)) return std::unexpected(inUse(path));
  if (!NT_SUCCESS(st)) return std::unexpected(itemError(st, path));
  return h;
}

}  // namespace
}  // namespace dfw

namespace detail {

errs::Result<OwnedHandle> OpenAsIs(const std::string& path) {
  // Nothing is judged here: what another open holds is in use, never a
  // refusal. Opened for asynchronous reading: ReadAll bounds each read.
  for (int tries = 1;; ++tries) {
    dfw::handle<GENERIC_READ> h;
    const NTSTATUS st = dfw::ntOpen(h, nullptr, Wide(path), FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    if (NT_SUCCESS(st)) return dfw::owned(std::move(h));
    if (!dfw::heldOff(st)) return std::unexpected(dfw::ntError(st, "open " + path));
    if (tries >= kHeldTries) return std::unexpected(dfw::inUse(path));
    ::Sleep(kHeldPauseMs);
  }
}

// The handles read whole here (OpenAsIs's) are asynchronous: another
// account may read the file and hold an opportunistic lock whose break the
// open started, and a read would wait for it without a bound.
errs::Result<std::string> ReadAll(const OwnedHandle& h, const std::string& path) {
  auto checked = dfw::w32::Checked<FILE_READ_DATA>(dfw::native(h), "read " + path);
  if (!checked) return std::unexpected(checked.error());
  return dfw::readBounded(*checked, path);
}

}  // namespace detail

errs::Result<Folder> Folder::MakeServiceIn(const std::string& vendor, const std::string& path, SetAsides* setAside) {
  if (!detail::Within(vendor, path)) {
    // An administrator's explicit folder: made with its parents when
    // missing, judged, never taken.
    const auto [parent, name] = FolderAndName(path);
    if (auto st = fs::NewFS()->MkdirAll(parent, 0755); !st) return std::unexpected(st.error());
    auto h = dfw::makeFolder(parent, name, kServiceFolderMode, nullptr, false);
    if (!h) return std::unexpected(h.error());
    return Folder(path, std::move(*h));
  }
  // ProgramData is the system's; each folder below it is held open while
  // the next is made, so that no one can rename it meanwhile.
  const auto [programData, vendorName] = FolderAndName(vendor);
  auto cur = dfw::makeFolder(programData, vendorName, kServiceFolderMode, setAside, true);
  std::string at = vendor;
  for (const std::string& part : detail::Below(vendor, path)) {
    if (!cur) break;
    auto next = dfw::makeFolder(at, part, kServiceFolderMode, setAside, true);
    at = detail::JoinPath(at, part);
    cur = std::move(next);
  }
  if (!cur) return std::unexpected(cur.error());
  return Folder(path, std::move(*cur));
}

errs::Result<Folder> Folder::OpenServiceIn(const std::string& vendor, const std::string& path) {
  if (!detail::Within(vendor, path)) {
    auto h = dfw::openJudgedFolder(path);
    if (!h) return std::unexpected(h.error());
    return Folder(path, std::move(*h));
  }
  auto cur = dfw::openJudgedFolder(vendor);
  std::string at = vendor;
  for (const std::string& part : detail::Below(vendor, path)) {
    if (!cur) break;
    at = detail::JoinPath(at, part);
    auto next = dfw::openJudgedFolder(at);
    cur = std::move(next);
  }
  if (!cur) return std::unexpected(cur.error());
  return Folder(path, std::move(*cur));
}

errs::Result<Folder> Folder::OpenAsIs(const std::string& path) {
  dfw::handle<dfw::kJudgeAccess> h;
  const NTSTATUS st = dfw::ntOpen(h, nullptr, Wide(path), FILE_OPEN,
                                  FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!NT_SUCCESS(st)) return std::unexpected(dfw::ntError(st, "open " + path));
  return Folder(path, dfw::owned(std::move(h)));
}

errs::Result<Folder> Folder::Sub(std::string_view name, bool make, std::uint32_t mode, SetAsides* setAside) const {
  if (errs::Err bad = detail::ValidName(name)) return std::unexpected(bad);
  if (make) {
    auto h = dfw::makeFolder(path_, std::string(name), mode, setAside, true);
    if (!h) return std::unexpected(h.error());
    return Folder(PathOf(name), std::move(*h));
  }
  // With backup semantics a file opens too, and is judged no folder.
  auto h = dfw::openJudgedFolder(PathOf(name));
  if (!h) return std::unexpected(h.error());
  return Folder(PathOf(name), std::move(*h));
}

errs::Result<std::vector<std::string>> Folder::Names() const {
  dfw::handle<FILE_LIST_DIRECTORY> list;
  const NTSTATUS st = dfw::ntOpen(list, dfw::native(h_), L"", FILE_OPEN,
                                  FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!NT_SUCCESS(st)) return std::unexpected(dfw::ntError(st, "open " + path_));
  std::vector<std::string> names;
  alignas(8) char buf[64 * 1024];
  for (FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;; cls = FileFullDirectoryInfo) {
    if (!dfw::w32::ListFolder(list, cls, buf, sizeof buf)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_NO_MORE_FILES) break;
      return std::unexpected(fs::win32::Error(e, "read folder " + path_));
    }
    for (auto* e = reinterpret_cast<FILE_FULL_DIR_INFO*>(buf);;
         e = reinterpret_cast<FILE_FULL_DIR_INFO*>(reinterpret_cast<char*>(e) + e->NextEntryOffset)) {
      std::u16string n(reinterpret_cast<const char16_t*>(e->FileName), e->FileNameLength / sizeof(WCHAR));
      if (n != u"." && n != u"..") names.push_back(fs::FromUTF16Replacing(n));
      if (e->NextEntryOffset == 0) break;
    }
  }
  return names;
}

errs::Result<OwnedHandle> Folder::Open(std::string_view name, ItemOpen how, std::uint32_t perm) const {
  if (errs::Err bad = detail::ValidName(name)) return std::unexpected(bad);
  const std::string path = PathOf(name);
  const std::wstring wide = Wide(name);
  const HANDLE root = dfw::native(h_);
  if (how == ItemOpen::Read) {
    // Judged first, on a handle no sharing mode refuses; then the data of
    // that same file.
    auto judged = dfw::judgedItem(root, wide, path);
    if (!judged) return std::unexpected(judged.error());
    auto h = dfw::reopen<GENERIC_READ | READ_CONTROL>(*judged, FILE_SYNCHRONOUS_IO_NONALERT, path);
    if (!h) return std::unexpected(h.error());
    return dfw::owned(std::move(*h));
  }
  dfw::descriptor d;
  if (auto st = dfw::parse(dfw::fileSDDL(perm), d); !st) return std::unexpected(st.error());
  // The file is judged on the handle that writes it: its attributes and
  // its security are read there, and so the handle has those rights too.
  auto judged = [&](auto& h) -> errs::Result<OwnedHandle> {
    if (errs::Err bad = dfw::judgeFile(h, path)) return std::unexpected(bad);
    return dfw::owned(std::move(h));
  };
  for (int tries = 1;; ++tries) {
    NTSTATUS st = 0;
    if (how == ItemOpen::Append) {
      dfw::handle<FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL> h;
      st = dfw::ntOpen(h, root, wide, FILE_CREATE, dfw::kItemOptions, dfw::kShareAll, d.sd);
      if (st == dfw::kNameCollision) st = dfw::ntOpen(h, root, wide, FILE_OPEN, dfw::kItemOptions);
      if (NT_SUCCESS(st)) return judged(h);
    } else {
      dfw::handle<GENERIC_READ | GENERIC_WRITE | READ_CONTROL> h;
      st = dfw::ntOpen(h, root, wide, FILE_CREATE, dfw::kItemOptions, dfw::kShareAll, d.sd);
      if (NT_SUCCESS(st)) return judged(h);
    }
    if (!dfw::heldOff(st)) return std::unexpected(dfw::itemError(st, path));
    // Held: judged on a handle nothing refuses. Not the service's is a
    // refusal; a file of the service's is tried again, then in use.
    auto held = dfw::judgedItem(root, wide, path);
    if (!held) return std::unexpected(held.error());
    if (tries >= detail::kHeldTries) return std::unexpected(dfw::inUse(path));
    ::Sleep(detail::kHeldPauseMs);
  }
}

// The file is opened again through h for the list's change: that needs no
// right of h.
errs::Status Folder::Narrow(const OwnedHandle& h, std::string_view name, std::uint32_t perm) const {
  return dfw::setList(dfw::native(h), dfw::fileSDDL(perm), PathOf(name));
}

errs::Status Folder::SetRights(const OwnedHandle& h, std::string_view name, std::uint32_t perm) const {
  return dfw::setList(dfw::native(h), dfw::fileSDDL(perm), PathOf(name));
}

errs::Result<std::string> Folder::Read(std::string_view name) const {
  if (errs::Err bad = detail::ValidName(name)) return std::unexpected(bad);
  const std::string path = PathOf(name);
  auto judged = dfw::judgedItem(dfw::native(h_), Wide(name), path);
  if (!judged) return std::unexpected(judged.error());
  detail::AfterJudged(path);
  // Opened for asynchronous reading: each read is bounded (readBounded).
  auto h = dfw::reopen<GENERIC_READ>(*judged, 0, path);
  if (!h) return std::unexpected(h.error());
  return dfw::readBounded<GENERIC_READ>(*h, path);
}

errs::Result<std::string> Folder::SetAsideFresh(std::string_view name) const {
  if (errs::Err bad = detail::ValidName(name)) return std::unexpected(bad);
  return dfw::setAsideFresh(path_, name);
}

errs::Status Folder::Rename(std::string_view from, std::string_view to) const {
  if (errs::Err bad = detail::ValidName(from)) return std::unexpected(bad);
  if (errs::Err bad = detail::ValidName(to)) return std::unexpected(bad);
  return dfw::renameIn(dfw::native(h_), from, to, true, PathOf(from));
}

errs::Status Folder::RenameNew(std::string_view from, std::string_view to) const {
  if (errs::Err bad = detail::ValidName(from)) return std::unexpected(bad);
  if (errs::Err bad = detail::ValidName(to)) return std::unexpected(bad);
  return dfw::renameIn(dfw::native(h_), from, to, false, PathOf(from));
}

errs::Status Folder::Remove(std::string_view name) const {
  if (errs::Err bad = detail::ValidName(name)) return std::unexpected(bad);
  // The item itself (a link is removed, never followed), never a folder.
  dfw::handle<DELETE> h;
  NTSTATUS st = dfw::ntOpen(h, dfw::native(h_), Wide(name), FILE_OPEN,
                            FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
                                FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH);
  if (NT_SUCCESS(st)) st = dfw::removeOpen<DELETE>(h);
  if (!NT_SUCCESS(st)) return std::unexpected(dfw::moveError(st, "remove " + PathOf(name)));
  return {};
}

errs::Status Folder::Overwrite(std::string_view name, std::string_view data, std::uint32_t perm) const {
  if (errs::Err bad = detail::ValidName(name)) return std::unexpected(bad);
  const std::string path = PathOf(name);
  dfw::descriptor d;
  if (auto st = dfw::parse(dfw::fileSDDL(perm), d); !st) return st;
  // Judged (its attributes and its security read) on the handle that
  // writes it.
  constexpr ACCESS_MASK access = GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL;
  auto h = dfw::openUnheld<access>(dfw::native(h_), name, path, FILE_OPEN_IF, d.sd);
  if (!h) return std::unexpected(h.error());
  if (errs::Err bad = dfw::judgeFile<access>(*h, path)) return std::unexpected(bad);
  for (std::size_t done = 0; done < data.size();) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!dfw::w32::Write<access>(*h, data.data() + done, want, &n, nullptr)) {
      return std::unexpected(fs::win32::LastError("write " + path));
    }
    done += n;
  }
  if (!dfw::w32::SetEnd<access>(*h, static_cast<LONGLONG>(data.size()))) {
    return std::unexpected(fs::win32::LastError("truncate " + path));
  }
  if (!dfw::w32::Flush<access>(*h)) return std::unexpected(fs::win32::LastError("sync " + path));
  return {};
}

errs::Status Folder::RemoveUnheld(std::string_view name) const {
  if (errs::Err bad = detail::ValidName(name)) return std::unexpected(bad);
  const std::string path = PathOf(name);
  auto h = dfw::openUnheld<DELETE>(dfw::native(h_), name, path, FILE_OPEN);
  if (!h) return std::unexpected(h.error());
  if (const NTSTATUS st = dfw::removeOpen<DELETE>(*h); !NT_SUCCESS(st)) {
    return std::unexpected(dfw::moveError(st, "remove " + path));
  }
  return {};
}

errs::Status Folder::ProbeUnheld(std::string_view name) const {
  if (errs::Err bad = detail::ValidName(name)) return std::unexpected(bad);
  // Reading access is enough: sharing nothing, the open conflicts with
  // every other open that reads, writes or removes, which is every open
  // that can hold a lock on the file's data.
  auto h = dfw::openUnheld<FILE_READ_DATA>(dfw::native(h_), name, PathOf(name), FILE_OPEN);
  if (!h) return std::unexpected(h.error());
  return {};
}

errs::Result<bool> Folder::Wider(const OwnedHandle& h, std::string_view name, std::uint32_t perm) const {
  // h is Open's: its rights are checked here, where its type no longer
  // holds them.
  auto checked = dfw::w32::Checked<READ_CONTROL>(dfw::native(h), "GetSecurityInfo " + PathOf(name));
  if (!checked) return std::unexpected(checked.error());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = dfw::w32::GetSecurity(*checked, DACL_SECURITY_INFORMATION, nullptr, &dacl, &sd);
  if (rc != ERROR_SUCCESS) return std::unexpected(fs::win32::Error(rc, "GetSecurityInfo " + PathOf(name)));
  std::unique_ptr<void, decltype(&::LocalFree)> keep(sd, &::LocalFree);
  if (dacl == nullptr) return true;
  // What local users may have of a file every account reads.
  const ACCESS_MASK othersMay = (perm & 04) ? (FILE_GENERIC_READ | SYNCHRONIZE) : 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    LPVOID ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (IsServiceAccount(reinterpret_cast<PSID>(&allowed->SidStart))) continue;
    if (allowed->Mask & ~othersMay) return true;
  }
  return false;
}

// A folder is not flushed here: Rename, RenameNew and Remove write their
// changes through.
errs::Status Folder::Flush() const { return {}; }

}  // namespace kelvo::common::os
