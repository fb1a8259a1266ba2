// The library on the simulated machine: a shared object at the host path of
// the program directory, loaded with the dynamic loader.
#include <dlfcn.h>

#include <memory>
#include <mutex>

#include "agent/util/wrimeta.h"
#include "platform/winsim/machine.h"

namespace kelvo::agent::util {

namespace {

struct Library {
  std::once_flag once;
  void* handle = nullptr;
  errs::Err err;
};

}  // namespace

ProcFinder LibraryProcs(std::string path) {
  auto lib = std::make_shared<Library>();
  return [lib, path = std::move(path)](std::string_view name) -> errs::Result<void*> {
    std::call_once(lib->once, [&] {
      auto host = platform::winsim::Machine::Default()->MapPath(path);
      if (!host) {
        lib->err = errs::WrapMessage("failed to load " + path, host.error());
        return;
      }
      // Kept loaded for the life of the process, as a Windows DLL would be.
      lib->handle = ::dlopen(host->c_str(), RTLD_NOW | RTLD_LOCAL);
      if (lib->handle == nullptr) {
        const char* why = ::dlerror();
        lib->err = errs::New("failed to load " + path, "reason", std::string(why ? why : ""));
      }
    });
    if (lib->err) return std::unexpected(lib->err);
    ::dlerror();
    void* p = ::dlsym(lib->handle, std::string(name).c_str());
    if (p == nullptr) return std::unexpected(errs::New("failed to find " + std::string(name) + " in " + path));
    return p;
  };
}

}  // namespace kelvo::agent::util
