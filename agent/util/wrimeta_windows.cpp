// The library on Windows: LoadLibraryExW of the full path (the loader then
// resolves the library's own dependencies beside it) and GetProcAddress.
#include <windows.h>

#include "agent/util/hresult.h"
#include "agent/util/wrimeta.h"
#include "common/os/wide_windows.h"

namespace kelvo::agent::util::internal {

errs::Result<void*> OpenLibrary(const std::string& path) {
  HMODULE handle = ::LoadLibraryExW(common::os::Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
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
