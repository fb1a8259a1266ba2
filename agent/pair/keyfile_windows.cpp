#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "agent/pair/csr.h"
#include "common/fs/fs.h"
#include "common/fs/utf16.h"
#include "common/fs/win32_windows.h"
#include "common/os/datafile.h"
#include "common/os/security_windows.h"

namespace kelvo::agent::pair {

namespace {

errs::Err win32(DWORD code, std::string_view op) {
  return errs::New(std::string(op) + " failed", "error_code", static_cast<std::int64_t>(code));
}

}  // namespace

// The certificate is public: the tray program reads it as the console user.
// It gets a protected access list of its own, whatever its folder passes
// on: full control for SYSTEM and the Administrators, read for local users.
errs::Status ShareCertFile(const std::string& path) {
  auto wide = common::fs::ToUTF16(path);
  if (!wide) return std::unexpected(errs::New("invalid certificate file path", "cert_file", path));
  return common::os::SetProtectedSecurity(reinterpret_cast<LPCWSTR>(wide->c_str()),
                                          L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)");
}

// ProgramData's children inherit read access for local users; the key gets
// an access list of its own: full control for SYSTEM and the
// Administrators, nothing inherited.
errs::Status RestrictKeyFile(const std::string& path) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr, admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) {
    return std::unexpected(win32(GetLastError(), "AllocateAndInitializeSid"));
  }
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &admins)) {
    DWORD e = GetLastError();
    FreeSid(system);
    return std::unexpected(win32(e, "AllocateAndInitializeSid"));
  }
  EXPLICIT_ACCESSW ea[2] = {};
  PSID sids[2] = {system, admins};
  for (int i = 0; i < 2; ++i) {
    ea[i].grfAccessPermissions = GENERIC_ALL;
    ea[i].grfAccessMode = SET_ACCESS;
    ea[i].grfInheritance = NO_INHERITANCE;
    ea[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    ea[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  DWORD rc = SetEntriesInAclW(2, ea, nullptr, &acl);
  if (rc == ERROR_SUCCESS) {
    auto wide = common::fs::ToUTF16(path);
    if (!wide) {
      LocalFree(acl);
      FreeSid(admins);
      FreeSid(system);
      return std::unexpected(errs::New("invalid key file path", "key_file", path));
    }
    rc = SetNamedSecurityInfoW(reinterpret_cast<LPWSTR>(wide->data()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               acl, nullptr);
  }
  if (acl) LocalFree(acl);
  FreeSid(admins);
  FreeSid(system);
  if (rc != ERROR_SUCCESS) return std::unexpected(win32(rc, "SetNamedSecurityInfo"));
  return {};
}

namespace {

// Deeper than any folder the agent makes; a deeper tree, which only another
// account could have made, is not walked further.
constexpr int maxFolderDepth = 32;

// Gives every folder below dir (a folder already secured) owner
// Administrators and nothing but what its parent passes on, top down, so
// that each is closed to other accounts before what it holds is looked at.
// Reparse points (links, junctions) are not followed. Files keep their
// owner and entries of their own: whoever reads one judges it by them
// (CheckOwnFile), as a file another account owns or may write could hold
// anything.
errs::Status takeOverFolders(const std::u16string& dir, const std::string& path, int depth) {
  std::u16string pattern = dir + u"\\*";
  WIN32_FIND_DATAW fd{};
  HANDLE find = FindFirstFileExW(reinterpret_cast<LPCWSTR>(pattern.c_str()), FindExInfoBasic, &fd,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return {};
    return std::unexpected(common::fs::win32::Error(e, "FindFirstFileExW " + path));
  }
  std::vector<std::u16string> folders;
  do {
    std::u16string name(reinterpret_cast<const char16_t*>(fd.cFileName));
    if (name == u"." || name == u"..") continue;
    if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      folders.push_back(std::move(name));
    }
  } while (FindNextFileW(find, &fd));
  DWORD e = GetLastError();
  FindClose(find);
  if (e != ERROR_NO_MORE_FILES) return std::unexpected(common::fs::win32::Error(e, "FindNextFileW " + path));
  for (const auto& name : folders) {
    const std::u16string sub = dir + u"\\" + name;
    const std::string subPath = path + "\\" + common::fs::FromUTF16Replacing(name);
    auto wsub = reinterpret_cast<LPCWSTR>(sub.c_str());
    DWORD attrs = GetFileAttributesW(wsub);
    // Gone, or swapped for a link, since it was listed: not walked.
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    // A tree too deep to walk: the folder at the limit gets a protected
    // list of SYSTEM and the Administrators alone, passed on to all it
    // holds, and is not walked further.
    if (depth + 1 >= maxFolderDepth) {
      if (auto st = common::os::SetProtectedSecurity(wsub, L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"); !st) return st;
      continue;
    }
    if (auto st = common::os::ResetToInheritedSecurity(wsub, L"O:BA"); !st) return st;
    if (auto st = takeOverFolders(sub, subPath, depth + 1); !st) return st;
  }
  return {};
}

// Taking ownership of a folder whose list keeps the service's account out,
// and writing its list, needs these privileges enabled in the process's
// token (the service's account holds them, disabled).
void enableFolderPrivileges() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  for (const wchar_t* name : {L"SeTakeOwnershipPrivilege", L"SeRestorePrivilege", L"SeBackupPrivilege"}) {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
      AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
    }
  }
  CloseHandle(token);
}

// What is at path, when it is there but is no folder or is a reparse point
// (a link, a junction), is set aside; then the folder is made.
errs::Status folderAt(const std::string& path) {
  auto wide = common::fs::ToUTF16(path);
  if (!wide) return std::unexpected(errs::New("invalid data folder path", "path", path));
  DWORD attrs = GetFileAttributesW(reinterpret_cast<LPCWSTR>(wide->c_str()));
  if (attrs != INVALID_FILE_ATTRIBUTES &&
      (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))) {
    if (auto st = common::os::SetAside(path); !st) return st;
  }
  return common::fs::NewFS()->MkdirAll(path, 0755);
}

// The protected list of the vendor and the data folder: full control for
// SYSTEM and the Administrators, read and traverse for local users (the
// tray reads the public certificate), passed on to all they hold.
constexpr const wchar_t* folderSDDL = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

errs::Status secureTree(const std::string& path) {
  auto wide = common::fs::ToUTF16(path);
  if (!wide) return std::unexpected(errs::New("invalid data folder path", "path", path));
  DWORD attrs = GetFileAttributesW(reinterpret_cast<LPCWSTR>(wide->c_str()));
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(common::fs::win32::LastError("GetFileAttributesW " + path));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return std::unexpected(errs::New("data folder is not a folder", "path", path));
  }
  if (auto st = common::os::SetProtectedSecurity(reinterpret_cast<LPCWSTR>(wide->c_str()), folderSDDL); !st) {
    return st;
  }
  return takeOverFolders(*wide, path, 0);
}

}  // namespace

// ProgramData lets every local user create files and folders in a new
// folder of it, the vendor folder included, whose creator owns it and
// could swap the data folder in it: the vendor folder first, then the data
// folder get owner Administrators and the protected list above in place of
// what they inherited. A folder made before the service first ran, or left
// by an earlier install, may hold folders another account made: each
// becomes the Administrators' with only what its parent passes on.
errs::Status SecureDataDir(const std::string& path) {
  enableFolderPrivileges();
  if (common::os::InDataVendorFolder(path)) {
    const std::string& vendor = common::os::DataVendorFolder();
    if (auto st = folderAt(vendor); !st) return st;
    if (auto st = secureTree(vendor); !st) return st;
    if (auto st = folderAt(path); !st) return st;
  } else if (auto st = common::fs::NewFS()->MkdirAll(path, 0755); !st) {
    return st;
  }
  return secureTree(path);
}

errs::Status CheckOwnFile(const std::string& path) { return common::os::CheckDataFile(path); }

}  // namespace kelvo::agent::pair
