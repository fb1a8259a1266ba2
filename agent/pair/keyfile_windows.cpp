#include <windows.h>
#include <aclapi.h>

#include "agent/pair/csr.h"
#include "common/fs/utf16.h"

namespace kelvo::agent::pair {

namespace {

errs::Err win32(DWORD code, std::string_view op) {
  return errs::New(std::string(op) + " failed", "error_code", static_cast<std::int64_t>(code));
}

// Gives the file an access list of its own, nothing inherited: full control
// for SYSTEM and the Administrators and, when usersRead is set, read access
// for the local Users.
errs::Status setOwnAccessList(const std::string& path, bool usersRead) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sids[3] = {nullptr, nullptr, nullptr};
  auto freeSids = [&] {
    for (PSID s : sids) {
      if (s) FreeSid(s);
    }
  };
  BOOL made = AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &sids[0]) &&
              AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                       &sids[1]) &&
              (!usersRead || AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0,
                                                      0, 0, 0, 0, &sids[2]));
  if (!made) {
    DWORD e = GetLastError();
    freeSids();
    return std::unexpected(win32(e, "AllocateAndInitializeSid"));
  }
  const ULONG count = usersRead ? 3 : 2;
  EXPLICIT_ACCESSW ea[3] = {};
  for (ULONG i = 0; i < count; ++i) {
    ea[i].grfAccessPermissions = i < 2 ? GENERIC_ALL : GENERIC_READ;
    ea[i].grfAccessMode = SET_ACCESS;
    ea[i].grfInheritance = NO_INHERITANCE;
    ea[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    ea[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  DWORD rc = SetEntriesInAclW(count, ea, nullptr, &acl);
  if (rc == ERROR_SUCCESS) {
    auto wide = common::fs::ToUTF16(path);
    if (!wide) {
      LocalFree(acl);
      freeSids();
      return std::unexpected(errs::New("invalid file path", "path", path));
    }
    rc = SetNamedSecurityInfoW(reinterpret_cast<LPWSTR>(wide->data()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               acl, nullptr);
  }
  if (acl) LocalFree(acl);
  freeSids();
  if (rc != ERROR_SUCCESS) return std::unexpected(win32(rc, "SetNamedSecurityInfo"));
  return {};
}

}  // namespace

// ProgramData's children inherit read access for local users; the key gets
// an access list of its own: full control for SYSTEM and the
// Administrators, nothing inherited.
errs::Status RestrictKeyFile(const std::string& path) { return setOwnAccessList(path, false); }

// The certificate is public: the tray program reads it as the console user,
// whatever the data folder's own access list lets users do.
errs::Status ShareCertFile(const std::string& path) { return setOwnAccessList(path, true); }

}  // namespace kelvo::agent::pair
