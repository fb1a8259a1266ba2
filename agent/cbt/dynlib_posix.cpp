#include <dlfcn.h>

#include <string>

#include "agent/cbt/dynlib.h"
#include "platform/winsim/machine.h"

namespace kelvo::agent::cbt {

namespace errs = common::errs;

namespace {

class posixLib final : public DynLib {
 public:
  posixLib(void* h, std::string path) : h_(h), path_(std::move(path)) {}

  errs::Result<void*> Find(std::string_view name) override {
    std::string n(name);
    dlerror();
    void* p = dlsym(h_, n.c_str());
    if (p == nullptr) {
      const char* why = dlerror();
      return std::unexpected(errs::Plain("failed to find " + n + " procedure in " + path_ + ": " +
                                         (why != nullptr ? why : "not found")));
    }
    return p;
  }

 private:
  void* h_;
  std::string path_;
};

}  // namespace

errs::Result<std::shared_ptr<DynLib>> LoadDynLib(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    return std::unexpected(errs::Plain("failed to load " + path + ": " + (why != nullptr ? why : "unknown error")));
  }
  return std::make_shared<posixLib>(h, path);
}

errs::Result<std::string> HostPath(const std::string& windowsPath) {
  return platform::winsim::Machine::Default()->MapPath(windowsPath);
}

}  // namespace kelvo::agent::cbt
