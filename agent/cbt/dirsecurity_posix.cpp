// The simulated machine has no security descriptors on volume files: the
// folder's access list is recorded in the machine's security table
// (security.json at its root), by the folder's path in upper case. A folder
// without a record was made by someone else.
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "agent/cbt/dirsecurity_posix.h"
#include "platform/winsim/machine.h"
#include "platform/winsim/state_file.h"

namespace kelvo::agent::cbt {

namespace errs = common::errs;
namespace winsim = platform::winsim;

namespace {

std::string key(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  while (s.size() > 1 && s.back() == '\\') s.pop_back();
  return s;
}

class simSecurity final : public DirectorySecurity {
 public:
  explicit simSecurity(std::shared_ptr<const winsim::Machine> m) : m_(std::move(m)) {}

  errs::Status Protect(const std::string& dir) override {
    return file().Update([&](nlohmann::json& j) -> errs::Status {
      if (!j.is_object()) j = nlohmann::json::object();
      j[key(dir)] = {{"owner", "BUILTIN\\Administrators"},
                     {"protected", true},
                     {"access", {"NT AUTHORITY\\SYSTEM", "BUILTIN\\Administrators"}}};
      return {};
    });
  }

  errs::Result<bool> OwnedBySystem(const std::string& dir) override {
    auto j = file().Read();
    if (!j) {
      auto s = errs::As<errs::SysError>(j.error());
      if (s && s->code() == ENOENT) return false;
      return std::unexpected(j.error());
    }
    auto it = j->find(key(dir));
    if (it == j->end()) return false;
    std::string owner = it->value("owner", "");
    return owner == "BUILTIN\\Administrators" || owner == "NT AUTHORITY\\SYSTEM";
  }

 private:
  winsim::StateFile file() const { return winsim::StateFile(m_->File("security.json")); }
  std::shared_ptr<const winsim::Machine> m_;
};

}  // namespace

std::shared_ptr<DirectorySecurity> NewDirectorySecurityOn(std::shared_ptr<const winsim::Machine> m) {
  return std::make_shared<simSecurity>(std::move(m));
}

std::shared_ptr<DirectorySecurity> NewDirectorySecurity() { return NewDirectorySecurityOn(winsim::Machine::Default()); }

}  // namespace kelvo::agent::cbt
