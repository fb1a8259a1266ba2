// Owner and protected access lists written in SDDL. Windows-only.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "common/errs/errors.h"
#include "common/fs/win32_windows.h"

namespace kelvo::common::os {

namespace detail {

// Sets what info names of the owner and the access list that sddl gives
// (an empty list when sddl has none) through SetNamedSecurityInfoW, which
// passes inheritable entries on to what a folder holds.
inline errs::Status setSecurityFromSDDL(LPCWSTR path, const wchar_t* sddl, SECURITY_INFORMATION info) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return std::unexpected(fs::win32::LastError("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  ACL empty{};
  DWORD code = ERROR_SUCCESS;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
      (!present && !InitializeAcl(&empty, sizeof empty, ACL_REVISION))) {
    code = GetLastError();
  } else {
    std::wstring name(path);
    code = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, info, owner, nullptr, present ? dacl : &empty, nullptr);
  }
  LocalFree(sd);
  if (code != ERROR_SUCCESS) return std::unexpected(fs::win32::Error(code, "SetNamedSecurityInfoW"));
  return {};
}

}  // namespace detail

// Sets the owner and the access list that sddl gives, with nothing
// inherited from the parent. The list's inheritable entries are passed on
// to what a folder holds, in place of the entries those held by
// inheritance (SetFileSecurityW would leave them as they were); entries of
// their own and their owners stay. The failure is the system's error of
// the call that failed.
inline errs::Status SetProtectedSecurity(LPCWSTR path, const wchar_t* sddl) {
  return detail::setSecurityFromSDDL(
      path, sddl, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION);
}

// Sets the owner that ownerSddl gives (its "O:" part) and drops the access
// entries of the object's own, so that it has only what its parent passes
// on. For a folder inside one that SetProtectedSecurity secured.
inline errs::Status ResetToInheritedSecurity(LPCWSTR path, const wchar_t* ownerSddl) {
  return detail::setSecurityFromSDDL(
      path, ownerSddl, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION);
}

// Whether sid is SYSTEM or the Administrators, the accounts the service
// runs as.
inline bool IsServiceAccount(PSID sid) {
  return sid != nullptr && (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

// Why another account than the service's could have written a file with
// this owner and access list: "file is owned by another account", or "file
// may be written by another account" when the list is missing or allows
// another account any right that changes the file, its name, its attributes
// or who may (field "path"); null when no other account could.
inline errs::Err NotServiceOwned(PSID owner, PACL dacl, const std::string& path) {
  constexpr ACCESS_MASK writeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                      DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  if (!IsServiceAccount(owner)) return errs::New("file is owned by another account", "path", path);
  if (dacl == nullptr) return errs::New("file may be written by another account", "path", path);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    LPVOID ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & writeRights) && !IsServiceAccount(reinterpret_cast<PSID>(&allowed->SidStart))) {
      return errs::New("file may be written by another account", "path", path);
    }
  }
  return nullptr;
}

}  // namespace kelvo::common::os
