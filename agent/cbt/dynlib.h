// A shared library loaded by full path, and the addresses of its exports:
// dlopen/dlsym here, LoadLibraryExW/GetProcAddress on Windows.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/errs/errors.h"

namespace kelvo::agent::cbt {

class DynLib {
 public:
  virtual ~DynLib() = default;
  // The export's address, or the look-up error.
  virtual common::errs::Result<void*> Find(std::string_view name) = 0;
};

// Loads the library at path (a host path). The library stays loaded for the
// life of the process: the binding never unloads it, so procedures that
// were handed out never dangle.
common::errs::Result<std::shared_ptr<DynLib>> LoadDynLib(const std::string& path);

// The host path of a Windows path (the machine's mapping here, unchanged on
// Windows).
common::errs::Result<std::string> HostPath(const std::string& windowsPath);

}  // namespace kelvo::agent::cbt
