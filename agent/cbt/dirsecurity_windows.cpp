#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "agent/cbt/dirsecurity.h"
#include "common/fs/utf16.h"

namespace kelvo::agent::cbt {

namespace errs = common::errs;

namespace {

errs::Err win32(DWORD code, std::string op) {
  return std::make_shared<errs::SysError>(static_cast<int>(code), std::move(op), "error " + std::to_string(code));
}

class winSecurity final : public DirectorySecurity {
 public:
  errs::Status Protect(const std::string& dir) override {
    auto wide = common::fs::ToUTF16(dir);
    if (!wide) return std::unexpected(errs::Plain("path could not be encoded as UTF-16"));
    // Owner Administrators; a protected list (nothing inherited) granting
    // full control to SYSTEM and Administrators, passed on to what the
    // folder holds.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                              SDDL_REVISION_1, &sd, nullptr)) {
      return std::unexpected(win32(GetLastError(), "ConvertStringSecurityDescriptorToSecurityDescriptorW"));
    }
    BOOL ok = SetFileSecurityW(reinterpret_cast<LPCWSTR>(wide->c_str()),
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                   PROTECTED_DACL_SECURITY_INFORMATION,
                               sd);
    DWORD code = ok ? 0 : GetLastError();
    LocalFree(sd);
    if (!ok) return std::unexpected(win32(code, "SetFileSecurityW"));
    return {};
  }

  errs::Result<bool> OwnedBySystem(const std::string& dir) override {
    auto wide = common::fs::ToUTF16(dir);
    if (!wide) return std::unexpected(errs::Plain("path could not be encoded as UTF-16"));
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(reinterpret_cast<LPCWSTR>(wide->c_str()), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return std::unexpected(win32(rc, "GetNamedSecurityInfoW"));
    bool trusted = owner != nullptr && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                                        IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    LocalFree(sd);
    return trusted;
  }
};

}  // namespace

std::shared_ptr<DirectorySecurity> NewDirectorySecurity() { return std::make_shared<winSecurity>(); }

}  // namespace kelvo::agent::cbt
