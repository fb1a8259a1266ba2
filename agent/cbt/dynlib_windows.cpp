#include <windows.h>

#include <string>

#include "agent/cbt/dynlib.h"
#include "common/fs/utf16.h"

namespace kelvo::agent::cbt {

namespace errs = common::errs;

namespace {

errs::Err lastError(DWORD code, std::string op) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = "error " + std::to_string(code);
  if (n != 0 && buf != nullptr) {
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L'.')) --n;
    text = common::fs::FromUTF16Replacing(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
    LocalFree(buf);
  }
  return std::make_shared<errs::SysError>(static_cast<int>(code), std::move(op), std::move(text));
}

class winLib final : public DynLib {
 public:
  winLib(HMODULE h, std::string path) : h_(h), path_(std::move(path)) {}

  errs::Result<void*> Find(std::string_view name) override {
    std::string n(name);
    FARPROC p = GetProcAddress(h_, n.c_str());
    if (p == nullptr) return std::unexpected(lastError(GetLastError(), "failed to find " + n + " procedure in " + path_));
    return reinterpret_cast<void*>(p);
  }

 private:
  HMODULE h_;
  std::string path_;
};

}  // namespace

errs::Result<std::shared_ptr<DynLib>> LoadDynLib(const std::string& path) {
  auto wide = common::fs::ToUTF16(path);
  if (!wide) return std::unexpected(errs::Plain("failed to load " + path + ": invalid argument"));
  // A full path, and only the system directory for the library's own
  // imports: the program's folder or the current directory never supply one.
  HMODULE h = LoadLibraryExW(reinterpret_cast<LPCWSTR>(wide->c_str()), nullptr,
                             LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  if (h == nullptr) return std::unexpected(lastError(GetLastError(), "failed to load " + path));
  return std::make_shared<winLib>(h, path);
}

errs::Result<std::string> HostPath(const std::string& windowsPath) { return windowsPath; }

}  // namespace kelvo::agent::cbt
