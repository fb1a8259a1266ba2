// The library on Windows: LoadLibraryExW of the full path (the loader then
// resolves the library's own dependencies beside it) and GetProcAddress.
#include <windows.h>

#include "agent/util/wrimeta.h"
#include "agent/util/hresult.h"

namespace kelvo::agent::util::internal {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

errs::Result<void*> OpenLibrary(const std::string& path) {
  HMODULE handle = ::LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (handle == nullptr) {
    return std::unexpected(errs::WrapMessage("failed to load " + path, HRESULT(::GetLastError()).ToErr()));
  }
  return reinterpret_cast<void*>(handle);
}

errs::Result<void*> FindExport(void* library, const std::string& name, const std::string& path) {
  FARPROC p = ::GetProcAddress(static_cast<HMODULE>(library), name.c_str());
  if (p == nullptr) {
    return std::unexpected(
        errs::WrapMessage("failed to find " + name + " in " + path, HRESULT(::GetLastError()).ToErr()));
  }
  return reinterpret_cast<void*>(p);
}

}  // namespace kelvo::agent::util::internal
