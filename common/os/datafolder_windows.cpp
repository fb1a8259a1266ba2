#define NOMINMAX
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

#include "common/fs/fs.h"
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

errs::Result<std::string> ReadAll(const OwnedHandle& h, const std::string& path) {
  std::string data;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(h.Get()), buf, sizeof buf, &n, nullptr)) {
      return std::unexpected(fs::win32::LastError("read " + path));
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

}  // namespace detail

// Its own namespace: the unity build puts the other files of this package
// beside it.
namespace dfw {
namespace {

HANDLE native(const OwnedHandle& h) { return reinterpret_cast<HANDLE>(h.Get()); }
OwnedHandle owned(HANDLE h) {
  return OwnedHandle(h == INVALID_HANDLE_VALUE ? OwnedHandle::kNone : reinterpret_cast<OwnedHandle::Native>(h));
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
errs::Status setList(const OwnedHandle& h, const wchar_t* sddl, const std::string& path) {
  descriptor d;
  if (auto st = parse(sddl, d); !st) return st;
  OwnedHandle w = owned(::ReOpenFile(native(h), WRITE_DAC | READ_CONTROL,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!w.Valid()) return std::unexpected(fs::win32::LastError("reopen " + path));
  if (!::SetKernelObjectSecurity(native(w), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 d.sd)) {
    return std::unexpected(fs::win32::LastError("set access list " + path));
  }
  return {};
}

// Why another account than the service's could have changed what is open
// as h, by its owner and access list: "<what> is owned by another
// account", "<what> may be written by another account"; null when no other
// account could.
errs::Err judgeSecurity(HANDLE h, const std::string& path, std::string_view what) {
  constexpr ACCESS_MASK writeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                      FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return fs::win32::Error(rc, "GetSecurityInfo " + path);
  std::unique_ptr<void, decltype(&::LocalFree)> keep(sd, &::LocalFree);
  if (!IsServiceAccount(owner)) {
    return errs::NewCode(kUntrustedCode, std::string(what) + " is owned by another account", "path", path);
  }
  bool writable = dacl == nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount && !writable; ++i) {
    LPVOID ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    writable = (allowed->Mask & writeRights) && !IsServiceAccount(reinterpret_cast<PSID>(&allowed->SidStart));
  }
  if (writable) {
    return errs::NewCode(kUntrustedCode, std::string(what) + " may be written by another account", "path", path);
  }
  return nullptr;
}

// The folder at path, opened itself (a reparse point is opened, never
// followed) and held without letting anyone rename or delete it: while
// the service holds it, the paths through it name what the service
// judged. Listing it needs another handle (Names), so that local users,
// who may only enter the vendor and the data folder, can open them too.
errs::Result<OwnedHandle> openFolder(const std::string& path) {
  OwnedHandle h = owned(::CreateFileW(Wide(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.Valid()) return std::unexpected(fs::win32::LastError("open " + path));
  return h;
}

errs::Err judgeFolder(const OwnedHandle& h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(native(h), &info)) return fs::win32::LastError("stat " + path);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return detail::Refused("not a folder", path);
  }
  return judgeSecurity(native(h), path, "folder");
}

// A plain file of the service's, with no other name.
errs::Err judgeFile(const OwnedHandle& h, const std::string& path) {
  if (::GetFileType(native(h)) != FILE_TYPE_DISK) return detail::Refused("not a plain file", path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(native(h), &info)) return fs::win32::LastError("stat " + path);
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    return detail::Refused("not a plain file", path);
  }
  if (errs::Err bad = judgeSecurity(native(h), path, "file")) return bad;
  if (info.nNumberOfLinks != 1) {
    return errs::NewCode(kUntrustedCode, "file has other links", "path", path, "links",
                         static_cast<std::int64_t>(info.nNumberOfLinks));
  }
  return nullptr;
}

// An open refused for what another open holds: its sharing mode, a
// byte-range lock, an opportunistic lock.
bool heldOff(DWORD e) {
  return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_OPLOCK_NOT_GRANTED ||
         e == ERROR_USER_MAPPED_FILE || e == ERROR_DELETE_PENDING;
}
bool notFound(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

errs::Result<std::string> setAsideFresh(const std::string& folder, std::string_view name) {
  const std::string from = detail::JoinPath(folder, name);
  for (int i = 0; i < detail::kMakeTries; ++i) {
    const std::string fresh = std::string(name) + detail::FreshSuffix();
    // Never replacing: a name another account made beforehand stays its.
    if (::MoveFileExW(Wide(from).c_str(), Wide(detail::JoinPath(folder, fresh)).c_str(), 0)) return fresh;
    const DWORD e = ::GetLastError();
    if (e != ERROR_ALREADY_EXISTS && e != ERROR_FILE_EXISTS) return std::unexpected(fs::win32::Error(e, "set aside " + from));
  }
  return std::unexpected(fs::win32::Error(ERROR_ALREADY_EXISTS, "set aside " + from));
}

// The folder name in folderPath (held open by the caller), made with the
// protected descriptor of mode from its creation when missing; one that is
// not the service's is set aside whole when mayTake, else refused. A
// folder of the service's gets the descriptor of mode (its own list only).
errs::Result<OwnedHandle> makeFolder(const std::string& folderPath, const std::string& name, std::uint32_t mode,
                                     SetAsides* setAside, bool mayTake) {
  const std::string path = detail::JoinPath(folderPath, name);
  for (int i = 0; i < detail::kMakeTries; ++i) {
    errs::Err reason;
    {
      auto h = openFolder(path);
      if (h) {
        reason = judgeFolder(*h, path);
        if (!reason) {
          if (auto st = setList(*h, folderSDDL(mode), path); !st) return std::unexpected(st.error());
          return std::move(*h);
        }
        if (!errs::HasCode(reason, kUntrustedCode)) return std::unexpected(reason);
      } else if (fs::IsNotExist(h.error())) {
        descriptor d;
        if (auto st = parse(folderSDDL(mode), d); !st) return std::unexpected(st.error());
        SECURITY_ATTRIBUTES sa{sizeof sa, d.sd, FALSE};
        if (::CreateDirectoryW(Wide(path).c_str(), &sa)) continue;
        const DWORD e = ::GetLastError();
        if (e == ERROR_ALREADY_EXISTS) continue;
        return std::unexpected(fs::win32::Error(e, "mkdir " + path));
      } else {
        return std::unexpected(h.error());
      }
    }
    if (!mayTake) return std::unexpected(reason);
    auto fresh = setAsideFresh(folderPath, name);
    if (!fresh) {
      if (fs::IsNotExist(fresh.error())) continue;
      return std::unexpected(fresh.error());
    }
    if (setAside) setAside->push_back({path, detail::JoinPath(folderPath, *fresh), reason});
  }
  return std::unexpected(
      errs::New("another account keeps making the folder's name", "path", path, "tries",
                static_cast<std::int64_t>(detail::kMakeTries)));
}

errs::Result<OwnedHandle> openJudgedFolder(const std::string& path) {
  auto h = openFolder(path);
  if (!h) return std::unexpected(h.error());
  if (errs::Err bad = judgeFolder(*h, path)) return std::unexpected(bad);
  return h;
}

}  // namespace
}  // namespace dfw

namespace detail {

errs::Result<OwnedHandle> OpenAsIs(const std::string& path) {
  OwnedHandle h = dfw::owned(::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) {
    const DWORD e = ::GetLastError();
    if (dfw::heldOff(e)) return std::unexpected(Refused("held by another open (a sharing mode or a lock)", path));
    return std::unexpected(fs::win32::Error(e, "open " + path));
  }
  return h;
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
  OwnedHandle h = dfw::owned(::CreateFileW(Wide(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) return std::unexpected(fs::win32::LastError("open " + path));
  return Folder(path, std::move(h));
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
  OwnedHandle list = dfw::owned(::ReOpenFile(dfw::native(h_), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_BACKUP_SEMANTICS));
  if (!list.Valid()) return std::unexpected(fs::win32::LastError("open " + path_));
  std::vector<std::string> names;
  alignas(8) char buf[64 * 1024];
  for (FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;; cls = FileFullDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(dfw::native(list), cls, buf, sizeof buf)) {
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
  const std::wstring wide = Wide(path);
  // A reparse point at the name is opened itself, never followed, and a
  // folder opens only to be refused.
  constexpr DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  dfw::descriptor d;
  if (how != ItemOpen::Read) {
    if (auto st = dfw::parse(dfw::fileSDDL(perm), d); !st) return std::unexpected(st.error());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, d.sd, FALSE};
  OwnedHandle h;
  switch (how) {
    case ItemOpen::Read:
      h = dfw::owned(::CreateFileW(wide.c_str(), GENERIC_READ | READ_CONTROL, share, nullptr, OPEN_EXISTING, flags,
                                   nullptr));
      break;
    case ItemOpen::Append: {
      constexpr DWORD access = FILE_APPEND_DATA | READ_CONTROL | SYNCHRONIZE;
      h = dfw::owned(::CreateFileW(wide.c_str(), access, share, &sa, CREATE_NEW, flags, nullptr));
      if (!h.Valid() && ::GetLastError() == ERROR_FILE_EXISTS) {
        h = dfw::owned(::CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
      }
      break;
    }
    case ItemOpen::CreateNew:
      h = dfw::owned(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, share, &sa, CREATE_NEW,
                                   flags, nullptr));
      break;
  }
  if (!h.Valid()) {
    const DWORD e = ::GetLastError();
    if (dfw::heldOff(e)) return std::unexpected(detail::Refused("held by another open (a sharing mode or a lock)", path));
    if (e == ERROR_CANT_ACCESS_FILE) return std::unexpected(detail::Refused("not a plain file", path));
    return std::unexpected(fs::win32::Error(e, "open " + path));
  }
  if (errs::Err bad = dfw::judgeFile(h, path)) return std::unexpected(bad);
  return h;
}

errs::Status Folder::Narrow(const OwnedHandle& h, std::string_view name, std::uint32_t perm) const {
  return dfw::setList(h, dfw::fileSDDL(perm), PathOf(name));
}

errs::Status Folder::SetRights(const OwnedHandle& h, std::string_view name, std::uint32_t perm) const {
  return dfw::setList(h, dfw::fileSDDL(perm), PathOf(name));
}

errs::Result<std::string> Folder::Read(std::string_view name) const {
  auto h = Open(name, ItemOpen::Read);
  if (!h) return std::unexpected(h.error());
  detail::AfterJudged(PathOf(name));
  return detail::ReadAll(*h, PathOf(name));
}

errs::Result<std::string> Folder::SetAsideFresh(std::string_view name) const {
  if (errs::Err bad = detail::ValidName(name)) return std::unexpected(bad);
  return dfw::setAsideFresh(path_, name);
}

errs::Status Folder::Rename(std::string_view from, std::string_view to) const {
  if (errs::Err bad = detail::ValidName(from)) return std::unexpected(bad);
  if (errs::Err bad = detail::ValidName(to)) return std::unexpected(bad);
  if (!::MoveFileExW(Wide(PathOf(from)).c_str(), Wide(PathOf(to)).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(fs::win32::LastError("rename " + PathOf(from)));
  }
  return {};
}

errs::Status Folder::RenameNew(std::string_view from, std::string_view to) const {
  if (errs::Err bad = detail::ValidName(from)) return std::unexpected(bad);
  if (errs::Err bad = detail::ValidName(to)) return std::unexpected(bad);
  if (!::MoveFileExW(Wide(PathOf(from)).c_str(), Wide(PathOf(to)).c_str(), 0)) {
    return std::unexpected(fs::win32::LastError("rename " + PathOf(from)));
  }
  return {};
}

errs::Status Folder::Remove(std::string_view name) const {
  if (errs::Err bad = detail::ValidName(name)) return std::unexpected(bad);
  if (!::DeleteFileW(Wide(PathOf(name)).c_str())) return std::unexpected(fs::win32::LastError("remove " + PathOf(name)));
  return {};
}

errs::Result<bool> Folder::Wider(const OwnedHandle& h, std::string_view name, std::uint32_t perm) const {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(dfw::native(h), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                               nullptr, &sd);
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

// A folder is not flushed here: Rename writes its change through.
errs::Status Folder::Flush() const { return {}; }

}  // namespace kelvo::common::os
