#include "agent/pair/csr.h"
#include "common/os/datafile.h"

namespace kelvo::agent::pair {

errs::Result<std::vector<Untrusted>> SetAsideUntrustedCACerts(const common::os::Folder& data) {
  std::vector<Untrusted> aside;
  common::os::SetAsides folders;
  // The service's alone: the tray reads the public copies.
  auto dir = data.Sub("trusted.d", true, common::os::kSubFolderMode, &folders);
  for (auto& f : folders) aside.push_back({f.path, f.reason, f.as});
  if (!dir) return std::unexpected(dir.error());
  auto names = dir->Names();
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    // The names the trust pool reads; other entries are not trusted.
    if (!name.ends_with(".crt")) continue;
    // Only what is judged not the service's is set aside: a CA of the
    // service's that another open holds (IsInUse) stays, and the trust
    // pool of each connection reads it again.
    auto own = dir->Open(name, common::os::ItemOpen::Read);
    if (own) {
      // One an earlier release left readable by every account, which could
      // then hold it, is narrowed; a failure leaves it in the trust.
      (void)dir->Narrow(*own, name);
      continue;
    }
    if (!common::os::IsUntrusted(own.error())) continue;
    auto as = dir->SetAsideFresh(name);
    if (!as) {
      if (common::fs::IsNotExist(as.error())) continue;
      return std::unexpected(as.error());
    }
    aside.push_back({dir->PathOf(name), own.error(), dir->PathOf(*as)});
  }
  return aside;
}

}  // namespace kelvo::agent::pair
