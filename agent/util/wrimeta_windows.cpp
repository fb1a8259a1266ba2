// The library on Windows: LoadLibraryExW of the full path (the loader then
// resolves the library's own dependencies beside it) and GetProcAddress.
#include <windows.h>

#include <memory>
#include <mutex>

#include "agent/util/wrimeta.h"
#include "agent/util/hresult.h"

namespace kelvo::agent::util {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

struct Library {
  std::once_flag once;
  HMODULE handle = nullptr;
  errs::Err err;
};

}  // namespace

ProcFinder LibraryProcs(std::string path) {
  auto lib = std::make_shared<Library>();
  return [lib, path = std::move(path)](std::string_view name) -> errs::Result<void*> {
    std::call_once(lib->once, [&] {
      lib->handle = ::LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      if (lib->handle == nullptr) {
        lib->err = errs::WrapMessage("failed to load " + path, HRESULT(::GetLastError()).ToErr());
      }
    });
    if (lib->err) return std::unexpected(lib->err);
    FARPROC p = ::GetProcAddress(lib->handle, std::string(name).c_str());
    if (p == nullptr) {
      return std::unexpected(
          errs::WrapMessage("failed to find " + std::string(name) + " in " + path, HRESULT(::GetLastError()).ToErr()));
    }
    return reinterpret_cast<void*>(p);
  };
}

}  // namespace kelvo::agent::util
