// realFS on Windows: the removal of what a cut-short WriteFileAtomic left.
// Its folder and every item are opened through the one native open
// (NtOpen): another account may hold a file in a folder of the service's
// with an opportunistic lock, and no open here waits for its break.
#include <windows.h>
#include <aclapi.h>

#include <string>
#include <vector>

#include "common/fs/fs_internal.h"
#include "common/fs/ntopen_windows.h"
#include "common/fs/rights_windows.h"
#include "common/fs/win32_windows.h"

namespace kelvo::common::fs::internal {

namespace {

namespace w32 = win32;

errs::Err pathError(DWORD code, const char* op, const std::string& path) {
  return std::make_shared<PathError>(op, path, w32::Error(code));
}

// Removes the item name of the folder open as folder (at path), judged on
// the handle that removes it, when it is what WriteFileAtomic makes: a plain
// file (no reparse point) with one link, owned by SYSTEM or the
// Administrators. Anything else is left.
errs::Err removeOwnFile(HANDLE folder, const std::wstring& name, const std::string& path) {
  w32::Handle<DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES> f;
  const NTSTATUS st = w32::NtOpenAs(f, folder, name, FILE_OPEN,
                                    FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!NT_SUCCESS(st)) {
    // Gone meanwhile, or a folder made at the name since the listing.
    constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
    const DWORD e = ::RtlNtStatusToDosError(st);
    return e == ERROR_FILE_NOT_FOUND || st == kFileIsADirectory ? nullptr : pathError(e, "open", path);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!w32::GetInformation(f, info)) return pathError(::GetLastError(), "stat", path);
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1) {
    return nullptr;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = w32::GetSecurity(f, OWNER_SECURITY_INFORMATION, &owner, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return pathError(rc, "stat", path);
  const bool own = owner != nullptr &&
                   (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  ::LocalFree(sd);
  if (!own) return nullptr;
  if (!w32::SetDisposition(f, true)) {
    return pathError(::GetLastError(), "remove", path);
  }
  return nullptr;
}

}  // namespace

errs::Status RemoveWindowsAtomicTemporaries(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  const std::string folderPath = cut == std::string::npos ? "." : path.substr(0, cut == 2 && path[1] == ':' ? 3 : cut);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  auto wfolder = w32::Wide(folderPath);
  if (!wfolder) return std::unexpected(pathError(ERROR_INVALID_NAME, "open", path));
  w32::Handle<FILE_LIST_DIRECTORY> folder;
  const NTSTATUS st = w32::NtOpenAs(folder, nullptr, *wfolder, FILE_OPEN,
                                    FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!NT_SUCCESS(st)) {
    const DWORD e = ::RtlNtStatusToDosError(st);
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(pathError(e, "read folder of", path));
  }
  // The long names are listed: a name the rule does not match exactly is
  // never touched.
  std::vector<std::wstring> found;
  alignas(8) char buf[64 * 1024];
  for (FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;; cls = FileFullDirectoryInfo) {
    if (!w32::ListFolder(folder, cls, buf, sizeof buf)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_NO_MORE_FILES) break;
      return std::unexpected(pathError(e, "read folder of", path));
    }
    for (auto* e = reinterpret_cast<FILE_FULL_DIR_INFO*>(buf);;
         e = reinterpret_cast<FILE_FULL_DIR_INFO*>(reinterpret_cast<char*>(e) + e->NextEntryOffset)) {
      std::wstring n(e->FileName, e->FileNameLength / sizeof(WCHAR));
      auto item = w32::Narrow(n);
      if (item && IsAtomicTemporary(name, *item) &&
          !(e->FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        found.push_back(std::move(n));
      }
      if (e->NextEntryOffset == 0) break;
    }
  }
  errs::Err failed;
  for (const auto& n : found) {
    const std::string tmp = path + w32::Narrow(n).value_or("").substr(name.size());
    if (errs::Err e = removeOwnFile(folder.Root(), n, tmp)) failed = errs::Join({failed, e});
  }
  if (failed) return std::unexpected(failed);
  return {};
}

}  // namespace kelvo::common::fs::internal
