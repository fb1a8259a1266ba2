// Owner and protected access lists written in SDDL. Windows-only.
#pragma once

#include <windows.h>
#include <sddl.h>

namespace kelvo::common::os {

// What failed when an access list could not be set: the call and its error.
struct SecurityFailure {
  DWORD code = 0;
  const char* op = "";
};

// Sets the owner and the access list that sddl gives, with nothing
// inherited from the parent. code 0: done.
inline SecurityFailure SetProtectedSecurity(LPCWSTR path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return {GetLastError(), "ConvertStringSecurityDescriptorToSecurityDescriptorW"};
  }
  BOOL ok = SetFileSecurityW(path,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                 PROTECTED_DACL_SECURITY_INFORMATION,
                             sd);
  DWORD code = ok ? 0 : GetLastError();
  LocalFree(sd);
  return {code, ok ? "" : "SetFileSecurityW"};
}

}  // namespace kelvo::common::os
