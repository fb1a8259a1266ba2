// Owner and protected access lists written in SDDL. Windows-only.
#pragma once

#include <windows.h>
#include <sddl.h>

#include "common/errs/errors.h"
#include "common/fs/win32_windows.h"

namespace kelvo::common::os {

// Sets the owner and the access list that sddl gives, with nothing
// inherited from the parent. The failure is the system's error of the call
// that failed.
inline errs::Status SetProtectedSecurity(LPCWSTR path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return std::unexpected(fs::win32::LastError("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  }
  BOOL ok = SetFileSecurityW(path,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                 PROTECTED_DACL_SECURITY_INFORMATION,
                             sd);
  const DWORD code = ok ? 0 : GetLastError();
  LocalFree(sd);
  if (!ok) return std::unexpected(fs::win32::Error(code, "SetFileSecurityW"));
  return {};
}

}  // namespace kelvo::common::os
