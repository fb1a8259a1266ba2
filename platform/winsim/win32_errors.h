// Windows' own error vocabulary for the stand-ins: Win32 error numbers and
// HRESULTs with the names and message texts Windows gives them, so that a
// stand-in fails with the same number and text as the real facility.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errs/errors.h"

namespace kelvo::platform::winsim {

namespace errs = common::errs;

// The Win32 error numbers the stand-ins use.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorBadExeFormat = 193;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorPrivilegeNotHeld = 1314;
inline constexpr std::uint32_t kErrorTimeout = 1460;
inline constexpr std::uint32_t kErrorUnsupportedType = 1630;
inline constexpr std::uint32_t kErrorResourceDataNotFound = 1812;
inline constexpr std::uint32_t kErrorResourceTypeNotFound = 1813;
inline constexpr std::uint32_t kErrorMUIFileNotFound = 15100;

// HRESULTs.
inline constexpr std::uint32_t kEFail = 0x80004005;
inline constexpr std::uint32_t kWbemEFailed = 0x80041001;
inline constexpr std::uint32_t kWbemEInvalidNamespace = 0x8004100E;
inline constexpr std::uint32_t kWbemEInvalidQuery = 0x80041017;
inline constexpr std::uint32_t kWbemENotFound = 0x80041002;
inline constexpr std::uint32_t kWbemEInvalidParameter = 0x80041008;
inline constexpr std::uint32_t kWbemEInvalidMethod = 0x8004102E;
inline constexpr std::uint32_t kWbemEInvalidObjectPath = 0x8004103A;
constexpr std::uint32_t HResultFromWin32(std::uint32_t code) {
  return code == 0 || (code & 0x80000000u) ? code : ((code & 0xFFFF) | 0x80070000u);
}

// The message Windows gives for a Win32 error number or an HRESULT, such as
// "Access is denied."; an unknown number gives "winapi error #N".
std::string ErrorText(std::uint32_t code);
// The symbolic name ("ERROR_ACCESS_DENIED"), or none.
std::optional<std::string_view> ErrorName(std::uint32_t code);
// A number from its symbolic name, a decimal or a 0x hexadecimal text.
std::optional<std::uint32_t> ParseErrorCode(std::string_view text);

// The failure a Windows call returns: errs::SysError with the number and its
// text (op, when given, stands in front as "op: text").
errs::Err Win32Error(std::uint32_t code, std::string_view op = {});

// The errno closest to a Win32 error number, for the real POSIX facilities
// (files) that honour injected Windows faults.
int ErrnoFromWin32(std::uint32_t code);

}  // namespace kelvo::platform::winsim
