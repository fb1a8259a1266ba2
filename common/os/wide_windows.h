// UTF-8 to the UTF-16 that the wide Win32 calls take. Windows-only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kelvo::common::os {

inline std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace kelvo::common::os
