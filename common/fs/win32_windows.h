// Windows only: text conversion and error values for the Win32 calls of the
// platform packages (fs, os, command).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errs/errors.h"

namespace kelvo::common::fs::win32 {

// None when s is not valid UTF-8 (or when ws holds an unpaired surrogate).
std::optional<std::wstring> Wide(std::string_view s);
std::optional<std::string> Narrow(std::wstring_view ws);
// The message Windows gives for code, without the final line break.
std::string ErrorText(std::uint32_t code);
// errs::SysError with the number, "op" in front when given.
errs::Err Error(std::uint32_t code, std::string_view op = {});
// The same for GetLastError().
errs::Err LastError(std::string_view op = {});

}  // namespace kelvo::common::fs::win32
