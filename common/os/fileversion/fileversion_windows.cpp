// Version resources on Windows: version.dll's GetFileVersionInfoSizeW,
// GetFileVersionInfoW and VerQueryValueW.
#include <windows.h>

#include "common/fs/win32_windows.h"
#include "common/os/fileversion/fileversion_internal.h"

namespace kelvo::common::os::fileversion {

namespace w32 = fs::win32;

namespace internal {

errs::Result<BlockValue> QueryBlock(const std::string& block, std::string_view subBlock) {
  auto name = w32::Wide(subBlock);
  if (!name) return std::unexpected(w32::Error(ERROR_INVALID_PARAMETER));
  void* ptr = nullptr;
  UINT len = 0;
  if (!::VerQueryValueW(block.data(), name->c_str(), &ptr, &len)) return std::unexpected(w32::LastError());
  BlockValue v;
  v.offset = static_cast<size_t>(static_cast<const char*>(ptr) - block.data());
  v.length = len;
  // VerQueryValueW counts the values of the string tables in characters.
  v.text = subBlock.size() >= 15 && _strnicmp(subBlock.data(), "\\StringFileInfo", 15) == 0;
  return v;
}

}  // namespace internal

errs::Result<Info> New(const std::string& path) {
  auto fail = [](std::string what, errs::Err cause) {
    return std::unexpected(internal::Prefixed("failed to get VersionInfo", internal::Prefixed(std::move(what), cause)));
  };
  auto wpath = w32::Wide(path);
  if (!wpath) return fail("failed to convert image path to utf16", w32::Error(ERROR_NO_UNICODE_TRANSLATION));
  DWORD handle = 0;
  DWORD size = ::GetFileVersionInfoSizeW(wpath->c_str(), &handle);
  if (size == 0) return fail("failed to get memory size for VersionInfo slice", w32::LastError());
  std::string block(size, '\0');
  if (!::GetFileVersionInfoW(wpath->c_str(), 0, size, block.data())) {
    return fail("failed to get VersionInfo from windows", w32::LastError());
  }
  return FromBlock(std::move(block));
}

}  // namespace kelvo::common::os::fileversion
