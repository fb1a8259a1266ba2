// The library on the simulated machine: a shared object at the host path of
// the program directory, loaded with the dynamic loader.
#include <dlfcn.h>

#include "agent/util/wrimeta.h"
#include "platform/winsim/machine.h"

namespace kelvo::agent::util::internal {

errs::Result<void*> OpenLibrary(const std::string& path) {
  auto host = platform::winsim::Machine::Default()->MapPath(path);
  if (!host) return std::unexpected(errs::WrapMessage("failed to load " + path, host.error()));
  void* handle = ::dlopen(host->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(errs::New("failed to load " + path, "reason", std::string(why ? why : "")));
  }
  return handle;
}

errs::Result<void*> FindExport(void* library, const std::string& name, const std::string& path) {
  ::dlerror();
  void* p = ::dlsym(library, name.c_str());
  if (p == nullptr) return std::unexpected(errs::New("failed to find " + name + " in " + path));
  return p;
}

}  // namespace kelvo::agent::util::internal
