/*
 * Converts text between UTF-8 and Windows wide strings by way of UTF-16, and turns Win32 error
 * numbers into error values that carry the number, the operation and the system's message.
 * LastError passes its code to Error, which takes the message from ErrorText.
 */
#include "common/fs/win32_windows.h"

#include <windows.h>

#include "common/fs/utf16.h"

namespace kelvo::common::fs::win32 {

std::optional<std::wstring> Wide(std::string_view s) {
  auto u = ToUTF16(s);
  if (!u) return std::nullopt;
  return std::wstring(u->begin(), u->end());
}

std::optional<std::string> Narrow(std::wstring_view ws) {
  std::u16string u(ws.begin(), ws.end());
  return FromUTF16(u);
}

std::string ErrorText(std::uint32_t code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer, hence the LocalFree below.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    std::wstring_view w(buf, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.remove_suffix(1);
    text = Narrow(w).value_or("");
  }
  if (buf) ::LocalFree(buf);
  // Covers a code without a message as well as a message that does not convert to UTF-8.
  if (text.empty()) text = "winapi error #" + std::to_string(code);
  return text;
}

errs::Err Error(std::uint32_t code, std::string_view op) {
  return std::make_shared<errs::SysError>(static_cast<int>(code), std::string(op), ErrorText(code));
}

// Call this directly after the failing call, since another Win32 call may replace the thread's
// last error.
errs::Err LastError(std::string_view op) { return Error(::GetLastError(), op); }

}  // namespace kelvo::common::fs::win32
