#include <windows.h>
#include <aclapi.h>

#include "agent/cbt/dirsecurity.h"
#include "common/fs/utf16.h"
#include "common/fs/win32_windows.h"
#include "common/os/security_windows.h"

namespace kelvo::agent::cbt {

namespace errs = common::errs;

namespace {

class winSecurity final : public DirectorySecurity {
 public:
  errs::Status Protect(const std::string& dir) override {
    auto wide = common::fs::ToUTF16(dir);
    if (!wide) return std::unexpected(errs::Plain("path could not be encoded as UTF-16"));
    // Owner Administrators; a protected list (nothing inherited) granting
    // full control to SYSTEM and Administrators, passed on to what the
    // folder holds in place of what that inherited.
    return common::os::SetProtectedSecurity(reinterpret_cast<LPCWSTR>(wide->c_str()),
                                            L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  }

  errs::Result<bool> OwnedBySystem(const std::string& dir) override {
    auto wide = common::fs::ToUTF16(dir);
    if (!wide) return std::unexpected(errs::Plain("path could not be encoded as UTF-16"));
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(reinterpret_cast<LPCWSTR>(wide->c_str()), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return std::unexpected(common::fs::win32::Error(rc, "GetNamedSecurityInfoW"));
    bool trusted = owner != nullptr && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                                        IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    LocalFree(sd);
    return trusted;
  }
};

}  // namespace

std::shared_ptr<DirectorySecurity> NewDirectorySecurity() { return std::make_shared<winSecurity>(); }

}  // namespace kelvo::agent::cbt
