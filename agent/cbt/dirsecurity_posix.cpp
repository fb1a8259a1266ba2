// The simulated machine has no security descriptors on volume files: the
// folder's access list is recorded in the machine's security table
// (security.json at its root). A folder without a record was made by
// someone else. On Windows the list belongs to the folder, whatever path
// reaches it, so the record is keyed by the folder's path under its
// volume's GUID path (upper case): E:\x, \\?\E:\x, a folder mount point's
// path and \\?\Volume{G}\x all find one record.
#include <algorithm>
#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/cbt/dirsecurity_posix.h"
#include "common/disk/device/device_posix.h"
#include "platform/winsim/machine.h"
#include "platform/winsim/state_file.h"

namespace kelvo::agent::cbt {

namespace errs = common::errs;
namespace winsim = platform::winsim;

namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  while (s.size() > 1 && s.back() == '\\') s.pop_back();
  return s;
}

bool isDrivePath(std::string_view p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p.size() == 2 || p[2] == '\\' || p[2] == '/');
}

// The folder's path under its volume's GUID path. A drive path goes to the
// volume mounted at its longest folder prefix that is a mount point (the
// drive's root at the least); a path the volume table does not know stays
// as written.
std::string key(common::disk::device::Devices& dev, const std::string& dir) {
  std::string p = dir;
  std::replace(p.begin(), p.end(), '/', '\\');
  if (p.starts_with("\\\\.\\Volume{") || p.starts_with("\\\\.\\VOLUME{")) p[2] = '?';
  for (std::string_view prefix : {"\\\\?\\", "\\\\.\\"}) {
    if (p.starts_with(prefix) && isDrivePath(std::string_view(p).substr(prefix.size()))) p.erase(0, prefix.size());
  }
  if (!isDrivePath(p)) return upper(p);
  while (p.size() > 3 && p.back() == '\\') p.pop_back();
  if (p.size() == 2) p += '\\';
  // The folder itself, then each folder above it: where the rest begins.
  std::vector<size_t> cuts{p.size()};
  for (size_t i = p.size(); i-- > 2;) {
    if (p[i] == '\\') cuts.push_back(i + 1);
  }
  for (size_t cut : cuts) {
    std::string mount = p.substr(0, cut);
    if (mount.back() != '\\') mount += '\\';
    if (auto guidPath = dev.GetVolumeNameForVolumeMountPointW(mount)) return upper(*guidPath + p.substr(cut));
  }
  return upper(p);
}

class simSecurity final : public DirectorySecurity {
 public:
  explicit simSecurity(std::shared_ptr<const winsim::Machine> m)
      : m_(m), devices_(common::disk::device::NewOnMachine(std::move(m))) {}

  errs::Status Protect(const std::string& dir) override {
    return file().Update([&](nlohmann::json& j) -> errs::Status {
      if (!j.is_object()) j = nlohmann::json::object();
      j[key(*devices_, dir)] = {{"owner", "BUILTIN\\Administrators"},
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
    auto it = j->find(key(*devices_, dir));
    if (it == j->end()) return false;
    std::string owner = it->value("owner", "");
    return owner == "BUILTIN\\Administrators" || owner == "NT AUTHORITY\\SYSTEM";
  }

 private:
  winsim::StateFile file() const { return winsim::StateFile(m_->File("security.json")); }
  std::shared_ptr<const winsim::Machine> m_;
  std::shared_ptr<common::disk::device::Devices> devices_;
};

}  // namespace

std::shared_ptr<DirectorySecurity> NewDirectorySecurityOn(std::shared_ptr<const winsim::Machine> m) {
  return std::make_shared<simSecurity>(std::move(m));
}

std::shared_ptr<DirectorySecurity> NewDirectorySecurity() { return NewDirectorySecurityOn(winsim::Machine::Default()); }

}  // namespace kelvo::agent::cbt
