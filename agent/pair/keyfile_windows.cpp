#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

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

errs::Status CheckOwnFile(const std::string& path) { return common::os::CheckDataFile(path); }

}  // namespace kelvo::agent::pair
